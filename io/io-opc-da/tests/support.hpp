#pragma once
// Small helpers shared by the OPC DA tests.

#include "wirebench/io/opc_da/rpc/ndr.hpp"
#include "wirebench/testing/child_process.hpp"
#include "wirebench/testing/peer.hpp"
#include "wirebench/testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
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
        for (int i = 0; i < 200 && process_.started(); ++i) {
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

}  // namespace wb::io::opc_da::test
