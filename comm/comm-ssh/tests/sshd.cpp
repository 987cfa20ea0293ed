/*
 * Sets up real OpenSSH servers, keys and a login for the tests. SshEnvironment is built once: it
 * prepares the login, generates the keys in a temporary directory and writes the authorized_keys
 * file, and a step that fails there leaves a reason in unavailable_. Sshd::start then runs a
 * server from those files, so the environment has to exist first. External programs go through
 * run, and must turns a non-zero status into an exception. The test account is shared by the whole
 * machine, so changes to it are made under a file lock.
 */
#include "sshd.hpp"

#include "link.hpp"

#include "wirebench/core/bytes.hpp"
#include "wirebench/testing/free_port.hpp"

#include "wirebench/tls/verifier.hpp"

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves this declaration to the program; spawn passes it on so that children inherit the
// test's environment.
extern char** environ;

namespace wb::ssh_test {

namespace {

using wb::testing::free_loopback_port;
using wb::testing::read_text;
using wb::testing::write_text;

constexpr const char* kSshd = "/usr/sbin/sshd";
constexpr const char* kTestAccount = "wbsshtest";
constexpr const char* kPassphrase = "correct horse";
// A fixed path, so that separate test processes meet at the same lock.
constexpr const char* kAccountLock = "/run/wirebench-ssh-test.lock";

// Starts argv[0], looked up in PATH, with in_fd as its input and out_fd for both output and
// errors. The caller keeps its descriptors and must close them. Returns -1 if the program could
// not be started.
pid_t spawn(const std::vector<std::string>& argv, int in_fd, int out_fd) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in_fd, 0);
    posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
    posix_spawn_file_actions_adddup2(&fa, out_fd, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    // The call returns its error number instead of setting errno. The argument pointers refer into
    // argv, which outlives the call.
    int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
}

void must(const RunResult& r, const std::string& what) {
    if (r.status != 0) throw std::runtime_error(what + " failed: " + r.output);
}

// 18 bytes become 36 hex digits, so the password holds no colon or newline that could upset the
// "user:password" line for chpasswd.
std::string random_password() {
    std::array<unsigned char, 18> raw{};
    std::ifstream urandom("/dev/urandom", std::ios::binary);
    urandom.read(reinterpret_cast<char*>(raw.data()), raw.size());
    std::string out;
    for (auto b : raw) out += fmt::format("{:02x}", b);
    return out;
}

// The "type base64" line of an Ed25519 public key given as its raw 32 bytes.
std::string ed25519_authorized_line(const std::string& raw) {
    // Each SSH string is a four-byte big-endian length and its bytes. "ssh-ed25519" takes 4 + 11
    // and the key 4 + 32, so the blob is 51 bytes long.
    std::string blob;
    auto put = [&blob](const std::string& s) {
        const auto n = static_cast<std::uint32_t>(s.size());
        for (int shift = 24; shift >= 0; shift -= 8) blob += static_cast<char>((n >> shift) & 0xFF);
        blob += s;
    };
    put("ssh-ed25519");
    put(raw);
    return "ssh-ed25519 " + base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(blob.data()), blob.size()));
}

std::string public_line(const fs::path& pub_file) {
    // Cuts off the comment after the second space: "type data wb" becomes "type data". Without a
    // comment the line is taken up to its newline.
    auto text = read_text(pub_file);
    auto first = text.find(' ');
    auto second = text.find(' ', first + 1);
    return text.substr(0, second == std::string::npos ? text.find('\n') : second);
}

