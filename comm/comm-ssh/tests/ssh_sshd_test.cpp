// The SSH transport against OpenSSH's sshd on loopback: logins by password and by every key form,
// host-key pinning, exec and shell, refused requests and the peer going away.

#include "sshd.hpp"

#include "wirebench/comm/ssh.hpp"
#include "wirebench/core/async.hpp"
#include "wirebench/testing/co_assert.hpp"
#include "wirebench/testing/run.hpp"
#include "wirebench/testing/scoped_env.hpp"
#include "wirebench/testing/peer.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>

namespace wb {
namespace {

using nlohmann::json;
using ssh_test::SshEnvironment;
using ssh_test::Sshd;
using testing::run_task;
using wb::testing::read_text;
namespace fs = std::filesystem;

// The returned vector is a temporary that lives to the end of the full expression, so in co_await
// comm.write(bytes_of("x")) the bytes stay valid while the write is suspended.
std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

bool has_entry(const CommLogPtr& log, const std::string& text, int level) {
    for (const auto& e : log->entries())
        if (e.text == text && e.level == level) return true;
    return false;
}

// Matches by prefix, for messages whose tail varies, and returns a count so that a test can
// require exactly one entry or none.
int count_starting(const CommLogPtr& log, const std::string& prefix) {
    int n = 0;
    for (const auto& e : log->entries()) n += e.text.starts_with(prefix) ? 1 : 0;
    return n;
}

std::string entries_text(const CommLogPtr& log) {
    std::string out;
    for (const auto& e : log->entries()) out += fmt::format("[{}] {}\n", e.level, e.text);
    return out;
}

// Reads until `want` bytes or the end of the stream.
Task<std::string> read_text(Comm& comm, std::size_t want = std::string::npos) {
    // The result can be longer than want, because a single read may deliver up to 4096 bytes. A
    // read error and the end of the stream both just end the loop, so callers see only what had
    // arrived by then.
    std::string got;
    std::vector<std::uint8_t> buf(4096);
    while (got.size() < want) {
        auto n = co_await comm.read(buf);
        if (!n || *n == 0) break;
        got.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    co_return got;
}

// One sshd serves the whole suite, while each test gets its own data directory and so begins
// without pinned host keys. Tests describe a login with the settings helpers and run it through
// with_link.
class SshdTest : public ::testing::Test {
protected:
    // Nothing is reported from here: a failed start is kept in start_error_, and SetUp turns it
    // into a failure of each test.
    static void SetUpTestSuite() {
        auto& env = SshEnvironment::get();
        if (!env.unavailable().empty()) return;
        std::string why;
        server_ = Sshd::start(env.dir(), env.login().user, Sshd::Options{}, why).release();
        if (!server_) start_error_ = new std::string(why);
    }
    // Deleting the server stops the sshd process and waits for it. Clearing the pointers lets the
    // suite be set up again in the same process.
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
        delete start_error_;
        start_error_ = nullptr;
    }

    void SetUp() override {
        auto& env = SshEnvironment::get();
        if (!env.unavailable().empty()) WB_MISSING_PEER(env.unavailable());
        // A fatal failure in SetUp keeps gtest from running the test body, which would otherwise
        // use a null server_ through port().
        if (!server_) FAIL() << "sshd did not start: " << (start_error_ ? *start_error_ : "");
        data_dir_ = std::make_unique<ssh_test::TempDir>();
        // The transport saves its pins below this directory, so the variable must be set before a
        // connector is used. Without it, tests would share pins and a first-use check would depend
        // on their order.
        data_env_ = std::make_unique<wb::testing::ScopedEnv>("WIREBENCH_DATA_DIR", data_dir_->path().string());
    }
    // Ends the override while the directory it names still exists.
    void TearDown() override { data_env_.reset(); }

    const SshEnvironment& env() const { return SshEnvironment::get(); }
    std::uint16_t port() const { return server_->port(); }
    std::string peer(std::uint16_t p = 0) const { return fmt::format("127.0.0.1:{}", p ? p : port()); }
    fs::path trusted_file() const { return data_dir_->path() / "tls" / "trusted.txt"; }

    // No auth_type is set, which means password login; the caller adds the password, or with_key
    // switches to a key.
    json settings(std::string command, std::uint16_t p = 0) const {
        return {{"hostname", "127.0.0.1"}, {"port", p ? p : port()}, {"username", env().login().user},
                {"command", std::move(command)}};
    }
    // The passphrase travels in the "password" setting. With nullopt that setting is left out
    // altogether, as for a user who gave none.
    json with_key(const fs::path& key, std::optional<std::string> passphrase, std::string command = "true") const {
        auto s = settings(std::move(command));
        s["auth_type"] = "key";
        s["private_key"] = key.string();
        if (passphrase) s["password"] = *passphrase;
        return s;
    }
    json key_settings(std::string command = "true") const {
        const auto& k = env().key("ed25519-openssh");
        return with_key(k.path, k.passphrase, std::move(command));
    }

    // Connects and, on success, runs `body` with the link, in one run (the link's sockets belong
    // to the runtime that connected it). The connect error's text otherwise.
    std::optional<std::string> with_link(const json& s, const CommLogPtr& log,
                                         std::function<Task<void>(Comm&)> body = {}, int threads = 1) {
        // nullopt means success. Refused settings, a failed connect and a run that did not finish
        // all come back as text, so a caller can tell them apart only by that text.
        auto connector = ssh_factory().create_connector(s, log);
        if (!connector) return to_string(connector.error());
        std::optional<std::string> error;
        bool finished = testing::run_task_threads(
            [&]() -> Task<void> {
                auto comm = co_await (*connector)->connect();
                if (!comm) {
                    error = to_string(comm.error());
                    co_return;
                }
                // comm is still owned by this coroutine while body runs, so the link is also
                // destroyed inside the run, after body is done.
                if (body) co_await body(**comm);
            },
            threads);
        if (!finished) return std::string("(did not finish)");
        return error;
    }
    // An unexpected success becomes the text "(connected)", so a comparison with the expected
    // error fails and shows what happened.
    std::string connect_error(const json& s, const CommLogPtr& log) {
        return with_link(s, log).value_or("(connected)");
    }

    static inline Sshd* server_ = nullptr;
    static inline std::string* start_error_ = nullptr;
    std::unique_ptr<ssh_test::TempDir> data_dir_;
    std::unique_ptr<wb::testing::ScopedEnv> data_env_;
};

TEST_F(SshdTest, PasswordLogin) {
    if (!env().login().password_possible) GTEST_SKIP() << env().login().why_no_password;
    // The password is valid only while this object lives, so it must outlast both logins below.
    ssh_test::PasswordWindow window(env().login().user);
    auto s = settings("printf hello");
    s["password"] = window.password();
    auto log = CommLog::make();
    auto error = with_link(s, log, [](Comm& comm) -> Task<void> {
        EXPECT_EQ(co_await read_text(comm), "hello");
        // read_text has just met the end of the stream, and that is what turns the link to
        // disconnected.
        EXPECT_FALSE(comm.is_connected());
    });
    ASSERT_FALSE(error) << *error;
    EXPECT_TRUE(has_entry(log, "SSH host key for " + peer() + " pinned on first use: SHA256:" +
                                   env().host_key_colon_fingerprint(), 0))
        << entries_text(log);
    EXPECT_TRUE(has_entry(log, "SSH connected to " + peer(), 0)) << entries_text(log);
    EXPECT_TRUE(has_entry(log, "SSH disconnected from " + peer(), 0)) << entries_text(log);

    // The host key was pinned by the first login in the same data directory, so this attempt gets
    // past the key check and fails on the password alone.
    s["password"] = window.password() + "x";
    EXPECT_EQ(connect_error(s, CommLog::make()),
              fmt::format("connection failed: SSH authentication rejected for user '{}' on {}", env().login().user,
                          peer()));
}

TEST_F(SshdTest, KeyLoginInEveryForm) {
    // Two rounds of four ssh-keygen variants, without and with a passphrase, give eight keys, and
    // openssl adds two Ed25519 PKCS#8 files.
    ASSERT_EQ(env().keys().size(), 10u);
    for (const auto& key : env().keys()) {
        auto log = CommLog::make();
        std::string out;
        // The remote shell expands $USER, so the output shows that the command ran and under which
        // account.
        auto error = with_link(with_key(key.path, key.passphrase, "echo $USER"), log,
                               [&](Comm& comm) -> Task<void> { out = co_await read_text(comm); });
        // gtest evaluates the streamed part only when the expectation fails, so *error is not read
        // from an empty optional.
        EXPECT_FALSE(error) << key.name << ": " << *error << "\n" << entries_text(log);
        EXPECT_EQ(out, env().login().user + "\n") << key.name;
    }
}

TEST_F(SshdTest, KeyFailures) {
    const auto& locked = env().key("rsa-pem-pass");
    const auto& locked_openssh = env().key("ed25519-openssh-pass");
    const auto& locked_p8 = env().key("rsa-pkcs8-pass");
    struct Case {
        std::string what;
        json settings;
        std::string text_start;
    };
    // The stranger key decodes properly and is turned down by the server, so it gives the same
    // message as a wrong password. The other cases fail on the local key file, and their text
    // starts with "private key:" and the path.
    const std::string rejected =
        fmt::format("connection failed: SSH authentication rejected for user '{}' on {}", env().login().user, peer());
    const Case cases[] = {
        {"key not authorized", with_key(env().stranger_key(), std::nullopt), rejected},
        {"PEM key without its passphrase", with_key(locked.path, std::nullopt),
         "connection failed: private key: " + locked.path.string() + ": cannot decode the key"},
        {"OpenSSH key without its passphrase", with_key(locked_openssh.path, std::nullopt),
         "connection failed: private key: " + locked_openssh.path.string() + ": cannot decode the key"},
        {"PKCS#8 key with a wrong passphrase", with_key(locked_p8.path, std::string("wrong")),
         "connection failed: private key: " + locked_p8.path.string() + ": cannot decode the key"},
        {"PKCS#8 Ed25519 key without its passphrase", with_key(env().key("ed25519-pkcs8-pass").path, std::nullopt),
         "connection failed: private key: " + env().key("ed25519-pkcs8-pass").path.string() + ": cannot decode the key"},
        {"no such key file", with_key(env().dir() / "missing", std::nullopt),
         "connection failed: private key: " + (env().dir() / "missing").string() + ": No such file or directory"},
        {"not a key", with_key(env().dir() / "authorized_keys", std::nullopt),
         "connection failed: private key: " + (env().dir() / "authorized_keys").string() + ": cannot decode"},
    };
    for (const auto& c : cases) {
        auto text = connect_error(c.settings, CommLog::make());
        // Only the start is compared; whatever detail follows it in the message is left open.
        EXPECT_TRUE(text.starts_with(c.text_start)) << c.what << ": " << text;
    }
}

TEST_F(SshdTest, HostKeyIsPinnedSavedAndHeld) {
    auto first = CommLog::make();
    auto error = with_link(key_settings(), first);
    ASSERT_FALSE(error) << *error;
    EXPECT_EQ(count_starting(first, "SSH host key for"), 1) << entries_text(first);
    // The argument is a path, so this is the read_text that loads a file, not the coroutine above
    // that reads a link.
    const auto saved = read_text(trusted_file());
    auto pinned = tls::Fingerprint::parse(env().host_key_colon_fingerprint());
    ASSERT_TRUE(pinned);
    // One pin is one line: the peer, a tab, the fingerprint in hex and a newline. The log shows
    // the same fingerprint in colon form, hence the parse.
    EXPECT_EQ(saved, peer() + "\t" + pinned->to_hex() + "\n");

    auto second = CommLog::make();
    error = with_link(key_settings(), second);
    ASSERT_FALSE(error) << *error;
    // The second connector finds the saved pin, and a key that matches is accepted without an
    // entry.
    EXPECT_EQ(count_starting(second, "SSH host key for"), 0) << entries_text(second);

    // Another server (another host key) behind the same pinned name and port is refused.
    std::string why;
    Sshd::Options options;
    options.host_key = env().other_host_key();
    auto impostor = Sshd::start(env().dir(), env().login().user, options, why);
    ASSERT_TRUE(impostor) << why;
    {
        // Pins are kept per host and port, and the second server listens on a new port, where its
        // key would simply be pinned on first use. Writing the suite server's fingerprint under
        // that port creates the conflict. The block closes the stream, so the line is in the file
        // before the connect.
        std::ofstream f(trusted_file(), std::ios::app);
        f << peer(impostor->port()) << "\t" << pinned->to_hex() << "\n";
    }
    const auto before = read_text(trusted_file());
    auto log = CommLog::make();
    auto s = key_settings();
    s["port"] = impostor->port();
    EXPECT_EQ(connect_error(s, log), "connection failed: SSH host key for " + peer(impostor->port()) + " refused");
    // The text stops before the presented fingerprint, so only the pinned one is compared.
    const std::string changed = "SSH host key for " + peer(impostor->port()) + " CHANGED: pinned SHA256:" +
                                pinned->to_colon_text() + ", presented SHA256:";
    EXPECT_EQ(count_starting(log, changed), 1) << entries_text(log);
    ASSERT_FALSE(log->entries().empty());
    EXPECT_EQ(log->entries().back().level, 2);
    EXPECT_EQ(read_text(trusted_file()), before) << "the pin is kept";
}

TEST_F(SshdTest, ExecCarriesStandardOutputOnly) {
    std::string out;
    // The remote shell mixes writes to both streams; what goes to standard error must not turn up
    // between or after the two pieces of standard output.
    auto error = with_link(key_settings("printf out1; printf err >&2; printf out2; printf more >&2"), CommLog::make(),
                           [&](Comm& comm) -> Task<void> { out = co_await read_text(comm); });
    ASSERT_FALSE(error) << *error;
    EXPECT_EQ(out, "out1out2");
}

// A shell would wait for input; the blank command ends at once.
TEST_F(SshdTest, ABlankCommandIsRunNotAShell) {
    auto error = with_link(key_settings(" "), CommLog::make(), [](Comm& comm) -> Task<void> {
        EXPECT_EQ(co_await read_text(comm), "");
        EXPECT_FALSE(comm.is_connected());
    });
    ASSERT_FALSE(error) << *error;
}

// Reading and writing must overlap here: cat stops taking input once its output is not collected,
// so sending everything before the first read could stall for good.
TEST_F(SshdTest, ExecEchoesALargeStreamBothWaysAtOnce) {
    std::vector<std::uint8_t> data(3 << 20);
    // Neighbouring bytes differ by 16 or 17, so a lost or repeated byte shows up in the
    // comparison. The values start 0, 16, 32, 49, as 3 * 131 = 393 and 393 >> 3 = 49.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>((i * 131) >> 3);
    std::string received;
    bool wrote = false;
    auto writer = [&](Comm& comm) -> Task<void> {
        // 3 << 20 is 3145728 bytes, sent as 31 chunks of 100000 and a last one of 45728, which the
        // min cuts to size.
        for (std::size_t off = 0; off < data.size(); off += 100000) {
            auto chunk = std::span<const std::uint8_t>(data).subspan(off, std::min<std::size_t>(100000, data.size() - off));
            auto w = co_await comm.write(chunk);
            // gtest's own ASSERT macros contain a plain return, which a coroutine may not have, so
            // coroutines use the CO_ASSERT forms.
            CO_ASSERT_TRUE(w);
        }
        wrote = true;
    };
    auto reader = [&](Comm& comm) -> Task<void> { received = co_await read_text(comm, data.size()); };
    // Several threads, so that the read and the write call libssh from different threads.
    auto error = with_link(
        key_settings("cat"), CommLog::make(),
        [&](Comm& comm) -> Task<void> {
            using namespace boost::asio::experimental::awaitable_operators;
            co_await (writer(comm) && reader(comm));
        },
        3);
    ASSERT_FALSE(error) << *error;
    EXPECT_TRUE(wrote);
    // The sizes must agree before std::equal runs, because it reads data.size() elements from
    // received without a bound of its own.
    ASSERT_EQ(received.size(), data.size());
    // char may be signed, so the byte 200 could arrive as -56 and compare unequal without the
    // cast.
    EXPECT_TRUE(std::equal(data.begin(), data.end(), received.begin(),
                           [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); }));
}

TEST_F(SshdTest, ShellWhenNoCommand) {
    auto log = CommLog::make();
    auto error = with_link(key_settings(""), log, [](Comm& comm) -> Task<void> {
        // The arithmetic makes the shell prove itself: input merely sent back would begin with
        // "echo" and not give "shell-42".
        auto w = co_await comm.write(bytes_of("echo shell-$((40 + 2))\n"));
        CO_ASSERT_TRUE(w);
        // "shell-42" and its newline are 9 bytes. Asking for just those matters, since the shell
        // stays open and a read to the end would wait.
        EXPECT_EQ(co_await read_text(comm, 9), "shell-42\n");
        w = co_await comm.write(bytes_of("exit\n"));
        CO_ASSERT_TRUE(w);
        EXPECT_EQ(co_await read_text(comm), "");
        EXPECT_FALSE(comm.is_connected());
    });
    ASSERT_FALSE(error) << *error;
    EXPECT_TRUE(has_entry(log, "SSH disconnected from " + peer(), 0));
}

TEST_F(SshdTest, RefusedExecAndShellFailTheConnect) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "making sshd refuse sessions needs a process limit that binds only the test account (root)";
    std::string why;
    Sshd::Options options;
    options.refuse_sessions = true;
    auto refusing = Sshd::start(env().dir(), env().login().user, options, why);
    ASSERT_TRUE(refusing) << why;
    for (std::string command : {"echo never", ""}) {
        auto s = key_settings(command);
        s["port"] = refusing->port();
        auto log = CommLog::make();
        auto text = connect_error(s, log);
        // An empty command asks for a shell and any other for exec, so the two rounds cover both
        // requests and their separate messages.
        const std::string start =
            command.empty() ? "connection failed: shell request failed: " : "connection failed: exec failed: ";
        EXPECT_TRUE(text.starts_with(start)) << text << "\n" << refusing->log();
        // The login itself succeeds here. The link is logged as connected only after its command
        // or shell has been granted, so this entry must be absent.
        EXPECT_FALSE(has_entry(log, "SSH connected to " + peer(refusing->port()), 0));
    }
}

