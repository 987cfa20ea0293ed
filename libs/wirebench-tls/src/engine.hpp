#pragma once
// One TLS session held in memory. The link is never touched here: the owner puts the bytes it
// read into the input window, lets the session process them, and takes the records the session
// produced from the outgoing buffer. Not thread-safe: the owner serialises every call.

#include "config.hpp"
#include "wirebench/tls/error.hpp"

#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wb::tls::detail {

class Engine {
public:
    static constexpr std::size_t kDefaultInputCapacity = 16384 + 512;

    static std::expected<std::unique_ptr<Engine>, TlsError> make_client(const ClientConfigPtr& config,
                                                                       std::string_view server_name);
    static std::expected<std::unique_ptr<Engine>, TlsError> make_server(const ServerConfigPtr& config);

    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;
    ~Engine();

    // --- input: bytes read from the link that the session has not consumed yet
    void set_input_capacity(std::size_t capacity);
    // Free space after the unconsumed bytes; read the link into it, then call input_filled.
    std::span<std::uint8_t> input_space();
    void input_filled(std::size_t n);
    std::size_t input_pending() const { return in_end_ - in_begin_; }

    // --- handshake
    enum class Progress : std::uint8_t { Done, NeedInput, Closed, Failed };
    Progress handshake();
    bool handshaking() const { return !SSL_is_init_finished(ssl_); }

    // --- application data
    struct ReadResult {
        enum class Kind : std::uint8_t {
            Data,       // `count` plaintext bytes
            NeedInput,  // nothing until more records arrive
            Closed,     // the peer's close_notify
            Failed,     // a TLS failure (see failure()); the alert is queued
            Error,      // another failure of the engine, with `text`
        };
        Kind kind = Kind::NeedInput;
        std::size_t count = 0;
        std::string text;
    };
    ReadResult read(std::span<std::uint8_t> buf);
    // Encrypts the whole buffer into outgoing records; the engine's text on failure.
    std::expected<void, std::string> write(std::span<const std::uint8_t> bytes);
    void queue_close_notify();

    // --- outgoing records
    bool has_outgoing() const { return !out_.empty(); }
    // Appends the pending records to `into` and forgets them.
    void take_outgoing(std::vector<std::uint8_t>& into);

    const TlsError& failure() const { return failure_; }

    // For the certificate-verify callback.
    int verify_peer(X509_STORE_CTX* store_ctx);

private:
    Engine() = default;
    bool attach(SSL_CTX* ctx);
    TlsError classify_failure();

    friend int engine_bio_read(BIO*, char*, std::size_t, std::size_t*);
    friend int engine_bio_write(BIO*, const char*, std::size_t, std::size_t*);
    friend long engine_bio_ctrl(BIO*, int, long, void*);

    SSL* ssl_ = nullptr;
    ClientConfigPtr client_;
    ServerConfigPtr server_;
    std::string server_name_;
    std::vector<std::uint8_t> in_;
    std::size_t in_begin_ = 0;
    std::size_t in_end_ = 0;
    std::vector<std::uint8_t> out_;
    std::optional<TlsError> verify_failure_;
    TlsError failure_;
};

// Installed on every context we make: replaces the engine's own certificate check.
int app_verify_callback(X509_STORE_CTX* store_ctx, void* arg);

}  // namespace wb::tls::detail
