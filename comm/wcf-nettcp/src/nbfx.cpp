// Binary XML reading and writing, and the session-header reader of received records.

#include "wirebench/wcf/nbfx.hpp"

#include "wirebench/core/bytes.hpp"
#include "wirebench/core/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>
#include <cstring>
#include <new>
#include <type_traits>

namespace wb::wcf {

// Turns received binary XML into a flat event list and writes the records of outgoing messages. A
// received payload goes first through parse_session_header, which adds the sender's strings to the
// connection's dictionary and leaves the body; the parse functions then resolve ids against that
// dictionary, so payloads must be handled in order of arrival. A Cursor walks the body and fills
// events whose texts view the body, an arena or constant strings; the returned list shares
// ownership of body and arena. The writers only append to the caller's buffer and need no
// dictionary.
std::string to_string(const WcfError& error) {
    switch (error.kind) {
    case WcfErrorKind::IoError: return fmt::format("IO Error: {}", error.text);
    case WcfErrorKind::FramingError: return fmt::format("Framing Error: {}", error.text);
    case WcfErrorKind::XmlError: return fmt::format("XML Error: {}", error.text);
    case WcfErrorKind::ReliableSessionError: return fmt::format("Reliable Session Error: {}", error.text);
    case WcfErrorKind::SoapFault: return fmt::format("SOAP Fault: {}", error.text);
    }
    return error.text;
}


// ---------------------------------------------------------------------------------------------
// Session header

namespace {

// A multi-byte integer of the session header: at most five bytes, 32 bits.
std::expected<std::uint32_t, WcfError> header_mb_int(std::span<const std::uint8_t> p, std::size_t& pos) {
    // The same low-group-first coding as write_mb_int: 80 01 gives 0 | (1 << 7) = 128.
    std::uint32_t value = 0;
    for (int i = 0; i < 5; ++i) {
        // Running out is an error here, not a request for more bytes, because the record has
        // already been received whole.
        if (pos >= p.size()) return std::unexpected(WcfError::framing("Truncated mbint in session header"));
        const std::uint8_t b = p[pos++];
        value |= static_cast<std::uint32_t>(b & 0x7F) << (7 * i);
        if ((b & 0x80) == 0) return value;
    }
    return std::unexpected(WcfError::framing("mbint overflow in session header"));
}

// Finds the index of the first sequence whose length comes back as 0. Meant for text that failed
// validation, so the last return is a fallback.
std::string utf8_error_description(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::size_t n = utf8_sequence_length(p + i, bytes.size() - i);
        if (n == 0) return fmt::format("invalid utf-8 sequence at index {}", i);
        i += n;
    }
    return "invalid utf-8";
}

}  // namespace

std::expected<std::vector<std::uint8_t>, WcfError> parse_session_header(SessionDictionary& dict,
                                                                        std::vector<std::uint8_t> payload) {
    if (payload.empty()) return std::unexpected(WcfError::framing("Empty binary-session payload"));
    std::size_t pos = 0;
    // The size covers the strings with their length bytes but not itself. In 05 04 61 62 63 64 01,
    // the size is 5, end is 6, the one string is "abcd" and the body is the single byte 01.
    auto size = header_mb_int(payload, pos);
    if (!size) return std::unexpected(size.error());
    // Added in 64 bits, so a size near the 32-bit maximum cannot wrap past the check below.
    const std::uint64_t end = pos + static_cast<std::uint64_t>(*size);
    if (end > payload.size()) {
        return std::unexpected(WcfError::framing(
            fmt::format("Binary-session header too large: dict_size={}, buf_len={}", *size, payload.size())));
    }
    // All or nothing: the strings go in only once the whole header read well.
    std::vector<std::string> added;
    std::size_t added_bytes = 0;
    while (pos < end) {
        auto len = header_mb_int(payload, pos);
        if (!len) return std::unexpected(len.error());
        if (*len > payload.size() - pos) return std::unexpected(WcfError::framing("Session dict entry truncated"));
        std::string_view s(reinterpret_cast<const char*>(payload.data() + pos), *len);
        // Strings are stored only when they are valid UTF-8, which is why the reader later uses
        // session strings without repairing them.
        if (!is_valid_utf8(s)) {
            return std::unexpected(WcfError::framing(fmt::format("Session dict UTF-8 error: {}", utf8_error_description(s))));
        }
        added_bytes += s.size();
        // Strings of this header still waiting in `added` count too, so the limit applies to the
        // dictionary as it would become.
        if (dict.total_bytes() + added_bytes > SessionDictionary::kMaxTotalBytes) {
            return std::unexpected(WcfError::framing(
                fmt::format("Session dictionary exceeds {} bytes", SessionDictionary::kMaxTotalBytes)));
        }
        added.emplace_back(s);
        pos += *len;
    }
    // Position decides the id: on a new connection the first string gets id 1, the second 3, the
    // third 5. Reordering or dropping one would shift the meaning of every later id.
    for (auto& s : added) dict.append(std::move(s));
    if (end == 0) return payload;
    payload.erase(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(end));
    return payload;
}

