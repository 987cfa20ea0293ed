#pragma once
// Small helpers shared by the OPC DA tests.

#include "wirebench/io/opc_da/rpc/ndr.hpp"
#include "wirebench/testing/child_process.hpp"
#include "wirebench/testing/peer.hpp"
#include "wirebench/testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace wb::io::opc_da::test {

inline std::string hex(std::span<const std::uint8_t> b) { return hex_dump(b); }

inline std::vector<std::uint8_t> unhex(std::string_view text) {
    std::vector<std::uint8_t> out;
    auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    std::string digits;
    for (char c : text)
        if (c != ' ') digits += c;
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(nibble(digits[i]) << 4 | nibble(digits[i + 1])));
    return out;
}

inline std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

using namespace std::chrono_literals;

inline bool have_impacket() {
    static const bool found = std::system("/usr/bin/python3 -c 'import impacket.ntlm, Cryptodome' >/dev/null 2>&1") == 0;
    return found;
}

// The scripted server, started for one test with its options.
class ScriptedServer {
public:
    explicit ScriptedServer(std::vector<std::string> options = {}, std::string script = "rpc_server.py") {
        const std::string port_file = (dir_.path() / "port").string();
        std::vector<std::string> argv = {"/usr/bin/python3", std::string(WB_OPCDA_PEER_DIR) + "/" + script, port_file};
        argv.insert(argv.end(), options.begin(), options.end());
        process_ = wb::testing::ChildProcess(argv);
        // Python and impacket take seconds to load on a busy machine.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (process_.started() && std::chrono::steady_clock::now() < deadline) {
            std::ifstream in(port_file);
            int port = 0;
            if (in >> port) {
                port_ = static_cast<std::uint16_t>(port);
                return;
            }
            std::this_thread::sleep_for(50ms);  // polling for the peer's port file, not a timing assertion
        }
    }
    bool ready() const { return port_ != 0; }
    std::uint16_t port() const { return port_; }

private:
    wb::testing::TempDir dir_;
    wb::testing::ChildProcess process_;
    std::uint16_t port_ = 0;
};

#define REQUIRE_SERVER(server)                                                        \
    do {                                                                              \
        if (!have_impacket()) WB_MISSING_PEER("python3-impacket is not installed");  \
        ASSERT_TRUE((server).ready()) << "the scripted DCE/RPC server did not start"; \
    } while (false)

// A capture program opens the interface before it writes the file's header, so a file with
// content means packets from now on are caught. Starting takes seconds on a busy machine: waits up
// to a generous limit, false when the file stays empty.
inline bool wait_for_capture_start(const std::string& pcap, std::chrono::seconds limit = std::chrono::seconds(120)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        std::error_code ec;
        const auto size = std::filesystem::file_size(pcap, ec);
        if (!ec && size > 0) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(100ms);  // polling for the capture file, not a timing assertion
    }
}

// How many packets of a capture file pass each display filter, read by tshark (with its extra
// `options`) in one pass; -1 for every filter when tshark gives no counts.
inline std::vector<int> capture_counts(const std::string& pcap, const std::string& options,
                                       const std::vector<std::string>& filters) {
    // One statistics interval longer than any capture: a single row with the frames and bytes
    // each filter matched.
    std::string cmd = "tshark -r " + pcap + " " + options + " -q -z 'io,stat,1000000";
    for (const auto& f : filters) cmd += "," + f;
    cmd += "' 2>/dev/null";
    std::vector<int> out(filters.size(), -1);
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return out;
    std::string text;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) text.append(buf, n);
    ::pclose(p);
    const auto at = text.find("<>");
    if (at == std::string::npos) return out;
    const auto begin = text.rfind('\n', at) + 1;  // npos + 1 is 0: the first line
    const auto end = std::min(text.find('\n', at), text.size());
    const std::string_view row(text.data() + begin, end - begin);
    // "| 0.000 <> 0.476 |  85 | 7792 |  0 | 0 |": the interval, then frames and bytes per filter.
    std::vector<std::string_view> cells;
    for (std::size_t from = row.find('|') + 1, bar; (bar = row.find('|', from)) != std::string_view::npos; from = bar + 1)
        cells.push_back(row.substr(from, bar - from));
    for (std::size_t k = 0; k < filters.size() && 1 + 2 * k < cells.size(); ++k) out[k] = std::atoi(std::string(cells[1 + 2 * k]).c_str());
    return out;
}

// A capture writes packets out some time after they passed, later still on a busy machine: waits
// until every filter counts at least its minimum in the file being written, or the generous limit
// passes (false). Stop the capture afterwards and count what it holds.
inline bool wait_for_capture(const std::string& pcap, const std::string& options,
                             const std::vector<std::pair<std::string, int>>& minimums,
                             std::chrono::seconds limit = std::chrono::seconds(120)) {
    std::vector<std::string> filters;
    for (const auto& m : minimums) filters.push_back(m.first);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto counts = capture_counts(pcap, options, filters);
        bool all = true;
        for (std::size_t k = 0; k < minimums.size(); ++k) all = all && counts[k] >= minimums[k].second;
        if (all) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(200ms);  // polling the capture file, not a timing assertion
    }
}

// Stops the capture once it shows every minimum, then checks what it holds: no malformed packet
// and at least the minimum of each filter.
inline void expect_capture(wb::testing::ChildProcess& capture, const std::string& pcap, const std::string& options,
                           const std::vector<std::pair<std::string, int>>& minimums) {
    EXPECT_TRUE(wait_for_capture(pcap, options, minimums)) << "the capture did not show the expected packets";
    capture.stop();
    std::vector<std::string> filters = {"_ws.malformed"};
    for (const auto& m : minimums) filters.push_back(m.first);
    const auto counts = capture_counts(pcap, options, filters);
    EXPECT_EQ(counts[0], 0) << "malformed packets";
    for (std::size_t k = 0; k < minimums.size(); ++k) EXPECT_GE(counts[k + 1], minimums[k].second) << minimums[k].first;
}

}  // namespace wb::io::opc_da::test