// Serialises what test processes running side by side do to the shared test account.
class AccountLock {
public:
    // flock waits until the present holder lets go. The lock belongs to the open file, so it lasts
    // until that descriptor is closed, also when a process dies.
    AccountLock() : fd_(::open(kAccountLock, O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
        if (fd_ < 0 || ::flock(fd_, LOCK_EX) != 0) throw std::runtime_error("cannot lock " + std::string(kAccountLock));
    }
    ~AccountLock() {
        if (fd_ >= 0) ::close(fd_);  // releases the lock
    }
    AccountLock(const AccountLock&) = delete;
    AccountLock& operator=(const AccountLock&) = delete;
    // Hands the locked descriptor to the caller, who must close it. The destructor then finds -1
    // and leaves the lock in place.
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// As root: the test account exists (with "*" for a password: no password login, yet not locked,
// so key logins work); sshd's run directory exists.
Login prepare_login() {
    Login login;
    if (::geteuid() != 0) {
        // Without root the tests log in as the user who runs them, by key only.
        const passwd* pw = ::getpwuid(::geteuid());
        login.user = pw ? pw->pw_name : "";
        login.why_no_password = "password logins need a local test account, which only root may create";
        return login;
    }
    std::error_code ec;
    fs::create_directories("/run/sshd", ec);
    fs::permissions("/run/sshd", fs::perms(0755), ec);
    // Held across the check and the creation; otherwise two processes could both find no account
    // and the second useradd would fail.
    AccountLock lock;
    if (run({"id", "-u", kTestAccount}).status != 0)
        must(run({"useradd", "--create-home", "--shell", "/bin/sh", "--password", "*", kTestAccount}), "useradd");
    login.user = kTestAccount;
    login.password_possible = true;
    return login;
}

}  // namespace

// The local lock covers the steps that can throw and is released if they do. On success its
// descriptor moves to lock_fd_, and the account stays locked for the life of the object.
PasswordWindow::PasswordWindow(const std::string& user) : user_(user) {
    AccountLock lock;
    password_ = random_password();
    // The password goes in on standard input, so it does not appear in the process list.
    must(run({"chpasswd"}, fmt::format("{}:{}\n", user_, password_)), "chpasswd");
    lock_fd_ = lock.release();
}

// The password is withdrawn before the lock is released. In the other order, another process could
// set its own password in between and lose it here.
PasswordWindow::~PasswordWindow() {
    (void)run({"usermod", "--password", "*", user_});
    if (lock_fd_ >= 0) ::close(lock_fd_);
}

RunResult run(const std::vector<std::string>& argv, const std::string& input) {
    int in[2], out[2];
    // Close-on-exec keeps the child from inheriting the write end of its own input, which would
    // stop it from ever seeing the end of that input.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return {};
    // The parent's copies of the child's ends are closed at once; with out[1] still open here, the
    // read loop below would never reach the end of the output.
    pid_t pid = spawn(argv, in[0], out[1]);
    ::close(in[0]);
    ::close(out[1]);
    RunResult r;
    if (pid < 0) {
        ::close(in[1]);
        ::close(out[0]);
        return r;
    }
    // A child that exits without reading its input then makes the write fail instead of killing
    // the test process. The setting stays in force for the whole process.
    std::signal(SIGPIPE, SIG_IGN);
    // The input is written before any output is read, so it must be short enough to fit the pipe,
    // as a chpasswd line is.
    if (!input.empty()) (void)!::write(in[1], input.data(), input.size());
    ::close(in[1]);
    char buf[4096];
    for (;;) {
        // Output is drained to its end before waitpid, so a child with much to say cannot block on
        // a full pipe. An interrupted read is tried again.
        ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n > 0) r.output.append(buf, static_cast<std::size_t>(n));
        else if (n == 0 || errno != EINTR) break;
    }
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal has no exit status and is reported as -1.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// ---------------------------------------------------------------------------------------------

Sshd::~Sshd() {
    // pid_ is -1 if the start failed or start has already collected the process, so no stale
    // process number is signalled. Waiting after SIGTERM leaves no zombie.
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    if (err_fd_ >= 0) ::close(err_fd_);
}

// Adds what is in the pipe now to log_ and returns all text so far. The descriptor is
// non-blocking, so an empty pipe ends the loop like a closed one.
const std::string& Sshd::log() const {
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(err_fd_, buf, sizeof buf);
        if (n <= 0) break;
        log_.append(buf, static_cast<std::size_t>(n));
    }
    return log_;
}

