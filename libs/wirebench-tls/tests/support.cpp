/*
 * Supplies what the TLS tests run against: certificates with keys on disk, a Comm over a TCP
 * socket, and child processes driven through pipes. issue_cert builds and signs a certificate,
 * then hands it to save_cert, whose record owns the OpenSSL objects and can act as issuer for the
 * next one. start_s_server launches openssl through Process and takes the port from its output. A
 * child's output reaches the buffers only while a waiting or polling call runs, so tests must make
 * such a call before looking at it.
 */
#include "support.hpp"

#include "wirebench/core/async.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace wb::tls::test {

namespace asio = boost::asio;

// ---------------------------------------------------------------------------------------------

namespace {

// Throwing ends the test at the step that failed, instead of letting it go on with a half-built
// certificate.
void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

// The value uses OpenSSL's configuration syntax, such as "critical,CA:TRUE". The context names
// both certificates because some values are computed from them: "hash" needs the subject's public
// key to be set already. X509_add_ext stores a copy, so the extension is freed here.
void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    check(ext != nullptr, "extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// Gives each issued certificate its own serial, since an issuer must not repeat one. It is atomic
// so that threads can issue at the same time.
std::atomic<long> serial_counter{1000};

}  // namespace

// The order of steps matters. The subject is set before the issuer name, which a self-signed
// certificate copies from itself. The public key goes in before the extensions, which hash it, and
// signing comes last because the signature covers everything else.
Issued issue_cert(const fs::path& dir, const std::string& name, const CertSpec& spec, const Issued* issuer) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    check(key != nullptr, "key");
    X509* x = X509_new();
    check(X509_set_version(x, spec.version1 ? X509_VERSION_1 : X509_VERSION_3) == 1, "version");
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial_counter++);
    X509_NAME* subject = X509_NAME_new();
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(spec.cn.c_str()), -1,
                               -1, 0);
    X509_set_subject_name(x, subject);
    X509_NAME_free(subject);
    auto* issuer_x = issuer ? static_cast<X509*>(issuer->x509.get()) : x;
    auto* issuer_key = issuer ? static_cast<EVP_PKEY*>(issuer->pkey.get()) : key;
    X509_set_issuer_name(x, X509_get_subject_name(issuer_x));
    // Offsets are in seconds from the current time. The defaults run from one hour ago to 30 days
    // ahead, and a negative not_after gives an expired certificate.
    X509_time_adj_ex(X509_getm_notBefore(x), 0, spec.not_before, nullptr);
    X509_time_adj_ex(X509_getm_notAfter(x), 0, spec.not_after, nullptr);
    X509_set_pubkey(x, key);
    // Extensions exist only in version 3, so the ca, dns, ips and eku settings have no effect on a
    // version 1 certificate.
    if (!spec.version1) {
        add_ext(x, issuer_x, NID_basic_constraints, spec.ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
        add_ext(x, issuer_x, NID_key_usage,
                spec.ca ? "critical,keyCertSign,cRLSign,digitalSignature" : "critical,digitalSignature,keyEncipherment");
        add_ext(x, issuer_x, NID_subject_key_identifier, "hash");
        std::string san;
        for (const auto& d : spec.dns) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
        for (const auto& i : spec.ips) san += (san.empty() ? "" : ",") + std::string("IP:") + i;
        if (!san.empty()) add_ext(x, issuer_x, NID_subject_alt_name, san);
        std::string eku;
        for (const auto& e : spec.eku) eku += (eku.empty() ? "" : ",") + e;
        if (!eku.empty()) add_ext(x, issuer_x, NID_ext_key_usage, eku);
    }
    // X509_sign returns the signature's size, so success is any positive value, not 1.
    check(X509_sign(x, issuer_key, EVP_sha256()) > 0, "sign");
    return save_cert(dir, name, x, key);
}

