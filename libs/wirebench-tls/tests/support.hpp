#pragma once
// Test support: a certificate factory, a Comm over a loopback TCP socket,
// and child processes (the openssl peers).

#include "wirebench/core/comm.hpp"
#include "wirebench/testing/scoped_env.hpp"
#include "wirebench/testing/temp_dir.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <openssl/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace wb::tls::test {

namespace fs = std::filesystem;

using wb::testing::read_text;
using wb::testing::ScopedEnv;
using wb::testing::TempDir;
using wb::testing::write_text;

// ---------------------------------------------------------------------------------------------
// Certificates made with the engine's API (EC P-256 keys, fast), written as PEM files.

struct CertSpec {
    std::string cn = "test";
    std::vector<std::string> dns;
    std::vector<std::string> ips;
    bool ca = false;             // basicConstraints CA:TRUE with keyCertSign
    bool version1 = false;       // no extensions at all
    long not_before = -3600;     // seconds from now
    long not_after = 30 * 86400;
    std::vector<std::string> eku;  // "serverAuth", "clientAuth"

    CertSpec& named(std::string v) { cn = std::move(v); return *this; }
    CertSpec& dns_name(std::string v) { dns.push_back(std::move(v)); return *this; }
    CertSpec& ip(std::string v) { ips.push_back(std::move(v)); return *this; }
    CertSpec& as_ca() { ca = true; return *this; }
    CertSpec& as_version1() { version1 = true; return *this; }
    CertSpec& valid(long from, long to) { not_before = from; not_after = to; return *this; }
    CertSpec& usage(std::string v) { eku.push_back(std::move(v)); return *this; }
};

struct Issued {
    fs::path cert;  // PEM
    fs::path key;   // PEM (PKCS#8)
    std::vector<std::uint8_t> der;
    std::shared_ptr<void> x509;  // X509*
    std::shared_ptr<void> pkey;  // EVP_PKEY*
};

// Issues a certificate signed by `issuer` (self-signed when null) into dir/<name>.pem and
// dir/<name>.key.
Issued issue_cert(const fs::path& dir, const std::string& name, const CertSpec& spec, const Issued* issuer = nullptr);

// Writes a certificate made elsewhere and its key into dir/<name>.pem and dir/<name>.key; the
// record owns both from then on.
Issued save_cert(const fs::path& dir, const std::string& name, X509* cert, EVP_PKEY* key);

// The PEM text of several certificates concatenated (a chain file).
void write_chain(const fs::path& path, const std::vector<const Issued*>& certs);

// ---------------------------------------------------------------------------------------------
// A Comm over a connected TCP socket (what the TCP transport will provide).

CommPtr make_tcp_comm(boost::asio::ip::tcp::socket socket);

// A listener on 127.0.0.1 with a port chosen by the system.
boost::asio::ip::tcp::acceptor loopback_listener(const boost::asio::any_io_executor& ex);

// ---------------------------------------------------------------------------------------------
// A child process with its standard streams on pipes.

class Process {
public:
    explicit Process(std::vector<std::string> argv);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    void write_stdin(const std::string& text);
    void close_stdin();
    // Reads standard output until it contains `needle` (true) or the time passes / it ends.
    bool wait_for_output(const std::string& needle, std::chrono::milliseconds limit = std::chrono::seconds(10));
    // The same for standard error.
    bool wait_for_errors(const std::string& needle, std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Waits for the process to end (killing it after the limit); its exit status.
    int wait(std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Collects what the process wrote within the next `ms` milliseconds.
    void poll_output(int ms) { pump(ms); }
    const std::string& output() const { return out_; }
    const std::string& errors() const { return err_; }

private:
    void pump(int timeout_ms);
    bool wait_for(const std::string& stream, const std::string& needle, std::chrono::milliseconds limit);
    pid_t pid_ = -1;
    int in_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    std::string out_;
    std::string err_;
    bool exited_ = false;
    int status_ = -1;
};

// `openssl s_server` on 127.0.0.1 with a system-chosen port, started and listening.
struct OpensslServer {
    std::unique_ptr<Process> process;
    std::uint16_t port = 0;
};
std::optional<OpensslServer> start_s_server(std::vector<std::string> args);

}  // namespace wb::tls::test
