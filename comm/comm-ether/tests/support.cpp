/*
 * Moves the test process into a network namespace with its own veth pair before gtest runs the
 * first test, and gives the tests tcpdump runs, a pcap parser and reasons to skip. The setup
 * leaves its outcome in one string that veth_problem() hands out, where empty means the pair was
 * made. A Tcpdump is used in order: construct it, check ready(), send the traffic, then call
 * finish() before reading its file.
 */
#include "support.hpp"

#include "driver/drivers.hpp"

#include "wirebench/core/bytes.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

namespace wb::test {

namespace {

// Starts non-empty, so a caller that asks before SetUp has run is told the pair cannot be used.
// Only the last line of SetUp clears it.
std::string g_veth_problem = "the test environment did not run";

bool run(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

// The socket is just a handle for the interface ioctl; nothing is sent on it. An unknown device
// makes the ioctl fail and counts as not running. IFF_RUNNING asks for more than IFF_UP: a veth
// end gets it once its peer is up too.
bool running(const char* device) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, device, IFNAMSIZ - 1);
    bool up = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags & IFF_RUNNING);
    ::close(fd);
    return up;
}

class VethEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        // Only this thread and what it starts from now on (tcpdump, the blocking workers, the
        // capture threads) live in the new namespace.
        if (::unshare(CLONE_NEWNET) != 0) {
            g_veth_problem = fmt::format("cannot create a network namespace: {}", std::strerror(errno));
            return;
        }
        if (!have_program("ip")) {
            g_veth_problem = "the ip tool (iproute2) is not installed";
            return;
        }
        // Comes before the pair is created, because the "default" key applies to interfaces made
        // later. The result is ignored: a kernel without IPv6 has no such keys and needs none.
        run("sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1 >/dev/null 2>&1");
        bool ok = run(fmt::format("ip link set lo up && ip link add {} address {} type veth peer name {} address {} "
                                  "&& ip link set {} up && ip link set {} up",
                                  kVeth0, kMac0, kVeth1, kMac1, kVeth0, kVeth1));
        if (!ok) {
            g_veth_problem = "cannot create a veth pair in the test's network namespace";
            return;
        }
        // Wait until both ends carry frames (asked in this namespace: /sys shows the one it was
        // mounted in).
        for (int i = 0; i < 500 && !(running(kVeth0) && running(kVeth1)); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        // Also reached when the wait above runs out after 500 sleeps of 2 ms, about a second.
        g_veth_problem.clear();
    }
};

// Registering during static initialisation puts the environment in place before main starts the
// tests. gtest owns the object and deletes it.
[[maybe_unused]] auto* const g_environment = ::testing::AddGlobalTestEnvironment(new VethEnvironment);

}  // namespace

const std::string& veth_problem() { return g_veth_problem; }

std::string driver_problem(comm::DriverKind kind) {
    if (kind == comm::DriverKind::Pcap && !comm::driver::pcap_loadable()) return "libpcap is not installed";
    if (kind == comm::DriverKind::Packet && !comm::driver::packet_sockets_allowed())
        return "this process may not open packet sockets (CAP_NET_RAW)";
    return {};
}

std::string kind_name(comm::DriverKind kind) { return std::string(comm::driver_name(kind)); }

// A file that cannot be opened gives no data and fails the 24-byte check like a short one.
std::optional<PcapFile> read_pcap(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ByteReader r(data);
    PcapFile out;
    auto head = r.bytes(24);
    if (!r.ok()) return std::nullopt;
    out.header.assign(head.begin(), head.end());
    ByteReader h(head);
    if (h.u32le() != 0xA1B2C3D4) return std::nullopt;
    // The 4 magic bytes and these 16 lead to offset 20, where the link type fills the last four
    // header bytes.
    h.skip(16);
    out.link_type = h.u32le();
    while (!r.at_end()) {
        PcapRecord rec;
        rec.ts_sec = r.u32le();
        rec.ts_usec = r.u32le();
        auto included = r.u32le();
        auto on_wire = r.u32le();
        auto frame = r.bytes(included);
        // One check after the five reads catches a cut anywhere in the record. A frame stored
        // shorter than it was on the wire, say 96 of 1514 bytes, rejects the whole file.
        if (!r.ok() || included != on_wire) return std::nullopt;
        rec.frame.assign(frame.begin(), frame.end());
        out.records.push_back(std::move(rec));
    }
    return out;
}

Tcpdump::Tcpdump(const std::string& device, const std::filesystem::path& file, int count, const std::string& filter) {
    if (!have_program("tcpdump")) return;
    auto log = dir_.path() / "stderr";
    // -Z root: tcpdump would otherwise drop to its own user, which may not write the file.
    std::string cmd = fmt::format("exec tcpdump -i {} -nn -U --immediate-mode -Z root -c {} -w {} {} 2>{}", device, count,
                                  file.string(), filter, log.string());
    // The exec replaces the shell, so proc_ waits on tcpdump itself. The loop below polls its
    // stderr log up to 1000 times, 5 ms apart.
    proc_ = ChildProcess({"sh", "-c", cmd});
    for (int i = 0; i < 1000 && proc_.started(); ++i) {
        std::ifstream in(log);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // tcpdump prints this once its capture is open; frames sent earlier could be missed.
        if (text.find("listening on") != std::string::npos) {
            ready_ = true;
            return;
        }
        if (proc_.wait_exit(0)) return;  // it gave up
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool Tcpdump::finish() { return proc_.wait_exit(10000); }

std::vector<std::string> tcpdump_read(const std::filesystem::path& file, const std::string& flags) {
    std::vector<std::string> lines;
    std::string cmd = fmt::format("tcpdump {} -r {} 2>/dev/null", flags, file.string());
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return lines;
    std::string text;
    char buf[512];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) text.append(buf, n);
    ::pclose(p);
    std::istringstream in(text);
    // One line per packet; the indented lines below it are hex dumps of payloads tcpdump
    // does not know.
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] != ' ' && line[0] != '\t') lines.push_back(line);
    return lines;
}

}  // namespace wb::test
