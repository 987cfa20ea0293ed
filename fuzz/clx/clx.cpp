// The CLX codec, the simulator's stream handling and our client's exchanges.
//
// Mode 0: the bytes are an EtherNet/IP client's stream to the simulator; every answer it writes
// must be a whole encapsulation frame whose CPF items fit the frame, and an answer carries the
// command it answers.
// Modes 1 and 2: the bytes are a controller's replies to our client's session start (1
// unconnected, 2 connected), a Multiple Service Packet read of three tags, a single read, a write
// and the Forward Close; every exchange must end with a result or an error, and a batch read
// gives one result per tag.
// Mode 3: the bytes go through every parser directly: encapsulation, CPF, CIP replies, Multiple
// Service Packet replies, the request parser, tag path texts and the simulator's dispatch. A tag
// path that parses encodes to an even EPATH whose decoded name parses to the same EPATH; a read or
// a Multiple Service Packet is answered within the room the dispatch was given.
//
// Input: mode, read chunk size (modes 0 to 2) or the reply room (mode 3), then the bytes.
#include "fuzz.hpp"

#include "clx_client.hpp"
#include "sim/clx_sim.hpp"

#include "wirebench/io/clx/clx_cip.hpp"
#include "wirebench/io/clx/server.hpp"

#include <algorithm>
#include <vector>

