/*
 * Activates a COM class on a remote machine and keeps the resulting object usable. rpc_connect
 * asks the activator on the configured port for an object, takes the object exporter's port out of
 * the reply and opens a second connection there, which becomes the session. Further interfaces are
 * obtained and given back on that connection through the remote-unknown IPID from the same reply,
 * while DcomPinger holds a connection of its own. The stub builders do no I/O and take their
 * random ids as arguments, so their bytes follow from the inputs alone. The reply parsers all read
 * the HRESULT from the last four bytes of the stub.
 */
#include "wirebench/io/opc_da/dcom.hpp"

#include "wirebench/io/opc_da/ntlm/crypto.hpp"
#include "wirebench/io/opc_da/oaut.hpp"
#include "wirebench/io/opc_da/system.hpp"

#include "wirebench/core/async.hpp"
#include "wirebench/core/settings.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>

namespace wb::io::opc_da {

namespace {

constexpr std::uint8_t kMeow[4] = {'M', 'E', 'O', 'W'};
// The activation request and its reply travel as custom references; the object itself comes back
// as a standard one, the only kind objref_parse accepts.
constexpr std::uint32_t kObjrefStandard = 1;
constexpr std::uint32_t kObjrefCustom = 4;
// A serialized type starts with 8 bytes of common header and 8 of private header.
constexpr std::size_t kTypeHeader = 16;
// More interfaces or properties than this in one activation reply is not a reply we asked for.
constexpr std::uint32_t kMaxActivationEntries = 64;

// Has no bounds check: the caller must know that at + 4 bytes exist. Each byte is widened to 32
// bits before the shift, so a high byte of 0x80 or more does not land in the sign bit of an int.
std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
           static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

std::uint64_t le64(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint64_t>(le32(b, at)) | static_cast<std::uint64_t>(le32(b, at + 4)) << 32;
}

// Overwrites four bytes in place, for sizes that are known only once the bytes around them have
// been written. The buffer must already reach at + 4.
void patch32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The top bit of an HRESULT marks failure, so success codes other than 0, such as 1, are not
// negative here. qi_outcome is stricter and accepts only 0.
bool is_negative(std::uint32_t hr) { return (hr & 0x80000000u) != 0; }

// An interface pointer body: byte count, conformant count, the bytes, padding to 4.
void put_interface_pointer(NdrWriter& w, std::span<const std::uint8_t> objref) {
    w.u32(static_cast<std::uint32_t>(objref.size()));
    w.u32(static_cast<std::uint32_t>(objref.size()));
    w.bytes(objref);
    w.align(4);
}

// The first count is read only to get past it; the second one decides how many bytes are taken.
// The result is a view into the reader's bytes, so the reply must outlive it.
OpcDaResult<std::span<const std::uint8_t>> get_interface_pointer(NdrReader& r) {
    if (auto n = r.u32(); !n) return std::unexpected(n.error());
    auto m = r.u32();
    if (!m) return std::unexpected(m.error());
    auto bytes = r.take(*m);
    if (!bytes) return std::unexpected(bytes.error());
    r.align(4);
    return *bytes;
}

// Consumes the writer and puts the 16 bytes of common and private header in front of its body, the
// same headers that type_body takes off again.
std::vector<std::uint8_t> serialized(NdrWriter&& w) { return ndr_type_serialize(w.take()); }

std::vector<std::uint8_t> special_system_properties() {
    NdrWriter w;
    w.u32(0xFFFFFFFF);  // session id: any
    w.u32(0);           // remote this session
    w.u32(0);           // client impersonating
    w.u32(0);           // partition id present
    w.u32(5);           // default authentication level: packet integrity
    w.guid(Guid{});     // partition
    w.u32(0);           // PRT flags
    w.u32(20);          // origin class context: local server | remote server
    w.u32(2);           // flags
    for (int i = 0; i < 10; ++i) w.u32(0);
    return serialized(std::move(w));
}

std::vector<std::uint8_t> instantiation_info(const Guid& clsid, std::span<const Guid> iids) {
    NdrWriter w;
    const auto n = static_cast<std::uint32_t>(iids.size());
    w.guid(clsid);
    w.u32(20);  // class context
    w.u32(0);   // activation flags
    w.u32(0);   // is surrogate
    w.u32(n);
    w.u32(0);   // instance flags
    w.unique_pointer();
    // Counted by hand, so it must change with the fields here. For one interface the body is 52 +
    // 16 = 68 bytes, the headers make it 84, and rounding up to a multiple of 8 gives 88, which is
    // 72 + 16.
    w.u32(72 + 16 * n);  // this size: the serialized size of this property
    w.u16(5);
    w.u16(7);
    // What a pointer refers to follows the fixed fields and starts with its own element count, so
    // the number of interfaces appears a second time and must equal the first.
    w.u32(n);
    for (const auto& iid : iids) w.guid(iid);
    return serialized(std::move(w));
}

// Builds a complete custom OBJREF for the client's context first, then embeds its bytes as an
// interface pointer in the property proper.
std::vector<std::uint8_t> activation_context_info(const Guid& context_id) {
    NdrWriter ctx;
    ctx.bytes(kMeow);
    ctx.u32(kObjrefCustom);
    ctx.guid(dcom_ids::kIContext);
    ctx.guid(dcom_ids::kContextMarshaler);
    ctx.u32(0);   // extension size
    // Covers everything from here to the end of the reference: two 16-bit values (4), the context
    // id (16) and seven 32-bit fields (28), together 48. Adding or dropping a field means changing
    // this.
    ctx.u32(48);  // data size
    ctx.u16(1);
    ctx.u16(1);
    ctx.guid(context_id);
    ctx.u32(2);  // flags
    ctx.u32(0);  // reserved
    ctx.u32(0);  // extent count
    ctx.u32(0);  // extent bytes
    ctx.u32(0);  // marshal flags
    ctx.u32(0);  // count
    ctx.u32(1);  // frozen

    NdrWriter w;
    w.u32(0);  // client OK
    w.u32(0);
    w.u32(0);
    w.u32(0);
    // This pointer's target is the context reference. NDR places it after the remaining fixed
    // fields, which is why the null pointer is written before the bytes.
    w.unique_pointer();
    w.null_pointer();  // prototype context
    put_interface_pointer(w, ctx.data());
    return serialized(std::move(w));
}

std::vector<std::uint8_t> security_info(std::string_view server_name) {
    NdrWriter w;
    w.u32(0);  // authentication flags
    w.unique_pointer();
    w.null_pointer();  // identity
    w.u32(0);
    w.unique_pointer();
    w.null_pointer();  // authentication info
    w.u32(0);
    // The name belongs to the pointer inside the nested structure, so it can only come once that
    // structure is complete.
    w.wide_string(server_name);
    return serialized(std::move(w));
}

std::vector<std::uint8_t> server_location_info() {
    NdrWriter w;
    w.null_pointer();  // machine name
    w.u32(0);          // process id
    w.u32(0);          // apartment id
    w.u32(0);          // context id
    return serialized(std::move(w));
}

std::vector<std::uint8_t> scm_request_info() {
    NdrWriter w;
    w.null_pointer();
    w.unique_pointer();
    w.u32(2);  // client impersonation level: identify
    w.u16(1);  // protocol sequences
    w.unique_pointer();
    // The element count again, this time in front of the array. TCP is the one protocol offered,
    // and also the one orpc_endpoint looks for in the answer.
    w.u32(1);
    w.u16(kTowerTcp);
    return serialized(std::move(w));
}

// The body of one serialized type: the private header names its length.
OpcDaResult<std::span<const std::uint8_t>> type_body(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < kTypeHeader) return std::unexpected(OpcDaError::decode("short serialized type header"));
    // The private header begins after the 8 common bytes, and its first field is the body length.
    const std::uint32_t len = le32(bytes, 8);
    // The size test above keeps this subtraction from wrapping. A body shorter than the bytes
    // given is accepted, and what follows it, such as padding, is left out of the result.
    if (len > bytes.size() - kTypeHeader) return std::unexpected(OpcDaError::decode("serialized type longer than its bytes"));
    return bytes.subspan(kTypeHeader, len);
}

// What is kept of the interfaces in an activation reply: the result and the reference at index 0.
// Either stays empty when the reply has no such array or, for the reference, when its pointer is
// null. interface_ref points into the reply and is valid only as long as those bytes.
struct PropsOut {
    std::optional<std::uint32_t> hresult;
    std::optional<std::span<const std::uint8_t>> interface_ref;
};

// Reads the count and three pointers, then the arrays of those pointers that are not null, in the
// same order: interface ids, results, references. Nothing gives the position of a later array, so
// the earlier ones have to be read through.
OpcDaResult<PropsOut> parse_props_out(std::span<const std::uint8_t> body) {
    NdrReader r(body);
    auto n = r.u32();
    if (!n) return std::unexpected(n.error());
    auto piid = r.u32();
    auto phr = r.u32();
    auto pp = r.u32();
    if (!piid || !phr || !pp) return std::unexpected(OpcDaError::decode("short PropsOutInfo"));
    if (*n > kMaxActivationEntries) return std::unexpected(OpcDaError::decode(fmt::format("{} interfaces in activation reply", *n)));
    PropsOut out;
    if (*piid != 0) {
        auto count = r.u32();
        if (!count) return std::unexpected(count.error());
        if (auto ok = r.check_count(*count, 16, 4); !ok) return std::unexpected(ok.error());
        // The ids are discarded; reading them only moves the reader on to the results.
        for (std::uint32_t i = 0; i < *count; ++i)
            if (auto g = r.guid(); !g) return std::unexpected(g.error());
    }
    if (*phr != 0) {
        auto count = r.u32();
        if (!count) return std::unexpected(count.error());
        auto hrs = r.u32_array(*count);
        if (!hrs) return std::unexpected(hrs.error());
        if (!hrs->empty()) out.hresult = hrs->front();
    }
    if (*pp != 0) {
        auto count = r.u32();
        if (!count) return std::unexpected(count.error());
        auto ptrs = r.u32_array(*count);
        if (!ptrs) return std::unexpected(ptrs.error());
        for (std::size_t i = 0; i < ptrs->size(); ++i) {
            // A null entry has no body in the stream, so reading one here would swallow the next
            // interface's bytes.
            if ((*ptrs)[i] == 0) continue;
            auto ref = get_interface_pointer(r);
            if (!ref) return std::unexpected(ref.error());
            // Only the interface at index 0 is kept, since rpc_connect asks for just one. Further
            // references are still read, and a malformed one fails the whole reply.
            if (i == 0) out.interface_ref = *ref;
        }
    }
    return out;
}

// Where the activated object's exporter can be reached: its id, the IPID that takes QueryInterface
// and release calls, and its bindings.
struct ScmReply {
    std::uint64_t oxid = 0;
    Guid rem_unknown;
    ObjRef bindings;  // only its binding lists are filled
};

// An empty optional means that the property came without a remote reply. That is not an error: the
// caller then keeps the exporter id and the bindings of the object reference.
OpcDaResult<std::optional<ScmReply>> parse_scm_reply(std::span<const std::uint8_t> body) {
    NdrReader r(body);
    if (auto x = r.u32(); !x) return std::unexpected(x.error());
    auto p = r.u32();
    if (!p) return std::unexpected(p.error());
    if (*p == 0) return std::optional<ScmReply>{};
    ScmReply out;
    auto oxid = r.u64();
    if (!oxid) return std::unexpected(oxid.error());
    out.oxid = *oxid;
    // Only says whether bindings follow. Their data comes after the remaining fixed fields, so the
    // IPID, the hint and the version must be read before it is used.
    auto pbind = r.u32();
    if (!pbind) return std::unexpected(pbind.error());
    auto ipid = r.guid();
    if (!ipid) return std::unexpected(ipid.error());
    out.rem_unknown = *ipid;
    if (auto hint = r.u32(); !hint) return std::unexpected(hint.error());
    if (auto major = r.u16(); !major) return std::unexpected(major.error());
    if (auto minor = r.u16(); !minor) return std::unexpected(minor.error());
    if (*pbind != 0) {
        auto max_count = r.u32();
        if (!max_count) return std::unexpected(max_count.error());
        auto entries = r.u16();
        if (!entries) return std::unexpected(entries.error());
        auto security = r.u16();
        if (!security) return std::unexpected(security.error());
        // The smaller of the two counts wins: 40 entries announced with an array count of 30 give
        // 30 units.
        const std::uint32_t n = std::min<std::uint32_t>(*entries, *max_count);
        // Once the count is known to fit in the bytes left, the loop below can dereference each
        // read without testing it.
        if (auto ok = r.check_count(n, 2, 2); !ok) return std::unexpected(ok.error());
        std::vector<std::uint16_t> units;
        units.reserve(n);
        for (std::uint32_t i = 0; i < n; ++i) units.push_back(*r.u16());
        parse_dual_string_array(units, *security, out.bindings);
    }
    return std::optional<ScmReply>{std::move(out)};
}

}  // namespace

