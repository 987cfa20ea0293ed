// Decoding a large reply: a synthetic 5 MB binary XML message whose element names come from the
// session dictionary (as a service's replies do), decoded with parse_nbfx, beside pugixml parsing
// the same document as XML text. Both figures are per document; bytes/s counts each one's input.

#include "wirebench/wcf/nbfx.hpp"

#include <benchmark/benchmark.h>
#include <pugixml.hpp>

#include <cstring>
#include <string>

namespace {

using namespace wb::wcf;

struct Document {
    SessionDictionary dict;
    Bytes binary;
    std::string text;
};

void put_i32(Bytes& out, std::int32_t v) {
    out.push_back(0x8D);  // Int32Text with its end
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(static_cast<std::uint32_t>(v) >> (8 * i)));
}

void put_double(Bytes& out, double v) {
    out.push_back(0x93);  // DoubleText with its end
    std::uint8_t b[8];
    std::memcpy(b, &v, 8);
    out.insert(out.end(), b, b + 8);
}

void dict_element(Bytes& out, std::uint32_t session_index) {
    out.push_back(0x44 + ('b' - 'a'));  // PrefixDictionaryElement b
    write_mb_int(out, 2 * session_index + 1);
}

// <GetBlockDataResponse><GetBlockDataResult><b:BlockValue><b:Name>..</b:Name><b:Index>..</b:Index>
// <b:Value>..</b:Value><b:Quality>..</b:Quality></b:BlockValue>...
Document make_document(std::size_t target_bytes) {
    Document d;
    for (const char* s : {"BlockValue", "Name", "Index", "Value", "Quality"}) d.dict.append(s);
    Bytes& b = d.binary;
    std::string& t = d.text;
    write_short_element(b, "GetBlockDataResponse");
    write_short_xmlns(b, "Tav.Core.Lan.CI.BL.Config.M1.N1");
    write_short_element(b, "GetBlockDataResult");
    write_xmlns_attribute(b, "b", "http://schemas.datacontract.org/2004/07/Orb");
    t = "<GetBlockDataResponse xmlns=\"Tav.Core.Lan.CI.BL.Config.M1.N1\"><GetBlockDataResult "
        "xmlns:b=\"http://schemas.datacontract.org/2004/07/Orb\">";
    for (std::size_t i = 0; b.size() < target_bytes; ++i) {
        const std::string name = "Entity" + std::to_string(i % 200) + ".Parameter" + std::to_string(i);
        const double value = static_cast<double>(i) * 0.25 + 1.5;
        dict_element(b, 0);
        dict_element(b, 1);
        write_text_end_element(b, name);
        dict_element(b, 2);
        put_i32(b, static_cast<std::int32_t>(i));
        dict_element(b, 3);
        put_double(b, value);
        dict_element(b, 4);
        b.push_back(0x87);  // TrueText with its end
        write_end_element(b);
        t += "<b:BlockValue><b:Name>" + name + "</b:Name><b:Index>" + std::to_string(i) + "</b:Index><b:Value>" +
             std::to_string(value) + "</b:Value><b:Quality>true</b:Quality></b:BlockValue>";
    }
    write_end_element(b);
    write_end_element(b);
    t += "</GetBlockDataResult></GetBlockDataResponse>";
    return d;
}

const Document& document() {
    static const Document d = make_document(5u << 20);
    return d;
}

void BM_parse_nbfx(benchmark::State& state) {
    const auto& d = document();
    std::size_t events = 0;
    for (auto _ : state) {
        auto parsed = parse_nbfx(d.binary, d.dict);
        events = parsed.size();
        benchmark::DoNotOptimize(parsed.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * d.binary.size()));
    state.counters["events/s"] = benchmark::Counter(static_cast<double>(events * state.iterations()), benchmark::Counter::kIsRate);
    state.counters["doc_bytes"] = static_cast<double>(d.binary.size());
}

void BM_pugixml_text(benchmark::State& state) {
    const auto& d = document();
    for (auto _ : state) {
        pugi::xml_document doc;
        auto r = doc.load_buffer(d.text.data(), d.text.size());
        benchmark::DoNotOptimize(r.status);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * d.text.size()));
    state.counters["doc_bytes"] = static_cast<double>(d.text.size());
}

}  // namespace

BENCHMARK(BM_parse_nbfx)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_pugixml_text)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
