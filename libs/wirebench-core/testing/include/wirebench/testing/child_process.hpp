#pragma once
// Peer programs (socat, tcpdump, openssl, node, ...) started by a test and ended, with the
// children they forked, through their process group when the test is done.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wb::testing {

class ChildProcess {
public:
    // Whether the program's standard input and output are the test's own or pipes to this object.
    enum class Stdio { Inherited, Piped };

    ChildProcess() = default;
    // Starts argv[0] (looked up on PATH) in a process group of its own; started() tells. With
    // pipes, a peer that went away fails the test's writes instead of ending the test by SIGPIPE.
    explicit ChildProcess(const std::vector<std::string>& argv, Stdio stdio = Stdio::Inherited);
    // The started program, or nothing when it could not be started.
    static std::optional<ChildProcess> start(const std::vector<std::string>& argv);
    ChildProcess(ChildProcess&& o) noexcept;
    ChildProcess& operator=(ChildProcess&& o) noexcept;
    // Ends the program (stop()) and closes the pipes.
    ~ChildProcess();

    bool started() const { return pid_ > 0; }

    // How long stop() lets the program end on SIGTERM before it kills the group.
    static constexpr std::chrono::milliseconds kStopGrace{5000};

    // Ends the program and what it forked (SIGTERM to its process group, SIGKILL to the group
    // when the group has not ended within kStopGrace) and reaps it; returns once no process of the
    // group runs (after SIGKILL, kStopGrace at most).
    void stop();

    // Waits up to `limit_ms` for the program to end by itself; true when it did.
    bool wait_exit(int limit_ms);
    // Waits up to `limit` for the program to end by itself; its exit status, or none when it
    // did not end in time or a signal ended it.
    std::optional<int> exit_status(std::chrono::milliseconds limit = std::chrono::seconds(10));

    // Piped: writes `line` and a line end to the program's standard input.
    void write_line(std::string_view line);
    // Piped: the next line of the program's standard output without its line end, or
    // none when none comes within `wait` or the output ends.
    std::optional<std::string> read_line(std::chrono::milliseconds wait = std::chrono::seconds(10));
    // Piped: hands the reading end of the standard output over to the caller (for an
    // asynchronous reader); -1 when there is none.
    int release_stdout();

private:
    // Waits up to `limit` until the leader is reaped and no other process of `group` runs.
    bool wait_group_end(pid_t group, std::chrono::milliseconds limit);

    pid_t pid_ = -1;
    int status_ = -1;  // as waitpid gave it, once reaped by wait_exit or exit_status
    int to_ = -1;
    int from_ = -1;
    std::string buffer_;
};

// The full path of a program on PATH, if there is one.
std::optional<std::string> find_program(const std::string& name);

inline bool have_program(const std::string& name) { return find_program(name).has_value(); }

}  // namespace wb::testing