// All 128 bits are used as drawn, without setting version or variant bits. Only the random source
// can fail here, because 16 bytes are always enough for guid_from_bytes.
OpcDaResult<Guid> random_guid() {
    std::array<std::uint8_t, 16> b{};
    if (auto ok = os_random(b); !ok) return std::unexpected(ok.error());
    return guid_from_bytes(b);
}

// Writes the 32-byte prefix that ORPC calls on an object carry before their own arguments: the
// version, two zero words, the causality id and a null extension pointer. The ping stubs go
// without it because the object exporter is called as plain RPC.
void put_orpcthis(NdrWriter& w, const Guid& causality) {
    w.u16(5);
    w.u16(7);
    w.u32(0);
    w.u32(0);
    w.guid(causality);
    w.null_pointer();
}

// Consumes the reply's counterpart of that prefix: flags and an extension pointer. Extension data
// would sit between here and the results, and no code here can step over it, so a non-null pointer
// is refused rather than misreading what follows.
OpcDaResult<void> get_orpcthat(NdrReader& r) {
    if (auto flags = r.u32(); !flags) return std::unexpected(flags.error());
    auto ext = r.u32();
    if (!ext) return std::unexpected(ext.error());
    if (*ext != 0) return std::unexpected(OpcDaError::decode("unexpected ORPCTHAT extensions"));
    return {};
}

