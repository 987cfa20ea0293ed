#pragma once
// A file-dialog provider for command tests: answers each dialog with the next scripted answer
// (cancel once the script is used up) and keeps every request it was shown.

#include "wirebench/desktop/file_dialog.hpp"

#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

namespace wb::desktop::testing {

using Paths = std::vector<std::filesystem::path>;

class ScriptedDialogs final : public FileDialogProvider {
public:
    ScriptedDialogs() = default;
    // Answers given up front; a failing dialog is an error answer.
    explicit ScriptedDialogs(std::deque<DialogAnswer> answers) : answers_(std::move(answers)) {}

    void answer(Paths paths) {
        std::lock_guard lock(mutex_);
        answers_.emplace_back(std::move(paths));
    }
    void show(DialogRequest request, std::function<void(DialogAnswer)> done) override {
        DialogAnswer answer = Paths{};
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(std::move(request));
            if (!answers_.empty()) {
                answer = std::move(answers_.front());
                answers_.pop_front();
            }
        }
        done(std::move(answer));
    }
    std::vector<DialogRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        requests_.clear();
        answers_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::deque<DialogAnswer> answers_;
    std::vector<DialogRequest> requests_;
};

// Installs a given provider for one scope and takes it away again.
struct ProviderScope {
    explicit ProviderScope(std::shared_ptr<FileDialogProvider> p) { set_file_dialog_provider(std::move(p)); }
    ~ProviderScope() { set_file_dialog_provider(nullptr); }
    ProviderScope(const ProviderScope&) = delete;
    ProviderScope& operator=(const ProviderScope&) = delete;
};

// Installs a scripted provider for one test and takes it away again.
class DialogScope {
public:
    DialogScope() { set_file_dialog_provider(dialogs); }
    ~DialogScope() { set_file_dialog_provider(nullptr); }
    DialogScope(const DialogScope&) = delete;
    DialogScope& operator=(const DialogScope&) = delete;

    std::shared_ptr<ScriptedDialogs> dialogs = std::make_shared<ScriptedDialogs>();
};

}  // namespace wb::desktop::testing