// Takes over x and key, so the caller must not free them. Copies of the record share both objects,
// and the last copy releases them.
Issued save_cert(const fs::path& dir, const std::string& name, X509* x, EVP_PKEY* key) {
    Issued out;
    out.cert = dir / (name + ".pem");
    out.key = dir / (name + ".key");
    FILE* f = std::fopen(out.cert.c_str(), "w");
    PEM_write_X509(f, x);
    std::fclose(f);
    f = std::fopen(out.key.c_str(), "w");
    PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    // The first call only measures. The second writes and moves its pointer past the end, which is
    // why it gets a separate variable.
    int len = i2d_X509(x, nullptr);
    out.der.resize(static_cast<std::size_t>(len));
    unsigned char* p = out.der.data();
    i2d_X509(x, &p);
    out.x509 = std::shared_ptr<void>(x, [](void* v) { X509_free(static_cast<X509*>(v)); });
    out.pkey = std::shared_ptr<void>(key, [](void* v) { EVP_PKEY_free(static_cast<EVP_PKEY*>(v)); });
    return out;
}

// Keeps the given order, so a server chain needs its leaf first. The text is read back from the
// PEM files, which must still exist.
void write_chain(const fs::path& path, const std::vector<const Issued*>& certs) {
    std::string text;
    for (const auto* c : certs) text += read_text(c->cert);
    write_text(path, text);
}

// ---------------------------------------------------------------------------------------------

namespace {

// Each direction has its own lock, so a read waiting for data does not hold up a write. Both share
// open_, which never becomes true again once cleared.
class TcpComm final : public Comm {
public:
    explicit TcpComm(asio::ip::tcp::socket s) : socket_(std::move(s)) {}

    Task<CommResult<std::size_t>> read(std::span<std::uint8_t> buf) override {
        auto guard = co_await read_lock_.lock();
        // Tested after taking the lock, because the previous holder may have found the end of the
        // stream in the meantime. Zero bytes means the link has ended, not that it failed.
        if (!open_) co_return std::size_t{0};
        auto into = asio::buffer(buf.data(), buf.size());
        auto [ec, n] = co_await socket_.async_read_some(into, asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::eof) {
            open_ = false;
            co_return std::size_t{0};
        }
        if (ec) {
            // A cancelled operation also ends with an error code, so cancellation is checked
            // before the link is marked as broken.
            co_await throw_if_cancelled();
            open_ = false;
            co_return fail(CommError::io(ec.message()));
        }
        co_return n;
    }

    Task<CommResult<void>> write(std::span<const std::uint8_t> bytes) override {
        auto guard = co_await write_lock_.lock();
        if (!open_) co_return fail(CommError::io("link closed"));
        auto from = asio::buffer(bytes.data(), bytes.size());
        // async_write continues until the whole span is sent or an error occurs, so a short write
        // needs no handling here.
        auto [ec, n] = co_await asio::async_write(socket_, from, asio::as_tuple(asio::use_awaitable));
        if (ec) {
            co_await throw_if_cancelled();
            open_ = false;
            co_return fail(CommError::io(ec.message()));
        }
        co_return CommResult<void>{};
    }

    bool is_connected() const override { return open_; }

    // Shutting down makes a pending read finish, while the descriptor itself stays open until the
    // object is destroyed. The error is ignored because the peer may already have disconnected.
    void close() override {
        open_ = false;
        boost::system::error_code ec;
        socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    }

private:
    asio::ip::tcp::socket socket_;
    AsyncMutex read_lock_;
    AsyncMutex write_lock_;
    std::atomic<bool> open_{true};
};

}  // namespace

CommPtr make_tcp_comm(asio::ip::tcp::socket socket) { return std::make_unique<TcpComm>(std::move(socket)); }

asio::ip::tcp::acceptor loopback_listener(const asio::any_io_executor& ex) {
    asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    return asio::ip::tcp::acceptor(ex, ep);
}

// ---------------------------------------------------------------------------------------------

Process::Process(std::vector<std::string> argv) {
    // Index 0 is the reading end and 1 the writing end. O_CLOEXEC keeps the parent's ends out of
    // the child, which would otherwise hold its own stdin open and never see it end. The
    // duplicates on 0 to 2 do not inherit the flag.
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC))
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    // The program is looked up in PATH, and a failure comes back as the return value instead of
    // through errno.
    int rc = ::posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (rc != 0) throw std::runtime_error("spawn failed: " + argv[0]);
    in_ = in[1];
    out_fd_ = out[0];
    err_fd_ = err[0];
    ::fcntl(out_fd_, F_SETFL, O_NONBLOCK);
    ::fcntl(err_fd_, F_SETFL, O_NONBLOCK);
    // Writing to a child that has exited then returns an error instead of ending the test program.
    // The setting applies to the whole process.
    std::signal(SIGPIPE, SIG_IGN);
}