std::unique_ptr<Sshd> Sshd::start(const fs::path& dir, const std::string& user, const Options& options,
                                  std::string& why) {
    const bool password_logins = ::geteuid() == 0;
    // The free port is only found here and bound later by sshd, so another process can take it in
    // between. Each attempt picks a new one.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const auto port = free_loopback_port();
        // The port in the name keeps servers that share the directory from overwriting each
        // other's configuration.
        const auto config = dir / fmt::format("sshd_config.{}", port);
        const auto host_key = options.host_key.empty() ? dir / "host_ed25519" : options.host_key;
        write_text(config, fmt::format(
            "Port {}\nListenAddress 127.0.0.1\nHostKey {}\nPidFile none\nAuthorizedKeysFile {}\n"
            "StrictModes no\nUsePAM no\nPasswordAuthentication {}\nKbdInteractiveAuthentication no\n"
            "PubkeyAuthentication yes\nPermitRootLogin no\nAllowUsers {}\nUseDNS no\nPrintMotd no\n"
            "PrintLastLog no\nMaxStartups 50\nLogLevel INFO\n",
            port, host_key.string(), (dir / "authorized_keys").string(), password_logins ? "yes" : "no", user));

        std::vector<std::string> argv;
        // The limit on processes does not hold back root, so sshd itself runs, but it stops
        // sessions under the test account from being started. prlimit replaces itself with sshd,
        // so pid_ is still the server's.
        if (options.refuse_sessions) argv = {"prlimit", "--nproc=1:1"};
        // -D keeps sshd in the foreground, so pid_ stays the process to stop, and -e sends its log
        // to standard error and thus into the pipe. sshd insists on being started by its full
        // path.
        for (std::string a : {std::string(kSshd), std::string("-D"), std::string("-e"), std::string("-f"), config.string()})
            argv.push_back(a);
        int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        int err[2];
        if (::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        // The object owns the process and the pipe from here on, so each early return also stops
        // the server.
        std::unique_ptr<Sshd> sshd(new Sshd());
        sshd->pid_ = spawn(argv, null_in, err[1]);
        ::close(null_in);
        ::close(err[1]);
        sshd->err_fd_ = err[0];
        ::fcntl(sshd->err_fd_, F_SETFL, O_NONBLOCK);
        sshd->port_ = port;
        if (sshd->pid_ < 0) {
            why = "could not start " + std::string(kSshd);
            return nullptr;
        }
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        const std::string ready = fmt::format("Server listening on 127.0.0.1 port {}", port);
        bool exited = false;
        while (sshd->log().find(ready) == std::string::npos && std::chrono::steady_clock::now() < until) {
            int status = 0;
            // The exited process is collected by this call, so pid_ is reset to keep the
            // destructor from waiting for it again.
            if (::waitpid(sshd->pid_, &status, WNOHANG) == sshd->pid_) {
                exited = true;
                sshd->pid_ = -1;
                break;
            }
            // Waits for new log text, but at most 20 ms, so that an exit or the deadline is
            // noticed soon.
            pollfd p{sshd->err_fd_, POLLIN, 0};
            ::poll(&p, 1, 20);
        }
        if (sshd->log().find(ready) != std::string::npos) return sshd;
        why = "sshd did not start: " + sshd->log();
        // Only an sshd that exited because the port was taken is worth another attempt. After the
        // third, why still holds the last log.
        if (!exited || sshd->log().find("Address already in use") == std::string::npos) return nullptr;
    }
    return nullptr;
}

// ---------------------------------------------------------------------------------------------

SshEnvironment& SshEnvironment::get() {
    // Built on first use and kept until the process ends, so the slow key generation runs once per
    // test program.
    static SshEnvironment env;
    return env;
}

