#pragma once
// One authenticated DCE/RPC association over a TCP connection of its own: open, bind with
// NTLM, alter context, call. One task owns a connection and awaits each exchange before the
// next. A failure that leaves the byte stream or the security state in doubt (I/O, timeout,
// malformed or forged reply) closes the connection; later operations fail with
// Io "connection closed".

#include "wirebench/core/task.hpp"
#include "wirebench/io/opc_da/error.hpp"
#include "wirebench/io/opc_da/ntlm/messages.hpp"
#include "wirebench/io/opc_da/rpc/pdu.hpp"
#include "wirebench/io/opc_da/uuid.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace wb::io::opc_da {

// A reply joined from fragments may not exceed this.
inline constexpr std::size_t kMaxReplyStub = 16u * 1024 * 1024;

struct RpcContextEntry {
    Guid uuid;
    std::uint16_t id = 0;
    std::uint16_t major = 0;
    std::uint16_t minor = 0;
};

// Which pieces of a request (and of a response) the signature covers, in which order.
enum class SignRange : std::uint8_t { HeaderStubTrailer, HeaderStub, Stub, HeaderTrailerStub, TrailerHeaderStub, StubHeaderTrailer };

// The value of OPCDA_SIGN_RANGE as a whole: "B", "C", "E", "F", "G"; anything else (and none)
// the default.
SignRange parse_sign_range(const std::optional<std::string>& value);

// The stub as sent: with the verification trailer for `trailer_for` (after padding to 4) when
// given, then padded to 16; the number of bytes of that last padding.
struct PreparedStub {
    std::vector<std::uint8_t> stub;
    std::uint8_t pad_length = 0;
};
PreparedStub prepare_call_stub(std::span<const std::uint8_t> stub, const RpcSyntax* trailer_for);

class RpcConnection {
public:
    struct Impl;
    explicit RpcConnection(std::unique_ptr<Impl> impl);
    ~RpcConnection();
    RpcConnection(const RpcConnection&) = delete;
    RpcConnection& operator=(const RpcConnection&) = delete;

    std::uint32_t next_call_id() const;
    std::uint32_t assoc_group() const;
    const std::vector<RpcContextEntry>& contexts() const;
    AuthLevel auth_level() const;
    bool authenticated() const;
    bool is_open() const;
    // The fragment size the largest request fragment may have (the peer's max_recv_frag).
    std::uint16_t send_frag_limit() const;
    // The fragment sizes offered in bind and alter_context (5840 unless changed before bind).
    void set_offered_frag(std::uint16_t size);
    void close();

    Impl& impl() { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

using RpcConnectionPtr = std::unique_ptr<RpcConnection>;

// Runs `work` on the connection's own executor after its current holder has let go of it: the
// task owns the connection until it ends. Used for the last words of a dropped session.
void rpc_spawn_detached(RpcConnectionPtr conn, std::function<Task<void>(RpcConnection&)> work);

// Connects by host name (every address in turn); with a timeout, an attempt that does not
// finish in time fails with Io "no reply within {} ms". TCP_NODELAY is set.
Task<OpcDaResult<RpcConnectionPtr>> rpc_open(std::string host, std::uint16_t port,
                                             std::optional<std::chrono::milliseconds> timeout);

// Binds context 0 to `syntax` and authenticates the association with NTLM at `level`
// (PktIntegrity or PktPrivacy). A refused context fails with Plain "bind rejected for {GUID}".
Task<OpcDaResult<void>> rpc_bind(RpcConnection& conn, RpcSyntax syntax, NtlmCredentials credentials, AuthLevel level);

// Adds one presentation context; Plain "alter_context rejected for {GUID}" when refused.
Task<OpcDaResult<void>> rpc_alter_context(RpcConnection& conn, std::uint16_t context_id, RpcSyntax syntax);

// One request (in fragments when larger than the peer takes) and its reply stub (joined from
// its fragments, each one's verifier checked). A fault gives RpcFault.
Task<OpcDaResult<std::vector<std::uint8_t>>> rpc_call(RpcConnection& conn, std::uint16_t context_id,
                                                       std::uint16_t opnum, std::optional<Guid> object,
                                                       std::vector<std::uint8_t> stub);

// Whole-PDU I/O, each bounded by the timeout.
Task<OpcDaResult<void>> rpc_write_fragment(RpcConnection& conn, std::vector<std::uint8_t> pdu);
Task<OpcDaResult<std::vector<std::uint8_t>>> rpc_read_fragment(RpcConnection& conn);

}  // namespace wb::io::opc_da
