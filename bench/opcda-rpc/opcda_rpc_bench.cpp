// OPC DA lower layers: the cost of NTLM signing and checking one 1 KiB call, of NDR encoding
// and decoding a typical stub, and, given a DCE/RPC endpoint mapper (run_samba.sh starts
// Samba's), signed endpoint-mapper calls per second over one authenticated association.
//
// Usage: wb_bench_opcda_rpc [iterations, default 200000]
//        wb_bench_opcda_rpc --calls HOST PORT DOMAIN USER PASSWORD [seconds, default 3]

#include "wirebench/io/opc_da/ntlm/security.hpp"
#include "wirebench/io/opc_da/rpc/connection.hpp"
#include "wirebench/io/opc_da/rpc/ndr.hpp"

#include "ratio.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

using namespace wb::io::opc_da;
using Clock = std::chrono::steady_clock;

namespace {

// The duration becomes a double in nanoseconds before the division, so fractions survive: 1 ms
// over 200 calls gives 5000 ns. The count must be above zero for the figure to mean anything.
double ns_per(Clock::duration d, std::size_t n) {
    return std::chrono::duration<double, std::nano>(d).count() / static_cast<double>(n);
}

void sign_verify(std::size_t iterations) {
    Digest16 key{};
    key.fill(0x42);
    // Both contexts come from the same key and flags, so they begin with identical signing keys
    // and handles for the two directions.
    auto client = ntlm_derive_keys(key, 0xE2898235);
    auto server = ntlm_derive_keys(key, 0xE2898235);
    // Exchanging the two directions turns this context into the other end: what the client context
    // holds under its client names, this one holds under its server names. Without the swap, both
    // contexts would take the same side of the exchange.
    std::swap(server.client_signing_key, server.server_signing_key);
    std::swap(server.client_handle, server.server_handle);
    const std::vector<std::uint8_t> call(1024, 0x5A);
    std::size_t bad = 0;
    const auto start = Clock::now();
    // Both contexts live across the whole loop, and each signature is checked before the next is
    // made, so the two ends go through the same sequence of messages. Signing twice before a
    // check, or skipping one, would break that pairing.
    for (std::size_t i = 0; i < iterations; ++i) {
        const auto sig = ntlm_sign_seal(client, {call});
        // A mismatch is counted, not fatal. The count is printed beside the time, so a figure with
        // mismatches can be recognised.
        if (!ntlm_verify(server, {call}, sig)) ++bad;
    }
    const auto took = Clock::now() - start;
    fmt::print("ntlm sign+verify 1 KiB: {:.0f} ns per call ({} mismatches)\n", ns_per(took, iterations), bad);
    wb::bench::print_no_peer("opcda_rpc/ntlm-sign-verify-1k", ns_per(took, iterations), "ns");
}

void ndr(std::size_t iterations) {
    const Guid iid{0x39C13A4D, 0x011E, 0x11D0, {0x96, 0x75, 0x00, 0x20, 0xAF, 0xD8, 0xAD, 0xB3}};
    std::size_t bytes = 0;
    std::uint64_t sum = 0;
    const auto start = Clock::now();
    for (std::size_t i = 0; i < iterations; ++i) {
        // The writer is created anew in each round, so the time includes building the buffer as
        // well as filling it. The reads below must follow the order and widths of these writes
        // exactly, since the stub carries no field names or tags.
        NdrWriter w;
        w.u16(5);
        w.u16(7);
        w.guid(iid);
        w.unique_pointer();
        w.wide_string("Random.Int4");
        w.u32(16);
        // Adding the round number changes the array from stub to stub while its length stays the
        // same.
        for (std::uint32_t k = 0; k < 16; ++k) w.u32(k + static_cast<std::uint32_t>(i));
        w.u64(i);
        const auto stub = w.take();
        bytes = stub.size();
        NdrReader r(stub);
        (void)r.u16();
        (void)r.u16();
        auto g = r.guid();
        (void)r.u32();
        // A wide string starts with three counts: maximum, offset and actual length. The offset is
        // read and dropped.
        auto max = r.u32();
        (void)r.u32();
        auto actual = r.u32();
        if (!g || !max || !actual) std::abort();
        (void)r.take(2 * *actual);
        auto n = r.u32();
        auto values = r.u32_array(*n);
        auto tail = r.u64();
        if (!values || !tail) std::abort();
        // Element 15 holds 15 + i and the tail holds i, so a round adds 15 + 2i, for example 17
        // when i is 1. Printing the sum afterwards keeps the decoded values in use.
        sum += (*values)[15] + *tail;
    }
    const auto took = Clock::now() - start;
    fmt::print("ndr encode+decode ({} byte stub): {:.0f} ns per stub (check {})\n", bytes, ns_per(took, iterations),
               sum % 7);
    wb::bench::print_no_peer("opcda_rpc/ndr-encode-decode", ns_per(took, iterations), "ns");
}

// The tower is built first as plain bytes because its length has to be written ahead of it in the
// stub.
std::vector<std::uint8_t> ept_map_stub() {
    // ept_map for the endpoint mapper's own interface over TCP (a tower of five floors).
    const RpcSyntax epm{Guid{0xE1AF8308, 0x5D1F, 0x11C9, {0x91, 0xA4, 0x08, 0x00, 0x2B, 0x14, 0xA0, 0xFA}}, 3, 0};
    // The tower opens with its floor count as two little-endian bytes. It must agree with the
    // number of floors appended below.
    std::vector<std::uint8_t> tower = {5, 0};
    // Writes both halves of a floor, each behind a two-byte little-endian length. The high byte is
    // fixed at zero, so a half must stay below 256 bytes.
    auto floor = [&](std::vector<std::uint8_t> lhs, std::vector<std::uint8_t> rhs) {
        tower.push_back(static_cast<std::uint8_t>(lhs.size()));
        tower.push_back(0);
        tower.insert(tower.end(), lhs.begin(), lhs.end());
        tower.push_back(static_cast<std::uint8_t>(rhs.size()));
        tower.push_back(0);
        tower.insert(tower.end(), rhs.begin(), rhs.end());
    };
    // The left half is 1 + 16 + 2 = 19 bytes, which makes the whole floor 2 + 19 + 2 + 2 = 25
    // bytes. Just the low byte of the major version is kept.
    auto uuid_floor = [&](const Guid& g, std::uint16_t major) {
        std::vector<std::uint8_t> lhs = {0x0D};
        const auto b = guid_to_bytes(g);
        lhs.insert(lhs.end(), b.begin(), b.end());
        lhs.push_back(static_cast<std::uint8_t>(major));
        lhs.push_back(0);
        floor(lhs, {0, 0});
    };
    uuid_floor(epm.uuid, 3);
    uuid_floor(ndr_transfer_syntax(), 2);
    floor({0x0B}, {0, 0});
    floor({0x07}, {0, 0});
    floor({0x09}, {0, 0, 0, 0});
    NdrWriter w;
    w.null_pointer();
    w.unique_pointer();
    // The length goes in twice: once as the tower's length field and once as the element count
    // that NDR puts before a conformant array.
    w.u32(static_cast<std::uint32_t>(tower.size()));
    w.u32(static_cast<std::uint32_t>(tower.size()));
    w.bytes(tower);
    // The five floors come to 2 + 25 + 25 + 7 + 7 + 9 = 75 bytes, which leaves the position off a
    // four-byte boundary for the fields that follow.
    w.align(4);
    w.bytes(std::vector<std::uint8_t>(20, 0));
    w.u32(4);
    return w.take();
}

// The parameters are taken by value, so the coroutine's frame owns them across its suspensions.
// The result serves as the process's exit code.
wb::Task<int> calls(std::string host, std::uint16_t port, NtlmCredentials cred, int seconds) {
    const RpcSyntax epm{Guid{0xE1AF8308, 0x5D1F, 0x11C9, {0x91, 0xA4, 0x08, 0x00, 0x2B, 0x14, 0xA0, 0xFA}}, 3, 0};
    auto conn = co_await rpc_open(host, port, std::chrono::milliseconds(5000));
    if (!conn) {
        fmt::print("open: {}\n", to_string(conn.error()));
        co_return 1;
    }
    // The bind has to succeed before the loop starts, as the calls travel over this one
    // association at the integrity level chosen here.
    auto bound = co_await rpc_bind(**conn, epm, cred, AuthLevel::PktIntegrity);
    if (!bound) {
        fmt::print("bind: {}\n", to_string(bound.error()));
        co_return 1;
    }
    const auto stub = ept_map_stub();
    std::size_t n = 0;
    const auto start = Clock::now();
    const auto end = start + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
        // Each call is awaited before the next is sent, so the rate reflects full round trips with
        // one request outstanding.
        auto r = co_await rpc_call(**conn, 0, 3, std::nullopt, stub);
        if (!r) {
            fmt::print("call: {}\n", to_string(r.error()));
            co_return 1;
        }
        ++n;
    }
    // The end time is tested between calls, so the last one may overrun it. Dividing by the
    // measured time instead of the requested seconds keeps the rate right.
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    fmt::print("wirebench signed ept_map calls: {:.0f} per second ({} calls)\n", static_cast<double>(n) / secs, n);
    // run_samba.sh prints the comparison with impacket's client, which runs after this.
    co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 7 && std::string(argv[1]) == "--calls") {
        NtlmCredentials cred{argv[4], argv[5], argv[6], ""};
        const int seconds = argc > 7 ? std::atoi(argv[7]) : 3;
        boost::asio::io_context io;
        // The coroutine runs inside io.run(), which returns when no work is left. The future then
        // yields the exit code or rethrows an exception from the coroutine.
        auto f = boost::asio::co_spawn(io, calls(argv[2], static_cast<std::uint16_t>(std::atoi(argv[3])), cred, seconds),
                                       boost::asio::use_future);
        io.run();
        return f.get();
    }
    const std::size_t iterations = argc > 1 ? static_cast<std::size_t>(std::atol(argv[1])) : 200000;
    sign_verify(iterations);
    ndr(iterations);
    return 0;
}