// Appends to the lists in `into` without clearing them. security_offset counts 16-bit units, not
// bytes. For the units T, 'a', 0, 0, 10, x, 0, 0 with offset 4, the first loop adds tower T with
// address "a" and stops at the zero in position 3; the second starts at position 4, adds 10, skips
// x and the NUL, and stops at the final zero.
void parse_dual_string_array(std::span<const std::uint16_t> units, std::uint16_t security_offset, ObjRef& into) {
    const std::size_t n = units.size();
    std::size_t i = 0;
    while (i < n && i < security_offset) {
        // A zero where a tower id is expected ends the string bindings, even when the security
        // offset lies further on.
        const std::uint16_t tower = units[i++];
        if (tower == 0) break;
        std::u16string address;
        while (i < n && units[i] != 0) address.push_back(static_cast<char16_t>(units[i++]));
        ++i;  // the NUL
        into.string_bindings.push_back({tower, utf16_to_utf8_lossy(address)});
    }
    // Jumps to the announced offset, wherever the first loop stopped. An offset at or past the end
    // leaves the security list as it was.
    i = security_offset;
    while (i < n) {
        const std::uint16_t authn = units[i++];
        if (authn == 0 || authn == 0xFFFF) break;
        ++i;  // authorisation service
        while (i < n && units[i] != 0) ++i;
        // The index may now be past the end when the last NUL is absent. Both loops test it before
        // reading, so such an entry is still accepted.
        ++i;
        into.security_bindings.push_back(authn);
    }
}

