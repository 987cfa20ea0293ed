#pragma once
// DCOM on top of the RPC connection: ORPC headers, standard object references, remote
// activation through the service control manager, and RemQueryInterface. The stub builders and
// readers are plain functions over bytes; only rem_query_interface does I/O.

#include "wirebench/core/task.hpp"
#include "wirebench/io/opc_da/error.hpp"
#include "wirebench/io/opc_da/rpc/connection.hpp"
#include "wirebench/io/opc_da/rpc/ndr.hpp"
#include "wirebench/io/opc_da/uuid.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wb::io::opc_da {

// Well-known interface and class identifiers of DCOM activation.
namespace dcom_ids {
inline constexpr Guid com(std::uint32_t d1) { return Guid{d1, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}}; }
inline constexpr Guid kIRemoteSCMActivator = com(0x000001A0);
inline constexpr Guid kIRemUnknown = com(0x00000131);
inline constexpr Guid kIUnknown = com(0x00000000);
inline constexpr Guid kIActivationPropertiesIn = com(0x000001A2);
inline constexpr Guid kIActivationPropertiesOut = com(0x000001A3);
inline constexpr Guid kActivationPropertiesIn = com(0x00000338);
inline constexpr Guid kActivationPropertiesOut = com(0x00000339);
inline constexpr Guid kIContext = com(0x000001C0);
inline constexpr Guid kContextMarshaler = com(0x0000033B);
inline constexpr Guid kSpecialSystemProperties = com(0x000001B9);
inline constexpr Guid kInstantiationInfo = com(0x000001AB);
inline constexpr Guid kActivationContextInfo = com(0x000001A5);
inline constexpr Guid kSecurityInfo = com(0x000001A6);
inline constexpr Guid kServerLocationInfo = com(0x000001A4);
inline constexpr Guid kScmRequestInfo = com(0x000001AA);
inline constexpr Guid kScmReplyInfo = com(0x000001B6);
inline constexpr Guid kPropsOutInfo = com(0x00000339);
}  // namespace dcom_ids

inline constexpr std::uint16_t kTowerTcp = 7;

// A fresh random GUID (causality ids, context ids).
OpcDaResult<Guid> random_guid();

// ORPCTHIS: version 5.7, no flags, the causality id, no extensions.
void put_orpcthis(NdrWriter& w, const Guid& causality);
// ORPCTHAT: the flags are ignored; extensions fail with Decode "unexpected ORPCTHAT extensions".
OpcDaResult<void> get_orpcthat(NdrReader& r);

struct StringBinding {
    std::uint16_t tower_id = 0;
    std::string address;
    friend bool operator==(const StringBinding&, const StringBinding&) = default;
};

struct ObjRef {
    Guid iid;
    std::uint32_t std_flags = 0;
    std::uint32_t public_refs = 0;
    std::uint64_t oxid = 0;
    std::uint64_t oid = 0;
    Guid ipid;
    std::vector<StringBinding> string_bindings;
    std::vector<std::uint16_t> security_bindings;  // authentication service ids
};

// A standard OBJREF ("MEOW", flags 1). Failures: Decode "bad OBJREF signature",
// "unsupported OBJREF flags 0x{} (only STANDARD)", "OBJREF too short for STDOBJREF",
// "short DUALSTRINGARRAY".
OpcDaResult<ObjRef> objref_parse(std::span<const std::uint8_t> bytes);

// The bindings of one DUALSTRINGARRAY body (the units after the entry count and security
// offset): string bindings up to the security offset, then the security bindings.
void parse_dual_string_array(std::span<const std::uint16_t> units, std::uint16_t security_offset, ObjRef& into);

struct OrpcEndpoint {
    std::string address;
    std::optional<std::uint16_t> port;
    friend bool operator==(const OrpcEndpoint&, const OrpcEndpoint&) = default;
};
// The first TCP binding, split into address and port ("host[49155]"); none without one.
std::optional<OrpcEndpoint> orpc_endpoint(const std::vector<StringBinding>& bindings);

struct ActivationResult {
    ObjRef reference;         // the activated object's interface
    std::uint64_t oxid = 0;   // its object exporter
    Guid rem_unknown_ipid;    // the exporter's IRemUnknown (zero when the reply has none)
};

// The random parts of an activation request, given by the caller so that requests can be
// compared byte for byte.
struct ActivationRandom {
    Guid causality;
    Guid context_id;
};

// The RemoteCreateInstance request stub (IRemoteSCMActivator opnum 4).
std::vector<std::uint8_t> scm_remote_activation(const Guid& clsid, std::span<const Guid> iids,
                                                std::string_view server_name, const ActivationRandom& random);

// Reads the RemoteCreateInstance reply: the ActivationPropertiesOut blob is walked as its custom
// header lays it out; PropsOutInfo gives the interface pointer and its HRESULT, ScmReplyInfo
// the OXID, its bindings (put in front of the reference's own when those carry no port) and
// the IRemUnknown IPID.
OpcDaResult<ActivationResult> scm_parse_activation_reply(std::span<const std::uint8_t> stub);

struct QiResult {
    Guid iid;
    std::uint32_t hresult = 0;
    std::uint32_t std_flags = 0;
    std::uint32_t public_refs = 0;
    std::uint64_t oxid = 0;
    std::uint64_t oid = 0;
    Guid ipid;
};