SshEnvironment::SshEnvironment() {
    // The login reads authorized_keys under its own uid.
    fs::permissions(dir_.path(), fs::perms(0755));
    if (!fs::exists(kSshd)) {
        unavailable_ = "openssh-server is not installed (no /usr/sbin/sshd)";
        return;
    }
    // ssh-keygen answers -? with its usage and a non-zero status, so only a negative status counts
    // against it, while openssl must succeed.
    if (run({"ssh-keygen", "-?"}).status < 0 || run({"openssl", "version"}).status != 0) {
        unavailable_ = "ssh-keygen or openssl is not installed";
        return;
    }
    try {
        login_ = prepare_login();
        const auto& d = dir_.path();
        auto keygen = [&](const std::string& type, const fs::path& file) {
            std::vector<std::string> argv = {"ssh-keygen", "-q", "-t", type, "-N", "", "-C", "wb", "-f", file.string()};
            if (type == "rsa") {
                argv.push_back("-b");
                argv.push_back("2048");
            }
            must(run(argv), "ssh-keygen " + file.string());
        };
        // Re-encodes a copy of `from` in `format` ("" for OpenSSH), with or without the passphrase.
        auto variant = [&](const fs::path& from, const std::string& name, const std::string& format, bool pass) {
            // ssh-keygen -p rewrites the key in place, so it works on a copy and the source stays
            // unencrypted for the next variant.
            auto to = d / name;
            fs::copy_file(from, to, fs::copy_options::overwrite_existing);
            std::vector<std::string> argv = {"ssh-keygen", "-q", "-p", "-a", "4", "-f", to.string(), "-P", "",
                                             "-N", pass ? kPassphrase : ""};
            if (!format.empty()) {
                argv.push_back("-m");
                argv.push_back(format);
            }
            must(run(argv), "ssh-keygen -p " + name);
            keys_.push_back({name, to, pass ? std::optional<std::string>(kPassphrase) : std::nullopt});
        };

        keygen("ed25519", d / "host_ed25519");
        keygen("ed25519", d / "host_other");
        other_host_key_ = d / "host_other";
        {
            auto line = public_line(d / "host_ed25519.pub");
            // The fingerprint is taken over the decoded key blob, the second field of the line,
            // just as the client hashes the key it is shown.
            auto blob = base64_decode(line.substr(line.find(' ') + 1));
            if (!blob) throw std::runtime_error("host key .pub unreadable");
            host_fingerprint_ = tls::Fingerprint::of_der(*blob).to_colon_text();
        }

        keygen("rsa", d / "rsa");
        keygen("ed25519", d / "ed25519");
        // Adds eight entries to keys_. They are re-encodings of just two keys, so two lines in
        // authorized_keys admit them all.
        for (bool pass : {false, true}) {
            const std::string suffix = pass ? "-pass" : "";
            variant(d / "rsa", "rsa-openssh" + suffix, "", pass);
            variant(d / "rsa", "rsa-pem" + suffix, "PEM", pass);
            variant(d / "rsa", "rsa-pkcs8" + suffix, "PKCS8", pass);
            variant(d / "ed25519", "ed25519-openssh" + suffix, "", pass);
        }
        // OpenSSH writes Ed25519 keys only in its own format; PKCS#8 ones come from openssl.
        auto p8 = d / "ed25519-pkcs8";
        must(run({"openssl", "genpkey", "-algorithm", "ed25519", "-out", p8.string()}), "openssl genpkey");
        keys_.push_back({"ed25519-pkcs8", p8, std::nullopt});
        auto p8_pass = d / "ed25519-pkcs8-pass";
        must(run({"openssl", "pkey", "-in", p8.string(), "-aes256", "-passout", std::string("pass:") + kPassphrase,
                  "-out", p8_pass.string()}),
             "openssl pkey");
        keys_.push_back({"ed25519-pkcs8-pass", p8_pass, std::string(kPassphrase)});
        auto p8_pub = d / "ed25519-pkcs8.pub.der";
        must(run({"openssl", "pkey", "-in", p8.string(), "-pubout", "-outform", "DER", "-out", p8_pub.string()}),
             "openssl pkey -pubout");
        // The DER form of an Ed25519 public key is 44 bytes: a fixed 12-byte header and the raw
        // 32-byte key, which is therefore cut from the end.
        auto spki = read_text(p8_pub);
        if (spki.size() < 32) throw std::runtime_error("Ed25519 public key too short");

        write_text(d / "authorized_keys", public_line(d / "rsa.pub") + "\n" + public_line(d / "ed25519.pub") + "\n" +
                                               ed25519_authorized_line(spki.substr(spki.size() - 32)) + "\n");
        fs::permissions(d / "authorized_keys", fs::perms(0644));

        // Made like the others but not written to authorized_keys, so the server must turn it
        // down.
        keygen("ed25519", d / "stranger");
        stranger_key_ = d / "stranger";
    } catch (const std::exception& e) {
        unavailable_ = e.what();
    }
}

// An unknown name throws, so a misspelt key in a test fails there and does not pass for a login
// problem.
const KeyFile& SshEnvironment::key(const std::string& name) const {
    for (const auto& k : keys_)
        if (k.name == name) return k;
    throw std::runtime_error("no test key " + name);
}

}  // namespace wb::ssh_test