Process::~Process() {
    if (in_ >= 0) ::close(in_);
    // Once the child has been reaped its pid may belong to another process, so it must not be
    // signalled again.
    if (!exited_ && pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, &status_, 0);
    }
    if (out_fd_ >= 0) ::close(out_fd_);
    if (err_fd_ >= 0) ::close(err_fd_);
}

void Process::write_stdin(const std::string& text) {
    if (in_ >= 0) (void)!::write(in_, text.data(), text.size());
}

// The child sees the end of its input. Resetting to -1 makes a second call, a later write and the
// destructor skip the closed descriptor.
void Process::close_stdin() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
}

// Waits until either pipe has something or the time is up, then empties both. The descriptors are
// non-blocking, so read returns -1 once nothing is left. Draining both keeps the child from
// stalling on a full pipe that the test is not watching.
void Process::pump(int timeout_ms) {
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    ::poll(fds, 2, timeout_ms);
    char buf[4096];
    for (;;) {
        ssize_t n = out_fd_ >= 0 ? ::read(out_fd_, buf, sizeof buf) : -1;
        if (n <= 0) break;
        out_.append(buf, static_cast<std::size_t>(n));
    }
    for (;;) {
        ssize_t n = err_fd_ >= 0 ? ::read(err_fd_, buf, sizeof buf) : -1;
        if (n <= 0) break;
        err_.append(buf, static_cast<std::size_t>(n));
    }
}

bool Process::wait_for_output(const std::string& needle, std::chrono::milliseconds limit) {
    return wait_for(out_, needle, limit);
}

bool Process::wait_for_errors(const std::string& needle, std::chrono::milliseconds limit) {
    return wait_for(err_, needle, limit);
}

// stream refers to out_ or err_, which pump extends, so each round searches the new text as well.
// Text that has already arrived succeeds even with a limit of zero.
bool Process::wait_for(const std::string& stream, const std::string& needle, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (stream.find(needle) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= end) return false;
        // Remembers the state before this round's check. The round that notices the exit still
        // pumps, and the next one collects the remainder and gives the final answer, so a last
        // line written just before exiting is found.
        bool was_running = !exited_;
        if (!exited_ && ::waitpid(pid_, &status_, WNOHANG) == pid_) exited_ = true;
        pump(was_running ? 20 : 0);
        if (!was_running) return stream.find(needle) != std::string::npos;
    }
    return true;
}

int Process::wait(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!exited_) {
        if (::waitpid(pid_, &status_, WNOHANG) == pid_) {
            exited_ = true;
            break;
        }
        if (std::chrono::steady_clock::now() >= end) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status_, 0);
            exited_ = true;
            break;
        }
        // Reading while waiting lets a child with a lot of output finish instead of blocking on a
        // full pipe.
        pump(20);
    }
    pump(0);
    // An exit status of 3 returns 3. A child ended by a signal, including the kill at the limit,
    // returns -1.
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

std::optional<OpensslServer> start_s_server(std::vector<std::string> args) {
    std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:0"};
    argv.insert(argv.end(), args.begin(), args.end());
    OpensslServer server;
    server.process = std::make_unique<Process>(argv);
    if (!server.process->wait_for_output("ACCEPT 127.0.0.1:")) return std::nullopt;
    const std::string& out = server.process->output();
    auto pos = out.find("ACCEPT 127.0.0.1:");
    // The number may arrive in pieces: "41" could be the start of "41873". The line end shows that
    // it is complete, and out refers to the live buffer, so it grows with each poll.
    for (int i = 0; i < 100 && out.find('\n', pos) == std::string::npos; ++i) server.process->poll_output(20);
    server.port = static_cast<std::uint16_t>(std::stoi(out.substr(pos + 17)));
    return server;
}

}  // namespace wb::tls::test
