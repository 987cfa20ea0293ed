#pragma once
// The SSH transport (CommType Ssh, form "comm.ssh"): a command run on an SSH server, or a shell
// when no command is set, whose standard output and standard input form the byte stream.
//
// The server's host key is pinned on first use in the trust store of <data dir>/tls, under the
// key "{hostname}:{port}" (so the host's pin commands list and forget SSH pins as well); a pin
// learnt on first use is saved before the login. A server presenting another key is refused.
//
// The link (SshComm):
// - read: standard output only; standard error, exit status and other channel messages are
//   skipped. 0 at the end of the stream (the server's EOF, the channel or session gone) or after
//   close; a read never fails. A cancelled read loses nothing.
// - write: sends every byte, waiting for the server's window. "link closed" once the link
//   is closed; a failure closes the link.
// - Reads and writes have a lock each, so a read may wait for data while a write proceeds.
// - close only marks the link closed; channel and session end when the link is destroyed.
//
// CommLog notes: "SSH connected to {peer}", "SSH host key for {peer} pinned on first use:
// SHA256:{fp}" (Info); "SSH host key for {peer} CHANGED: pinned SHA256:{fp}, presented
// SHA256:{fp}", "SSH trust store lock poisoned", "SSH host key could not be encoded: {}",
// "SSH write failed on {peer}: {}" (Warning); "SSH disconnected from {peer}", "SSH channel closed
// on {peer}" (Info).

#include "wirebench/core/comm.hpp"
#include "wirebench/tls/verifier.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace wb {

struct SshPasswordAuth {
    std::string password;  // possibly empty
    friend bool operator==(const SshPasswordAuth&, const SshPasswordAuth&) = default;
};

struct SshKeyAuth {
    std::string private_key;                // path of the key file
    std::optional<std::string> passphrase;  // for an encrypted key
    friend bool operator==(const SshKeyAuth&, const SshKeyAuth&) = default;
};

using SshAuth = std::variant<SshPasswordAuth, SshKeyAuth>;

// Ssh (code 17), form "comm.ssh". Settings: "hostname" and "username" (required texts, empty
// accepted), "port" (absent or not an integer: 22; outside 0..65535 refused), "auth_type" ("key"
// selects key authentication, anything else password), "password" (the password, or the key's
// passphrase), "private_key" (key file; required for key authentication), "command" (empty: a
// shell).
class CommSshFactory final : public CommFactory {
public:
    CommType comm_type() const override { return CommType::Ssh; }
    std::string_view view_id() const override { return "comm.ssh"; }
    bool is_server() const override { return false; }
    // Every setting with its default; the IO type is ignored.
    nlohmann::json default_settings(std::string_view io_type) const override;
    // CommError::InvalidSetting "'{}' is required", "'port' out of range: {}" or
    // "'private_key' required for key auth".
    CommResult<CommConnectorPtr> create_connector(const nlohmann::json& settings, CommLogPtr log) const override;
};

const CommSshFactory& ssh_factory();

// The decision on a server's host key: trust on first use against a shared trust store.
class SshHostKeyCheck {
public:
    SshHostKeyCheck(tls::TrustStorePtr store, std::string peer, CommLogPtr log)
        : store_(std::move(store)), peer_(std::move(peer)), log_(std::move(log)) {}

    // `key_blob` is the server's public key in SSH wire encoding. True accepts it: it matched
    // the pin, or nothing was pinned and it is now pinned (in memory). A different pin or a
    // poisoned store refuses, with a note.
    bool check_server_key(std::span<const std::uint8_t> key_blob) const;
    // The key could not be encoded: noted and refused.
    bool refuse_unencodable(std::string_view reason) const;

    const std::string& peer() const { return peer_; }
    static constexpr bool trust_on_first_use() { return true; }

private:
    tls::TrustStorePtr store_;
    std::string peer_;
    CommLogPtr log_;
};

// Opens SSH links; every connect is a fresh TCP connection and SSH session.
class CommSshConnector final : public CommConnector {
public:
    CommSshConnector(std::string hostname, std::uint16_t port, std::string username, SshAuth auth,
                     std::string command, CommLogPtr log);

    // Connects TCP (every address of the host in the resolver's order), runs the SSH handshake,
    // checks the host key, logs in, opens a session channel and starts the command or shell,
    // waiting for the server's answer. Fails with CommError::ConnectionFailed: the SSH library's
    // text (handshake, refused host key, channel), "could not resolve to any address",
    // "private key: {}", "auth failed: {}", "key auth failed: {}", "SSH authentication rejected
    // for user '{user}' on {peer}", "exec failed: {}" or "shell request failed: {}".
    Task<CommResult<CommPtr>> connect() override;

    const std::string& hostname() const { return hostname_; }
    std::uint16_t port() const { return port_; }
    const std::string& username() const { return username_; }
    const SshAuth& auth() const { return auth_; }
    const std::string& command() const { return command_; }
    const CommLogPtr& log() const { return log_; }

private:
    std::string hostname_;
    std::string username_;
    std::string command_;
    SshAuth auth_;
    CommLogPtr log_;
    std::uint16_t port_;
};

}  // namespace wb