std::expected<std::string, WcfError> dictionary_string(std::uint32_t id, const SessionDictionary& dict) {
    if (id % 2 == 1) {
        // Id 5 gives index 2. Cursor::dict_string applies the same rules to views, so the two must
        // change together.
        const std::size_t index = id / 2;
        if (index < dict.size()) return dict.at(index);
        return fmt::format("__session_dict_{}", index);
    }
    if (const std::string* s = static_dictionary_string(id)) return *s;
    return std::unexpected(WcfError::xml(fmt::format("Unknown static dict key {}", id)));
}

// ---------------------------------------------------------------------------------------------
// Reader

namespace {

constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyz";

// A view of one letter in constant storage, so events can hold it without a copy. i must be 0 to
// 25; the record type ranges that call this are each 26 wide.
std::string_view letter(int i) { return kLetters.substr(static_cast<std::size_t>(i), 1); }

// Text the events view that is not in the body: rendered numbers, repaired UTF-8, session
// strings. Chunks never move, so views into them stay valid as the arena grows.
class Arena {
public:
    std::string_view copy(std::string_view s) {
        if (s.empty()) return std::string_view("", 0);  // never a null view: callers test data()
        char* p = reserve(s.size());
        std::memcpy(p, s.data(), s.size());
        return {p, s.size()};
    }
    // Hands out n raw bytes. When they do not fit, a new chunk starts and the rest of the current
    // one stays unused: with 100 bytes left, a request for 200 opens a 65536-byte chunk and leaves
    // 65336. A request above kChunk gets a chunk of its own size. Nothing is aligned, so this is
    // for characters only.
    char* reserve(std::size_t n) {
        if (n > left_) {
            const std::size_t size = std::max<std::size_t>(n, kChunk);
            chunks_.push_back(std::make_unique<char[]>(size));
            cur_ = chunks_.back().get();
            left_ = size;
        }
        char* p = cur_;
        cur_ += n;
        left_ -= n;
        return p;
    }

private:
    static constexpr std::size_t kChunk = 64 * 1024;
    std::vector<std::unique_ptr<char[]>> chunks_;
    char* cur_ = nullptr;
    std::size_t left_ = 0;
};

// One freed event block is kept for the next list: a driver that polls the same large reply
// again and again then writes into pages it already has instead of faulting in fresh zeroed
// ones for every reply (the allocator hands blocks this large straight back to the system).
class SpareBlock {
public:
    // A larger block is freed at once, which bounds the memory that can sit idle here.
    static constexpr std::size_t kMaxBytes = 256u << 20;

    // A kept block of at least `bytes`, or none.
    std::pair<void*, std::size_t> take(std::size_t bytes) {
        std::lock_guard lock(mutex_);
        if (data_ == nullptr || capacity_ < bytes) return {nullptr, 0};
        // Ownership passes to the caller and the slot is left empty, so two lists can never
        // receive the same block. The block may be much larger than asked for, hence the returned
        // capacity.
        return {std::exchange(data_, nullptr), std::exchange(capacity_, 0)};
    }
    void give(void* data, std::size_t bytes) {
        if (bytes <= kMaxBytes) {
            std::lock_guard lock(mutex_);
            if (data_ == nullptr || capacity_ < bytes) {
                // The larger block wins the slot. After the swap `data` is the smaller block that
                // was kept before, or null, and the free below releases it once the lock is gone.
                std::swap(data_, data);
                capacity_ = bytes;
            }
        }
        // Blocks given here must come from the malloc family, as those of EventBlock do through
        // realloc.
        std::free(data);
    }

private:
    std::mutex mutex_;
    void* data_ = nullptr;
    std::size_t capacity_ = 0;
};

SpareBlock& spare_block() {
    static SpareBlock* spare = new SpareBlock();  // never destroyed: lists may die at exit
    return *spare;
}

// The events of a list, trivially copyable, in a block that grows with realloc: a large block
// then moves by remapping its pages instead of copying them, and pages never written are never
// touched.
static_assert(std::is_trivially_copyable_v<XmlEvent>);
class EventBlock {
public:
    EventBlock() = default;
    EventBlock(const EventBlock&) = delete;
    EventBlock& operator=(const EventBlock&) = delete;
    ~EventBlock() {
        // The size is handed over in bytes, the unit SpareBlock works in. No event destructors
        // need to run, since the type is trivially copyable.
        if (data_ != nullptr) spare_block().give(data_, capacity_ * sizeof(XmlEvent));
    }