// Fixed layout: signature at 0, flags at 4, interface id at 8, then the standard part with its
// flags at 24, references at 28, exporter id at 32, object id at 40 and IPID at 48. The binding
// array starts at 64 with its unit count and security offset, and its units begin at 68.
OpcDaResult<ObjRef> objref_parse(std::span<const std::uint8_t> b) {
    if (b.size() < 8 || !std::equal(std::begin(kMeow), std::end(kMeow), b.begin()))
        return std::unexpected(OpcDaError::decode("bad OBJREF signature"));
    const std::uint32_t flags = le32(b, 4);
    if (flags != kObjrefStandard)
        return std::unexpected(OpcDaError::decode(fmt::format("unsupported OBJREF flags 0x{:08X} (only STANDARD)", flags)));
    if (b.size() < 64) return std::unexpected(OpcDaError::decode("OBJREF too short for STDOBJREF"));
    if (b.size() - 64 < 4) return std::unexpected(OpcDaError::decode("short DUALSTRINGARRAY"));
    ObjRef out;
    // Dereferenced untested here and for the IPID below: with at least 64 bytes present, both
    // offsets leave the 16 that guid_from_bytes needs.
    out.iid = *guid_from_bytes(b.subspan(8));
    out.std_flags = le32(b, 24);
    out.public_refs = le32(b, 28);
    out.oxid = le64(b, 32);
    out.oid = le64(b, 40);
    out.ipid = *guid_from_bytes(b.subspan(48));
    const std::size_t entries = static_cast<std::size_t>(b[64]) | static_cast<std::size_t>(b[65]) << 8;
    const std::uint16_t security = static_cast<std::uint16_t>(b[66] | b[67] << 8);
    // An announced count larger than the bytes present is cut down instead of rejected. With 100
    // bytes and 20 entries announced, (100 - 68) / 2 = 16 units are read.
    const std::size_t n = std::min(entries, (b.size() - 68) / 2);
    std::vector<std::uint16_t> units(n);
    for (std::size_t i = 0; i < n; ++i) units[i] = static_cast<std::uint16_t>(b[68 + 2 * i] | b[69 + 2 * i] << 8);
    parse_dual_string_array(units, security, out);
    return out;
}

// The first TCP binding decides, whether or not it names a port; later ones are not looked at.
// "host[49160]" gives host and 49160, while plain "host" gives no port. With no TCP binding at all
// the result is empty.
std::optional<OrpcEndpoint> orpc_endpoint(const std::vector<StringBinding>& bindings) {
    for (const auto& binding : bindings) {
        if (binding.tower_id != kTowerTcp) continue;
        const auto open = binding.address.find('[');
        if (open == std::string::npos) return OrpcEndpoint{binding.address, std::nullopt};
        OrpcEndpoint out{binding.address.substr(0, open), std::nullopt};
        std::string_view rest = std::string_view(binding.address).substr(open + 1);
        while (!rest.empty() && rest.back() == ']') rest.remove_suffix(1);
        std::uint16_t port = 0;
        const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), port);
        // The whole text between the brackets must be a number that fits 16 bits. "[]", "[12x]"
        // and "[70000]" all leave the port empty, but the host is still returned.
        if (!rest.empty() && ec == std::errc{} && end == rest.data() + rest.size()) out.port = port;
        return out;
    }
    return std::nullopt;
}

// Packs six serialized properties behind a header that lists their ids and sizes, wraps this in a
// custom OBJREF and passes that as the single interface argument of the activation call.
std::vector<std::uint8_t> scm_remote_activation(const Guid& clsid, std::span<const Guid> iids,
                                                std::string_view server_name, const ActivationRandom& random) {
    const Guid property_ids[] = {dcom_ids::kSpecialSystemProperties, dcom_ids::kInstantiationInfo,
                                 dcom_ids::kActivationContextInfo,   dcom_ids::kSecurityInfo,
                                 dcom_ids::kServerLocationInfo,      dcom_ids::kScmRequestInfo};
    // Must stay in the order of property_ids: the receiver matches id, size and bytes by position.
    // The count of 6 written in three places in the header has to follow any change to these two
    // arrays.
    const std::vector<std::uint8_t> properties[] = {special_system_properties(), instantiation_info(clsid, iids),
                                                    activation_context_info(random.context_id),
                                                    security_info(server_name), server_location_info(),
                                                    scm_request_info()};
    std::size_t properties_len = 0;
    for (const auto& p : properties) properties_len += p.size();

    NdrWriter h;
    h.u32(0);  // total size, patched below
    h.u32(0);  // header size, patched below
    h.u32(0);
    h.u32(2);  // destination context: another machine
    h.u32(6);
    h.guid(Guid{});
    h.unique_pointer();
    h.unique_pointer();
    h.null_pointer();
    h.u32(6);
    for (const auto& id : property_ids) h.guid(id);
    h.u32(6);
    for (const auto& p : properties) h.u32(static_cast<std::uint32_t>(p.size()));
    auto header = serialized(std::move(h));
    const auto total = static_cast<std::uint32_t>(header.size() + properties_len);
    // Both sizes include the header's own serialized length, which exists only now. They are the
    // first two fields of its body, so they lie right behind the 16 header bytes, at 16 and 20.
    patch32(header, 16, total);
    patch32(header, 20, static_cast<std::uint32_t>(header.size()));

    NdrWriter blob;
    // The total covers the header and the properties, but not this word or the reserved one after
    // it.
    blob.u32(total);
    blob.u32(0);
    blob.bytes(header);
    for (const auto& p : properties) blob.bytes(p);

    NdrWriter objref;
    objref.bytes(kMeow);
    objref.u32(kObjrefCustom);
    objref.guid(dcom_ids::kIActivationPropertiesIn);
    objref.guid(dcom_ids::kActivationPropertiesIn);
    objref.u32(0);
    objref.u32(static_cast<std::uint32_t>(blob.size() + 8));
    objref.bytes(blob.data());

    NdrWriter w;
    put_orpcthis(w, random.causality);
    w.null_pointer();  // pUnkOuter
    w.unique_pointer();
    put_interface_pointer(w, objref.data());
    return w.take();
}

