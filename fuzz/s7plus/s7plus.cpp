// The S7 Plus readers of what a PLC sends: the frame cutter, the COTP and TLS-version checks,
// the value and object readers, a read reply applied to a batch, and the whole set-up and read
// against a PLC whose replies are the input.
//
// Mode 0: the bytes are a received stream; frames are cut from it until more are needed, each
// no longer than what was received. Mode 1: the bytes are values and objects; a value read is
// written and read again to the same bytes. Mode 2: the bytes are a read reply for a batch of
// up to 8 items; every item ends with a value or a text. Mode 3: the bytes are the PLC's replies
// (each a u16 length and its bytes) to set-up and one read; nothing may break.
//
// Input: mode, then the bytes.
#include "fuzz.hpp"

#include "wirebench/io/siemens_plus/session.hpp"

#include <deque>

namespace {

using namespace wb;
using namespace wb::io::siemens_plus;

void frames(std::span<const std::uint8_t> bytes) {
    (void)plus_tpkt_pdu_type(bytes);
    (void)plus_server_hello_version(bytes);
    std::span<const std::uint8_t> rest = bytes;
    for (;;) {
        auto frame = plus_extract_frame(rest);
        if (!frame || !*frame) return;
        const auto& f = **frame;
        fuzz::check(!f.empty(), "a frame without its version byte");
        // Header (4 bytes) and trailer (4 bytes) around the body; the version byte stands in
        // for the header's.
        const std::size_t used = f.size() - 1 + 8;
        fuzz::check(used <= rest.size(), "a frame longer than what was received");
        rest = rest.subspan(used);
    }
}

void values(std::span<const std::uint8_t> bytes) {
    PlusReader r(bytes);
    for (int i = 0; i < 64 && r.remaining() > 0; ++i) {
        auto v = s7p_read_pvalue(r);
        if (!v) break;
        ByteWriter out;
        s7p_write_pvalue(out, *v);
        PlusReader again(out.data());
        auto back = s7p_read_pvalue(again);
        fuzz::check(back.has_value(), "a value read does not read back once written");
        ByteWriter twice;
        s7p_write_pvalue(twice, *back);
        fuzz::check(twice.data() == out.data(), "a value written twice gives other bytes");
    }
    PlusReader o(bytes);
    (void)s7p_read_object(o);
    PlusReader h(bytes);
    if (s7p_read_response_header(h)) (void)s7p_read_set_response(h);
}

void read_reply(std::uint8_t count, std::span<const std::uint8_t> reply) {
    std::vector<ItemAddress> addresses;
    std::vector<std::size_t> positions;
    for (std::uint32_t i = 0; i < count % 9u; ++i) {
        addresses.push_back(ItemAddress{0, 0x8A0E0001, 0x9F6, {i}});
        positions.push_back(i);
    }
    std::vector<ReadResult> results(addresses.size(), ReadResult(std::string("no value")));
    std::unordered_map<ItemAddress, std::string, ItemAddressHash> undecodable;
    (void)s7plus_apply_read_reply(reply, positions, addresses, results, undecodable);
    fuzz::check(results.size() == addresses.size(), "a read reply changed the batch's size");
}

// A PLC that answers each exchange with the next reply of the input, then goes away.
class ScriptedPlc final : public PlusTransport {
public:
    explicit ScriptedPlc(fuzz::Input& in) {
        while (!in.empty()) {
            const std::size_t n = in.u16();
            auto b = in.take(n);
            replies_.emplace_back(b.begin(), b.end());
        }
    }
    Task<PlusResult<Bytes>> exchange(std::uint8_t, std::span<const std::uint8_t>) override {
        if (replies_.empty()) co_return std::unexpected(PlusError::closed());
        Bytes reply = std::move(replies_.front());
        replies_.pop_front();
        co_return reply;
    }
    bool is_connected() const override { return !replies_.empty(); }

private:
    std::deque<Bytes> replies_;
};

void session(fuzz::Input& in) {
    auto plc = std::make_unique<ScriptedPlc>(in);
    fuzz::run([&]() -> Task<void> {
        auto conn = co_await s7plus_setup(std::move(plc));
        if (!conn) co_return;
        const std::vector<ItemAddress> addresses{ItemAddress{0, 0x8A0E0001, 0x9F6, {0xA}}, ItemAddress{0, 0x52, 0xE98, {5}}};
        auto read = co_await s7plus_read(*conn, addresses);
        if (read) fuzz::check(read->size() == addresses.size(), "a read gave another number of results");
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    const std::uint8_t mode = in.u8() % 4;
    if (mode == 0) frames(in.rest());
    if (mode == 1) values(in.rest());
    if (mode == 2) {
        const std::uint8_t count = in.u8();
        read_reply(count, in.rest());
    }
    if (mode == 3) session(in);
    return 0;
}
