/*
 * Builds SSH links: the factory turns settings into a connector, and the connector opens a TCP
 * socket and gives it to an Attempt that runs the SSH part. The attempt configures the session,
 * shakes hands, checks the host key, logs in and opens a channel, in that order, because each step
 * relies on the one before. Its steps share one SshLink, which holds the session and is finally
 * handed to the SshComm returned to the caller. libssh runs non-blocking, with the waiting done by
 * the link. Failures travel upwards as text and become a connection error in connect().
 */
#include "wirebench/comm/ssh.hpp"

#include "comm.hpp"
#include "keys.hpp"
#include "link.hpp"

#include "wirebench/comm/tcp_socket.hpp"
#include "wirebench/core/async.hpp"
#include "wirebench/core/settings.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>

namespace wb {

namespace asio = boost::asio;
using asio::ip::tcp;
using ssh_detail::SshLink;

namespace {

constexpr std::uint64_t kRekeyBytes = 1073741824;  // 1 GiB each way
// One hour. New keys are negotiated when either limit is reached, so a quiet link is covered by
// the time and a busy one by the volume.
constexpr std::uint32_t kRekeySeconds = 3600;
// Private key files are a few kilobytes; anything far larger is not one.
constexpr std::uintmax_t kMaxKeyFileSize = 1 << 20;

// The algorithms offered, in order of preference. libssh drops names it does not implement
// (and adds the markers for extension negotiation and strict key exchange itself).
constexpr const char* kKeyExchange =
    "mlkem768x25519-sha256,curve25519-sha256,curve25519-sha256@libssh.org,diffie-hellman-group-exchange-sha256,"
    "diffie-hellman-group18-sha512,diffie-hellman-group17-sha512,diffie-hellman-group16-sha512,"
    "diffie-hellman-group15-sha512,diffie-hellman-group14-sha256";
constexpr const char* kHostKeys =
    "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,rsa-sha2-512,rsa-sha2-256,ssh-rsa";
// Used for both directions. The first two authenticate the data themselves; the MAC list matters
// only when one of the CTR ciphers is chosen.
constexpr const char* kCiphers =
    "chacha20-poly1305@openssh.com,aes256-gcm@openssh.com,aes256-ctr,aes192-ctr,aes128-ctr";
// The variants that authenticate the encrypted data come first, followed by the plain ones for
// servers without them.
constexpr const char* kMacs =
    "hmac-sha2-512-etm@openssh.com,hmac-sha2-256-etm@openssh.com,hmac-sha2-512,hmac-sha2-256";

// ---------------------------------------------------------------------------------------------
// Settings

CommResult<std::uint16_t> port_setting(const nlohmann::json& settings) {
    // Settings that are no object get the default here; the hostname has been required before this
    // is called.
    if (!settings.is_object()) return std::uint16_t{22};
    auto it = settings.find("port");
    // Only an integer counts: 2222 is used, but the text "2222" or 22.5 gives port 22 without an
    // error.
    if (it == settings.end() || !it->is_number_integer()) return std::uint16_t{22};
    // An integer outside the port range is refused instead of falling back, so 70000 is an error
    // and not 22.
    return tcp_socket::port_number(*it);
}

// ---------------------------------------------------------------------------------------------
// SSH

// The client parameters every session uses. Failures name the option libssh refused.
std::optional<std::string> configure(ssh_session s, const std::string& host, const std::string& user) {
    // libssh takes option values through an untyped pointer and reads a fixed type for each
    // option. These locals have exactly those types; changing one would make libssh read the wrong
    // number of bytes.
    const bool no = false;
    const int no_delay = 0;
    const std::uint64_t rekey_bytes = kRekeyBytes;
    const std::uint32_t rekey_seconds = kRekeySeconds;
    struct Text {
        ssh_options_e option;
        const char* value;
    };
    // No configuration files and no known_hosts files: the trust store decides on host keys.
    if (ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no) != SSH_OK) return "PROCESS_CONFIG";
    const Text texts[] = {
        {SSH_OPTIONS_KNOWNHOSTS, "/dev/null"},
        {SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null"},
        {SSH_OPTIONS_KEY_EXCHANGE, kKeyExchange},
        {SSH_OPTIONS_HOSTKEYS, kHostKeys},
        {SSH_OPTIONS_CIPHERS_C_S, kCiphers},
        {SSH_OPTIONS_CIPHERS_S_C, kCiphers},
        {SSH_OPTIONS_HMAC_C_S, kMacs},
        {SSH_OPTIONS_HMAC_S_C, kMacs},
        {SSH_OPTIONS_COMPRESSION_C_S, "none"},
        {SSH_OPTIONS_COMPRESSION_S_C, "none"},
    };
    // The first refused option ends the set-up, so a session never goes on with part of the
    // restrictions in place.
    for (const auto& t : texts) {
        if (ssh_options_set(s, t.option, t.value) != SSH_OK) return ssh_get_error(s);
    }
    // The user option goes in as given: libssh would read "user@" out of a host option, so the
    // host (only used for names in libssh's messages) is set only when it is a plain name.
    if (ssh_options_set(s, SSH_OPTIONS_USER, user.c_str()) != SSH_OK) return ssh_get_error(s);
    // "example" is set, while "user@example" is skipped: parsing it could replace the user name
    // set just above. Skipping is harmless for the connection, whose socket is already open.
    if (!host.empty() && host.find('@') == std::string::npos) {
        if (ssh_options_set(s, SSH_OPTIONS_HOST, host.c_str()) != SSH_OK) return ssh_get_error(s);
    }
    if (ssh_options_set(s, SSH_OPTIONS_NODELAY, &no_delay) != SSH_OK) return ssh_get_error(s);
    if (ssh_options_set(s, SSH_OPTIONS_REKEY_DATA, &rekey_bytes) != SSH_OK) return ssh_get_error(s);
    if (ssh_options_set(s, SSH_OPTIONS_REKEY_TIME, &rekey_seconds) != SSH_OK) return ssh_get_error(s);
    return std::nullopt;
}

// A passphrase prompt that never asks anyone: without a passphrase an encrypted key simply
// fails to open (the crypto library would otherwise prompt on the terminal).
int no_passphrase(const char*, char*, std::size_t, int, int, void*) { return -1; }

// Lets a unique_ptr own a libssh key. ssh_key is itself a pointer type, hence the remove_pointer
// in the alias below.
struct KeyFree {
    void operator()(ssh_key k) const { ssh_key_free(k); }
};
using KeyPtr = std::unique_ptr<std::remove_pointer_t<ssh_key>, KeyFree>;

// Reads and decodes the private key file; the error is the "private key: {}" text's payload.
std::expected<KeyPtr, std::string> load_private_key(const SshKeyAuth& auth) {
    // With an error code, a missing or unreadable path becomes a message instead of an exception.
    std::error_code ec;
    const auto size = std::filesystem::file_size(auth.private_key, ec);
    if (ec) return std::unexpected(fmt::format("{}: {}", auth.private_key, ec.message()));
    // Checked before reading, so a path that points at some huge file by mistake is not loaded
    // into memory. A file of exactly 1048576 bytes still passes.
    if (size > kMaxKeyFileSize)
        return std::unexpected(fmt::format("{}: larger than {} bytes, not a private key", auth.private_key,
                                           kMaxKeyFileSize));
    std::ifstream in(auth.private_key, std::ios::binary);
    if (!in) return std::unexpected(fmt::format("{}: {}", auth.private_key, std::strerror(errno)));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::unexpected(fmt::format("{}: read failed", auth.private_key));
    ssh_key key = nullptr;
    // Null stands for "no passphrase"; create_connector leaves the field unset when the setting is
    // empty.
    const char* passphrase = auth.passphrase ? auth.passphrase->c_str() : nullptr;
    int rc = SSH_ERROR;
    // Ed25519 keys in PKCS#8 form are first rewritten into OpenSSH's own format. The passphrase
    // has been used up by that step, so the rewritten text is imported without one. When there is
    // no rewritten text, libssh gets the file as it was read, together with the passphrase.
    if (auto rewritten = ssh_detail::ed25519_pkcs8_as_openssh(text, auth.passphrase)) {
        rc = ssh_pki_import_privkey_base64(rewritten->c_str(), nullptr, no_passphrase, nullptr, &key);
        std::fill(rewritten->begin(), rewritten->end(), '\0');
    } else {
        rc = ssh_pki_import_privkey_base64(text.c_str(), passphrase, no_passphrase, nullptr, &key);
    }
    // Done before the result is examined, so a failed decode passes through here too.
    std::fill(text.begin(), text.end(), '\0');
    // The result doesn't tell a wrong passphrase from an unknown format, so the message names both
    // and depends only on whether a passphrase was given.
    if (rc != SSH_OK || key == nullptr) {
        return std::unexpected(fmt::format(
            "{}: cannot decode the key ({})", auth.private_key,
            auth.passphrase ? "wrong passphrase, or not a supported key format"
                            : "it may need a passphrase, or is not a supported key format"));
    }
    // From here the caller owns the key, which has to stay alive as long as libssh uses it for the
    // login.
    return KeyPtr(key);
}

// Guards the process-wide ssh_init: of several connects starting together one runs it and the
// others wait until it has finished.
std::once_flag g_ssh_init;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Factory

nlohmann::json CommSshFactory::default_settings(std::string_view) const {
    // These defaults make a valid connector as they stand: password login on port 22 with an empty
    // user name and password, and a shell because the command is empty.
    nlohmann::json out = nlohmann::json::object();
    out["hostname"] = "127.0.0.1";
    out["port"] = 22;
    out["username"] = "";
    out["auth_type"] = "password";
    out["password"] = "";
    out["private_key"] = "";
    out["command"] = "";
    return out;
}

// Settings are checked one after the other and the first bad one is reported. Nothing is opened
// here, and the key file is not read before connecting, so a wrong path shows up only in
// connect().
CommResult<CommConnectorPtr> CommSshFactory::create_connector(const nlohmann::json& settings, CommLogPtr log) const {
    auto hostname = setting_required_str(settings, "hostname");
    if (!hostname) return fail(std::move(hostname.error()));
    auto port = port_setting(settings);
    if (!port) return fail(std::move(port.error()));
    auto username = setting_required_str(settings, "username");
    if (!username) return fail(std::move(username.error()));
    SshAuth auth;
    // The comparison is exact: "Key" or a misspelt value selects the password login.
    if (setting_str_or(settings, "auth_type", "password") == "key") {
        auto path = setting_str_or(settings, "private_key", "");
        if (path.empty()) return fail(CommError::invalid_setting("'private_key' required for key auth"));
        SshKeyAuth key;
        key.private_key = std::move(path);
        // The same setting serves as the key's passphrase in this branch. Empty is taken as no
        // passphrase, not as an empty one.
        auto passphrase = setting_str_or(settings, "password", "");
        if (!passphrase.empty()) key.passphrase = std::move(passphrase);
        auth = std::move(key);
    } else {
        auth = SshPasswordAuth{setting_str_or(settings, "password", "")};
    }
    auto command = setting_str_or(settings, "command", "");
    return std::make_unique<CommSshConnector>(std::move(*hostname), *port, std::move(*username), std::move(auth),
                                              std::move(command), std::move(log));
}

const CommSshFactory& ssh_factory() {
    // Created on first use, which C++ makes safe between threads, and valid until the program
    // ends; callers may keep the reference.
    static const CommSshFactory factory;
    return factory;
}

// ---------------------------------------------------------------------------------------------
// Host keys

bool SshHostKeyCheck::check_server_key(std::span<const std::uint8_t> key_blob) const {
    // The pin is a hash of the encoded key, so the blob must be encoded the same way every time or
    // a known server would look changed.
    const auto presented = tls::Fingerprint::of_der(key_blob);
    // Held over both the lookup and the insert. Otherwise two checks sharing this store could both
    // find the peer unpinned and each accept a different key.
    std::lock_guard lock(store_->mutex);
    // Comes before the lookup: a poisoned store refuses even a key that would match.
    if (store_->poisoned) {
        comm_log(log_, CommLogLevel::Warning, "SSH trust store lock poisoned");
        return false;
    }
    auto check = store_->store.check(peer_, presented);
    switch (check.kind) {
        case tls::PinCheck::Kind::Match:
            return true;
        case tls::PinCheck::Kind::NotPinned:
            // Changes only the store in memory. The caller has to save it, as
            // Attempt::check_host_key does.
            store_->store.insert(peer_, presented);
            comm_log(log_, CommLogLevel::Info,
                     fmt::format("SSH host key for {} pinned on first use: SHA256:{}", peer_, presented.to_colon_text()));
            return true;
        case tls::PinCheck::Kind::Changed:
            // Leaves the switch for the refusal below. The old pin stays as it is, so the server
            // is refused again next time until somebody removes the pin.
            break;
    }
    comm_log(log_, CommLogLevel::Warning,
             fmt::format("SSH host key for {} CHANGED: pinned SHA256:{}, presented SHA256:{}", peer_,
                         check.pinned ? check.pinned->to_colon_text() : std::string("?"), presented.to_colon_text()));
    return false;
}

// The result is always false, so a caller can use it directly as the decision, in place of
// check_server_key.
bool SshHostKeyCheck::refuse_unencodable(std::string_view reason) const {
    comm_log(log_, CommLogLevel::Warning, fmt::format("SSH host key could not be encoded: {}", reason));
    return false;
}

// ---------------------------------------------------------------------------------------------
// Connector

CommSshConnector::CommSshConnector(std::string hostname, std::uint16_t port, std::string username, SshAuth auth,
                                   std::string command, CommLogPtr log)
    : hostname_(std::move(hostname)),
      username_(std::move(username)),
      command_(std::move(command)),
      auth_(std::move(auth)),
      log_(std::move(log)),
      port_(port) {}

namespace {

// Everything of one connect attempt after the TCP connection; each failure is the payload of
// CommError::ConnectionFailed.
class Attempt {
public:
    // Keeps a reference to the connector, whose settings are read at every step, so the connector
    // must exist until run() has finished.
    Attempt(const CommSshConnector& c, std::string peer) : c_(c), peer_(std::move(peer)) {}

