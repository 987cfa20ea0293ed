#pragma once
// Test support: an OpenSSH server started on loopback with its own configuration, host key and
// authorized keys in a temporary directory, a login to run it against, and client key files in
// the forms the transport reads.

#include "wirebench/testing/temp_dir.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace wb::ssh_test {

namespace fs = std::filesystem;

// Runs a command to its end; its exit status (-1 when it could not start) and output.
struct RunResult {
    int status = -1;
    std::string output;  // standard output and standard error together
};
RunResult run(const std::vector<std::string>& argv, const std::string& input = {});

using wb::testing::TempDir;

// The account the tests log in as. As root: a dedicated local account, created once, that has no
// usable password except while a PasswordWindow is open. Otherwise: the current user, without
// password logins.
struct Login {
    std::string user;
    bool password_possible = false;
    std::string why_no_password;
};

// While it lives, the test account has a fresh random password, and no other test process can
// change it (an exclusive lock file); afterwards the account has no usable password again.
class PasswordWindow {
public:
    explicit PasswordWindow(const std::string& user);
    ~PasswordWindow();
    PasswordWindow(const PasswordWindow&) = delete;
    PasswordWindow& operator=(const PasswordWindow&) = delete;
    const std::string& password() const { return password_; }

private:
    std::string user_;
    std::string password_;
    int lock_fd_ = -1;
};

// A private key file and what it is, for tables of cases.
struct KeyFile {
    std::string name;        // "rsa-openssh", "ed25519-pkcs8-pass", ...
    fs::path path;
    std::optional<std::string> passphrase;
};

// A running sshd; stopped when destroyed.
class Sshd {
public:
    struct Options {
        // Every fork of the logged-in user fails, so the server refuses exec and shell requests.
        bool refuse_sessions = false;
        fs::path host_key;  // empty: the environment's Ed25519 host key
    };

    ~Sshd();
    Sshd(const Sshd&) = delete;
    Sshd& operator=(const Sshd&) = delete;

    std::uint16_t port() const { return port_; }
    const std::string& log() const;

    // Started and listening, or the reason it did not start.
    static std::unique_ptr<Sshd> start(const fs::path& dir, const std::string& user, const Options& options,
                                       std::string& why);

private:
    Sshd() = default;
    pid_t pid_ = -1;
    int err_fd_ = -1;
    std::uint16_t port_ = 0;
    mutable std::string log_;
};

// Everything the tests share: made once per test program.
class SshEnvironment {
public:
    static SshEnvironment& get();

    // Empty when sshd can run here; the reason otherwise.
    const std::string& unavailable() const { return unavailable_; }
    const Login& login() const { return login_; }
    const fs::path& dir() const { return dir_.path(); }
    const std::vector<KeyFile>& keys() const { return keys_; }
    const KeyFile& key(const std::string& name) const;
    const fs::path& stranger_key() const { return stranger_key_; }
    const fs::path& other_host_key() const { return other_host_key_; }
    // The SHA-256 of the server's host key blob in colon form, as the transport logs it.
    std::string host_key_colon_fingerprint() const { return host_fingerprint_; }

private:
    SshEnvironment();
    TempDir dir_;
    Login login_;
    std::vector<KeyFile> keys_;
    fs::path stranger_key_;
    fs::path other_host_key_;
    std::string host_fingerprint_;
    std::string unavailable_;
};

}  // namespace wb::ssh_test