TEST_F(SshdTest, CloseMarksTheLinkOnce) {
    auto log = CommLog::make();
    auto error = with_link(key_settings("cat"), log, [&](Comm& comm) -> Task<void> {
        comm.close();
        // The second call must change nothing; the count below would be 2 if it logged again.
        comm.close();
        EXPECT_FALSE(comm.is_connected());
        EXPECT_EQ(count_starting(log, "SSH channel closed on " + peer()), 1);
        std::array<std::uint8_t, 8> buf{};
        auto n = co_await comm.read(buf);
        CO_ASSERT_TRUE(n);
        // After a local close, a read reports the end of the stream as a success of 0 bytes, while
        // a write is an error.
        EXPECT_EQ(*n, 0u);
        auto w = co_await comm.write(bytes_of("x"));
        CO_ASSERT_FALSE(w);
        EXPECT_EQ(to_string(w.error()), "i/o error: link closed");
    });
    ASSERT_FALSE(error) << *error;
    // A close from this side is logged as "channel closed"; "disconnected" is kept for an end that
    // comes from the server.
    EXPECT_EQ(count_starting(log, "SSH disconnected"), 0);
}

// Counts the entries of Linux's /proc/self/fd. The listing holds a descriptor of its own, but it
// does so in each count, so two counts can be compared.
std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

