/*
 * Drives the desktop program's start-up from outside, first in forked death tests and then, where
 * WB_WIREBENCH_EXE is defined, as a spawned process. The death tests call build_context_on_thread
 * or run in a child and judge it by exit status and standard error, since a failed start ends the
 * process. The program tests read the URL, port and token from the first output line, make HTTP
 * requests with them, then stop the process and read its error log. A TempDir is declared before
 * the process that writes into it, so the process is stopped before its directory is removed.
 */
#include "app/run.hpp"
#include "shell_test_support.hpp"
#include "wirebench/testing/peer.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>

extern char** environ;

namespace wb::desktop {
namespace {

namespace fs = std::filesystem;

// Owns a fresh directory for the length of one test. mkdtemp replaces the six X characters in the
// string itself, so the template has to be a writable std::string and not a literal.
struct TempDir {
    fs::path path;
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "wb-run-XXXXXX").string();
        path = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        // The error_code overload keeps a failed removal from throwing out of the destructor,
        // which would end the test program.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// Gives run a working set of inputs: the real embedded page, an empty registry, and a handler that
// returns false for each command. Tests replace single members to observe or break one stage.
RunInputs browser_inputs() {
    RunInputs in;
    in.generate_context = []() -> std::expected<AppContext, std::string> {
        return generate_context(embedded_assets());
    };
    in.build_registry = [] { return host::Registry{}; };
    in.make_dispatcher = [](std::shared_ptr<const ManagedState>, Executor) -> CommandHandler {
        return [](CommandCall) { return false; };
    };
    in.args = {"--browser"};
    return in;
}

class ShellRunDeathTest : public ::testing::Test {
protected:
    // The threadsafe style starts the test binary again for the child and runs the test body up to
    // the death statement, instead of going on from a bare fork. The code under test starts
    // threads, and a fork would carry over just the calling thread.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Covers both ways a context can fail, a returned error and a thrown exception. Both have to end
// in the same exit status and the same message form.
TEST_F(ShellRunDeathTest, FailingContextExitsWith101) {
    const std::function<std::expected<AppContext, std::string>()> failing =
        []() -> std::expected<AppContext, std::string> { return std::unexpected(std::string("asset table broken")); };
    // The pattern is anchored at both ends, so any further output on standard error, before or
    // after the message, fails the test.
    EXPECT_EXIT(build_context_on_thread(failing), ::testing::ExitedWithCode(kFatalExitStatus),
                "^\\[wirebench\\] the generated context failed during its creation: asset table broken\n$");
    const std::function<std::expected<AppContext, std::string>()> throwing =
        []() -> std::expected<AppContext, std::string> { throw std::runtime_error("no memory"); };
    EXPECT_EXIT(build_context_on_thread(throwing), ::testing::ExitedWithCode(kFatalExitStatus),
                "failed during its creation: no memory");
}

// The child reports its verdict through its exit status: 7 when set-up was reached in the right
// order, 8 when it was not. Assertions made in the child would not reach the parent.
TEST_F(ShellRunDeathTest, SetUpRunsOnceAfterTheContextThreadOnItsBigStack) {
    TempDir data;
    // The body runs in the child process, so the setenv call does not change the environment of
    // the test program.
    auto reach_setup = [&] {
        ::setenv("WIREBENCH_DATA_DIR", data.path.c_str(), 1);
        // Static locals can be used by the lambdas without a capture. They are atomic because the
        // context is built on another thread than the one that makes the dispatcher.
        static std::atomic<int> built{0};
        static std::atomic<std::size_t> stack{0};
        static std::atomic<int> setups{0};
        RunInputs in = browser_inputs();
        in.generate_context = []() -> std::expected<AppContext, std::string> {
            pthread_attr_t attr;
            std::size_t size = 0;
            // Asks for the attributes of the running thread, so the size is what the thread really
            // got and not what was requested. When the call fails, size stays 0 and the later
            // comparison with kContextStackBytes reports 8.
            if (pthread_getattr_np(pthread_self(), &attr) == 0) {
                pthread_attr_getstacksize(&attr, &size);
                pthread_attr_destroy(&attr);
            }
            stack = size;
            ++built;
            return generate_context(embedded_assets());
        };
        in.make_dispatcher = [](std::shared_ptr<const ManagedState> state, Executor) -> CommandHandler {
            ++setups;
            // built == 1 proves the context was generated before this point and just once. setups
            // is raised first, so it reads 1 on the first call and a second call would fail the
            // check.
            const bool ok = built == 1 && setups == 1 && stack >= kContextStackBytes && state && state->host;
            std::fprintf(stderr, "set-up reached: %s\n", ok ? "in order" : "out of order");
            // Ends the child on the spot, without destructors or exit handlers, so run never gets
            // as far as serving. Standard error is unbuffered by default, so the line printed
            // above is not lost.
            std::_Exit(ok ? 7 : 8);
        };
        run(std::move(in));
    };
    EXPECT_EXIT(reach_setup(), ::testing::ExitedWithCode(7), "set-up reached: in order");
}

// Points the data directory at a regular file, so the connection store cannot be opened there. The
// expected text stops after "io: " because the rest comes from the failed operation.
TEST_F(ShellRunDeathTest, SetUpFailureEndsTheProcessWithItsText) {
    TempDir data;
    std::ofstream(data.path / "file") << "x";
    auto start = [&] {
        ::setenv("WIREBENCH_DATA_DIR", (data.path / "file").c_str(), 1);
        run(browser_inputs());
    };
    EXPECT_EXIT(start(), ::testing::ExitedWithCode(kFatalExitStatus),
                "\\[wirebench\\] error while running the WireBench application: could not open connection store: io: ");
}

#ifdef WB_WIREBENCH_EXE

// The built program in browser mode, with a data directory of its own.
class ProgramProcess {
public:
    // Starts the program and blocks until it has printed one line or closed its output. On any
    // failure url stays empty, which is what callers check before they use port or token.
    explicit ProgramProcess(const fs::path& data_dir) : stderr_path_(data_dir / "stderr.txt") {
        int out[2];
        if (::pipe(out) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child writes its standard output into the pipe and its standard error into a file.
        // The file can be read after the process has ended, and a long log cannot fill a pipe that
        // nobody drains.
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        posix_spawn_file_actions_addopen(&actions, 2, stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<std::string> env_text;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string_view entry(*e);
            // The inherited data directory is dropped so that the one added below is the single
            // entry of that name. Without the display variables the child has no desktop session
            // to open a window on.
            if (entry.starts_with("WIREBENCH_DATA_DIR=") || entry.starts_with("DISPLAY=") ||
                entry.starts_with("WAYLAND_DISPLAY="))
                continue;
            env_text.emplace_back(entry);
        }
        env_text.push_back("WIREBENCH_DATA_DIR=" + data_dir.string());
        // envp holds pointers into env_text, so it is filled after the last push_back. A later
        // growth of env_text could move the strings and leave these pointers dangling.
        std::vector<char*> envp;
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        const char* argv[] = {WB_WIREBENCH_EXE, "--browser", nullptr};
        const int rc = ::posix_spawn(&pid_, WB_WIREBENCH_EXE, &actions, nullptr, const_cast<char**>(argv), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        if (rc != 0) {
            // Marks that there is no child, so stop and the destructor neither signal nor wait.
            pid_ = -1;
            ::close(out[0]);
            return;
        }
        // The first line on standard output names the URL.
        std::string line;
        // Reads one byte at a time so that nothing past the newline is needed. The parent's write
        // end is closed by now, so a child that exits early gives end of file here instead of a
        // read that blocks.
        char c;
        while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(out[0]);
        std::smatch m;
        if (std::regex_search(line, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]+))"))) {
            url = m[0];
            port = static_cast<std::uint16_t>(std::stoi(m[1]));
            token = m[2];
        }
    }
    // SIGTERM, then the exit status.
    int stop() {
        // Makes a second call harmless: tests call stop to check the status, and the destructor
        // calls it again.
        if (pid_ <= 0) return -1;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        // A death by signal is reported as shells do it, 128 plus the signal number. A program
        // that did not handle SIGTERM (15) would give 143, so a result of 0 proves an orderly
        // exit.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    ~ProgramProcess() { stop(); }
    std::string stderr_text() const {
        std::ifstream in(stderr_path_);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::string url;
    std::string token;
    std::uint16_t port = 0;

private:
    fs::path stderr_path_;
    pid_t pid_ = -1;
};

// Makes one blocking HTTP/1.1 GET to the local port and returns the status number. Connection and
// protocol errors throw, which fails the calling test.
unsigned get_status(std::uint16_t port, const std::string& target, std::string* body = nullptr) {
    namespace asio = boost::asio;
    namespace http = boost::beast::http;
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    http::request<http::empty_body> req{http::verb::get, target, 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    http::write(socket, req);
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(socket, buffer, res);
    if (body != nullptr) *body = res.body();
    return res.result_int();
}

// The page is served with the token and refused with 403 without it. The log is read after stop,
// when the process can no longer write to it.
TEST(ShellProgram, BrowserModeServesThePageAndStops) {
    TempDir data;
    ProgramProcess program(data.path);
    ASSERT_FALSE(program.url.empty()) << program.stderr_text();
    std::string page;
    EXPECT_EQ(get_status(program.port, "/?token=" + program.token, &page), 200u);
    EXPECT_NE(page.find("<title>WireBench</title>"), std::string::npos);
    EXPECT_EQ(get_status(program.port, "/"), 403u);
    EXPECT_EQ(program.stop(), 0);
    const std::string err = program.stderr_text();
    EXPECT_NE(err.find("[wirebench] connection store at " + data.path.string() + "\n"), std::string::npos) << err;
    EXPECT_NE(err.find("[wirebench] runtime store at " + (data.path / "runtime").string() + "\n"), std::string::npos);
}

// Lets a real browser load the page and run the "virtual" check. Neighbouring values have to
// differ, which shows that the page received changing data and not one value repeated.
TEST(ShellProgram, ChromiumRunsAVirtualConnectionThroughThePage) {
    std::string why;
    if (!test::chromium_ready(why)) WB_MISSING_PEER(why);
    TempDir data;
    ProgramProcess program(data.path);
    ASSERT_FALSE(program.url.empty()) << program.stderr_text();
    const auto result = test::run_browser_check(program.url, "virtual");
    ASSERT_TRUE(result.has_value()) << result.error() << program.stderr_text();
    EXPECT_EQ((*result)["kind"], "browser");
    EXPECT_EQ((*result)["refusedStatus"], 403);
    const auto& values = (*result)["values"];
    ASSERT_EQ(values.size(), 3u) << result->dump();
    EXPECT_NE(values[0], values[1]);
    EXPECT_NE(values[1], values[2]);
    EXPECT_EQ(program.stop(), 0);
}

#endif

}  // namespace
}  // namespace wb::desktop