namespace {

using namespace wb;
using namespace wb::io::clx;

VariableDef variable(std::string name, std::string type, std::uint32_t bits, std::string path) {
    VariableDef v;
    v.name = std::move(name);
    v.type_name = std::move(type);
    v.size_in_bits = bits;
    v.parameters["ClxPath"] = std::move(path);
    return v;
}

std::vector<VariableDef> variables() {
    return {variable("tag", "Int32 LittleEndian", 32, "Tag"),
            variable("speed", "Single LittleEndian", 32, "Motor.Speed"),
            variable("flag", "Bool", 1, "Flags.3"),
            variable("grid", "Int16 LittleEndian", 16, "Grid[1,2]"),
            variable("name", "Logix STRING", 704, "Name"),
            variable("big", "UInt8", 8 * 600, "Big")};
}

void check_answers(const std::vector<std::uint8_t>& out) {
    ByteView rest(out);
    while (!rest.empty()) {
        const FrameCut cut = enip_cut(rest);
        fuzz::check(cut.status == FrameCut::Status::Complete, "simulator wrote a cut encapsulation frame");
        fuzz::check(cut.length >= kEnipHeaderSize && cut.length <= rest.size(), "the cutter cut past its bytes");
        const EnipFrame frame = enip_parse(rest.first(cut.length));
        fuzz::check(frame.command == kEnipRegisterSession || frame.command == kEnipSendRRData ||
                        frame.command == kEnipSendUnitData,
                    "simulator answered with a command no request carries");
        if (frame.command != kEnipRegisterSession) {
            // The reply's CPF: every item whole inside the frame.
            fuzz::check(frame.data.size() >= 8, "a data answer without its CPF header");
            const std::size_t count = frame.data[6] | (std::size_t{frame.data[7]} << 8);
            std::size_t at = 8;
            for (std::size_t i = 0; i < count; ++i) {
                fuzz::check(at + 4 <= frame.data.size(), "a CPF item header past the frame");
                const std::size_t len = frame.data[at + 2] | (std::size_t{frame.data[at + 3]} << 8);
                at += 4 + len;
                fuzz::check(at <= frame.data.size(), "a CPF item longer than the frame holds");
            }
        }
        rest = rest.subspan(cut.length);
    }
}

void stream_to_simulator(std::span<const std::uint8_t> bytes, std::size_t chunk) {
    IoConfig config;
    config.variables = variables();
    auto server = clx_create_server(config, request_log_new()).value();
    auto [link, written] = fuzz::feeding_link(bytes, chunk);
    fuzz::run([&]() -> Task<void> { co_await server->serve(std::move(link), false); });
    check_answers(*written);
}

void replies_to_client(std::span<const std::uint8_t> bytes, std::size_t chunk, bool connected) {
    auto [link, written] = fuzz::feeding_link(bytes, chunk);
    fuzz::run([&]() -> Task<void> {
        const Bytes route{1, 0};
        ClxClient client(std::move(link), route, connected);
        auto started = co_await client.start();
        if (!started) co_return;
        std::vector<Bytes> paths;
        for (std::string_view tag : {"Tag", "Motor.Speed", "Grid[1,2]"})
            paths.push_back(clx_encode_epath(clx_parse_tag_path(tag)->segments));
        auto batch = co_await client.multi_read(paths);
        fuzz::check(batch.size() == paths.size(), "a batch read without one result per tag");
        auto one = co_await client.read_span("Name");
        (void)one;
        const std::vector<std::uint8_t> value{1, 2, 3, 4};
        const std::optional<std::uint16_t> dint = 0xC4;
        auto wrote = co_await client.write_tag("Tag", dint, value);
        (void)wrote;
        co_await client.close();
    });
}

void check_tag_path(std::string_view text) {
    auto path = clx_parse_tag_path(text);
    if (!path) return;
    const Bytes epath = clx_encode_epath(path->segments);
    fuzz::check(epath.size() % 2 == 0, "an EPATH of odd length");
    const std::string name = clx_decode_epath_name(epath);
    auto again = clx_parse_tag_path(name);
    fuzz::check(again.has_value(), "the name an EPATH decodes to is no tag path");
    fuzz::check(clx_encode_epath(again->segments) == epath, "the decoded name addresses another EPATH");
}

void parsers(std::span<const std::uint8_t> bytes, std::uint8_t flags) {
    const FrameCut cut = enip_cut(bytes);
    fuzz::check(cut.status != FrameCut::Status::Broken, "the encapsulation cutter broke a stream");
    if (cut.status == FrameCut::Status::Complete)
        fuzz::check(cut.length >= kEnipHeaderSize && cut.length <= bytes.size(), "the cutter cut past its bytes");
    const EnipFrame frame = enip_parse(bytes);
    const Cpf cpf = cpf_parse(frame.data);
    (void)cpf_find_item(cpf, kCpfUnconnectedData);
    (void)cpf_parse(bytes);
    if (auto reply = cip_parse_reply(bytes)) {
        (void)clx_decode_read_reply(*reply);
        if (auto split = cip_split_multiple_reply(reply->data)) {
            for (const auto& r : *split) (void)clx_decode_read_reply(r);
        }
    }
    (void)cip_split_multiple_reply(bytes);
    (void)cip_parse_request(bytes);
    (void)clx_decode_epath_name(bytes);
    (void)parse_number_list(fuzz::as_text(bytes));
    check_tag_path(fuzz::as_text(bytes));

    // The simulator's answer to one CIP request, within the room it is given.
    ClxTagStore store;
    const auto vars = variables();
    clx_sim_fill_store(store, clx_parse_addresses(vars));
    DispatchContext ctx;
    ctx.max_reply = flags & 1 ? kSimUnconnectedSize : 16 + (flags >> 1) * 4;
    std::lock_guard lock(store.mutex);
    const Bytes reply = clx_sim_dispatch(store, bytes, ctx);
    fuzz::check(reply.size() >= 4, "a simulator reply shorter than a CIP reply header");
    fuzz::check((reply[0] & 0x80) != 0, "a simulator reply without the reply bit");
    const auto req = cip_parse_request(bytes);
    const bool to_cm = req && std::equal(req->path.begin(), req->path.end(), kConnectionManagerPath.begin(),
                                         kConnectionManagerPath.end());
    const bool read = req && (req->service == kCipReadTag || req->service == kCipMultipleService ||
                              (req->service == kCipReadTagFragmented && !to_cm));
    if (read) fuzz::check(reply.size() <= ctx.max_reply, "a read answered with more than the room it was given");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    const std::uint8_t mode = in.u8() % 4;
    const std::uint8_t second = in.u8();
    const auto rest = in.rest();
    if (mode == 0) stream_to_simulator(rest, second);
    if (mode == 1) replies_to_client(rest, second, false);
    if (mode == 2) replies_to_client(rest, second, true);
    if (mode == 3) parsers(rest, second);
    return 0;
}
