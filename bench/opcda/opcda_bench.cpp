// OPC DA driver: Read cycles per second through the session against the fake DCOM host of the
// tests (python3-impacket) for 10, 100 and 1,000 items, with the fake's own service time per
// Read beside it, and the decoding of a 1,000-item Read reply with its wire VARIANTs.
//
// Usage: wb_bench_opcda [seconds per size, default 2]

#include "wirebench/io/opc_da/opc.hpp"
#include "wirebench/io/opc_da/system.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

using namespace wb;
using namespace wb::io::opc_da;
using Clock = std::chrono::steady_clock;

namespace {

// A 1,000-item Read reply as a server sends it: integers, reals and short texts.
std::vector<std::uint8_t> read_reply(std::size_t n) {
    NdrWriter w;
    w.u32(0);
    w.u32(0);
    w.unique_pointer();
    w.u32(static_cast<std::uint32_t>(n));
    // The fixed parts of all items come first and the VARIANTs they point to follow in a second
    // loop, as NDR defers pointed-to data until after the array. One fixed part is 4 + 4 + 4 + 2 +
    // 2 + 4 = 20 bytes, so 1,000 items take 20,000 bytes before the first VARIANT.
    for (std::size_t i = 0; i < n; ++i) {
        w.u32(static_cast<std::uint32_t>(i));
        w.u32(0x11223344);
        w.u32(0x01D00000);
        w.u16(0xC0);
        w.u16(0);
        w.unique_pointer();
    }
    // The VARIANTs must follow in the same order as the pointers above. The type goes by i % 3:
    // item 3 is the integer 3, item 4 the real 2.0 and item 5 the text "value 5".
    for (std::size_t i = 0; i < n; ++i) {
        switch (i % 3) {
            case 0: write_wire_variant(w, OleVariant::signed_int(OleVariant::Kind::I4, static_cast<std::int64_t>(i))); break;
            case 1: write_wire_variant(w, OleVariant::real(OleVariant::Kind::R8, 0.5 * static_cast<double>(i))); break;
            default: write_wire_variant(w, OleVariant::bstr(fmt::format("value {}", i))); break;
        }
    }
    // The second array holds one error code per item, all zero here, and its count must equal the
    // item count. The last word is the result of the call itself.
    w.unique_pointer();
    w.u32(static_cast<std::uint32_t>(n));
    for (std::size_t i = 0; i < n; ++i) w.u32(0);
    w.u32(0);
    return w.take();
}

void decode_bench() {
    // The reply is built once, before the clock starts, so the figure covers parsing and JSON
    // conversion alone.
    const auto stub = read_reply(1000);
    const int rounds = 2000;
    std::size_t values = 0;
    const auto start = Clock::now();
    for (int i = 0; i < rounds; ++i) {
        auto r = parse_sync_read_reply(stub);
        if (!r) std::abort();
        // Counting the values that are not null uses every conversion's result. Divided by the
        // rounds, the count printed is 1,000 when no item turned into null.
        for (const auto& v : r->values) values += ole_variant_to_json(v.value).is_null() ? 0 : 1;
    }
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / rounds;
    fmt::print("decode of a 1,000-item Read reply ({} bytes) to JSON values: {:.1f} us ({} values)\n", stub.size(), us,
               values / rounds);
}

// A port of zero means that the fake has not reported one, and main tests for that before it opens
// a session.
struct Fake {
    pid_t pid = -1;
    std::uint16_t port = 0;
};

Fake start_fake(const std::string& port_file) {
    // A file left under this name would be read below as the new fake's port, so it goes before
    // the fork.
    std::filesystem::remove(port_file);
    Fake f;
    f.pid = ::fork();
    if (f.pid == 0) {
        // This part runs in the child. execl returns only on failure, and _exit then ends the
        // child without running the parent's exit handlers or flushing its copied stdio buffers.
        const std::string script = std::string(WB_OPCDA_PEER_DIR) + "/dcom_server.py";
        ::execl("/usr/bin/python3", "python3", script.c_str(), port_file.c_str(), "--many", "1000", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Waits up to 200 x 50 ms = 10 s for the port. A file that is missing or still empty fails the
    // extraction and is tried again; after the last try the port stays zero.
    for (int i = 0; i < 200; ++i) {
        std::ifstream in(port_file);
        int port = 0;
        if (in >> port) {
            f.port = static_cast<std::uint16_t>(port);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return f;
}

Task<void> cycles(std::uint16_t port, std::size_t n, double seconds) {
    IoConfig config;
    for (std::size_t i = 0; i < n; ++i) {
        VariableDef v;
        v.name = fmt::format("m{}", i);
        // The index is padded to three digits, so item 7 is Many.007 and the last of 1,000 is
        // Many.999.
        v.parameters["OpcItemId"] = fmt::format("Many.{:03}", i);
        config.variables.push_back(v);
    }
    VariableDef service;
    service.name = "service";
    service.parameters["OpcItemId"] = "Fake.ServiceUs";
    // This item must be added after the n measured ones, because the loop finds the fake's service
    // time at index n of the updates.
    config.variables.push_back(service);
    config.connection = {{"hostname", "127.0.0.1"}, {"port", port}};
    config.settings = {{"username", "opc"}, {"password", "Secret-1"}, {"domain", "WORKGROUP"},
                       {"clsid", "{6E6170F5-0000-4000-8000-000000000001}"}, {"timeoutMs", 10000}};
    auto session = co_await opc_da_system().open_own_session(config);
    if (!session) {
        fmt::print("open failed: {}\n", to_string(session.error()));
        co_return;
    }
    std::size_t count = 0;
    nlohmann::json service_us;
    const auto start = Clock::now();
    while (std::chrono::duration<double>(Clock::now() - start).count() < seconds) {
        // Polls run one after another, so the cycle time is that of a complete round trip through
        // the session.
        auto updates = co_await (*session)->poll();
        service_us = updates.at(n).value;
        // A failed first item ends the run without a figure, after the error has been printed.
        if (!updates.front().ok) {
            fmt::print("read failed: {}\n", updates.front().error);
            co_return;
        }
        ++count;
    }
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    // The service time shown is the one from the last poll, not an average. With 400 cycles in 2 s
    // the line gives 200 cycles/s and 5000 us per cycle.
    fmt::print("{:>5} items: {:>7.1f} Read cycles/s ({:.0f} us per cycle; the fake's own service {} us of it)\n", n,
               static_cast<double>(count) / took, 1e6 * took / static_cast<double>(count), service_us.dump());
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
    decode_bench();
    // The process id in the name keeps two benchmarks running at once from reading each other's
    // port.
    const std::string port_file = (std::filesystem::temp_directory_path() / fmt::format("wb_opcda_bench_{}", ::getpid())).string();
    const Fake fake = start_fake(port_file);
    if (fake.port == 0) {
        fmt::print("the fake DCOM host did not start (python3-impacket installed?)\n");
        return 1;
    }
    boost::asio::io_context io;
    for (std::size_t n : {10, 100, 1000}) {
        auto done = boost::asio::co_spawn(io, cycles(fake.port, n, seconds), boost::asio::use_future);
        io.run();
        // run() leaves the context stopped once the coroutine is done. Without the restart, the
        // next size's run() would return at once and its future would never become ready.
        io.restart();
        done.get();
    }
    ::kill(fake.pid, SIGTERM);
    ::waitpid(fake.pid, nullptr, 0);
    // The fake has been signalled and waited for by now, so it can no longer write the file.
    std::filesystem::remove(port_file);
    return 0;
}