// Unwraps the reply layer by layer: call result, custom OBJREF, property header, then each
// property by its listed size. A failure code from the server is preferred over a decode error
// where both could be reported, except when the outer interface pointer itself cannot be read.
OpcDaResult<ActivationResult> scm_parse_activation_reply(std::span<const std::uint8_t> stub) {
    if (stub.size() < 4) return std::unexpected(OpcDaError::decode("create-instance stub too short"));
    const std::uint32_t hr = le32(stub, stub.size() - 4);
    // The reader is given everything but the trailing HRESULT, so no length inside the reply can
    // reach into it.
    NdrReader r(stub.first(stub.size() - 4));
    if (auto ok = get_orpcthat(r); !ok) return std::unexpected(ok.error());
    auto ptr = r.u32();
    if (!ptr) return std::unexpected(ptr.error());
    if (*ptr == 0) {
        if (is_negative(hr)) return std::unexpected(OpcDaError::hresult(hr));
        return std::unexpected(OpcDaError::decode("null ppActProperties"));
    }
    auto blob = get_interface_pointer(r);
    if (!blob) return std::unexpected(blob.error());
    if (is_negative(hr)) return std::unexpected(OpcDaError::hresult(hr));

    // The custom OBJREF of ActivationPropertiesOut, then its blob: size, reserved, the
    // serialized custom header naming each property and its length, then the properties.
    const auto& b = *blob;
    if (b.size() < 48 || !std::equal(std::begin(kMeow), std::end(kMeow), b.begin()) || le32(b, 4) != kObjrefCustom)
        return std::unexpected(OpcDaError::decode("activation reply is not a custom OBJREF"));
    // The custom OBJREF's fixed part is 48 bytes: signature and flags (8), two GUIDs (32),
    // extension size and data size (8).
    const auto props = b.subspan(48);
    if (props.size() < 8) return std::unexpected(OpcDaError::decode("short activation properties"));
    // Property offsets are measured from here, behind the total size and the reserved word,
    // because header_size counts from the start of the serialized header.
    const auto header_bytes = props.subspan(8);
    auto header_body = type_body(header_bytes);
    if (!header_body) return std::unexpected(header_body.error());
    NdrReader h(*header_body);
    // The same five leading words that scm_remote_activation writes. Only the header size at index
    // 1 and the property count at index 4 are used.
    std::uint32_t fields[5]{};
    for (auto& f : fields) {
        auto x = h.u32();
        if (!x) return std::unexpected(x.error());
        f = *x;
    }
    const std::uint32_t header_size = fields[1];
    const std::uint32_t count = fields[4];
    if (count > kMaxActivationEntries) return std::unexpected(OpcDaError::decode(fmt::format("{} activation properties", count)));
    if (auto g = h.guid(); !g) return std::unexpected(g.error());
    auto pclsid = h.u32();
    auto psizes = h.u32();
    auto preserved = h.u32();
    if (!preserved) return std::unexpected(preserved.error());
    std::vector<Guid> ids;
    std::vector<std::uint32_t> sizes;
    if (*pclsid != 0) {
        auto n = h.u32();
        if (!n) return std::unexpected(n.error());
        if (auto ok = h.check_count(*n, 16, 4); !ok) return std::unexpected(ok.error());
        for (std::uint32_t i = 0; i < *n; ++i) ids.push_back(*h.guid());
    }
    if (*psizes != 0) {
        auto n = h.u32();
        if (!n) return std::unexpected(n.error());
        auto s = h.u32_array(*n);
        if (!s) return std::unexpected(s.error());
        sizes = std::move(*s);
    }
    // The loop below indexes both lists up to count, so a missing or shorter list has to be caught
    // here.
    if (ids.size() != count || sizes.size() != count)
        return std::unexpected(OpcDaError::decode("activation properties do not match their header"));

    std::optional<PropsOut> props_out;
    std::optional<ScmReply> scm;
    // Properties lie back to back behind the header. With a header of 200 bytes and sizes 120 and
    // 80, they start at 200 and 320, and the blob must reach 400.
    std::size_t at = header_size;
    for (std::uint32_t i = 0; i < count; ++i) {
        // The first test keeps the subtraction in the second from wrapping, and comparing against
        // the remainder avoids adding two numbers taken from the reply.
        if (at > header_bytes.size() || sizes[i] > header_bytes.size() - at)
            return std::unexpected(OpcDaError::decode("activation property beyond the blob"));
        auto body = type_body(header_bytes.subspan(at, sizes[i]));
        if (!body) return std::unexpected(body.error());
        at += sizes[i];
        // Properties with other ids are passed over, though their bounds and type header have been
        // checked by now. If one of the two known ids appears twice, the later one counts.
        if (ids[i] == dcom_ids::kPropsOutInfo) {
            auto p = parse_props_out(*body);
            if (!p) return std::unexpected(p.error());
            props_out = std::move(*p);
        } else if (ids[i] == dcom_ids::kScmReplyInfo) {
            auto s = parse_scm_reply(*body);
            if (!s) return std::unexpected(s.error());
            scm = std::move(*s);
        }
    }
    // Comes before the test for a missing reference, so that an interface the server refused is
    // reported with its own HRESULT and not as a decode error.
    if (props_out && props_out->hresult && is_negative(*props_out->hresult))
        return std::unexpected(OpcDaError::hresult(*props_out->hresult));
    if (!props_out || !props_out->interface_ref)
        return std::unexpected(OpcDaError::decode("no interface OBJREF in activation reply"));
    auto reference = objref_parse(*props_out->interface_ref);
    if (!reference) return std::unexpected(reference.error());

    ActivationResult out;
    out.oxid = reference->oxid;
    if (scm) {
        out.oxid = scm->oxid;
        out.rem_unknown_ipid = scm->rem_unknown;
        // The object exporter's own bindings carry the port; the reference's usually do not.
        const auto own = orpc_endpoint(reference->string_bindings);
        if (!own || !own->port) {
            auto& list = reference->string_bindings;
            // Goes to the front because orpc_endpoint stops at the first TCP binding. If the
            // reference says "host" and the exporter says "host[49160]", appending would leave the
            // port unfound.
            list.insert(list.begin(), scm->bindings.string_bindings.begin(), scm->bindings.string_bindings.end());
        }
    }
    out.reference = std::move(*reference);
    return out;
}

