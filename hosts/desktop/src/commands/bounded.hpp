#pragma once
// Steps of a command that can wait on a peer or on a large file: the command answers when the
// step ends, when its time limit passes, or when a later call of the same kind supersedes it,
// whichever comes first. The step runs as a task of its own, so the limit holds even for a step
// that does not react to cancellation; a step given up on is cancelled and its late answer is
// dropped.

#include "wirebench/core/async.hpp"
#include "wirebench/desktop/commands.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace wb::desktop {

struct StepLimits {
    Duration limit{};
    std::string timeout_text;      // the answer when the limit passed first
    std::string superseded_text;   // the answer when `superseded` fired first
    std::shared_ptr<Notify> superseded;  // null: nothing supersedes the step
};

// Runs `step` on `ex` and answers its result, or the text of the limit that ended the wait.
Task<CommandResult> run_bounded_step(Executor ex, std::function<Task<CommandResult>()> step, StepLimits limits);

// One running step per key (a loader, say): begin() supersedes the step that runs under the key
// and answers the signal that a later begin() fires for this one; end() forgets the step unless
// a later one replaced it. Thread-safe.
class SupersedeSlots {
public:
    std::shared_ptr<Notify> begin(const void* key);
    void end(const void* key, const std::shared_ptr<Notify>& mine);

private:
    std::mutex mutex_;
    std::vector<std::pair<const void*, std::shared_ptr<Notify>>> running_;
};

}  // namespace wb::desktop