TEST_F(SshdTest, DroppingTheLinkReleasesItsSockets) {
    auto warm = with_link(key_settings("true"), CommLog::make());  // one-time set-up of the libraries
    ASSERT_FALSE(warm) << *warm;
    const auto before = open_descriptors();
    // cat is still waiting for input when the link is dropped, while true may already have ended.
    // Both links go away without a read or a close, leaving the release to the destructor.
    for (std::string command : {"cat", "true"}) {
        auto error = with_link(key_settings(command), CommLog::make(),
                               [](Comm& comm) -> Task<void> { EXPECT_TRUE(comm.is_connected()); co_return; });
        ASSERT_FALSE(error) << *error;
    }
    EXPECT_EQ(open_descriptors(), before);
    // Failed attempts leave nothing behind either.
    auto s = key_settings();
    s["private_key"] = (env().dir() / "missing").string();
    EXPECT_NE(connect_error(s, CommLog::make()), "(connected)");
    EXPECT_EQ(open_descriptors(), before);
}

TEST_F(SshdTest, CancelledReadLosesNothing) {
    auto error = with_link(key_settings("cat"), CommLog::make(), [](Comm& comm) -> Task<void> {
        std::array<std::uint8_t, 64> buf{};
        // cat has received nothing yet, so the read cannot finish and the timeout cancels it after
        // 50 ms.
        auto none = co_await with_timeout(comm.read(buf), std::chrono::milliseconds(50));
        EXPECT_FALSE(none);
        auto w = co_await comm.write(bytes_of("still here"));
        CO_ASSERT_TRUE(w);
        // A cancelled read that still lingered in the background could take these 10 bytes, and
        // this read would then wait in vain.
        EXPECT_EQ(co_await read_text(comm, 10), "still here");
    });
    ASSERT_FALSE(error) << *error;
}