// Asks for one interface on one object. The call goes to the remote-unknown IPID, so the object it
// is about is named here in the stub.
std::vector<std::uint8_t> rem_query_interface_stub(const Guid& causality, const Guid& object_ipid, const Guid& iid) {
    NdrWriter w;
    put_orpcthis(w, causality);
    w.guid(object_ipid);
    // rem_release_stub gives back the same number per IPID, so the two values must change
    // together.
    w.u32(5);  // public references requested
    w.u16(1);
    w.u32(1);
    w.guid(iid);
    return w.take();
}

// Results carry no interface id of their own; each takes the one at the same position in iids, and
// any beyond that list keep the default id. A null result array gives an empty vector, not an
// error, which qi_outcome then turns into one.
OpcDaResult<std::vector<QiResult>> parse_rem_query_interface_reply(std::span<const std::uint8_t> stub,
                                                                   std::span<const Guid> iids) {
    if (stub.size() < 4) return std::unexpected(OpcDaError::decode("QI stub too short"));
    const std::uint32_t hr = le32(stub, stub.size() - 4);
    NdrReader r(stub.first(stub.size() - 4));
    if (auto ok = get_orpcthat(r); !ok) return std::unexpected(ok.error());
    auto ptr = r.u32();
    if (!ptr) return std::unexpected(ptr.error());
    if (is_negative(hr)) return std::unexpected(OpcDaError::hresult(hr));
    std::vector<QiResult> out;
    if (*ptr == 0) return out;
    auto count = r.u32();
    if (!count) return std::unexpected(count.error());
    // REMQIRESULT holds 64-bit fields, so each one starts on 8 bytes and takes 48.
    if (auto ok = r.check_count(*count, 48, 8); !ok) return std::unexpected(ok.error());
    for (std::uint32_t i = 0; i < *count; ++i) {
        QiResult q;
        if (i < iids.size()) q.iid = iids[i];
        r.align(8);
        auto h = r.u32();
        auto flags = r.u32();
        auto refs = r.u32();
        auto oxid = r.u64();
        auto oid = r.u64();
        auto ipid = r.guid();
        if (!ipid) return std::unexpected(ipid.error());
        q.hresult = *h;
        q.std_flags = *flags;
        q.public_refs = *refs;
        q.oxid = *oxid;
        q.oid = *oid;
        q.ipid = *ipid;
        out.push_back(q);
    }
    return out;
}

// The connection and the GUIDs are held by reference across the network wait, so the caller must
// keep them alive until the task has finished.
Task<SessionResult<QiResult>> rem_query_interface(RpcConnection& conn, std::uint16_t context_id,
                                                  const Guid& rem_unknown_ipid, const Guid& object_ipid,
                                                  const Guid& iid) {
    constexpr std::string_view kStage = "QueryInterface";
    auto causality = random_guid();
    if (!causality) co_return std::unexpected(opcda_stage_error(kStage, causality.error()));
    // Methods 0 to 2 of a COM interface are those of IUnknown, which makes RemQueryInterface
    // number 3 and RemRelease, used further down, number 5.
    auto reply = co_await rpc_call(conn, context_id, 3, rem_unknown_ipid,
                                   rem_query_interface_stub(*causality, object_ipid, iid));
    if (!reply) co_return std::unexpected(opcda_stage_error(kStage, reply.error()));
    const Guid asked[] = {iid};
    co_return qi_outcome(parse_rem_query_interface_reply(*reply, asked));
}

// Reduces the reply to its first result, as only one interface is asked for. Any HRESULT other
// than 0 is an error here, including positive codes that is_negative lets through.
SessionResult<QiResult> qi_outcome(const OpcDaResult<std::vector<QiResult>>& results) {
    constexpr std::string_view kStage = "QueryInterface";
    if (!results) return std::unexpected(opcda_stage_error(kStage, results.error()));
    if (results->empty()) return std::unexpected(opcda_stage_error(kStage, "empty result"));
    const QiResult& first = results->front();
    if (first.hresult != 0) return std::unexpected(opcda_stage_error(kStage, fmt::format("hr=0x{:08X}", first.hresult)));
    return first;
}

