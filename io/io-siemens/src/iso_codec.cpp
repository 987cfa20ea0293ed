// TPKT/COTP framing of ISO-on-TCP, the H1 frame and the TP4 TPDUs.

#include "wirebench/io/siemens/codec.hpp"

#include "wirebench/core/bytes.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace wb::io::siemens {

namespace {

// Expects the code in the high nibble with the low nibble already cleared, as cotp_parse passes
// it. The low nibble carries credit, so an unmasked 0xE1 would come back as Unknown instead of CR.
TpduKind kind_of(std::uint8_t high) {
    switch (high) {
    case 0xE0: return TpduKind::CR;
    case 0xD0: return TpduKind::CC;
    case 0x80: return TpduKind::DR;
    case 0xC0: return TpduKind::DC;
    case 0xF0: return TpduKind::DT;
    case 0x10: return TpduKind::ED;
    case 0x60: return TpduKind::AK;
    case 0x20: return TpduKind::EA;
    case 0x50: return TpduKind::RJ;
    case 0x70: return TpduKind::ER;
    default: return TpduKind::Unknown;
    }
}

// The reverse of kind_of. The low nibble of the result stays 0 so that tpdu_encode can OR the
// credit into it; a kind added to one switch has to be added to the other.
std::uint8_t code_of(const Tpdu& t) {
    switch (t.kind) {
    case TpduKind::CR: return 0xE0;
    case TpduKind::CC: return 0xD0;
    case TpduKind::DR: return 0x80;
    case TpduKind::DC: return 0xC0;
    case TpduKind::DT: return 0xF0;
    case TpduKind::ED: return 0x10;
    case TpduKind::AK: return 0x60;
    case TpduKind::EA: return 0x20;
    case TpduKind::RJ: return 0x50;
    case TpduKind::ER: return 0x70;
    // raw_code holds just the high nibble, as cotp_parse stores it, so it is shifted back: 0x3
    // becomes 0x30 and an unknown TPDU keeps its code when encoded again.
    case TpduKind::Unknown: return static_cast<std::uint8_t>(t.raw_code << 4);
    }
    return 0;
}

// Parameters (code, length, value) from `at` up to `end`, stopping at the first that does not fit.
std::vector<TpduParam> read_params(std::span<const std::uint8_t> b, std::size_t at, std::size_t end) {
    std::vector<TpduParam> params;
    // Two bytes must remain for code and length before either is read. `end` must not pass the end
    // of `b`; both parsers compare the LI byte with the buffer size before calling.
    while (at + 2 <= end) {
        const std::size_t len = b[at + 1];
        // For C1 02 01 00 at offset 7, len is 2 and the parameter needs `end` to be at least 11. A
        // parameter cut short ends the list, and those read before it are kept.
        if (at + 2 + len > end) break;
        TpduParam p;
        p.code = b[at];
        p.value.assign(b.begin() + static_cast<std::ptrdiff_t>(at + 2),
                       b.begin() + static_cast<std::ptrdiff_t>(at + 2 + len));
        params.push_back(std::move(p));
        at += 2 + len;
    }
    return params;
}

// The length field is one byte, so a value may hold at most 255 bytes.
void write_params(ByteWriter& w, const std::vector<TpduParam>& params) {
    for (const auto& p : params) w.u8(p.code).u8(static_cast<std::uint8_t>(p.value.size())).bytes(p.value);
}

}  // namespace

std::string tpdu_kind_name(const Tpdu& tpdu) {
    switch (tpdu.kind) {
    case TpduKind::CR: return "ConnectionRequest";
    case TpduKind::CC: return "ConnectionConfirm";
    case TpduKind::DR: return "DisconnectRequest";
    case TpduKind::DC: return "DisconnectConfirm";
    case TpduKind::DT: return "Data";
    case TpduKind::ED: return "ExpeditedData";
    case TpduKind::AK: return "Acknowledgement";
    case TpduKind::EA: return "ExpeditedAcknowledgement";
    case TpduKind::RJ: return "Reject";
    case TpduKind::ER: return "Error";
    case TpduKind::Unknown: return fmt::format("Unknown({})", tpdu.raw_code);
    }
    return "Unknown";
}

// The length field counts the 4 header bytes too: an 18-byte TPDU is announced as 22 (00 16). As
// the field has 16 bits, the payload may be at most 65531 bytes.
std::vector<std::uint8_t> tpkt_encode(std::span<const std::uint8_t> payload) {
    ByteWriter w(payload.size() + 4);
    w.u8(0x03).u8(0x00).u16be(static_cast<std::uint16_t>(payload.size() + 4)).bytes(payload);
    return w.take();
}

