#pragma once
// Two pseudo-terminals joined by socat, standing in for a serial cable: what is written on one end
// is read on the other. The code under test opens a(); the test plays the device on b(), either
// through a link of its own or, with Device::Raw, through this object's raw reads and writes.
// socat and what it forked end with the object, and the folder holding the two links goes.

#include "wirebench/testing/child_process.hpp"
#include "wirebench/testing/temp_dir.hpp"

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace wb::testing {

class PtyPair {
public:
    // How the test reaches end b.
    enum class Device {
        Link,  // the test opens b() itself
        Raw,   // this object opens b (non-blocking) for write() and read()
    };

    // Starts socat and waits up to 5 s for both terminals; ready() tells whether it worked (no
    // socat on this machine gives false).
    explicit PtyPair(Device device = Device::Link);
    ~PtyPair();
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    // Both terminals exist (and, with Device::Raw, b is open).
    bool ready() const;
    const std::string& a() const { return a_; }
    const std::string& b() const { return b_; }

    // The cable is pulled: the raw end closes, socat ends and both terminals hang up.
    void unplug();

    // With Device::Raw: writes every byte to b, waiting while the terminal's buffer is full.
    void write(std::string_view bytes);
    // What b receives: waits up to `wait` for the first bytes, then reads until `count` bytes are
    // there or the line stays quiet for 200 ms.
    std::string read(std::size_t count, std::chrono::milliseconds wait = std::chrono::seconds(5));
    // What b receives until a line end is among it, waiting up to `wait` for each piece.
    std::string read_line(std::chrono::milliseconds wait = std::chrono::seconds(5));

private:
    TempDir dir_;
    std::string a_;
    std::string b_;
    Device device_;
    ChildProcess socat_;
    bool linked_ = false;
    int raw_ = -1;
};

}  // namespace wb::testing
