#pragma once
// Two pseudo-terminals joined by socat, standing in for a serial cable: one end for the device
// (here the simulator), one for the program. socat and what it forked end with the test.

#include "wirebench/comm/serial.hpp"
#include "wirebench/testing/child_process.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

namespace wb::barcode::test {

class PtyPair {
public:
    PtyPair() {
        namespace fs = std::filesystem;
        if (!wb::testing::have_program("socat")) return;
        std::string pattern = (fs::temp_directory_path() / "wb-barcode-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) return;
        dir_ = pattern;
        a_ = dir_ + "/a";
        b_ = dir_ + "/b";
        socat_ = wb::testing::ChildProcess::start(
            {"socat", "pty,raw,echo=0,link=" + a_, "pty,raw,echo=0,link=" + b_});
        for (int i = 0; i < 500 && socat_; ++i) {
            std::error_code ec;
            if (fs::exists(a_, ec) && fs::exists(b_, ec)) {
                ready_ = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~PtyPair() {
        unplug();
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }

    bool ready() const { return ready_; }
    const std::string& a() const { return a_; }
    const std::string& b() const { return b_; }
    // The cable is pulled: socat ends and both terminals hang up.
    void unplug() {
        if (socat_) socat_->stop();
    }

    static nlohmann::json settings(const std::string& port) {
        auto s = comm::CommSerialFactory::instance().default_settings("Barcode");
        s["port"] = port;
        s["baudRate"] = 115200;
        return s;
    }

private:
    std::string dir_;
    std::string a_;
    std::string b_;
    std::optional<wb::testing::ChildProcess> socat_;
    bool ready_ = false;
};

}  // namespace wb::barcode::test
