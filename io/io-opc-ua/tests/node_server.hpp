#pragma once
// A node-opcua server on loopback (testenv/node/opcua_server.js) for the live tests: started with
// a policy, a mode and the script's options, it is ready once it printed its URL and certificate.

#include "wirebench/io/opcua/encoding.hpp"
#include "wirebench/testing/child_process.hpp"
#include "wirebench/testing/free_port.hpp"

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace wb::io::opcua::live {

inline const std::filesystem::path kNodeDir = WB_NODE_DIR;

inline bool node_opcua_installed() {
    return wb::testing::have_program("node") && std::filesystem::exists(kNodeDir / "node_modules" / "node-opcua");
}
inline constexpr const char* kNotInstalled = "node or testenv/node/node_modules/node-opcua missing: run scripts/deps";

inline Bytes from_hex(std::string_view h) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    return out;
}

struct NodeServer {
    wb::testing::ChildProcess proc;
    std::string url;
    Bytes certificate;
    std::uint16_t port = 0;

    // `options`: the script's trailing arguments ("limits", "sessions=2", "tokenPolicy=...").
    NodeServer(const std::string& policy, const std::string& mode, const std::vector<std::string>& options) {
        port = wb::testing::free_loopback_port();
        std::vector<std::string> argv{"node", (kNodeDir / "opcua_server.js").string(), std::to_string(port), policy,
                                      mode};
        argv.insert(argv.end(), options.begin(), options.end());
        proc = wb::testing::ChildProcess(argv, wb::testing::ChildProcess::Stdio::Piped);
        while (auto line = proc.read_line(std::chrono::seconds(120))) {
            if (!line->starts_with("ready ")) continue;
            const auto sp = line->find(' ', 6);
            url = line->substr(6, sp - 6);
            certificate = from_hex(line->substr(sp + 1));
            return;
        }
    }
    NodeServer(const std::string& policy, const std::string& mode, bool limits = false)
        : NodeServer(policy, mode, limits ? std::vector<std::string>{"limits"} : std::vector<std::string>{}) {}

    // Waits for the script's line that a client closed its session in order.
    bool saw_session_closed() {
        while (auto line = proc.read_line(std::chrono::seconds(30)))
            if (*line == "session closed true") return true;
        return false;
    }
};

}  // namespace wb::io::opcua::live
