// The online loader against a scripted ADS peer on loopback that serves made-up symbol tables:
// small ones in one read, large ones in chunks whose ends cut entries, and the ways an upload
// fails. The mapping shared with the .tpy loader is checked here once, on uploaded symbols.

#include "wirebench/comm/tcp.hpp"
#include "wirebench/core/bytes.hpp"
#include "wirebench/loaders/ads/online.hpp"
#include "wirebench/testing/child_process.hpp"
#include "wirebench/testing/peer.hpp"
#include "wirebench/testing/runtime.hpp"

#include <fmt/format.h>
#include <future>
#include <gtest/gtest.h>

namespace wb::loaders::ads {
namespace {

// The loader's own helper has internal linkage, so the test needs a copy.
std::uint32_t u32_at(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
           static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// One table entry in the upload format.
std::vector<std::uint8_t> entry(const AdsSymbol& s, std::size_t padding = 0) {
    // The stored length covers the 30-byte head, the three texts with a NUL each, and the padding.
    // For "A", "BOOL" and an empty comment that is 30 + 2 + 5 + 1 = 38.
    const std::size_t length = 30 + s.name.size() + 1 + s.type_name.size() + 1 + s.comment.size() + 1 + padding;
    ByteWriter w(length);
    // Six 32-bit fields and the three 16-bit text lengths below make up the 30-byte head.
    // parse_symbol_table skips the last three 32-bit values, so they can be the same for every
    // symbol.
    w.u32le(static_cast<std::uint32_t>(length)).u32le(s.index_group).u32le(s.index_offset).u32le(2).u32le(0x41).u32le(8);
    // The text lengths leave out the NUL that the loop below writes after each text.
    w.u16le(static_cast<std::uint16_t>(s.name.size()))
        .u16le(static_cast<std::uint16_t>(s.type_name.size()))
        .u16le(static_cast<std::uint16_t>(s.comment.size()));
    for (const std::string* t : {&s.name, &s.type_name, &s.comment}) {
        w.bytes(std::span(reinterpret_cast<const std::uint8_t*>(t->data()), t->size()));
        w.u8(0);
    }
    for (std::size_t i = 0; i < padding; ++i) w.u8(0);
    return w.take();
}

// An uploaded table together with what a test needs to check requests against it: `starts` turns a
// symbol index into the byte position where that entry begins.
struct Table {
    std::vector<std::uint8_t> bytes;
    std::vector<std::size_t> starts;  // of each entry
    std::uint32_t count = 0;
};

// `entry_length`: every entry padded to that many bytes (0: as short as it can be).
Table table_of(const std::vector<AdsSymbol>& symbols, std::size_t entry_length = 0) {
    Table t;
    for (const AdsSymbol& s : symbols) {
        t.starts.push_back(t.bytes.size());
        // The entry is built once unpadded just to learn its shortest length. One that is already
        // longer than entry_length is left as it is, not cut.
        const std::size_t natural = entry(s).size();
        auto e = entry(s, entry_length > natural ? entry_length - natural : 0);
        t.bytes.insert(t.bytes.end(), e.begin(), e.end());
    }
    t.count = static_cast<std::uint32_t>(symbols.size());
    return t;
}

// Body of a Read reply: result code, data length, then the data. A nonzero result with empty data
// makes an ADS error reply.
std::vector<std::uint8_t> read_body(std::span<const std::uint8_t> data, std::uint32_t result = 0) {
    ByteWriter w(8 + data.size());
    w.u32le(result).u32le(static_cast<std::uint32_t>(data.size())).bytes(data);
    return w.take();
}

// What the peer saw of one read. The defaulted comparison lets a test check a whole exchange as
// one list, including that no extra request was sent.
struct Request {
    std::uint16_t target_port = 0;
    std::uint32_t group = 0;
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
    friend bool operator==(const Request&, const Request&) = default;
};

// A scripted ADS peer: each request packet (header and data) goes to `answer`, which gives the
// frames to send back (none: stay silent).
class ScriptedPlc {
public:
    using Answer = std::function<std::vector<std::vector<std::uint8_t>>(std::span<const std::uint8_t>)>;

    // Returns only after the listener is bound or has failed, so port() can be used at once.
    explicit ScriptedPlc(Answer answer) : answer_(std::move(answer)) {
        std::promise<std::uint16_t> bound;
        auto port = bound.get_future();
        runtime_.spawn([this, &bound]() -> Task<void> {
            auto listener = co_await CommTcpServerConnector::bind(0, CommLog::make());
            if (!listener) {
                // Port 0 reports the failed bind; without a value the constructor would wait
                // forever.
                bound.set_value(0);
                co_return;
            }
            bound.set_value((*listener)->port());
            // Every client gets its own task, so one peer can serve several loads one after
            // another or at the same time.
            for (;;) {
                auto client = co_await (*listener)->accept();
                if (!client) co_return;
                // std::function accepts only copyable callables, and the shared_ptr makes the
                // captured link copyable.
                auto shared = std::make_shared<CommPtr>(std::move(*client));
                std::function<Task<void>()> serve_client = [this, shared]() -> Task<void> {
                    co_await serve(**shared);
                };
                runtime_.spawn(std::move(serve_client));
            }
        });
        port_ = port.get();
    }

    std::uint16_t port() const { return port_; }
    // Hands out a copy under the lock, because the serving tasks append from the runtime's
    // threads.
    std::vector<Request> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    // Handles one request at a time until the link closes or a read or write fails. Each packet is
    // taken as a Read, whose data starts with group, offset and length.
    Task<void> serve(Comm& link) {
        for (;;) {
            std::array<std::uint8_t, io::ads::kAmsTcpPrefixSize> prefix{};
            auto got = co_await comm_read_exact(link, prefix);
            if (!got || !*got) co_return;
            std::vector<std::uint8_t> packet(io::ads::ams_prefix_length(prefix));
            auto body = co_await comm_read_exact(link, packet);
            if (!body || !*body) co_return;
            {
                // The lock ends before the answer is computed and sent, so it is not held across a
                // co_await. Recording comes before sending, so a client that has its reply finds
                // the request in requests().
                std::lock_guard lock(mutex_);
                const auto data = io::ads::ams_packet_data(packet);
                // The target port sits in bytes 6 and 7 of the packet, low byte first: 0x53 0x03
                // is 851.
                requests_.push_back({static_cast<std::uint16_t>(packet[6] | packet[7] << 8), u32_at(data, 0),
                                     u32_at(data, 4), u32_at(data, 8)});
            }
            // With no frames to send the loop goes straight back to reading, so the link stays
            // open while the client waits for its timeout.
            for (const auto& frame : answer_(packet)) {
                auto sent = co_await link.write(frame);
                if (!sent) co_return;
            }
        }
    }

    Answer answer_;
    std::mutex mutex_;
    std::vector<Request> requests_;
    std::uint16_t port_ = 0;
    testing::Runtime runtime_{2};  // last: stops before the rest goes
};

// Answers the upload as a PLC does: the information, the whole small table, or from a symbol
// index on at most the asked length (which may end inside an entry).
ScriptedPlc::Answer serve_table(Table table, std::vector<std::uint8_t> info = {}) {
    // The table and `info` are copied into the closure, so the answer does not depend on the
    // caller's objects. A non-empty `info` replaces the normal information reply.
    return [table = std::move(table), info](std::span<const std::uint8_t> packet) {
        const auto data = io::ads::ams_packet_data(packet);
        const std::uint32_t group = u32_at(data, 0), offset = u32_at(data, 4), length = u32_at(data, 8);
        std::vector<std::uint8_t> reply;
        if (group == kAdsSymbolUploadInfo) {
            if (!info.empty()) {
                reply = info;
            } else {
                // Count, size and ten zero words make 2 * 4 + 10 * 4 = 48 bytes, the length the
                // loader asks for.
                ByteWriter w(48);
                w.u32le(table.count).u32le(static_cast<std::uint32_t>(table.bytes.size()));
                for (int i = 0; i < 10; ++i) w.u32le(0);
                reply = w.take();
            }
        } else if (group == kAdsSymbolUpload) {
            std::size_t from = 0;
            // With the high bit set the rest is a symbol index: 0x80000000 | 218 starts at
            // starts[218]. Without it the reply starts at the beginning of the table.
            if (offset & 0x80000000u) {
                const std::size_t index = offset & 0x7FFFFFFFu;
                // An index past the last symbol points at the table's end and yields an empty
                // reply instead of reading outside `starts`.
                from = index < table.starts.size() ? table.starts[index] : table.bytes.size();
            }
            const std::size_t n = std::min<std::size_t>(length, table.bytes.size() - from);
            reply.assign(table.bytes.begin() + static_cast<std::ptrdiff_t>(from),
                         table.bytes.begin() + static_cast<std::ptrdiff_t>(from + n));
        } else {
            // Any group other than the two of the upload is answered with an error code and no
            // data, so an unexpected read makes the load fail.
            return std::vector<std::vector<std::uint8_t>>{io::ads::ads_sim_build_response(packet, read_body({}, 0x702), false)};
        }
        return std::vector<std::vector<std::uint8_t>>{io::ads::ads_sim_build_response(packet, read_body(reply), false)};
    };
}

// Leaves amsPortTarget out, so the target port follows from the TwinCAT version, here 851.
nlohmann::json settings_for(std::uint16_t port) {
    return {{"hostname", "127.0.0.1"},        {"port", port},
            {"sourceAmsNetId", "10.0.0.2.1.1"}, {"targetAmsNetId", "5.12.34.56.1.1"},
            {"twincatVersion", "TwinCAT 3"},   {"timeoutMs", 2000}};
}

// Also the exact order in which get_points is expected to return the points.
const std::vector<std::string> kAllPoints{"Inputs", "Outputs", "Other"};

// Uses a new loader and runtime for each call, so no settings carry over between loads. The
// machine is left empty because get_variables ignores it.
LoaderValue<LoadVariablesResult> load(const nlohmann::json& settings, std::vector<std::string> points = kAllPoints) {
    AdsOnlineLoader loader;
    EXPECT_TRUE(loader.set_settings(settings));
    testing::Runtime rt;
    return rt.run(loader.get_variables(VarMachineDto{}, std::move(points)));
}

// Builds an expected variable. The address is compared as decimal text, so group 0x4040 must come
// out as "16448".
VariableDef var(std::string name, std::string type, std::uint32_t bits, bool write, std::string comment,
                std::uint32_t group, std::uint32_t offset) {
    VariableDef v;
    v.name = std::move(name);
    v.type_name = std::move(type);
    v.size_in_bits = bits;
    v.write = write;
    v.comment = std::move(comment);
    v.parameters = {{"AdsIndexGroup", std::to_string(group)}, {"AdsIndexOffset", std::to_string(offset)}};
    return v;
}

// Seven symbols of which four become variables: the string, the array and the lower-case "int" are
// dropped. The others cover leading dots, blanks around a type name, and a comment with the single
// byte 0xB5, which must come out as the UTF-8 form of U+00B5.
const std::vector<AdsSymbol> kSmall{
    {".GlobalVar", "BOOL", "start button", 0xF020, 0},
    {"MAIN.x", " INT ", "", 0xF031, 4},
    {"MAIN.s", "STRING(80)", "", 0x4040, 8},
    {"MAIN.arr", "ARRAY [0..9] OF INT", "", 0x4040, 90},
    {"MAIN.r", "LREAL", "\xB5m", 0x4040, 112},
    {"MAIN.lower", "int", "", 0x4040, 120},
    {"..MAIN.in", "UDINT", "", 0xF021, 2},
};

TEST(AdsOnline, SmallTableInOneReadMapsToVariables) {
    const Table table = table_of(kSmall);
    ScriptedPlc plc(serve_table(table));
    ASSERT_NE(plc.port(), 0);
    auto result = load(settings_for(plc.port()));
    ASSERT_TRUE(result) << result.error();
    // The order of the table is kept. Among these groups only 0xF031 gives a writable variable.
    const std::vector<VariableDef> want{
        var("GlobalVar", "Bool", 1, false, "start button", 0xF020, 0),
        var("MAIN.x", "Int16 LittleEndian", 16, true, "", 0xF031, 4),
        var("MAIN.r", "Double LittleEndian", 64, false, "\u00B5m", 0x4040, 112),
        var("MAIN.in", "UInt32 LittleEndian", 32, false, "", 0xF021, 2),
    };
    EXPECT_EQ(result->variables, want);
    const auto size = static_cast<std::uint32_t>(table.bytes.size());
    // A table below one chunk takes exactly two reads, and the second has offset 0 without the
    // index bit.
    EXPECT_EQ(plc.requests(), (std::vector<Request>{{851, kAdsSymbolUploadInfo, 0, 48}, {851, kAdsSymbolUpload, 0, size}}));

    // A second load from the same peer, now limited to inputs: only the symbols in groups 0xF020
    // and 0xF021 remain.
    auto inputs = load(settings_for(plc.port()), {"Inputs"});
    ASSERT_TRUE(inputs) << inputs.error();
    ASSERT_EQ(inputs->variables.size(), 2u);
    EXPECT_EQ(inputs->variables[1].name, "MAIN.in");
}

// node-ads, written by others, reads the same table from the same fixture: an outside check that
// the table format we parse is the one ADS clients know.
TEST(AdsOnline, NodeAdsReadsTheFixturesTable) {
    if (!testing::have_program("node")) WB_MISSING_PEER("node is not installed");
    const std::filesystem::path node_dir = WB_NODE_DIR;
    ASSERT_TRUE(std::filesystem::exists(node_dir / "node_modules" / "node-ads"))
        << "testenv/node has no node_modules/node-ads: scripts/deps runs npm ci there";
    // Serves the same bytes as the test above, so both readers are held to one fixture.
    ScriptedPlc plc(serve_table(table_of(kSmall)));
    testing::ChildProcess node({"env", "NODE_PATH=" + (node_dir / "node_modules").string(), "node",
                                std::string(WB_PEERS_DIR) + "/node_symbols.js", std::to_string(plc.port())},
                               testing::ChildProcess::Stdio::Piped);
    ASSERT_TRUE(node.started());
    // The script reports through one line of JSON with an error, null on success, and the list of
    // symbols.
    auto line = node.read_line();
    ASSERT_TRUE(line);
    const auto report = nlohmann::json::parse(*line);
    ASSERT_TRUE(report["error"].is_null()) << *line;
    const auto& symbols = report["symbols"];
    // All seven symbols are expected here, because this compares the raw table before any mapping.
    // Names and types therefore keep their leading dots and blanks.
    ASSERT_EQ(symbols.size(), kSmall.size()) << *line;
    for (std::size_t i = 0; i < kSmall.size(); ++i) {
        EXPECT_EQ(symbols[i]["name"], kSmall[i].name);
        EXPECT_EQ(symbols[i]["type"], kSmall[i].type_name);
        EXPECT_EQ(symbols[i]["indexGroup"], kSmall[i].index_group);
        EXPECT_EQ(symbols[i]["indexOffset"], kSmall[i].index_offset);
    }
}

// Checks the port that actually reaches the peer in the packet, not a value inside the loader.
TEST(AdsOnline, TargetPortFromSettings) {
    struct Case {
        nlohmann::json extra;
        std::uint16_t port;
    };
    // 0 and -5 are below 1, so the version decides. The version text is matched with its case,
    // since "twincat 3" gives 801. 853.0 counts as a whole number, while the string "852" is no
    // number and falls back to the version.
    const std::vector<Case> cases{
        {{{"twincatVersion", "TwinCAT 3"}, {"amsPortTarget", 0}}, 851},
        {{{"twincatVersion", "TwinCAT 2"}, {"amsPortTarget", -5}}, 801},
        {{{"twincatVersion", "twincat 3"}}, 801},
        {{{"amsPortTarget", 852}}, 852},
        {{{"amsPortTarget", 853.0}}, 853},
        {{{"amsPortTarget", "852"}, {"twincatVersion", ""}}, 801},
    };
    for (const Case& c : cases) {
        // An empty table ends the load successfully after the information read, and that single
        // request is enough to show the port.
        ScriptedPlc plc(serve_table({}));
        nlohmann::json s = settings_for(plc.port());
        // Removed first, so that a case without a version really runs without one.
        s.erase("twincatVersion");
        for (const auto& [k, v] : c.extra.items()) s[k] = v;
        auto result = load(s);
        ASSERT_TRUE(result) << result.error();
        ASSERT_FALSE(plc.requests().empty());
        EXPECT_EQ(plc.requests().front().target_port, c.port) << c.extra.dump();
    }
}

// Entries of 300 bytes: chunk ends fall inside entries, and each next request must start at the
// first entry the previous chunk did not hold whole.
TEST(AdsOnline, LargeTableInChunksOfWholeEntries) {
    std::vector<AdsSymbol> symbols;
    // Odd indexes get a type that maps and even ones a type that does not, so 350 of 700 symbols
    // remain and the last is v699.
    for (int i = 0; i < 700; ++i)
        symbols.push_back({fmt::format("MAIN.v{}", i), i % 2 ? "DINT" : "STRING(80)", "", 0x4040,
                           static_cast<std::uint32_t>(i * 4)});
    const Table table = table_of(symbols, 300);
    // 700 * 300 = 210000 bytes against 3 * 65536 = 196608, so at least four chunks are needed.
    ASSERT_GT(table.bytes.size(), 3u * kAdsSymbolChunk);
    ScriptedPlc plc(serve_table(table));
    auto result = load(settings_for(plc.port()));
    ASSERT_TRUE(result) << result.error();
    ASSERT_EQ(result->variables.size(), 350u);
    EXPECT_EQ(result->variables.back().name, "MAIN.v699");

    const auto requests = plc.requests();
    ASSERT_GE(requests.size(), 3u);
    std::size_t filled = 0;
    // Request 0 is the information read, so the chunks start at 1. The expected start indexes are
    // 0, 218, 436 and 654: each full chunk holds 218 whole entries, or 65400 bytes, and the last
    // one asks for the remaining 13800 bytes with 46 entries.
    for (std::size_t r = 1; r < requests.size(); ++r) {
        const std::uint32_t index = requests[r].offset & 0x7FFFFFFFu;
        EXPECT_EQ(requests[r].offset & 0x80000000u, 0x80000000u);
        // The index sent by the loader must name the entry that starts exactly where the whole
        // entries so far end; a gap or an overlap would show here.
        EXPECT_EQ(table.starts[index], filled) << "request " << r;
        EXPECT_EQ(requests[r].length, std::min<std::size_t>(kAdsSymbolChunk, table.bytes.size() - filled));
        // The chunk held whole entries only up to its end.
        filled = table.starts[index] + (std::min<std::size_t>(kAdsSymbolChunk, table.bytes.size() - filled) / 300) * 300;
    }
    // Proves that the chunks together reached the end of the table, not just that each one was
    // placed correctly.
    EXPECT_EQ(filled, table.bytes.size());
}

// The boundary case: 256 entries of 256 bytes make exactly 65536 bytes. The single read is for
// tables strictly smaller than a chunk, so this one goes by index, starting at 0, and is complete
// after one request.
TEST(AdsOnline, TableOfExactlyOneChunkIsReadByIndex) {
    std::vector<AdsSymbol> symbols;
    for (int i = 0; i < 256; ++i) symbols.push_back({fmt::format("v{}", i), "BYTE", "", 0xF020, static_cast<std::uint32_t>(i)});
    const Table table = table_of(symbols, 256);
    ASSERT_EQ(table.bytes.size(), kAdsSymbolChunk);
    ScriptedPlc plc(serve_table(table));
    auto result = load(settings_for(plc.port()));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->variables.size(), 256u);
    EXPECT_EQ(plc.requests(), (std::vector<Request>{{851, kAdsSymbolUploadInfo, 0, 48},
                                                    {851, kAdsSymbolUpload, 0x80000000u, kAdsSymbolChunk}}));
}

// Information cut down to the two fields the loader reads, count and size.
std::vector<std::uint8_t> info_of(std::uint32_t count, std::uint32_t size) {
    ByteWriter w(8);
    w.u32le(count).u32le(size);
    return w.take();
}

// Each case gives the peer's whole behaviour and the exact error text, so a change to a message in
// upload_symbol_table has to be made here too.
TEST(AdsOnline, UploadFailures) {
    struct Case {
        std::string what;
        ScriptedPlc::Answer answer;
        std::string error;  // empty: no variables, no error
    };
    std::vector<Case> cases;
    // The count is there but only two of the four size bytes, so the size is taken as 0 and the
    // load ends with no variables.
    cases.push_back({"6-byte information", serve_table({}, {1, 0, 0, 0, 0x20, 0}), ""});
    // 70000 bytes is more than one chunk, so the loader reads by index. The 100 zero bytes it gets
    // hold a first length of 0, and no entry can be taken from them.
    cases.push_back({"chunk starting with a zero length",
                     [](std::span<const std::uint8_t> p) {
                         const auto data = io::ads::ams_packet_data(p);
                         std::vector<std::uint8_t> reply = u32_at(data, 0) == kAdsSymbolUploadInfo
                                                               ? info_of(10, 70000)
                                                               : std::vector<std::uint8_t>(100, 0);
                         return std::vector<std::vector<std::uint8_t>>{io::ads::ads_sim_build_response(p, read_body(reply), false)};
                     },
                     "symbol upload failed: symbol upload stalled at byte 0 of 70000: no whole entry in the chunk"});
    // The information is valid but the chunk carries no data, which is caught before any entry is
    // looked at.
    cases.push_back({"empty chunk",
                     [](std::span<const std::uint8_t> p) {
                         const auto data = io::ads::ams_packet_data(p);
                         std::vector<std::uint8_t> reply;
                         if (u32_at(data, 0) == kAdsSymbolUploadInfo) reply = info_of(10, 70000);
                         return std::vector<std::vector<std::uint8_t>>{io::ads::ads_sim_build_response(p, read_body(reply), false)};
                     },
                     "symbol upload failed: symbol upload stalled at byte 0 of 70000: empty reply"});
    // One byte above the limit of 64 * 1024 * 1024 = 67108864. The loader must give up on the
    // information alone.
    cases.push_back({"table above 64 MiB",
                     [](std::span<const std::uint8_t> p) {
                         return std::vector<std::vector<std::uint8_t>>{
                             io::ads::ads_sim_build_response(p, read_body(info_of(1, kAdsMaxSymbolTable + 1)), false)};
                     },
                     "symbol upload failed: the PLC announces a symbol table of 67108865 bytes, more than the "
                     "67108864 bytes this loader takes"});
    // Already the information read is refused. The expected text is built with the library's own
    // to_string, so only the prefix is fixed here.
    cases.push_back({"ADS error",
                     [](std::span<const std::uint8_t> p) {
                         return std::vector<std::vector<std::uint8_t>>{io::ads::ads_sim_build_response(p, read_body({}, 0x710), false)};
                     },
                     "symbol upload failed: " + to_string(io::ads::AdsError::with_code(0x710))});
    // No frame ever comes back, so the load can end only through the loader's timeout.
    cases.push_back({"silent PLC", [](std::span<const std::uint8_t>) { return std::vector<std::vector<std::uint8_t>>{}; },
                     "symbol upload failed: comm error: no reply within 300 ms"});
    for (const Case& c : cases) {
        ScriptedPlc plc(c.answer);
        nlohmann::json s = settings_for(plc.port());
        // Keeps the silent case short, and is the number its error text must show.
        s["timeoutMs"] = 300;
        auto result = load(s);
        if (c.error.empty()) {
            ASSERT_TRUE(result) << c.what << ": " << result.error();
            EXPECT_TRUE(result->variables.empty()) << c.what;
        } else {
            ASSERT_FALSE(result) << c.what;
            EXPECT_EQ(result.error(), c.error) << c.what;
        }
    }
}

// Frames that answer something else come first: another invoke id, another AMS port, a
// notification. The exchange skips them and takes the right reply.
TEST(AdsOnline, StrayFramesAreSkipped) {
    const Table table = table_of(kSmall);
    auto inner = serve_table(table);
    ScriptedPlc plc([inner](std::span<const std::uint8_t> p) {
        auto frames = inner(p);
        auto wrong_invoke = frames.front();
        // The frame starts with the 6-byte AMS/TCP prefix, and the second number is the position
        // within the AMS header: 28 is the invoke id, 14 the source port and 16 the command id,
        // where 8 is a device notification.
        wrong_invoke[6 + 28] ^= 0x55;
        auto wrong_port = frames.front();
        wrong_port[6 + 14] ^= 0x01;
        auto notification = frames.front();
        notification[6 + 16] = 8;
        // The strays go in front of the good reply for the information read and the table read
        // alike, so both exchanges have to skip them.
        frames.insert(frames.begin(), {wrong_invoke, wrong_port, notification});
        return frames;
    });
    auto result = load(settings_for(plc.port()));
    ASSERT_TRUE(result) << result.error();
    // The same four variables as without strays.
    EXPECT_EQ(result->variables.size(), 4u);
}

TEST(AdsOnline, SettingAndConnectErrors) {
    std::uint16_t closed_port = 0;
    {
        // Binds any free port, notes its number and lets the listener go at the end of the block.
        // What remains is a port on loopback where a connect is expected to fail.
        testing::Runtime rt;
        auto listener = rt.run(CommTcpServerConnector::bind(0, CommLog::make()));
        ASSERT_TRUE(listener);
        closed_port = (*listener)->port();
    }
    struct Case {
        nlohmann::json changes;
        std::string error_prefix;
    };
    const std::vector<Case> cases{
        {{{"hostname", ""}}, "ADS online loader: connection has no hostname — set it in the connection settings first"},
        {{{"hostname", 5}}, "ADS online loader: connection has no hostname"},
        {{{"sourceAmsNetId", "1.2.3.4.5"}}, "invalid or missing source AmsNetId"},
        {{{"sourceAmsNetId", nullptr}}, "invalid or missing source AmsNetId"},
        {{{"targetAmsNetId", "1.2.3.4.5.256"}}, "invalid or missing target AmsNetId"},
        {{{"port", closed_port}}, fmt::format("connect to 127.0.0.1:{} failed: ", closed_port)},
        // Only the low 16 bits of the port count.
        {{{"port", 65536 + closed_port}}, fmt::format("connect to 127.0.0.1:{} failed: ", closed_port)},
    };
    // Every case points at the closed port, so a message about a setting also shows that the
    // setting was checked before connecting.
    for (const Case& c : cases) {
        nlohmann::json s = settings_for(closed_port);
        for (const auto& [k, v] : c.changes.items()) s[k] = v;
        auto result = load(s);
        ASSERT_FALSE(result) << c.changes.dump();
        // Only the start is compared, because the reason after "failed: " comes from the connect
        // error.
        EXPECT_EQ(result.error().substr(0, c.error_prefix.size()), c.error_prefix) << result.error();
    }
    // Settings that are not an object read as if every key were missing, so the hostname is the
    // first to be reported.
    auto not_object = load(nlohmann::json::array());
    ASSERT_FALSE(not_object);
    // 42 is the length of the expected text, which is cut off inside the word "hostname".
    EXPECT_EQ(not_object.error().substr(0, 42), "ADS online loader: connection has no hostn");
}

TEST(AdsOnline, TableParseStopsAtABrokenEntry) {
    // Both entries are 38 bytes long, so the second starts at byte 38 of 76. The damage below
    // changes the low byte of a length field in place.
    Table table = table_of({{"A", "BOOL", "", 1, 2}, {"B", "BOOL", "", 3, 4}});
    struct Case {
        std::string what;
        std::function<void(std::vector<std::uint8_t>&)> damage;
        std::vector<std::string> names;
    };
    // 29 is one below the smallest entry, and 39 is one more than the 38 bytes left. 29 trailing
    // bytes are too few for another entry, so their content is never read as a length.
    const std::vector<Case> cases{
        {"intact", [](auto&) {}, {"A", "B"}},
        {"second too short", [&](auto& b) { b[table.starts[1]] = 29; }, {"A"}},
        {"second past the end", [&](auto& b) { b[table.starts[1]] += 1; }, {"A"}},
        {"trailing bytes", [](auto& b) { b.resize(b.size() + 29, 0xFF); }, {"A", "B"}},
        // A name length beyond the entry is clipped to it and stops at the first NUL.
        {"long name", [&](auto& b) { b[table.starts[0] + 24] = 200; }, {"A", "B"}},
    };
    for (const Case& c : cases) {
        // Each case damages its own copy; `table` stays intact because the damage functions take
        // their positions from its `starts`.
        std::vector<std::uint8_t> bytes = table.bytes;
        c.damage(bytes);
        std::vector<std::string> names;
        for (const AdsSymbol& s : parse_symbol_table(bytes)) names.push_back(s.name);
        EXPECT_EQ(names, c.names) << c.what;
    }
}

TEST(AdsOnline, LoaderContract) {
    AdsOnlineLoader loader;
    EXPECT_EQ(loader.id(), "ads-online");
    EXPECT_EQ(loader.group(), "ADS");
    EXPECT_EQ(loader.label(), "Online (live PLC)");
    EXPECT_TRUE(loader.accepts_io_system("ADS"));
    EXPECT_FALSE(loader.accepts_io_system("Modbus"));
    EXPECT_FALSE(loader.needs_file());
    EXPECT_FALSE(loader.supports_multi_file());
    EXPECT_FALSE(loader.needs_host());
    EXPECT_FALSE(loader.host_prompt());

    struct Case {
        LoaderResult result;
        std::string error;
    };
    // Only the number of files matters, so default-made ones will do.
    std::vector<InMemoryFile> one(1), two(2);
    // set_file and set_bytes must fail with the same texts as the list forms given one element.
    const std::vector<Case> cases{
        {loader.set_files({}), "no file selected"},
        {loader.set_files({"a"}), "this loader does not accept a file"},
        {loader.set_files({"a", "b"}), "this loader accepts only a single file"},
        {loader.set_file_contents({}), "no file selected"},
        {loader.set_file_contents(std::move(one)), "this loader does not accept in-memory bytes"},
        {loader.set_file_contents(std::move(two)), "this loader accepts only a single file"},
        {loader.set_file("a"), "this loader does not accept a file"},
        {loader.set_bytes("a", {1}), "this loader does not accept in-memory bytes"},
    };
    for (const Case& c : cases) {
        ASSERT_FALSE(c.result);
        EXPECT_EQ(c.result.error(), c.error);
    }

    testing::Runtime rt;
    // Runs before any settings are stored: the machine is then called "PLC" and has an empty
    // hostname. Once a hostname is set, it serves as the name as well.
    auto unnamed = rt.run(loader.get_machines());
    ASSERT_TRUE(unnamed);
    EXPECT_EQ(*unnamed, (std::vector<VarMachineDto>{{"PLC", "", {}}}));
    ASSERT_TRUE(loader.set_settings({{"hostname", "plc-7"}}));
    auto named = rt.run(loader.get_machines());
    ASSERT_TRUE(named);
    EXPECT_EQ(*named, (std::vector<VarMachineDto>{{"plc-7", "plc-7", {}}}));
    auto points = rt.run(loader.get_points(named->front()));
    ASSERT_TRUE(points);
    EXPECT_EQ(*points, kAllPoints);
}

}  // namespace
}  // namespace wb::loaders::ads
