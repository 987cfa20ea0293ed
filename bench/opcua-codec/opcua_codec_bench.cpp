// Decoding a Read response of 10,000 mixed DataValues (Double, Int32, Boolean, String and Float
// arrays, each with status and both timestamps) made by node-opcua: our reader beside
// node-opcua's own decoder on the same bytes, in values per second.
//
// Our figure is the median of five runs of at least the given time each; node-opcua's is the
// median of three runs of its script (20 decodes each after 3 to warm up).
//
// Usage: wb_bench_opcua_codec [seconds per run, default 1]

#include "wirebench/io/opcua/opcua.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

using namespace wb::io::opcua;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kValues = 10000;
constexpr std::uint32_t kReadResponse = 634;

std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[256];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
    return out;
}

// Decodes every result; the count of values, or -1 on a failure.
long decode_once(const std::vector<std::uint8_t>& body) {
    auto r = opcua_check_response(body, kReadResponse);
    if (!r) return -1;
    auto n = r->read_count();
    if (!n) return -1;
    long values = 0;
    for (std::size_t i = 0; i < *n; ++i) {
        auto dv = r->read_data_value();
        if (!dv) return -1;
        ++values;
    }
    return values;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
    const std::filesystem::path node_dir = WB_NODE_DIR;
    const auto file = std::filesystem::temp_directory_path() / "wb_opcua_read_response.bin";
    const std::string cmd =
        fmt::format("node '{}' read-response {} '{}'", (node_dir / "opcua_peer.js").string(), kValues, file.string());

    std::vector<double> theirs;
    for (int i = 0; i < 3; ++i) theirs.push_back(std::atof(run(cmd).c_str()));
    std::ifstream in(file, std::ios::binary);
    const std::vector<std::uint8_t> body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::filesystem::remove(file);
    if (body.empty() || theirs.front() <= 0) {
        std::fprintf(stderr, "node-opcua did not make the response: run scripts/deps\n");
        return 1;
    }
    if (decode_once(body) != kValues) {
        std::fprintf(stderr, "our reader refused the response\n");
        return 1;
    }

    std::vector<double> ours;
    for (int run_index = 0; run_index < 5; ++run_index) {
        long values = 0;
        const auto start = Clock::now();
        auto elapsed = std::chrono::duration<double>(0);
        while (elapsed.count() < seconds) {
            values += decode_once(body);
            elapsed = Clock::now() - start;
        }
        ours.push_back(static_cast<double>(values) / elapsed.count());
    }

    const double a = median(ours);
    const double b = median(theirs);
    std::printf("Read response: %d DataValues, %zu bytes\n", kValues, body.size());
    std::printf("%-28s %14.0f values/s\n", "ours (UaReader)", a);
    std::printf("%-28s %14.0f values/s\n", "node-opcua 2.182.2", b);
    std::printf("%-28s %14.2f\n", "ratio ours / node-opcua", a / b);
    return 0;
}
