// Decoding a large reply: a synthetic 5 MB GetBlockData-like binary XML message whose element
// names come from the session dictionary (as a service's replies do), decoded with parse_nbfx,
// beside pugixml parsing the same document as XML text. Compare the times per document; bytes/s
// counts each one's own input.

#include "wirebench/wcf/nbfx.hpp"

#include "gbench.hpp"

#include <benchmark/benchmark.h>
#include <pugixml.hpp>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

using namespace wb::wcf;

struct Document {
    SessionDictionary dict;
    Bytes binary;
    std::string text;
};

// Writes the same document both ways: binary with session-dictionary names and typed values, and
// as XML text with the names spelled out, the way the service would send it as text.
struct Both {
    Document& d;
    std::vector<std::string> names;  // session strings, by index

    std::uint32_t name_index(std::string_view name) {
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (names[i] == name) return static_cast<std::uint32_t>(i);
        }
        names.emplace_back(name);
        d.dict.append(std::string(name));
        return static_cast<std::uint32_t>(names.size() - 1);
    }
    void open(std::string_view name) {
        d.binary.push_back(0x44 + ('b' - 'a'));  // PrefixDictionaryElement b
        write_mb_int(d.binary, 2 * name_index(name) + 1);
        d.text += "<b:";
        d.text += name;
        d.text += ">";
    }
    void close(std::string_view name) {
        write_end_element(d.binary);
        d.text += "</b:";
        d.text += name;
        d.text += ">";
    }
    void chars(std::string_view name, std::string_view value) {
        open(name);
        write_text_end_element(d.binary, value);
        d.text += value;
        d.text += "</b:";
        d.text += name;
        d.text += ">";
    }
    void typed(std::string_view name, std::uint8_t type, const void* bytes, std::size_t n, std::string_view as_text) {
        open(name);
        d.binary.push_back(type);
        const auto* p = static_cast<const std::uint8_t*>(bytes);
        d.binary.insert(d.binary.end(), p, p + n);
        d.text += as_text;
        d.text += "</b:";
        d.text += name;
        d.text += ">";
    }
};

std::string guid(std::size_t i, std::uint8_t (&bytes)[16]) {
    for (int k = 0; k < 16; ++k) bytes[k] = static_cast<std::uint8_t>((i * 131 + static_cast<std::size_t>(k) * 17) & 0xFF);
    char buf[40];
    std::snprintf(buf, sizeof buf, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bytes[3], bytes[2],
                  bytes[1], bytes[0], bytes[5], bytes[4], bytes[7], bytes[6], bytes[8], bytes[9], bytes[10], bytes[11], bytes[12],
                  bytes[13], bytes[14], bytes[15]);
    return buf;
}

// A GetBlockData-like reply: per entity its ids, I/O system, time stamp and a map of parameter
// keys to block values (data type, double, binary and text value, write rights).
Document make_document(std::size_t target_bytes) {
    Document d;
    Both w{d, {}};
    write_short_element(d.binary, "GetBlockDataResponse");
    write_short_xmlns(d.binary, "Tav.Orb.Ios.CI.BL.BlockAlgoManager.M1.N1");
    write_short_element(d.binary, "GetBlockDataResult");
    write_xmlns_attribute(d.binary, "b", "http://schemas.datacontract.org/2004/07/Tav.Orb.Ios.CI.BL.BlockAlgoManager");
    d.text = "<GetBlockDataResponse xmlns=\"Tav.Orb.Ios.CI.BL.BlockAlgoManager.M1.N1\"><GetBlockDataResult "
             "xmlns:b=\"http://schemas.datacontract.org/2004/07/Tav.Orb.Ios.CI.BL.BlockAlgoManager\">";
    const char* params[] = {"PV", "SP", "OUT", "MODE", "HI_LIM", "LO_LIM", "GAIN", "RESET", "RATE", "DESC"};
    for (std::size_t e = 0; d.binary.size() < target_bytes; ++e) {
        w.open("BlockAlgInValues");
        std::uint8_t g[16];
        std::string id = guid(e, g);
        w.typed("EntityId", 0xB1, g, 16, id);  // UuidText with its end
        id = guid(e + 7, g);
        w.typed("BlockIdOfPoint", 0xB1, g, 16, id);
        w.chars("IOSystem", "IOS" + std::to_string(e % 8));
        w.chars("LastUpdated", "2026-12-16T15:04:05.1234567Z");
        w.open("BlockInValues");
        for (std::size_t k = 0; k < std::size(params); ++k) {
            w.open("KeyValueOfstringBlockValueg0Ouk8Kd");
            w.chars("Key", params[k]);
            w.open("Value");
            const double dv = static_cast<double>(e) * 0.5 + static_cast<double>(k) * 0.125;
            const std::int32_t bv = static_cast<std::int32_t>(e * 10 + k);
            const std::int32_t rights = static_cast<std::int32_t>(k % 3);
            w.chars("DataType", k == 9 ? "Text" : "Double");
            char num[64];
            std::snprintf(num, sizeof num, "%.17g", dv);
            w.typed("DoubleValue", 0x93, &dv, 8, num);
            w.typed("BinaryValue", 0x8D, &bv, 4, std::to_string(bv));
            w.chars("TextValue", k == 9 ? "Feed pump " + std::to_string(e) + " outlet pressure" : "");
            w.typed("WriteRights", 0x8D, &rights, 4, std::to_string(rights));
            w.close("Value");
            w.close("KeyValueOfstringBlockValueg0Ouk8Kd");
        }
        w.close("BlockInValues");
        w.close("BlockAlgInValues");
    }
    write_end_element(d.binary);
    write_end_element(d.binary);
    d.text += "</GetBlockDataResult></GetBlockDataResponse>";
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

// The same document either way: binary XML decoded by us, XML text parsed by pugixml.
int main(int argc, char** argv) {
    return wb::bench::run_benchmarks(argc, argv,
                                     {{"nbfx/decode-5mb-reply", "BM_parse_nbfx", "pugixml text", "BM_pugixml_text"}});
}