// Expects one frame already cut to length, and strips the header without reading it. The result is
// a view into `frame`, so the caller's buffer must outlive it.
S7Result<std::span<const std::uint8_t>> tpkt_parse(std::span<const std::uint8_t> frame) {
    if (frame.size() < 4) return std::unexpected(S7Error::protocol("TPKT packet must be at least 4 bytes"));
    return frame.subspan(4);
}

FrameCut tpkt_cut(std::span<const std::uint8_t> pending) {
    if (pending.size() < 4) return FrameCut::need_more();
    // An announced length below 4 is raised to 4. Otherwise a header announcing 0 would give a
    // complete frame of no bytes, and a loop consuming frames would never advance.
    const std::size_t announced = std::max<std::size_t>(pending[2] << 8 | pending[3], 4);
    return pending.size() >= announced ? FrameCut::complete(announced) : FrameCut::need_more();
}
static_assert(FrameCutter<decltype(&tpkt_cut)>);

// 0 can stand for "not complete yet" because tpkt_cut never reports a complete frame shorter than
// 4 bytes.
std::size_t tpkt_frame_length(std::span<const std::uint8_t> pending) {
    const FrameCut cut = tpkt_cut(pending);
    return cut.status == FrameCut::Status::Complete ? cut.length : 0;
}

// Builds the header with a placeholder for the LI byte, fills that in once the header's size is
// known, and appends the payload last, so LI does not count it.
std::vector<std::uint8_t> tpdu_encode(const Tpdu& t) {
    ByteWriter w(16 + t.payload.size());
    w.u8(0).u8(static_cast<std::uint8_t>(code_of(t) | (t.credit & 0x0F)));
    switch (t.kind) {
    case TpduKind::CR:
    case TpduKind::CC:
        w.u16be(t.dst_ref).u16be(t.src_ref).u8(t.class_option);
        write_params(w, t.params);
        break;
    case TpduKind::DR:
    case TpduKind::DC: w.u16be(t.dst_ref).u16be(t.src_ref).u8(0x00); break;
    case TpduKind::DT:
    case TpduKind::ED:
    // The number byte goes out unchanged. In a DT its top bit marks the last fragment, so the
    // caller has to include that bit in `number`.
    case TpduKind::EA: w.u8(t.number); break;
    // The remaining kinds get just the LI and code bytes, followed by the payload.
    default: break;
    }
    auto out = w.take();
    // LI does not count itself: a DT header is 3 bytes, so LI is 2. This must run before the
    // payload is inserted.
    out[0] = static_cast<std::uint8_t>(out.size() - 1);
    out.insert(out.end(), t.payload.begin(), t.payload.end());
    return out;
}

// Only a buffer under 2 bytes is an error. Fields a shorter TPDU lacks keep their defaults, and
// the header size follows from the kind; LI matters just for the parameters of CR and CC.
S7Result<Tpdu> cotp_parse(std::span<const std::uint8_t> b) {
    if (b.size() < 2) return std::unexpected(S7Error::protocol("COTP packet must be at least 2 bytes"));
    Tpdu t;
    const std::uint8_t li = b[0];
    t.raw_code = static_cast<std::uint8_t>(b[1] >> 4);
    t.kind = kind_of(b[1] & 0xF0);
    t.credit = b[1] & 0x0F;
    std::size_t header = 2;
    switch (t.kind) {
    case TpduKind::DT:
    case TpduKind::ED:
    case TpduKind::EA:
        if (b.size() > 2) {
            t.number = b[2];
            header = 3;
        }
        break;
    case TpduKind::CR:
    case TpduKind::CC:
        if (b.size() >= 7) {
            t.dst_ref = static_cast<std::uint16_t>(b[2] << 8 | b[3]);
            t.src_ref = static_cast<std::uint16_t>(b[4] << 8 | b[5]);
            t.class_option = b[6];
            header = 7;
            // LI 6 means the fixed part alone, so parameters start at LI 7. With LI 17 they fill
            // offsets 7 to 17 and the payload starts at 18. If LI reaches past the buffer, no
            // parameters are read and everything after offset 6 becomes payload.
            if (li >= 7 && li < b.size()) {
                header = std::size_t{li} + 1;
                t.params = read_params(b, 7, header);
            }
        }
        break;
    case TpduKind::DR:
    case TpduKind::DC:
        if (b.size() >= 7) {
            t.dst_ref = static_cast<std::uint16_t>(b[2] << 8 | b[3]);
            t.src_ref = static_cast<std::uint16_t>(b[4] << 8 | b[5]);
            header = 7;
        }
        break;
    default: break;
    }
    if (header < b.size()) t.payload.assign(b.begin() + static_cast<std::ptrdiff_t>(header), b.end());
    return t;
}

