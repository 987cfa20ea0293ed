// Reading and writing a large connection-like record (10,000 variables) with the record kit,
// beside nlohmann's own parse and dump of the same text. Figures are bytes of JSON text per second.

#include "wirebench/core/json/record.hpp"
#include "wirebench/core/json/variable.hpp"

#include "gbench.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>

namespace bench {

// Each member is tied to its JSON key in json_record, so a new member needs an entry there too, or
// it is left out of the text.
struct Link {
    std::string id;
    std::string name;
    std::string io_name;
    wb::CommType comm_type = wb::CommType::None;
    nlohmann::json connection = nlohmann::json::object();
    std::uint64_t poll_period_ms = 0;
    nlohmann::json settings = nlohmann::json::object();
    std::vector<wb::VariableDef> variables;
    std::optional<nlohmann::json> signal_gen;
    std::optional<nlohmann::json> st_model;
    std::uint64_t created_at = 0;
    std::uint64_t updated_at = 0;
};

// The unnamed Tag<Link> carries no data; its type alone selects this overload, and it lets
// argument-dependent lookup find the function in this namespace from the record kit.
const wb::json::Record& json_record(wb::json::Tag<Link>) {
    namespace j = wb::json;
    // Built on the first call and kept for the life of the program, so the returned reference
    // stays valid and later calls don't pay for the table again.
    static const j::Record r("Link", {
        j::required<&Link::id>("id"),
        j::required<&Link::name>("name"),
        j::required<&Link::io_name>("ioName"),
        j::required<&Link::comm_type>("commType"),
        j::defaulted<&Link::connection>("connection", j::object_codec()),
        j::required<&Link::poll_period_ms>("pollPeriodMs"),
        j::defaulted<&Link::settings>("settings", j::object_codec()),
        j::required<&Link::variables>("variables"),
        j::defaulted<&Link::signal_gen>("signalGen"),
        j::defaulted<&Link::st_model>("stModel"),
        j::defaulted<&Link::created_at>("createdAt"),
        j::defaulted<&Link::updated_at>("updatedAt"),
    });
    return r;
}

// Every value comes from the index or a constant, so each run measures the same document. Variable
// 7 is "Line3.Station0.Value_7", a Real of 32 bits (7 % 5 = 2), not writable (7 % 3 = 1), with a
// comment (7 % 7 = 0) and address "40008".
Link make_link(std::size_t count) {
    Link link;
    link.id = "9b2c4f1e-0a6d-4c4e-9f55-2d8e7b1c3a90";
    link.name = "Packaging line 3";
    link.io_name = "modbus";
    link.comm_type = wb::CommType::TcpClient;
    link.connection = {{"host", "10.0.0.5"}, {"port", 502}, {"connectTimeoutMs", 3000}};
    link.poll_period_ms = 250;
    link.settings = {{"unitId", 1}, {"timeoutMs", 1000}, {"maxGap", 8}, {"scale", 0.5}};
    link.created_at = 1700000000000;
    link.updated_at = 1700000123456;
    const char* types[] = {"Int16", "UInt16", "Real", "Bool", "String"};
    // Runs parallel to types: the same index picks the name and its size, so both arrays must keep
    // five entries in the same order.
    const std::uint32_t sizes[] = {16, 16, 32, 1, 160};
    for (std::size_t i = 0; i < count; ++i) {
        wb::VariableDef v;
        v.name = "Line3.Station" + std::to_string(i / 100) + ".Value_" + std::to_string(i);
        v.type_name = types[i % 5];
        v.size_in_bits = sizes[i % 5];
        v.write = i % 3 == 0;
        // The quotes and the tab have to be escaped in JSON, so one variable in seven takes
        // readers and writers off the plain-string path.
        v.comment = i % 7 == 0 ? "checked by \"QA\"\tweekly" : "";
        v.parameters = {{"area", "holding"}, {"address", std::to_string(40001 + i)}};
        v.custom_data = {{"source", "import"}};
        link.variables.push_back(std::move(v));
    }
    return link;
}

// The one document that all benchmarks share. It is made on first use; after that a call costs
// only the check of the static, little enough to stand inside the timed loops.
const std::string& text() {
    static const std::string t = wb::json::to_text(make_link(10000), wb::json::Style::Pretty);
    return t;
}

// Reads into a generic JSON value with no Link involved, which makes it the counterpart of
// ParseValueNlohmann. The result is a temporary, so freeing it is timed as well.
void ParseValueWb(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(wb::json::parse(text()));
    // Total bytes over all iterations; the library divides by the elapsed time to get bytes per
    // second.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text().size()));
}

// Takes the same text as ParseValueWb but ends in a typed Link, so the two rates side by side show
// what the typed result costs.
void ParseRecordWb(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(wb::json::from_text<Link>(text()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text().size()));
}

void ParseValueNlohmann(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text().size()));
}

