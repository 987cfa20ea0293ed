// ORB polls of 1,000 variables over 200 entities against the fake service on loopback (one
// GetBlockData per poll), and a 5 MB GetBlockData reply: decoding alone (parse_nbfx), reading
// the records from decoded events alone, and both from the reply's bytes.

#include "wirebench/io/orb/system.hpp"
#include "wirebench/wcf/manual_impls.hpp"
#include "wirebench/wcf/testing/fake_service.hpp"
#include "wirebench/wcf/wsrm.hpp"

#include "wirebench/testing/runtime.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

namespace {

using namespace wb;
using namespace wb::wcf;
using namespace wb::wcf::testing;
using Received = wb::wcf::testing::Received;

// Gives distinct ids for distinct i, because i itself fills the last twelve hex digits. The first
// group scatters i, and its remainder always fits eight digits: i = 1 gives
// 9e3779b1-0000-4000-8000-000000000001. That is 36 characters, so buf has room for the terminator.
std::string entity(std::size_t i) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%08zx-0000-4000-8000-%012zx", i * 2654435761u % 0xFFFFFFFFu, i);
    return buf;
}

// Position matters: block_data_body writes index 9 as the one Text value, and the poll benchmark
// asks for the first five names only.
const char* const kKeys[] = {"PV", "SP", "OUT", "MODE", "HI_LIM", "LO_LIM", "GAIN", "RESET", "RATE", "DESC"};

// Writes a whole leaf element. The text record also closes it, so callers must not add a
// write_end_element.
void element(Bytes& out, std::string_view name, std::string_view text) {
    write_short_element(out, name);
    write_text_end_element(out, text);
}

// A GetBlockData result: `entities` records of `keys` values each, until `min_bytes` when given.
Bytes block_data_body(std::size_t entities, std::size_t keys, std::size_t min_bytes = 0) {
    Bytes b;
    write_short_element(b, "GetBlockDataResponse");
    write_short_xmlns(b, kBlockAlgoManager.ns);
    write_short_element(b, "GetBlockDataResult");
    // Runs until both conditions are met. With min_bytes 0 it writes exactly `entities` records;
    // with 0 entities only the size decides. The size is checked between records, so the body can
    // overshoot but never ends inside a record.
    for (std::size_t e = 0; e < entities || b.size() < min_bytes; ++e) {
        write_short_element(b, "BlockAlgInValues");
        element(b, "EntityId", entity(e));
        // The shift keeps block ids apart from entity ids while e stays below 100000.
        element(b, "BlockIdOfPoint", entity(e + 100000));
        element(b, "IOSystem", "IOS" + std::to_string(e % 8));
        element(b, "LastUpdated", "2026-12-16T15:04:05.1234567Z");
        write_short_element(b, "BlockInValues");
        for (std::size_t k = 0; k < keys; ++k) {
            write_short_element(b, "KeyValueOfstringBlockValueg0Ouk8Kd");
            element(b, "Key", kKeys[k % std::size(kKeys)]);
            write_short_element(b, "Value");
            element(b, "DataType", k == 9 ? "Text" : "Double");
            // For e = 3 and k = 2 this writes 3.500000, and BinaryValue below gets 32.
            element(b, "DoubleValue", std::to_string(static_cast<double>(e) * 0.5 + static_cast<double>(k)));
            element(b, "BinaryValue", std::to_string(e * 10 + k));
            element(b, "TextValue", k == 9 ? "Feed pump " + std::to_string(e) : "");
            element(b, "WriteRights", std::to_string(k % 3));
            // These two close Value and then its key/value pair. The pair after the loop closes
            // BlockInValues and BlockAlgInValues, and the last pair the result and the response.
            write_end_element(b);
            write_end_element(b);
        }
        write_end_element(b);
        write_end_element(b);
    }
    write_end_element(b);
    write_end_element(b);
    return b;
}

// Leaves relates_to unset, so this message only suits the decoding benchmarks; the polled service
// fills it in for each request.
Bytes reply_bytes(const Bytes& body) {
    ReplyOptions o;
    o.action = "GetBlockDataResponse";
    o.body = body;
    return reply_message(o);
}