// The match is exact and case-sensitive; any other text, blank included, selects S71500.
CpuType s7_parse_cpu_type(std::string_view text) {
    if (text == "S7200") return CpuType::S7200;
    if (text == "S7300") return CpuType::S7300;
    if (text == "S7400") return CpuType::S7400;
    if (text == "S71200") return CpuType::S71200;
    if (text == "Logo0BA8") return CpuType::Logo0BA8;
    if (text == "S7200Smart") return CpuType::S7200Smart;
    return CpuType::S71500;
}

// By default the second byte packs the rack above five bits of slot: rack 1, slot 2 gives 1 * 32 +
// 2 = 0x22. Rack must stay within 0..7 and slot within 0..31, or the two overlap or overflow the
// byte. The three fixed cases ignore both.
std::vector<std::uint8_t> s7_called_tsap(CpuType cpu, std::int64_t rack, std::int64_t slot) {
    switch (cpu) {
    case CpuType::S7200: return {0x10, 0x00};
    case CpuType::Logo0BA8: return {0x01, 0x02};
    case CpuType::S7200Smart: return {0x03, 0x00};
    default: return {0x01, static_cast<std::uint8_t>(rack * 32 + slot)};
    }
}

// dst_ref is 0 because the peer's reference is not known before its CC. With a 2-byte called TSAP
// the encoded TPDU is 7 + 3 + 4 + 4 = 18 bytes, hence LI 17.
Tpdu s7_connection_request(std::span<const std::uint8_t> called_tsap) {
    Tpdu cr;
    cr.kind = TpduKind::CR;
    cr.dst_ref = 0x0000;
    cr.src_ref = 0x0001;
    cr.class_option = 0x00;
    cr.params = {TpduParam{0xC0, {0x0A}}, TpduParam{0xC1, {0x01, 0x00}},
                 TpduParam{0xC2, std::vector<std::uint8_t>(called_tsap.begin(), called_tsap.end())}};
    return cr;
}

// --- H1 / TP4 --------------------------------------------------------------------------------

std::vector<std::uint8_t> h1_encode_frame(std::span<const std::uint8_t> tpdu) {
    // These are the four bytes h1_parse_frame checks and strips; change both together.
    std::vector<std::uint8_t> out{0xFE, 0xFE, 0x03, 0x00};
    out.insert(out.end(), tpdu.begin(), tpdu.end());
    return out;
}

// Returns nullopt for frames of other protocols, and requires at least one byte after the header.
// The second byte may also be 0xFF, which is 0xFE with the lowest bit set, the LLC mark of a
// response. The result is a view into `frame`.
std::optional<std::span<const std::uint8_t>> h1_parse_frame(std::span<const std::uint8_t> frame) {
    if (frame.size() < 5) return std::nullopt;
    if (frame[0] != 0xFE || (frame[1] != 0xFE && frame[1] != 0xFF) || frame[2] != 0x03 || frame[3] != 0x00)
        return std::nullopt;
    return frame.subspan(4);
}

