/*
 * Builds the inputs Modbus tests feed in, looks up their results and exchanges text with peer
 * programs. A test typically takes an interpreter from pymodbus_python and a path from
 * peer_script, waits with wait_for_file until the peer has published its file, and reads output
 * back through run_lines or parse_dump. Lookups that find nothing give nullptr or nullopt, leaving
 * it to the test to fail or skip.
 */
#pragma once
// Shared pieces of the Modbus tests: variables, peer programs and the files they report through.

#include "wirebench/core/async.hpp"
#include "wirebench/core/io.hpp"
#include "wirebench/testing/child_process.hpp"
#include "wirebench/testing/pty_pair.hpp"
#include "wirebench/testing/runtime.hpp"
#include "wirebench/testing/temp_dir.hpp"


#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace wb::io::modbus::test {

// An empty bit or slave leaves its key out instead of storing an empty string, so the parser sees
// the field as absent and applies its default.
inline VariableDef var(std::string name, std::string type, std::uint32_t bits, std::string area, std::string address,
                       std::string bit = "", std::string slave = "") {
    VariableDef v;
    v.name = std::move(name);
    v.type_name = std::move(type);
    v.size_in_bits = bits;
    v.parameters["ModbusArea"] = std::move(area);
    v.parameters["ModbusAddress"] = std::move(address);
    if (!bit.empty()) v.parameters["ModbusBit"] = std::move(bit);
    if (!slave.empty()) v.parameters["ModbusSlaveId"] = std::move(slave);
    return v;
}

inline WriteRequest write_request(std::string name, nlohmann::json value) {
    WriteRequest w;
    w.name = std::move(name);
    w.value = std::move(value);
    return w;
}

// The result points into the given vector, so that vector must outlive it and stay unchanged. With
// duplicate names the first one wins.
inline const ValueUpdate* find_value(const std::vector<ValueUpdate>& values, const std::string& name) {
    for (const auto& v : values)
        if (v.name == name) return &v;
    return nullptr;
}

// The content of a file a peer creates when it is ready (written whole, then renamed).
inline std::optional<std::string> wait_for_file(const std::filesystem::path& path,
                                                std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        // With an error_code, exists reports a failed lookup as false instead of throwing, and the
        // loop simply tries again.
        std::error_code ec;
        if (std::filesystem::exists(path, ec)) return testing::read_text(path);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
}

using testing::PtyPair;
using testing::Runtime;
using testing::TempDir;

// Debian's Python with pymodbus, when there is one.
inline std::optional<std::string> pymodbus_python() {
    // A function-local static, so the interpreters are probed once per process and later calls
    // reuse the answer, including a negative one.
    static const std::optional<std::string> found = [] () -> std::optional<std::string> {
        for (const char* candidate : {"/usr/bin/python3", "python3"}) {
            const std::string cmd = std::string(candidate) + " -c 'import pymodbus, serial_asyncio' >/dev/null 2>&1";
            if (std::system(cmd.c_str()) == 0) return std::string(candidate);
        }
        return std::nullopt;
    }();
    return found;
}

inline std::string peer_script(const std::string& name) { return std::string(WB_MODBUS_PEER_DIR) + "/" + name; }

// Runs a program to its end and gives its standard output, one entry per line.
inline std::vector<std::string> run_lines(const std::vector<std::string>& argv) {
    std::string cmd;
    for (const auto& a : argv) {
        std::string quoted = "'";
        // Single quotes keep the shell from expanding anything; a quote inside closes the string,
        // adds an escaped quote and reopens it, so it's becomes 'it'\''s'.
        for (char c : a) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        cmd += quoted + "' ";
    }
    cmd += "2>/dev/null";
    std::vector<std::string> lines;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return lines;
    std::array<char, 4096> buf{};
    std::string current;
    while (std::fgets(buf.data(), static_cast<int>(buf.size()), p)) {
        // fgets returns at most 4095 characters, so a longer line arrives in pieces and is joined
        // here until its newline shows up.
        current += buf.data();
        if (!current.empty() && current.back() == '\n') {
            current.pop_back();
            lines.push_back(current);
            current.clear();
        }
    }
    if (!current.empty()) lines.push_back(current);
    ::pclose(p);
    return lines;
}

// A peer's memory dump: "co" bits and "hr" words.
struct Dump {
    std::string coils;
    std::vector<std::uint16_t> registers;
};

// Takes one word after "co" but the rest of the line after "hr", read as hexadecimal: "co 101",
// then "hr 000a 0010" on the next line, gives coils "101" and registers 10 and 16.
inline Dump parse_dump(const std::string& text) {
    Dump d;
    std::istringstream in(text);
    std::string tag;
    while (in >> tag) {
        if (tag == "co") {
            in >> d.coils;
        } else if (tag == "hr") {
            std::string line;
            std::getline(in, line);
            std::istringstream words(line);
            std::string w;
            while (words >> w) d.registers.push_back(static_cast<std::uint16_t>(std::stoul(w, nullptr, 16)));
        }
    }
    return d;
}

}  // namespace wb::io::modbus::test