// The Link is read back from text() before the loop, so only the writing is timed. The output is
// the same record in the same style, which is why the size of text() serves as the byte count.
void WriteRecordPrettyWb(benchmark::State& state) {
    Link link = *wb::json::from_text<Link>(text());
    for (auto _ : state) benchmark::DoNotOptimize(wb::json::to_text(link, wb::json::Style::Pretty));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text().size()));
}

// Writes the generic value instead of the Link, matching what nlohmann's dump works from. Each
// iteration returns a new string and pays for its growth.
void DumpValuePrettyWb(benchmark::State& state) {
    nlohmann::json value = *wb::json::parse(text());
    for (auto _ : state) benchmark::DoNotOptimize(wb::json::dump(value, wb::json::Style::Pretty));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text().size()));
}

// The same with one output buffer kept across runs: the formatting alone, without the cost of
// growing a fresh multi-megabyte string.
void DumpValuePrettyWbReusedBuffer(benchmark::State& state) {
    nlohmann::json value = *wb::json::parse(text());
    std::string out;
    for (auto _ : state) {
        // Clearing drops the text but keeps the capacity, so after the first pass the string no
        // longer has to grow.
        out.clear();
        wb::json::TextWriter w(out, wb::json::Style::Pretty);
        w.json_value(value);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text().size()));
}

// The byte count is the size of text(), not of nlohmann's own output, so both dump rates rest on
// the same number even where the two layouts differ.
void DumpValuePrettyNlohmann(benchmark::State& state) {
    nlohmann::json value = nlohmann::json::parse(text());
    for (auto _ : state) benchmark::DoNotOptimize(value.dump(2));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text().size()));
}

// The macro registers each benchmark under its function name, and main pairs them by those names
// as strings.
BENCHMARK(ParseRecordWb)->Unit(benchmark::kMillisecond);
BENCHMARK(ParseValueWb)->Unit(benchmark::kMillisecond);
BENCHMARK(ParseValueNlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(WriteRecordPrettyWb)->Unit(benchmark::kMillisecond);
BENCHMARK(DumpValuePrettyWb)->Unit(benchmark::kMillisecond);
BENCHMARK(DumpValuePrettyWbReusedBuffer)->Unit(benchmark::kMillisecond);
BENCHMARK(DumpValuePrettyNlohmann)->Unit(benchmark::kMillisecond);

}  // namespace bench

int main(int argc, char** argv) {
    // This first call to text() builds the document before any benchmark starts, so no timed loop
    // includes that work.
    std::printf("document: %zu bytes of pretty JSON, 10000 variables\n", bench::text().size());
    // Each row holds a figure's label, our benchmark, the peer's name and the peer's benchmark.
    // The benchmark names must match the registered functions exactly; renaming a function means
    // changing its row.
    return wb::bench::run_benchmarks(
        argc, argv,
        {{"json/parse-value", "ParseValueWb", "nlohmann", "ParseValueNlohmann"},
         {"json/dump-value-pretty", "DumpValuePrettyWb", "nlohmann", "DumpValuePrettyNlohmann"}});
}