// nullopt means malformed, while Kind::Other means a TPDU this parser does not break down. The LI
// check guarantees that b[0] to b[li] exist, and each case then requires LI to reach the last
// offset it reads.
std::optional<Tp4Tpdu> tp4_parse(std::span<const std::uint8_t> b) {
    if (b.size() < 2) return std::nullopt;
    const std::size_t li = b[0];
    if (li == 0 || li >= b.size()) return std::nullopt;
    Tp4Tpdu t;
    const std::uint8_t code = b[1];
    // u16 and u32 do not check bounds; they rely on the LI minimum tested at the start of each
    // case.
    auto u16 = [&](std::size_t at) { return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]); };
    auto u32 = [&](std::size_t at) {
        return static_cast<std::uint32_t>(b[at]) << 24 | static_cast<std::uint32_t>(b[at + 1]) << 16 |
               static_cast<std::uint32_t>(b[at + 2]) << 8 | b[at + 3];
    };
    if (code < 0x60) {
        t.kind = Tp4Tpdu::Kind::Other;
        return t;
    }
    switch (code & 0xF0) {
    case 0x60:
        // The credit occupies offsets 8 and 9, so LI must be at least 9.
        if (li < 9) return std::nullopt;
        t.kind = Tp4Tpdu::Kind::AK;
        t.dst_ref = u16(2);
        // Sequence numbers have 31 bits; the top bit is masked off here as in DT, where it carries
        // eot.
        t.number = u32(4) & 0x7FFFFFFF;
        t.credit = u16(8);
        return t;
    case 0x80:
        if (li < 6) return std::nullopt;
        t.kind = Tp4Tpdu::Kind::DR;
        t.dst_ref = u16(2);
        t.src_ref = u16(4);
        t.reason = b[6];
        return t;
    case 0xC0:
        if (li < 5) return std::nullopt;
        t.kind = Tp4Tpdu::Kind::DC;
        t.dst_ref = u16(2);
        t.src_ref = u16(4);
        return t;
    // CR and CC share one layout and differ just in the code. Their initial credit sits in the low
    // nibble of the code byte, unlike the 16-bit credit of an AK.
    case 0xE0:
    case 0xD0:
        if (li < 6) return std::nullopt;
        t.kind = (code & 0xF0) == 0xE0 ? Tp4Tpdu::Kind::CR : Tp4Tpdu::Kind::CC;
        t.dst_ref = u16(2);
        t.src_ref = u16(4);
        t.class_option = b[6];
        t.credit = code & 0x0F;
        t.params = read_params(b, 7, li + 1);
        return t;
    case 0xF0:
        if (li < 7) return std::nullopt;
        t.kind = Tp4Tpdu::Kind::DT;
        t.dst_ref = u16(2);
        // eot and the number share four bytes: 80 00 00 05 is number 5 with eot set.
        t.eot = (b[4] & 0x80) != 0;
        t.number = u32(4) & 0x7FFFFFFF;
        // Data starts after LI + 1 bytes and not at a fixed offset 8, so optional header
        // parameters are skipped when LI exceeds 7.
        t.data.assign(b.begin() + static_cast<std::ptrdiff_t>(li + 1), b.end());
        return t;
    default: t.kind = Tp4Tpdu::Kind::Other; return t;
    }
}

// LI is 7: one code byte, two of reference and four of number. The number is reduced to 31 bits so
// that a wrapped counter cannot set the eot bit by itself.
std::vector<std::uint8_t> tp4_encode_dt(std::uint16_t dst_ref, std::uint32_t number, bool eot,
                                        std::span<const std::uint8_t> data) {
    ByteWriter w(8 + data.size());
    w.u8(0x07).u8(0xF0).u16be(dst_ref).u32be((number & 0x7FFFFFFF) | (eot ? 0x80000000u : 0)).bytes(data);
    return w.take();
}

// LI is 9: code 1, reference 2, number 4, credit 2. `next_expected` is the first number not yet
// received, not the last one that was.
std::vector<std::uint8_t> tp4_encode_ak(std::uint16_t dst_ref, std::uint32_t next_expected, std::uint16_t credit) {
    ByteWriter w(10);
    w.u8(0x09).u8(0x60).u16be(dst_ref).u32be(next_expected & 0x7FFFFFFF).u16be(credit);
    return w.take();
}

std::vector<std::uint8_t> tp4_encode_dc(std::uint16_t dst_ref, std::uint16_t src_ref) {
    ByteWriter w(6);
    w.u8(0x05).u8(0xC0).u16be(dst_ref).u16be(src_ref);
    return w.take();
}

std::vector<std::uint8_t> tp4_connection_request(std::uint16_t src_ref, std::span<const std::uint8_t> src_tsap,
                                                 std::span<const std::uint8_t> dst_tsap) {
    Tpdu cr;
    cr.kind = TpduKind::CR;
    cr.credit = 1;
    cr.dst_ref = 0;
    cr.src_ref = src_ref;
    // The high nibble selects class 4 and 0x02 asks for extended formats, which the 31-bit numbers
    // and 16-bit credit of the DT and AK encoders need.
    cr.class_option = 0x42;
    cr.params = {TpduParam{0xC0, {0x0A}},
                 TpduParam{0xC2, std::vector<std::uint8_t>(dst_tsap.begin(), dst_tsap.end())},
                 TpduParam{0xC1, std::vector<std::uint8_t>(src_tsap.begin(), src_tsap.end())},
                 TpduParam{0xC6, {0x02}},
                 TpduParam{0xC4, {0x01}},
                 TpduParam{0x87, {0x00, 0x00}},
                 TpduParam{0xC3, {0x00, 0x00}}};
    auto out = tpdu_encode(cr);
    // The checksum bytes are the last two; positions count from 1, the LI byte first.
    const std::size_t n = out.size() - 1;  // position of X
    std::int64_t c0 = 0;
    std::int64_t c1 = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
        c0 += out[i];
        c1 += static_cast<std::int64_t>(i + 1) * out[i];
    }
    c0 %= 255;
    c1 %= 255;
    // C++ remainders keep the sign of the dividend, so -3 % 255 is -3; adding 255 and reducing
    // again gives 252.
    auto mod = [](std::int64_t v) { return static_cast<std::uint8_t>(((v % 255) + 255) % 255); };
    // X and Y solve X + Y = -c0 and n * X + (n + 1) * Y = -c1, both modulo 255. That brings both
    // sums in tp4_checksum_ok to 0.
    out[n - 1] = mod(c1 - static_cast<std::int64_t>(n + 1) * c0);
    out[n] = mod(static_cast<std::int64_t>(n) * c0 - c1);
    return out;
}