SessionResult<DcomSettings> dcom_settings(const nlohmann::json& connection, const nlohmann::json& settings) {
    DcomSettings out;
    out.hostname = setting_str_or(connection, "hostname", "127.0.0.1");
    // Kept in 64 bits until the range is checked. Narrowed first, 70000 would turn into port 4464
    // and pass.
    const std::int64_t port = setting_int_or(connection, "port", kDcomPort);
    if (port < 1 || port > 65535) return std::unexpected(opcda_stage_error("config", fmt::format("port {} is out of range", port)));
    out.port = static_cast<std::uint16_t>(port);
    out.credentials.domain = setting_str_or(settings, "domain", "");
    out.credentials.username = setting_str_or(settings, "username", "");
    out.credentials.password = setting_str_or(settings, "password", "");
    const std::string level = setting_str_or(settings, "authLevel", "PktIntegrity");
    if (level == "PktIntegrity") {
        out.level = AuthLevel::PktIntegrity;
    } else if (level == "PktPrivacy") {
        out.level = AuthLevel::PktPrivacy;
    } else {
        // Without signing nothing protects the session; the client does not offer it.
        return std::unexpected(opcda_stage_error("config", fmt::format("authLevel {} is not supported", level)));
    }
    // Zero or a negative number means no time limit: the value is cleared, so rpc_open receives an
    // empty timeout.
    const std::int64_t timeout = setting_int_or(settings, "timeoutMs", 5000);
    if (timeout > 0) out.timeout = std::chrono::milliseconds(timeout);
    else out.timeout.reset();
    return out;
}

// Each step that fails ends the attempt under its own stage name, "connect", "SCM auth",
// "activation", "ORPC connect" or "ORPC auth", which tells a maintainer how far the sequence got.
// The settings are held by reference and must outlive the task.
Task<SessionResult<DcomConnection>> rpc_connect(const DcomSettings& settings, const Guid& clsid) {
    auto scm = co_await rpc_open(settings.hostname, settings.port, settings.timeout);
    if (!scm) co_return std::unexpected(opcda_stage_error("connect", scm.error()));
    RpcSyntax activator{dcom_ids::kIRemoteSCMActivator, 0, 0};
    auto bound = co_await rpc_bind(**scm, activator, settings.credentials, settings.level);
    if (!bound) co_return std::unexpected(opcda_stage_error("SCM auth", bound.error()));

    auto causality = random_guid();
    auto context_id = random_guid();
    // Reports whichever draw failed; calling error() on the one that succeeded would be undefined.
    if (!causality || !context_id) co_return std::unexpected(opcda_stage_error("activation", causality ? context_id.error() : causality.error()));
    // Activation asks for IUnknown alone. Other interfaces are requested later with
    // rem_query_interface on the returned connection.
    const Guid iids[] = {dcom_ids::kIUnknown};
    ActivationRandom random{*causality, *context_id};
    // No object IPID is passed, since no object exists yet; the call is addressed to the activator
    // interface bound just before as context 0.
    auto reply = co_await rpc_call(**scm, 0, 4, std::nullopt, scm_remote_activation(clsid, iids, settings.hostname, random));
    if (!reply) co_return std::unexpected(opcda_stage_error("activation", reply.error()));
    auto activated = scm_parse_activation_reply(*reply);
    if (!activated) co_return std::unexpected(opcda_stage_error("activation", activated.error()));
    const auto endpoint = orpc_endpoint(activated->reference.string_bindings);
    if (!endpoint || !endpoint->port) co_return std::unexpected(opcda_stage_error("activation", "no ORPC port in bindings"));

    // The configured name, not the binding's address: the binding may name an interface or a
    // host name this machine cannot reach.
    auto orpc = co_await rpc_open(settings.hostname, *endpoint->port, settings.timeout);
    if (!orpc) co_return std::unexpected(opcda_stage_error("ORPC connect", orpc.error()));
    // rem_release depends on this bind: it calls on context 0 of the returned connection and
    // expects IRemUnknown there.
    RpcSyntax rem_unknown{dcom_ids::kIRemUnknown, 0, 0};
    auto orpc_bound = co_await rpc_bind(**orpc, rem_unknown, settings.credentials, settings.level);
    if (!orpc_bound) co_return std::unexpected(opcda_stage_error("ORPC auth", orpc_bound.error()));
    (*scm)->close();

    DcomConnection out;
    out.connection = std::move(*orpc);
    out.object = std::move(activated->reference);
    out.rem_unknown_ipid = activated->rem_unknown_ipid;
    co_return out;
}

// Registers object ids with a ping set on the server; a set id of 0 asks for a new set. The number
// of ids is written as 16 bits as well, so one call can carry at most 65535.
std::vector<std::uint8_t> complex_ping_stub(std::uint64_t set_id, std::uint16_t sequence, std::span<const std::uint64_t> add) {
    NdrWriter w;
    w.u64(set_id);
    w.u16(sequence);
    w.u16(static_cast<std::uint16_t>(add.size()));
    w.u16(0);  // nothing to delete
    if (add.empty()) {
        w.null_pointer();
    } else {
        w.unique_pointer();
    }
    w.null_pointer();
    // The ids follow both pointers, since NDR puts a pointer's target after the fixed arguments.
    // For an empty list the pointer is null and nothing follows.
    if (!add.empty()) {
        w.u32(static_cast<std::uint32_t>(add.size()));
        for (auto oid : add) w.u64(oid);
    }
    return w.take();
}

// The reply holds the set id, a 16-bit backoff that is read but not used, and the HRESULT. The id
// is meaningful only if that code is not negative.
OpcDaResult<std::uint64_t> parse_complex_ping_reply(std::span<const std::uint8_t> stub) {
    if (stub.size() < 4) return std::unexpected(OpcDaError::decode("ComplexPing stub too short"));
    const std::uint32_t hr = le32(stub, stub.size() - 4);
    NdrReader r(stub.first(stub.size() - 4));
    auto set_id = r.u64();
    if (!set_id) return std::unexpected(set_id.error());
    if (auto backoff = r.u16(); !backoff) return std::unexpected(backoff.error());
    if (is_negative(hr)) return std::unexpected(OpcDaError::hresult(hr));
    return *set_id;
}