// RemQueryInterface (IRemUnknown opnum 3) for one interface: request and reply stubs.
std::vector<std::uint8_t> rem_query_interface_stub(const Guid& causality, const Guid& object_ipid, const Guid& iid);
OpcDaResult<std::vector<QiResult>> parse_rem_query_interface_reply(std::span<const std::uint8_t> stub,
                                                                   std::span<const Guid> iids);

// The outcome of one RemQueryInterface under the stage "QueryInterface": the reader's error,
// "empty result", "hr=0x{}" for a refused interface, else the first result.
SessionResult<QiResult> qi_outcome(const OpcDaResult<std::vector<QiResult>>& results);

// Asks the object for `iid` over `conn` (sent to the IRemUnknown IPID). Failures are stage
// errors of the stage "QueryInterface": the error's text, "empty result" or "hr=0x{}".
Task<SessionResult<QiResult>> rem_query_interface(RpcConnection& conn, std::uint16_t context_id,
                                                  const Guid& rem_unknown_ipid, const Guid& object_ipid,
                                                  const Guid& iid);

// What the DCOM connect sequence needs of a connection's settings.
struct DcomSettings {
    std::string hostname = "127.0.0.1";  // the server machine, also named in the activation
    std::uint16_t port = 135;            // its service control manager
    NtlmCredentials credentials;
    AuthLevel level = AuthLevel::PktIntegrity;
    std::optional<std::chrono::milliseconds> timeout = std::chrono::milliseconds(5000);  // none: wait
};

// Reads `hostname` and `port` from the transport settings and `domain`, `username`,
// `password`, `authLevel` and `timeoutMs` from the protocol settings. An authentication level
// other than PktIntegrity or PktPrivacy fails under the stage "config".
SessionResult<DcomSettings> dcom_settings(const nlohmann::json& connection, const nlohmann::json& settings);

// A live DCOM object: the authenticated connection to its object exporter (context 0 bound to
// IRemUnknown), its IUnknown reference and the exporter's IRemUnknown IPID.
struct DcomConnection {
    RpcConnectionPtr connection;
    ObjRef object;
    Guid rem_unknown_ipid;
};

// Activates `clsid` on the server machine and connects to the object's exporter. Failures are
// stage errors: "connect", "SCM auth", "activation", "ORPC connect", "ORPC auth". The
// connection to the service control manager is closed before this returns.
Task<SessionResult<DcomConnection>> rpc_connect(const DcomSettings& settings, const Guid& clsid);

// ---------------------------------------------------------------------------------------------
// Object lifetime: the exporter forgets objects nobody pings, and references we hold are given
// back when we are done.

inline constexpr Guid kIObjectExporter{0x99FCFEC4, 0x5260, 0x101B, {0xBB, 0xCB, 0x00, 0xAA, 0x00, 0x21, 0x34, 0x7A}};
inline constexpr std::chrono::seconds kPingPeriod{120};
inline constexpr std::chrono::seconds kReleaseBound{2};

// IObjectExporter::ComplexPing (opnum 2) adding `oids` to a new set (set id 0), and its reply:
// the set id the exporter assigned.
std::vector<std::uint8_t> complex_ping_stub(std::uint64_t set_id, std::uint16_t sequence, std::span<const std::uint64_t> add);
OpcDaResult<std::uint64_t> parse_complex_ping_reply(std::span<const std::uint8_t> stub);
// IObjectExporter::SimplePing (opnum 1) of a set.
std::vector<std::uint8_t> simple_ping_stub(std::uint64_t set_id);
OpcDaResult<void> parse_simple_ping_reply(std::span<const std::uint8_t> stub);

// IRemUnknown::RemRelease (opnum 5) of the 5 public references held on each IPID.
std::vector<std::uint8_t> rem_release_stub(const Guid& causality, std::span<const Guid> ipids);
OpcDaResult<void> parse_rem_release_reply(std::span<const std::uint8_t> stub);

// Keeps a set of objects alive through the OXID resolver of the server machine: ComplexPing on
// the first call, SimplePing whenever kPingPeriod has passed since the last ping. A failed ping
// drops the resolver connection; the next call starts a new set. Never fails the caller.
class DcomPinger {
public:
    DcomPinger(DcomSettings settings, std::vector<std::uint64_t> oids,
               std::chrono::steady_clock::duration period = kPingPeriod);
    ~DcomPinger();
    DcomPinger(DcomPinger&&) noexcept;
    DcomPinger& operator=(DcomPinger&&) noexcept;

    // Pings when due. The outcome of the last ping (for tests and diagnostics).
    Task<OpcDaResult<void>> ping_if_due();
    std::uint64_t set_id() const { return set_id_; }

private:
    DcomSettings settings_;
    std::vector<std::uint64_t> oids_;
    RpcConnectionPtr resolver_;
    std::chrono::steady_clock::duration period_;
    std::uint64_t set_id_ = 0;
    std::optional<std::chrono::steady_clock::time_point> last_;
};

// Gives back the references on `ipids`, best effort, bounded by kReleaseBound.
Task<void> rem_release(RpcConnection& conn, const Guid& rem_unknown_ipid, std::vector<Guid> ipids);

}  // namespace wb::io::opc_da