    // The reference holds only until the next add, which may move the block.
    XmlEvent& add() {
        if (size_ == capacity_) grow();
        // Memory from realloc or a reused block holds old content, so each slot is constructed
        // afresh as an empty Text event.
        return *new (data_ + size_++) XmlEvent();
    }
    void reserve(std::size_t n) {
        // A kept block is considered only for the first reservation; once data_ is set, growth
        // goes through realloc. With 56-byte events, the threshold of 1 MiB is reached at 18725 of
        // them.
        if (data_ == nullptr && n * sizeof(XmlEvent) >= kSpareWorth) {
            auto [p, bytes] = spare_block().take(n * sizeof(XmlEvent));
            if (p != nullptr) {
                data_ = static_cast<XmlEvent*>(p);
                // The whole block counts as capacity, not just the n asked for, so the resize
                // below is then skipped and later adds use the extra room.
                capacity_ = bytes / sizeof(XmlEvent);
            }
        }
        if (n > capacity_) resize_block(n);
    }
    // Only shrinks. The memory stays, and the next add overwrites the dropped slots.
    void truncate(std::size_t n) { size_ = std::min(size_, n); }
    std::size_t size() const { return size_; }
    const XmlEvent* data() const { return data_; }

private:
    static constexpr std::size_t kSpareWorth = 1u << 20;  // smaller blocks come cheaply from the heap
    // Doubling keeps the cost of many adds linear: an empty block goes to 16 events, then 32, then
    // 64.
    void grow() { resize_block(std::max<std::size_t>(16, capacity_ * 2)); }
    void resize_block(std::size_t n) {
        // With a null data_ this allocates afresh. On failure realloc leaves the old block alone
        // and data_ still points at it, so the destructor can release it after the throw.
        void* p = std::realloc(data_, n * sizeof(XmlEvent));
        if (p == nullptr) throw std::bad_alloc();
        data_ = static_cast<XmlEvent*>(p);
        capacity_ = n;
    }
    XmlEvent* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// What an XmlEvents list keeps alive.
struct Texts {
    // Events point straight into these bytes, so the vector must not be changed once decoding has
    // begun.
    Bytes body;
    Arena arena;
    EventBlock events;
};

// The reading position over one body. pos is a reference, so callers see how far reading got. The
// reading methods return false on failure with the reason in `error`, which lets a record be read
// as a chain of && that stops at the first bad field; output arguments mean nothing after a false.
struct Cursor {
    std::span<const std::uint8_t> body;
    std::size_t& pos;
    const SessionDictionary& dict;
    Arena& arena;
    std::vector<std::string_view> session_copies{};  // per session index, once used
    std::string error{};                            // XmlError text once a read failed