// Kills the server's processes of the session; the first line the command printed names them.
Task<void> kill_session(Comm& comm) {
    // The line may arrive in pieces, so reads go on until it holds a newline. An empty result
    // means the stream ended first.
    std::string line;
    while (line.find('\n') == std::string::npos) {
        auto more = co_await read_text(comm, 1);
        CO_ASSERT_FALSE(more.empty());
        line += more;
    }
    int session = 0;
    int shell = 0;
    // Both numbers must be parsed before the kills: a value left at 0 would make kill signal the
    // test's own process group.
    CO_ASSERT_EQ(std::sscanf(line.c_str(), "%d %d", &session, &shell), 2);
    ::kill(session, SIGKILL);
    ::kill(shell, SIGKILL);
}

// The server's side of the connection dies without closing the channel.
TEST_F(SshdTest, PeerGoneEndsReads) {
    auto log = CommLog::make();
    // $PPID is the sshd process that serves the session and $$ the shell. exec keeps the shell's
    // process number for sleep, so the printed numbers stay right. SIGKILL cannot be caught, so
    // sshd gets no chance to send a channel close.
    auto error = with_link(key_settings("echo $PPID $$; exec sleep 30"), log, [](Comm& comm) -> Task<void> {
        co_await kill_session(comm);
        EXPECT_EQ(co_await read_text(comm), "");
        EXPECT_FALSE(comm.is_connected());
    });
    ASSERT_FALSE(error) << *error;
    EXPECT_TRUE(has_entry(log, "SSH disconnected from " + peer(), 0)) << entries_text(log);
}