// Sums the whole TPDU, checksum bytes included, starting at the LI byte; the H1 header has to be
// stripped first or every position shifts. Trailing zero bytes change neither sum, and an empty
// span passes.
bool tp4_checksum_ok(std::span<const std::uint8_t> tpdu) {
    std::uint64_t c0 = 0;
    std::uint64_t c1 = 0;
    for (std::size_t i = 0; i < tpdu.size(); ++i) {
        c0 += tpdu[i];
        c1 += (i + 1) * tpdu[i];
    }
    return c0 % 255 == 0 && c1 % 255 == 0;
}

// The references swap sides: the requester's src_ref becomes dst_ref. Only five parameter codes
// are echoed. The request's checksum, 0xC3, is left out because it covers the bytes of the CR and
// would not match this TPDU.
std::vector<std::uint8_t> tp4_connection_confirm(const Tp4Tpdu& cr, std::uint16_t src_ref) {
    Tpdu cc;
    cc.kind = TpduKind::CC;
    cc.credit = 1;
    cc.dst_ref = cr.src_ref;
    cc.src_ref = src_ref;
    cc.class_option = cr.class_option;
    for (const auto& p : cr.params)
        if (p.code == 0xC0 || p.code == 0xC1 || p.code == 0xC2 || p.code == 0xC4 || p.code == 0xC6) cc.params.push_back(p);
    return tpdu_encode(cc);
}

// An even number of hex digits is read as bytes, anything else as characters: "0100" gives 01 00,
// while "PLC1" gives its four ASCII codes. A name made of hex digits alone, such as "CAFE",
// therefore becomes CA FE.
std::vector<std::uint8_t> tsap_from_text(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    std::vector<std::uint8_t> out;
    const bool hex = !text.empty() && text.size() % 2 == 0 &&
                     std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
    auto nibble = [](char c) {
        return static_cast<std::uint8_t>(c <= '9' ? c - '0' : (std::tolower(static_cast<unsigned char>(c)) - 'a' + 10));
    };
    if (hex) {
        for (std::size_t i = 0; i < text.size(); i += 2)
            out.push_back(static_cast<std::uint8_t>(nibble(text[i]) << 4 | nibble(text[i + 1])));
    } else {
        out.assign(text.begin(), text.end());
    }
    if (out.empty()) out = {0x01, 0x00};
    // The limit applies after decoding, so 40 hex digits still fit.
    if (out.size() > 20) out.resize(20);
    return out;
}

std::expected<std::array<std::uint8_t, 6>, std::string> h1_parse_mac(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    // The loop runs one step past the last character so that the end of the text closes the final
    // part. Empty parts are kept and rejected below, and ':' and '-' may be mixed.
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == ':' || text[i] == '-') {
            parts.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    if (parts.size() != 6) return std::unexpected(fmt::format("invalid MAC address: '{}'", text));
    std::array<std::uint8_t, 6> mac{};
    for (std::size_t i = 0; i < 6; ++i) {
        const auto p = parts[i];
        // One digit is enough, so "8:0:6:1:2:3" gives 08 00 06 01 02 03. This check also keeps
        // std::stoul from throwing below.
        const bool ok = !p.empty() && p.size() <= 2 &&
                        std::all_of(p.begin(), p.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
        if (!ok) return std::unexpected(fmt::format("invalid MAC byte '{}' in '{}'", p, text));
        mac[i] = static_cast<std::uint8_t>(std::stoul(std::string(p), nullptr, 16));
    }
    return mac;
}

}  // namespace wb::io::siemens