    bool fail(std::string text) {
        // Always returns false, so a failing reader can end with `return fail(...)`.
        error = std::move(text);
        return false;
    }
    bool byte(std::uint8_t& out) {
        if (pos >= body.size()) return fail("Unexpected end of NBFX buffer");
        out = body[pos++];
        return true;
    }
    bool run(std::size_t n, const std::uint8_t*& out) {
        // Comparing n with what is left, rather than adding it to pos, keeps a huge announced
        // length from wrapping. It relies on pos never being past the end of the body.
        const std::size_t left = body.size() - pos;
        if (n > left) return fail(fmt::format("Need {} bytes, only {} remain", n, left));
        out = body.data() + pos;
        pos += n;
        return true;
    }
    bool mb_int(std::uint32_t& out) {
        std::uint32_t value = 0;
        for (int i = 0; i < 5; ++i) {
            std::uint8_t b = 0;
            if (!byte(b)) return false;
            value |= static_cast<std::uint32_t>(b & 0x7F) << (7 * i);
            if ((b & 0x80) == 0) {
                out = value;
                return true;
            }
        }
        return fail("Multi-byte int overflow in NBFX");
    }
    // Bytes of the body as text: a view of them when they are valid UTF-8, else the repaired
    // copy.
    std::string_view utf8(const std::uint8_t* p, std::size_t n) {
        std::string_view raw(reinterpret_cast<const char*>(p), n);
        // Pure ASCII text is returned without a validation pass. The first byte of 0x80 or more
        // decides the rest: the whole text is checked once and then viewed or repaired.
        for (std::size_t i = 0; i < n; ++i) {
            if (p[i] >= 0x80) {
                if (is_valid_utf8(raw)) return raw;
                std::string fixed;
                append_utf8_lossy(fixed, raw);
                // `fixed` dies on return, so the repaired text has to move to the arena before a
                // view of it leaves.
                return arena.copy(fixed);
            }
        }
        return raw;
    }
    bool string(std::string_view& out) {
        std::uint32_t n = 0;
        const std::uint8_t* p = nullptr;
        // The length is checked against the bytes that remain and nothing is allocated for it, so
        // a false length costs only an error.
        if (!mb_int(n) || !run(n, p)) return false;
        out = utf8(p, n);
        return true;
    }
    bool dict_string(std::string_view& out) {
        std::uint32_t id = 0;
        if (!mb_int(id)) return false;
        if (id % 2 == 1) {
            const std::size_t index = id / 2;
            if (index >= dict.size()) {
                // An id beyond the dictionary does not stop decoding; the element or text keeps
                // its place under a placeholder name.
                out = arena.copy(fmt::format("__session_dict_{}", index));
                return true;
            }
            // Copied once per list: the list outlives the connection that owns the dictionary.
            if (session_copies.size() <= index) session_copies.resize(index + 1);
            // A null data() marks an index not copied yet. Arena::copy never returns a null view,
            // so even an empty string is copied only once.
            if (session_copies[index].data() == nullptr) session_copies[index] = arena.copy(dict.at(index));
            out = session_copies[index];
            return true;
        }
        if (const std::string* s = static_dictionary_string(id)) {
            // Not copied, so the static table's strings must stay in place for as long as any
            // event list lives.
            out = *s;
            return true;
        }
        return fail(fmt::format("Unknown static dict key {}", id));
    }
    template <class T>
    bool fixed(T& out) {
        const std::uint8_t* p = nullptr;
        if (!run(sizeof(T), p)) return false;
        // Little-endian on the wire; every platform we build for is little-endian too.
        static_assert(std::endian::native == std::endian::little);
        // Copied instead of cast, because values lie at any offset in the body and may be
        // misaligned.
        std::memcpy(&out, p, sizeof(T));
        return true;
    }
    template <class T>
    bool integer(std::string_view& out) {
        T v{};
        if (!fixed(v)) return false;
        return number(v, out);
    }
    template <class T>
    bool number(T v, std::string_view& out) {
        // The longest 64-bit value, -9223372036854775808, takes 20 characters, so the conversion
        // always fits and its error code is not looked at.
        char buf[32];
        auto r = std::to_chars(buf, buf + sizeof buf, v);
        out = arena.copy(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
        return true;
    }
};

template <class F>
std::string_view render_float(F v, Arena& arena) {
    // These results are literals and need no arena copy.
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    // Fixed notation never uses an exponent, so tiny values get long: -5e-324 is "-0." and 324
    // decimals, 327 characters. A buffer sized for ordinary numbers would not do.
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    return arena.copy(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

// The first three fields are little-endian and the last eight bytes stand in order. 33 22 11 00 55
// 44 77 66 88 99 AA BB CC DD EE FF gives urn:uuid:00112233-4455-6677-8899-aabbccddeeff.
std::string guid_text(const std::uint8_t* p) {
    // The top byte is widened first, since shifting a promoted int by 24 would reach the sign bit
    // from 0x80 on.
    const std::uint32_t a = p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
    const unsigned b = p[4] | (p[5] << 8);
    const unsigned c = p[6] | (p[7] << 8);
    return fmt::format("urn:uuid:{:08x}-{:04x}-{:04x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}", a, b, c, p[8],
                       p[9], p[10], p[11], p[12], p[13], p[14], p[15]);
}

// Strict UTF-16LE; an odd last byte is ignored. Returns the text or the decoder's description.
std::expected<std::string, std::string> utf16le(const std::uint8_t* p, std::size_t n) {
    std::string out;
    const std::size_t units = n / 2;
    for (std::size_t i = 0; i < units; ++i) {
        const char32_t u = p[2 * i] | (p[2 * i + 1] << 8);
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 1 >= units) return std::unexpected(fmt::format("unpaired surrogate found at unit {}", i));
            const char32_t lo = p[2 * i + 2] | (p[2 * i + 3] << 8);
            if (lo < 0xDC00 || lo > 0xDFFF) return std::unexpected(fmt::format("unpaired surrogate found at unit {}", i));
            // 3D D8 00 DE is the pair D83D DE00: 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
            append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
            // Steps over the low half, which was used up with the high one.
            ++i;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            return std::unexpected(fmt::format("unpaired surrogate found at unit {}", i));
        } else {
            append_utf8(out, u);
        }
    }
    return out;
}

// Renders the text record of `type` into s.
bool read_text(Cursor& c, std::uint8_t type, std::string_view& s) {
    // The low bit says that the text also closes its element. It is cleared here so that 0x98 and
    // 0x99 share a case; read_record and parse_nbfx_text look at it themselves.
    const std::uint8_t base = type & 0xFE;
    const std::uint8_t* p = nullptr;
    switch (base) {
    case 0x80: s = "0"; return true;
    case 0x82: s = "1"; return true;
    case 0x84: s = "false"; return true;
    case 0x86: s = "true"; return true;
    case 0x88: {
        std::uint8_t b = 0;
        if (!c.byte(b)) return false;
        // Read as signed: FF becomes "-1".
        return c.number(static_cast<int>(static_cast<std::int8_t>(b)), s);
    }
    case 0x8A: return c.integer<std::int16_t>(s);
    case 0x8C: return c.integer<std::int32_t>(s);
    case 0x8E: return c.integer<std::int64_t>(s);
    case 0x90: {
        float v = 0;
        if (!c.fixed(v)) return false;
        s = render_float(v, c.arena);
        return true;
    }
    case 0x92: {
        double v = 0;
        if (!c.fixed(v)) return false;
        s = render_float(v, c.arena);
        return true;
    }
    case 0x94: {
        if (!c.run(16, p)) return false;
        // The 16 bytes are shown as hex in wire order behind a marker and are not turned into a
        // number.
        std::string t = "decimal:";
        for (int i = 0; i < 16; ++i) t += fmt::format("{:02x}", p[i]);
        s = c.arena.copy(t);
        return true;
    }
    case 0x96:
    case 0xAE: {
        std::int64_t v = 0;
        if (!c.fixed(v)) return false;
        // The raw 64-bit value follows the marker, without conversion to a date or a duration.
        s = c.arena.copy(fmt::format("{}{}", base == 0x96 ? "datetime:" : "timespan:", v));
        return true;
    }
    case 0x98:
    case 0x9A:
    case 0x9C: {
        // These length prefixes are read byte by byte, so a short one ends like a short byte.
        const int width = base == 0x98 ? 1 : base == 0x9A ? 2 : 4;
        std::uint32_t n = 0;
        for (int i = 0; i < width; ++i) {
            std::uint8_t b = 0;
            if (!c.byte(b)) return false;
            // Low byte first: 2C 01 in a two-byte length is 0x2C | (1 << 8) = 300.
            n |= static_cast<std::uint32_t>(b) << (8 * i);
        }
        if (!c.run(n, p)) return false;
        s = c.utf8(p, n);
        return true;
    }
    case 0x9E:
    case 0xA0:
    case 0xA2: {
        std::uint32_t n = 0;
        if (base == 0x9E) {
            std::uint8_t b = 0;
            if (!c.byte(b)) return false;
            n = b;
        } else if (base == 0xA0) {
            std::uint16_t v = 0;
            if (!c.fixed(v)) return false;
            n = v;
        } else if (!c.fixed(n)) {
            return false;
        }
        if (!c.run(n, p)) return false;
        // Bytes records become base64 text, so a consumer has to decode the value to get the bytes
        // back.
        s = c.arena.copy(base64_encode(std::span(p, n)));
        return true;
    }
    case 0xA8: s = ""; return true;
    case 0xAA: return c.dict_string(s);
    case 0xAC:
    case 0xB0:
        if (!c.run(16, p)) return false;
        s = c.arena.copy(guid_text(p));
        return true;
    case 0xB2: return c.integer<std::uint64_t>(s);
    case 0xB4: {
        std::uint8_t b = 0;
        if (!c.byte(b)) return false;
        s = b == 0 ? "false" : "true";
        return true;
    }
    case 0xB6:
    case 0xB8: {
        std::uint32_t n = 0;
        if (base == 0xB6) {
            std::uint8_t b = 0;
            if (!c.byte(b)) return false;
            n = b;
        } else {
            std::uint16_t v = 0;
            if (!c.fixed(v)) return false;
            n = v;
        }
        // n counts bytes, not UTF-16 units, so four bytes hold at most two characters.
        if (!c.run(n, p)) return false;
        auto decoded = utf16le(p, n);
        if (!decoded) {
            return c.fail(base == 0xB6 ? fmt::format("Invalid UTF-16 in NBFX: {}", decoded.error())
                                       : fmt::format("UTF-16 error: {}", decoded.error()));
        }
        s = c.arena.copy(*decoded);
        return true;
    }
    case 0xBC: {
        std::uint8_t prefix = 0;
        // The prefix byte is read only to step over it; the text is the name without its prefix.
        if (!c.byte(prefix)) return false;
        return c.dict_string(s);
    }
    default: return c.fail(fmt::format("Unknown text token 0x{:02X} (base=0x{:02X})", type, base));
    }
}

// Reads one record at the cursor and appends its events. False with c.error set on failure; the
// events of a failing record are taken back by the caller.
bool read_record(Cursor& c, std::uint8_t type, EventBlock& out) {
    using K = XmlEvent::Kind;
    // An attribute's value is a text record of its own, type byte included, so any text form can
    // follow a name.
    auto value_of = [&](std::string_view& v) {
        std::uint8_t t = 0;
        return c.byte(t) && read_text(c, t, v);
    };
    if (type == 0x02) {  // Comment: skipped undecoded
        std::uint32_t n = 0;
        const std::uint8_t* p = nullptr;
        // Returns before an event is added, so a comment leaves no trace in the list.
        return c.mb_int(n) && c.run(n, p);
    }
    // Filled in place: a large reply is over a million events, and each move costs.
    XmlEvent& ev = out.add();
    if (type >= 0x80 && type <= 0xBF) {
        ev.kind = K::Text;
        if (!read_text(c, type, ev.value)) return false;
        // One record gives two events here: 0x99 is Text followed by EndElement. This add may move
        // the block, so `ev` must not be touched after it.
        if (type & 1) out.add().kind = K::EndElement;
        return true;
    }
    // The type byte carries the prefix letter: 0x0E is 0x0C + 2, prefix "c". This range takes the
    // name from a dictionary, the next one spells it out.
    if (type >= 0x0C && type <= 0x25) {
        ev.kind = K::Attribute;
        ev.prefix = letter(type - 0x0C);
        return c.dict_string(ev.name) && value_of(ev.value);
    }
    if (type >= 0x26 && type <= 0x3F) {
        ev.kind = K::Attribute;
        ev.prefix = letter(type - 0x26);
        return c.string(ev.name) && value_of(ev.value);
    }
    // Elements follow the same pattern: 0x46 is prefix "c" with a dictionary name, 0x60 is prefix
    // "c" with a literal one.
    if (type >= 0x44 && type <= 0x5D) {
        ev.kind = K::StartElement;
        ev.prefix = letter(type - 0x44);
        return c.dict_string(ev.name);
    }
    if (type >= 0x5E && type <= 0x77) {
        ev.kind = K::StartElement;
        ev.prefix = letter(type - 0x5E);
        return c.string(ev.name);
    }
    // What remains has no letter in its type byte. The && chains read fields in wire order, so
    // their operands cannot be swapped.
    switch (type) {
    case 0x01: ev.kind = K::EndElement; return true;
    case 0x04: ev.kind = K::Attribute; return c.string(ev.name) && value_of(ev.value);
    case 0x05: ev.kind = K::Attribute; return c.string(ev.prefix) && c.string(ev.name) && value_of(ev.value);
    case 0x06: ev.kind = K::Attribute; return c.dict_string(ev.name) && value_of(ev.value);
    case 0x07: ev.kind = K::Attribute; return c.string(ev.prefix) && c.dict_string(ev.name) && value_of(ev.value);
    case 0x08: ev.kind = K::Xmlns; return c.string(ev.value);
    case 0x09: ev.kind = K::Xmlns; return c.string(ev.prefix) && c.string(ev.value);
    case 0x0A: ev.kind = K::Xmlns; return c.dict_string(ev.value);
    case 0x0B: ev.kind = K::Xmlns; return c.string(ev.prefix) && c.dict_string(ev.value);
    case 0x40: ev.kind = K::StartElement; return c.string(ev.name);
    case 0x41: ev.kind = K::StartElement; return c.string(ev.prefix) && c.string(ev.name);
    case 0x42: ev.kind = K::StartElement; return c.dict_string(ev.name);
    case 0x43: ev.kind = K::StartElement; return c.string(ev.prefix) && c.dict_string(ev.name);
    // The type byte has already been consumed, so its own position is one back.
    default: return c.fail(fmt::format("Unknown NBFX token 0x{:02X} at pos {}", type, c.pos - 1));
    }
}

// Decodes until the body ends or a record fails. The dictionary is used only during the call,
// because session strings are copied into the arena; the result depends on `texts` alone.
NbfxParse parse_owned(std::shared_ptr<Texts> texts, const SessionDictionary& dict) {
    NbfxParse result;
    const std::span<const std::uint8_t> body = texts->body;
    std::size_t pos = 0;
    Cursor c{body, pos, dict, texts->arena};
    EventBlock& events = texts->events;
    // Dense replies (dictionary names, typed values) reach one event per three bytes.
    events.reserve(body.size() / 3 + 4);
    while (pos < body.size()) {
        const std::size_t start = pos;
        // Marks the list size at the record boundary for the rollback below.
        const std::size_t before = events.size();
        const std::uint8_t type = body[pos++];
        if (!read_record(c, type, events)) {
            // A failing record may already have added its event, for example an attribute whose
            // name was read but whose value is cut off. Taking it back leaves only whole records
            // in the list.
            events.truncate(before);
            result.error_pos = start;
            result.error = to_string(WcfError::xml(std::move(c.error)));
            break;
        }
    }
    // Taken after the loop, since growth may have moved the block, and before `texts` is moved
    // away.
    const XmlEvent* data = events.data();
    const std::size_t count = events.size();
    // The shared owner turns into a pointer to void but still destroys a Texts, so body, arena and
    // events go together with the last copy of the list.
    result.events = XmlEvents(data, count, std::move(texts));
    return result;
}

void report(const NbfxParse& result, std::span<const std::uint8_t> body) {
    if (result.error.empty()) return;
    // The dump covers up to 32 bytes before the failing record and 32 from its start. Position 100
    // in a body of 110 bytes shows 68 up to 110; both ends are clamped, so short bodies work too.
    const std::size_t p = std::min(result.error_pos, body.size());
    const std::size_t from = p >= 32 ? p - 32 : 0;
    const std::size_t to = std::min(p + 32, body.size());
    std::string window;
    for (std::size_t i = from; i < to; ++i) window += fmt::format("{:02x} ", body[i]);
    const std::uint8_t token = result.error_pos < body.size() ? body[result.error_pos] : 0;
    const std::string line = fmt::format("[nbfx] parse error at pos {} (token=0x{:02x}): {}\n  bytes 0x{:04x}..0x{:04x}: {}\n",
                                         result.error_pos, token, result.error, from, to, window);
    std::fputs(line.c_str(), stderr);
}

}  // namespace

XmlEvents::XmlEvents(std::vector<XmlEvent> events) {
    // The vector moves into shared storage before its pointer is taken, so copies of the list view
    // the same events. The texts are not copied.
    auto kept = std::make_shared<const std::vector<XmlEvent>>(std::move(events));
    data_ = kept->data();
    size_ = kept->size();
    keep_ = std::move(kept);
}

XmlEvent start_element(std::string_view prefix, std::string_view name) { return {XmlEvent::Kind::StartElement, prefix, name, {}}; }
XmlEvent end_element() { return {XmlEvent::Kind::EndElement, {}, {}, {}}; }
XmlEvent xmlns(std::string_view prefix, std::string_view ns) { return {XmlEvent::Kind::Xmlns, prefix, {}, ns}; }
XmlEvent attribute(std::string_view prefix, std::string_view name, std::string_view value) {
    return {XmlEvent::Kind::Attribute, prefix, name, value};
}
XmlEvent text(std::string_view value) { return {XmlEvent::Kind::Text, {}, {}, value}; }

std::expected<NbfxText, WcfError> parse_nbfx_text(std::uint8_t type, std::span<const std::uint8_t> body,
                                                  std::size_t& pos, const SessionDictionary& dict) {
    Arena arena;
    Cursor c{body, pos, dict, arena};
    std::string_view rendered;
    if (!read_text(c, type, rendered)) return std::unexpected(WcfError::xml(std::move(c.error)));
    // `rendered` may view the local arena or the caller's body, so it is copied into a string
    // before the arena goes.
    return NbfxText{std::string(rendered), (type & 1) != 0};
}

NbfxParse parse_nbfx_report(Bytes&& body, const SessionDictionary& dict) {
    auto texts = std::make_shared<Texts>();
    texts->body = std::move(body);
    return parse_owned(std::move(texts), dict);
}

NbfxParse parse_nbfx_report(std::span<const std::uint8_t> body, const SessionDictionary& dict) {
    // The events will view the body, so a borrowed span is copied into one the list can own.
    return parse_nbfx_report(Bytes(body.begin(), body.end()), dict);
}

XmlEvents parse_nbfx(Bytes&& body, const SessionDictionary& dict) {
    auto texts = std::make_shared<Texts>();
    texts->body = std::move(body);
    // report needs the body after ownership has moved on. The pointer stays good because
    // result.events keeps the same Texts alive, which is also why the report comes before the
    // events are moved out.
    const Texts* kept = texts.get();
    NbfxParse result = parse_owned(std::move(texts), dict);
    report(result, kept->body);
    return std::move(result.events);
}

XmlEvents parse_nbfx(std::span<const std::uint8_t> body, const SessionDictionary& dict) {
    return parse_nbfx(Bytes(body.begin(), body.end()), dict);
}

// ---------------------------------------------------------------------------------------------
// Writer

void write_mb_int(Bytes& out, std::uint32_t value) {
    // 300 is written as AC 02: the low seven bits with the continuation bit, then the rest. Zero
    // skips the loop and is the single byte 00. The framing code writes its record lengths with
    // this too.
    while (value >= 0x80) {
        out.push_back(static_cast<std::uint8_t>((value & 0x7F) | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(value));
}

void write_nbfx_string(Bytes& out, std::string_view text) {
    // The length counts UTF-8 bytes, not characters.
    write_mb_int(out, static_cast<std::uint32_t>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
}

void write_end_element(Bytes& out) { out.push_back(0x01); }

void write_short_element(Bytes& out, std::string_view name) {
    out.push_back(0x40);
    write_nbfx_string(out, name);
}

void write_prefix_element(Bytes& out, char prefix, std::string_view name) {
    // 's' gives 0x5E + 18 = 0x70. A prefix outside 'a' to 'z' would land on a different record
    // type, and nothing here checks it.
    out.push_back(static_cast<std::uint8_t>(0x5E + (prefix - 'a')));
    write_nbfx_string(out, name);
}

void write_short_attribute(Bytes& out, std::string_view name, std::string_view value) {
    out.push_back(0x04);
    write_nbfx_string(out, name);
    // The value goes out as a complete text record with its own type byte, unlike the name, which
    // is only length and bytes. The reader's value_of expects exactly that.
    write_chars_text(out, value);
}

void write_xmlns_attribute(Bytes& out, std::string_view prefix, std::string_view ns) {
    out.push_back(0x09);
    write_nbfx_string(out, prefix);
    write_nbfx_string(out, ns);
}

void write_prefix_attribute(Bytes& out, char prefix, std::string_view name, std::string_view value) {
    // The literal-name range that read_record decodes: 'a' is 0x26, 'z' is 0x3F.
    out.push_back(static_cast<std::uint8_t>(0x26 + (prefix - 'a')));
    write_nbfx_string(out, name);
    write_chars_text(out, value);
}

void write_short_xmlns(Bytes& out, std::string_view ns) {
    out.push_back(0x08);
    write_nbfx_string(out, ns);
}

namespace {
// Writes the low `width` bytes, lowest first; 300 in two bytes is 2C 01. Higher bytes are dropped,
// so callers choose a width that holds the value.
void put_le(Bytes& out, std::uint32_t v, int width) {
    for (int i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
}  // namespace

void write_chars_text(Bytes& out, std::string_view text) {
    const auto n = static_cast<std::uint32_t>(text.size());
    // The shortest form that fits is chosen: 255 bytes start with 98 FF, 256 bytes with 9A 00 01.
    if (n <= 0xFF) {
        out.push_back(0x98);
        put_le(out, n, 1);
    } else if (n <= 0xFFFF) {
        out.push_back(0x9A);
        put_le(out, n, 2);
    } else {
        out.push_back(0x9C);
        put_le(out, n, 4);
    }
    out.insert(out.end(), text.begin(), text.end());
}

// The odd type byte closes the element, so a write_end_element after this would close its parent
// too.
void write_text_end_element(Bytes& out, std::string_view text) {
    const auto n = static_cast<std::uint32_t>(text.size());
    if (n <= 0xFF) {
        out.push_back(0x99);
        put_le(out, n, 1);
    } else {
        // There is no 16-bit step here: 256 bytes already start with 9D 00 01 00 00.
        out.push_back(0x9D);
        put_le(out, n, 4);
    }
    out.insert(out.end(), text.begin(), text.end());
}

}  // namespace wb::wcf