TEST_F(SshdTest, PeerGoneFailsWrites) {
    auto log = CommLog::make();
    std::optional<CommError> failure;
    auto error = with_link(key_settings("echo $PPID $$; exec sleep 30"), log, [&](Comm& comm) -> Task<void> {
        co_await kill_session(comm);
        // Writes go out until the connection's end reaches libssh.
        for (int i = 0; i < 500 && !failure; ++i) {
            // The first writes may still succeed because the loss has not been noticed yet. 500
            // rounds with 10 ms pauses allow about five seconds for the error to appear.
            auto w = co_await comm.write(bytes_of("ping"));
            if (!w) failure = w.error();
            else co_await sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_FALSE(comm.is_connected());
    });
    ASSERT_FALSE(error) << *error;
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind, CommError::Kind::Io);
    // The loop stops at the first failed write, and that failure must leave exactly one log entry.
    EXPECT_EQ(count_starting(log, "SSH write failed on " + peer() + ": "), 1) << entries_text(log);
}

TEST_F(SshdTest, NothingListening) {
    auto s = key_settings();
    s["port"] = 1;  // privileged and unused on a test machine
    auto text = connect_error(s, CommLog::make());
    // The failure comes from the TCP connect, before any host key or login is involved, and
    // carries the system's own text.
    EXPECT_EQ(text, "connection failed: Connection refused");
}

}  // namespace
}  // namespace wb