    Task<std::expected<std::shared_ptr<SshLink>, std::string>> run(tcp::socket socket);

private:
    // The four steps share a convention: an empty optional means success, a text is the reason for
    // the failure and ends the attempt.
    Task<std::optional<std::string>> handshake();
    std::optional<std::string> check_host_key();
    Task<std::optional<std::string>> authenticate();
    Task<std::optional<std::string>> open_channel();

    const CommSshConnector& c_;
    std::string peer_;
    // Created in run(). On success the caller gets a share of it; on failure the attempt's share
    // goes away with the attempt.
    std::shared_ptr<SshLink> link_;
};

Task<std::expected<std::shared_ptr<SshLink>, std::string>> Attempt::run(tcp::socket socket) {
    std::call_once(g_ssh_init, [] { ssh_init(); });
    auto ex = co_await asio::this_coro::executor;
    // The channel carries a driver's requests and answers: each leaves at once. (libssh's own
    // no-delay option only applies to sockets it connects itself.)
    tcp_socket::send_without_delay(socket);
    // libssh takes the socket over; asio lets it go without closing it.
    const int fd = socket.release();
    // Takes charge of the descriptor that asio has just let go, so from here on the early returns
    // leave the socket to the link.
    link_ = std::make_shared<SshLink>(ex, fd);
    // Options must be in place before the handshake, which negotiates from them.
    if (auto bad = configure(link_->session(), c_.hostname(), c_.username()))
        co_return std::unexpected(fmt::format("SSH option refused: {}", *bad));
    // libssh calls now return "try again" instead of blocking the thread, and drive() waits
    // between the tries.
    ssh_set_blocking(link_->session(), 0);

    auto failed = co_await handshake();
    if (failed) co_return std::unexpected(std::move(*failed));
    // Must stay between handshake and login: the key is known only after the handshake, and a
    // password sent earlier could go to a server that has not been identified.
    failed = check_host_key();
    if (failed) co_return std::unexpected(std::move(*failed));
    failed = co_await authenticate();
    if (failed) co_return std::unexpected(std::move(*failed));
    failed = co_await open_channel();
    if (failed) co_return std::unexpected(std::move(*failed));
    co_return link_;
}

Task<std::optional<std::string>> Attempt::handshake() {
    ssh_session s = link_->session();
    // Needs to be repeatable, since ssh_connect picks up where it stopped each time it is called
    // on a non-blocking session.
    std::function<int()> step = [s] { return ssh_connect(s); };
    const int rc = co_await link_->drive(link_->reader, std::move(step));
    if (rc == SSH_OK) co_return std::nullopt;
    // Cancellation also ends the step with a failure code. Throwing first keeps it from being
    // reported as a connection error; the later steps do the same.
    co_await throw_if_cancelled();
    co_return link_->error_text();
}

std::optional<std::string> Attempt::check_host_key() {
    auto dir = tls::data_dir_join("tls");
    if (!dir) return tls::to_string(dir.error());
    // Loaded afresh for each attempt, so pins added to or removed from the file since the last
    // connection count at once.
    auto loaded = tls::TrustStore::load(*dir);
    if (!loaded) return tls::to_string(loaded.error());
    auto store = tls::share_trust_store(std::move(*loaded));
    SshHostKeyCheck check(store, peer_, c_.log());

    ssh_key key = nullptr;
    std::optional<std::vector<std::uint8_t>> blob;
    std::string why;
    // The session is touched only under the link's lock, and the error text is copied into `why`
    // there, before another libssh call can replace it.
    link_->locked(link_->reader, [&] {
        if (ssh_get_server_publickey(link_->session(), &key) == SSH_OK) {
            blob = ssh_detail::public_key_blob(key, why);
        } else {
            const char* text = ssh_get_error(link_->session());
            why = text != nullptr ? text : "the server sent no host key";
        }
        return 0;
    });
    // The blob is a copy of its own, so the key can go before the decision is made.
    if (key) ssh_key_free(key);
    const bool accepted = blob ? check.check_server_key(*blob) : check.refuse_unencodable(why);
    // The caller gets this short text; the reason, such as both fingerprints, is in the log.
    if (!accepted) return fmt::format("SSH host key for {} refused", peer_);

    // A pin learnt here is kept only if it reaches the file: otherwise every later connection
    // would again be a first contact, and trust on first use would trust any key.
    std::lock_guard lock(store->mutex);
    // A key that matched its pin changes nothing, so the usual connection ends here without
    // writing the file.
    if (!store->store.has_unsaved_changes()) return std::nullopt;
    auto saved = tls::TrustStore::save(*dir, store->store);
    // The key was accepted, but the connection fails all the same when its pin can't be stored.
    // The login has not started at this point, so no credentials have been sent.
    if (!saved) {
        auto text = tls::to_string(saved.error());
        comm_log(c_.log(), CommLogLevel::Warning, fmt::format("SSH host key pin not saved: {}", text));
        return text;
    }
    return std::nullopt;
}

Task<std::optional<std::string>> Attempt::authenticate() {
    ssh_session s = link_->session();
    int rc = SSH_AUTH_ERROR;
    const bool with_key = std::holds_alternative<SshKeyAuth>(c_.auth());
    if (const auto* pw = std::get_if<SshPasswordAuth>(&c_.auth())) {
        const char* password = pw->password.c_str();
        // The user name is null because configure() has already set it on the session. The
        // password pointer refers to the connector's own string, so it stays valid for each
        // repeated call.
        std::function<int()> step = [s, password] { return ssh_userauth_password(s, nullptr, password); };
        // Login calls signal "try again" with a code of their own, so drive() is told which one to
        // wait on.
        rc = co_await link_->drive(link_->reader, std::move(step), SSH_AUTH_AGAIN);
    } else {
        // Opening an encrypted key costs its key derivation's deliberate slowness: not on the
        // runtime's threads.
        const SshKeyAuth& auth = std::get<SshKeyAuth>(c_.auth());
        // The reference is good for the whole wait, as the connector outlives the attempt. The key
        // stays in this coroutine until the login is over, so the raw handle below remains usable.
        auto key = co_await run_blocking([&auth] { return load_private_key(auth); });
        if (!key) co_return fmt::format("private key: {}", key.error());
        ssh_key k = key->get();
        std::function<int()> step = [s, k] { return ssh_userauth_publickey(s, nullptr, k); };
        rc = co_await link_->drive(link_->reader, std::move(step), SSH_AUTH_AGAIN);
    }
    switch (rc) {
        case SSH_AUTH_SUCCESS:
            co_return std::nullopt;
        case SSH_AUTH_DENIED:
        // Partial success means that the server accepts this method but wants another one as well.
        // Only one is ever offered, so it ends as a rejection.
        case SSH_AUTH_PARTIAL:
            co_return fmt::format("SSH authentication rejected for user '{}' on {}", c_.username(), peer_);
        default:
            break;
    }
    // Reached for errors, not for refusals: a lost connection, for example, gets libssh's text
    // instead of the rejection message.
    co_await throw_if_cancelled();
    if (with_key) co_return fmt::format("key auth failed: {}", link_->error_text());
    co_return fmt::format("auth failed: {}", link_->error_text());
}

Task<std::optional<std::string>> Attempt::open_channel() {
    ssh_session s = link_->session();
    ssh_channel channel = link_->locked(link_->reader, [s] { return ssh_channel_new(s); });
    if (channel == nullptr) co_return link_->error_text();
    // Handed to the link before it is opened, so a failure further down leaves the channel with
    // the link and no clean-up is needed here.
    link_->set_channel(channel);
    std::function<int()> open = [channel] { return ssh_channel_open_session(channel); };
    int rc = co_await link_->drive(link_->reader, std::move(open));
    if (rc != SSH_OK) {
        co_await throw_if_cancelled();
        co_return link_->error_text();
    }
    // Both requests ask for the server's answer and wait for it: a refused command fails the
    // connect instead of leaving a link that only ever ends.
    const std::string& command = c_.command();
    // Selects the request once and then drives it like the other steps. The command is captured by
    // reference to the connector's string, which outlasts the wait.
    std::function<int()> start;
    if (command.empty()) start = [channel] { return ssh_channel_request_shell(channel); };
    else start = [channel, &command] { return ssh_channel_request_exec(channel, command.c_str()); };
    rc = co_await link_->drive(link_->reader, std::move(start));
    if (rc == SSH_OK) co_return std::nullopt;
    co_await throw_if_cancelled();
    if (command.empty()) co_return fmt::format("shell request failed: {}", link_->error_text());
    co_return fmt::format("exec failed: {}", link_->error_text());
}

}  // namespace

Task<CommResult<CommPtr>> CommSshConnector::connect() {
    // Also the name under which the host key is pinned, so one host on ports 22 and 2222 has two
    // separate pins, and a host name and its address are different peers.
    const std::string peer = fmt::format("{}:{}", hostname_, port_);
    auto socket = co_await tcp_socket::connect(hostname_, port_);
    // The TCP layer's error is passed on unchanged; only failures of the SSH part are wrapped
    // below.
    if (!socket) co_return fail(std::move(socket.error()));
    Attempt attempt(*this, peer);
    auto link = co_await attempt.run(std::move(*socket));
    if (!link) co_return fail(CommError::connection_failed(std::move(link.error())));
    // Written only after the server has accepted the command or shell, so this note stands for a
    // usable link and not just an open socket.
    comm_log(log_, CommLogLevel::Info, fmt::format("SSH connected to {}", peer));
    // The link moves into the SshComm, which keeps the session and channel alive after the attempt
    // and even the connector are gone.
    co_return std::make_unique<ssh_detail::SshComm>(peer, std::move(*link), log_);
}

}  // namespace wb
