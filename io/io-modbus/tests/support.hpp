#pragma once
// Shared pieces of the Modbus tests: variables, pseudo-terminal pairs, peer programs and files
// they report through, and our simulator served on a thread of its own.

#include "wirebench/core/async.hpp"
#include "wirebench/core/io.hpp"
#include "wirebench/testing/child_process.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace wb::modbus::test {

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

inline const ValueUpdate* find_value(const std::vector<ValueUpdate>& values, const std::string& name) {
    for (const auto& v : values)
        if (v.name == name) return &v;
    return nullptr;
}

// A fresh directory, removed with everything in it.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "wb-modbus-XXXXXX").string();
        if (::mkdtemp(pattern.data())) path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline std::optional<std::string> read_file(const std::string& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The content of a file a peer creates when it is ready (written whole, then renamed).
inline std::optional<std::string> wait_for_file(const std::string& path, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (auto text = read_file(path)) return text;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
}

// Two pseudo-terminals joined by socat: a serial cable between our side and a peer.
class PtyPair {
public:
    explicit PtyPair(const TempDir& dir) : a_(dir.file("ttyA")), b_(dir.file("ttyB")) {
        if (!testing::have_program("socat")) return;
        socat_ = testing::ChildProcess({"socat", "pty,raw,echo=0,link=" + a_, "pty,raw,echo=0,link=" + b_});
        for (int i = 0; i < 500 && socat_.started(); ++i) {
            std::error_code ec;
            if (std::filesystem::exists(a_, ec) && std::filesystem::exists(b_, ec)) {
                ready_ = true;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    bool ready() const { return ready_; }
    const std::string& a() const { return a_; }
    const std::string& b() const { return b_; }

private:
    std::string a_;
    std::string b_;
    testing::ChildProcess socat_;
    bool ready_ = false;
};

// Debian's Python with pymodbus, when there is one.
inline std::optional<std::string> pymodbus_python() {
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

// An io_context run by a thread of its own, for simulators that peers (run from the test's
// thread) talk to.
class Runtime {
public:
    Runtime() : work_(boost::asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
    ~Runtime() {
        work_.reset();
        io_.stop();
        thread_.join();
    }
    boost::asio::io_context& io() { return io_; }
    // Starts a task; it ends with the runtime.
    void spawn(std::function<Task<void>()> body) { boost::asio::co_spawn(io_, std::move(body), boost::asio::detached); }

private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::thread thread_;
};

}  // namespace wb::modbus::test