void BM_orb_poll_1000_variables_200_entities(benchmark::State& state) {
    constexpr std::size_t kEntities = 200, kKeysPerEntity = 5;
    const Bytes body = block_data_body(kEntities, kKeysPerEntity);
    // The handler holds body by reference, so body has to be declared before fake and outlive it.
    FakeNetTcpService fake([&body](FakePeer& peer) -> Task<void> {
        (void)co_await peer.accept_session();
        for (;;) {
            Received req = co_await peer.receive();
            if (req.kind != Received::Kind::Envelope) co_return;
            ReplyOptions o;
            o.action = "GetBlockDataResponse";
            // The reply must name the request it answers. The message is therefore built anew for
            // each poll, and that work is part of the measured round trip.
            o.relates_to = req.text_of("MessageID");
            o.body = body;
            co_await peer.send_message(reply_message(o));
        }
    });
    IoConfig config;
    config.connection = {{"hostname", "127.0.0.1"}, {"port", fake.port()}};
    for (std::size_t e = 0; e < kEntities; ++e) {
        for (std::size_t k = 0; k < kKeysPerEntity; ++k) {
            VariableDef v;
            v.name = "v" + std::to_string(e) + "_" + std::to_string(k);
            v.size_in_bits = 64;
            // Uses the same entity(e) and key names as the body, so each of the 200 x 5 variables
            // has a matching value in the reply.
            v.parameters = {{"OrbEntityId", entity(e)}, {"OrbKey", kKeys[k]}};
            config.variables.push_back(std::move(v));
        }
    }
    wb::testing::Runtime rt;
    auto opened = rt.run(io::orb::orb_system().open_own_session(config));
    if (!opened) {
        state.SkipWithError("open failed");
        return;
    }
    IoSessionPtr session = std::move(*opened);
    std::size_t good = 0;
    for (auto _ : state) {
        auto values = rt.run(session->poll());
        // Reset for each poll, so the counter shows the last poll alone: 1000 when every variable
        // was read.
        good = 0;
        for (const auto& v : values) good += v.ok ? 1 : 0;
    }
    state.counters["variables_ok"] = static_cast<double>(good);
    // Counts the body only, without the envelope around it.
    state.counters["reply_bytes"] = static_cast<double>(body.size());
    session.reset();
}

struct BigReply {
    Bytes message;
    XmlEvents events;
};
// Built once, on the first call, and shared by the three decoding benchmarks, so they all work on
// the same bytes. Each calls it before its timed loop, which keeps the building out of the
// figures.
const BigReply& big_reply() {
    static const BigReply r = [] {
        BigReply out;
        out.message = reply_bytes(block_data_body(0, 10, 5u << 20));
        out.events = parse_nbfx(out.message, SessionDictionary{});
        return out;
    }();
    return r;
}

void BM_parse_nbfx_5mb_reply(benchmark::State& state) {
    const auto& r = big_reply();
    for (auto _ : state) {
        auto events = parse_nbfx(r.message, SessionDictionary{});
        benchmark::DoNotOptimize(events.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * r.message.size()));
    state.counters["events"] = static_cast<double>(r.events.size());
}

// Times the record reading alone, since the events were decoded in big_reply. It reports no byte
// rate because its input is events, not bytes.
void BM_read_block_data_from_events(benchmark::State& state) {
    const auto& r = big_reply();
    std::size_t records = 0;
    for (auto _ : state) {
        auto out = read_block_data(r.events);
        records = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["records"] = static_cast<double>(records);
}

void BM_reply_to_records(benchmark::State& state) {
    const auto& r = big_reply();
    for (auto _ : state) {
        auto events = parse_nbfx(r.message, SessionDictionary{});
        auto out = read_block_data(events);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * r.message.size()));
}

}  // namespace

// A poll spends part of its time waiting on the socket, which CPU time would miss, so wall time is
// used.
BENCHMARK(BM_orb_poll_1000_variables_200_entities)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_parse_nbfx_5mb_reply)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_read_block_data_from_events)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_reply_to_records)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