std::vector<std::uint8_t> simple_ping_stub(std::uint64_t set_id) {
    NdrWriter w;
    w.u64(set_id);
    return w.take();
}

OpcDaResult<void> parse_simple_ping_reply(std::span<const std::uint8_t> stub) {
    if (stub.size() < 4) return std::unexpected(OpcDaError::decode("SimplePing stub too short"));
    const std::uint32_t hr = le32(stub, stub.size() - 4);
    if (is_negative(hr)) return std::unexpected(OpcDaError::hresult(hr));
    return {};
}

std::vector<std::uint8_t> rem_release_stub(const Guid& causality, std::span<const Guid> ipids) {
    NdrWriter w;
    put_orpcthis(w, causality);
    // The count goes out twice, as the 16-bit argument and as the array's own 32-bit count, and
    // the two have to agree.
    w.u16(static_cast<std::uint16_t>(ipids.size()));
    w.u32(static_cast<std::uint32_t>(ipids.size()));
    for (const auto& ipid : ipids) {
        w.guid(ipid);
        w.u32(5);  // the public references RemQueryInterface asked for
        w.u32(0);
    }
    return w.take();
}

OpcDaResult<void> parse_rem_release_reply(std::span<const std::uint8_t> stub) {
    if (stub.size() < 4) return std::unexpected(OpcDaError::decode("RemRelease stub too short"));
    const std::uint32_t hr = le32(stub, stub.size() - 4);
    NdrReader r(stub.first(stub.size() - 4));
    if (auto ok = get_orpcthat(r); !ok) return std::unexpected(ok.error());
    if (is_negative(hr)) return std::unexpected(OpcDaError::hresult(hr));
    return {};
}

// Does no network work; the first ping_if_due opens the connection and registers the ids.
DcomPinger::DcomPinger(DcomSettings settings, std::vector<std::uint64_t> oids, std::chrono::steady_clock::duration period)
    : settings_(std::move(settings)), oids_(std::move(oids)), period_(period) {}
DcomPinger::~DcomPinger() = default;
DcomPinger::DcomPinger(DcomPinger&&) noexcept = default;
DcomPinger& DcomPinger::operator=(DcomPinger&&) noexcept = default;

// Without a resolver connection it connects, creates a ping set holding all object ids and
// remembers the set's id. With one, it sends the short ping that names only that set. It has no
// timer of its own, so the owner has to call it often enough for the period to be kept.
Task<OpcDaResult<void>> DcomPinger::ping_if_due() {
    const auto now = std::chrono::steady_clock::now();
    // The period applies only while a connection is held; without one the call tries at once. With
    // a period of 60 s and a ping at 0, a call at 30 s returns immediately and one at 60 s pings.
    if (resolver_ && last_ && now - *last_ < period_) co_return OpcDaResult<void>{};
    // Set before the network work, so the period runs from the start of one ping to the start of
    // the next and does not grow by the time a reply takes.
    last_ = now;
    if (!resolver_) {
        auto conn = co_await rpc_open(settings_.hostname, settings_.port, settings_.timeout);
        if (!conn) co_return std::unexpected(conn.error());
        RpcSyntax exporter{kIObjectExporter, 0, 0};
        auto bound = co_await rpc_bind(**conn, exporter, settings_.credentials, settings_.level);
        if (!bound) co_return std::unexpected(bound.error());
        auto reply = co_await rpc_call(**conn, 0, 2, std::nullopt, complex_ping_stub(0, 1, oids_));
        auto set = reply ? parse_complex_ping_reply(*reply) : OpcDaResult<std::uint64_t>(std::unexpected(reply.error()));
        if (!set) co_return std::unexpected(set.error());
        set_id_ = *set;
        // Stored only after the set id has arrived, so a resolver that is present always goes with
        // a usable set_id_. On the error paths above, the local connection is dropped instead.
        resolver_ = std::move(*conn);
        co_return OpcDaResult<void>{};
    }
    auto reply = co_await rpc_call(*resolver_, 0, 1, std::nullopt, simple_ping_stub(set_id_));
    auto ok = reply ? parse_simple_ping_reply(*reply) : OpcDaResult<void>(std::unexpected(reply.error()));
    // Dropping the connection makes the next call start over with a new connection and a new set
    // that holds all the ids, so a lost link or a set the server no longer knows is replaced.
    if (!ok) resolver_.reset();
    co_return ok;
}

// Best effort for the end of a session: an empty list, a closed connection, a failed random draw
// or an error reply all end it quietly, because the caller has nothing left to do about them.
Task<void> rem_release(RpcConnection& conn, const Guid& rem_unknown_ipid, std::vector<Guid> ipids) {
    if (ipids.empty() || !conn.is_open()) co_return;
    auto causality = random_guid();
    if (!causality) co_return;
    // A coroutine lambda reads its captures from the closure object, not from its own frame. The
    // closure therefore needs a name and must stay alive until the await below is over; calling a
    // temporary would leave the captures dangling. The stub and the IPID are copies, the
    // connection is a reference.
    auto release = [&conn, rem_unknown_ipid, stub = rem_release_stub(*causality, ipids)]() -> Task<void> {
        auto reply = co_await rpc_call(conn, 0, 5, rem_unknown_ipid, stub);
        if (reply) (void)parse_rem_release_reply(*reply);
    };
    Task<void> op = release();
    // The bound keeps a server that no longer answers from holding up the caller for longer than
    // kReleaseBound.
    co_await run_with_timeout(std::move(op), kReleaseBound);
}

}  // namespace wb::io::opc_da
