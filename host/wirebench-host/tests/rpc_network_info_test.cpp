/*
 * Tests how the machine's network interfaces and host name are gathered and reported. The first
 * tests feed hand-made addresses to build_network_info, which needs no system access, and check
 * the derived masks, networks, broadcasts, grouping and order. The host name test changes
 * environment variables one block at a time to walk through the fallbacks. The last test builds
 * real links in a private network namespace and reads them with collect_network_info, polling
 * because the kernel changes link state with a delay.
 */
#include "wirebench/host/rpc/network_info.hpp"
#include "wirebench/testing/scoped_env.hpp"
#include "wirebench/testing/peer.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>

namespace wb::host {
namespace {

using nlohmann::json;

// inet_pton writes the four bytes in network order at the start of the address array. Its result
// is not checked, so the text must be a valid dotted address.
PlatformAddress v4(std::string name, const char* text, unsigned prefix, bool up = true) {
    PlatformAddress a;
    a.interface_name = std::move(name);
    ::inet_pton(AF_INET, text, a.address.data());
    a.prefix_length = prefix;
    a.interface_up = up;
    return a;
}

// The same for sixteen bytes; the ipv6 flag tells the code under test how to read the array.
PlatformAddress v6(std::string name, const char* text, unsigned prefix, bool up = true) {
    PlatformAddress a;
    a.interface_name = std::move(name);
    a.ipv6 = true;
    ::inet_pton(AF_INET6, text, a.address.data());
    a.prefix_length = prefix;
    a.interface_up = up;
    return a;
}

// The broadcast is optional because a /0 prefix and a point-to-point link have none.
IpEntry entry4(std::string address, std::string cidr, std::string mask, std::string network,
               std::optional<std::string> broadcast) {
    return IpEntry{std::move(address), std::move(cidr), std::move(mask), std::move(network), std::move(broadcast)};
}

// IPv6 entries carry no netmask, network or broadcast.
IpEntry entry6(std::string address, std::string cidr) { return IpEntry{std::move(address), std::move(cidr), {}, {}, {}}; }

struct EntryCase {
    PlatformAddress address;
    IpEntry expected;
};

TEST(RpcNetworkInfoTest, EntriesOfOneAddress) {
    PlatformAddress with_brd = v4("e", "10.0.0.5", 24);
    with_brd.broadcast = std::array<std::uint8_t, 4>{10, 0, 0, 127};
    PlatformAddress ptp = v4("e", "10.8.0.1", 24);
    // Mask and network are still derived for a point-to-point address; only the broadcast is
    // dropped.
    ptp.point_to_point = true;
    const EntryCase cases[] = {
        {v4("e", "192.168.1.20", 24),
         entry4("192.168.1.20", "192.168.1.20/24", "255.255.255.0", "192.168.1.0", "192.168.1.255")},
        {v4("e", "10.1.2.3", 16), entry4("10.1.2.3", "10.1.2.3/16", "255.255.0.0", "10.1.0.0", "10.1.255.255")},
        {v4("e", "10.9.9.9", 32), entry4("10.9.9.9", "10.9.9.9/32", "255.255.255.255", "10.9.9.9", "10.9.9.9")},
        {v4("e", "10.1.2.3", 0), entry4("10.1.2.3", "10.1.2.3/0", "0.0.0.0", "0.0.0.0", std::nullopt)},
        {v4("e", "172.16.0.2", 30), entry4("172.16.0.2", "172.16.0.2/30", "255.255.255.252", "172.16.0.0", "172.16.0.3")},
        {with_brd, entry4("10.0.0.5", "10.0.0.5/24", "255.255.255.0", "10.0.0.0", "10.0.0.127")},
        {ptp, entry4("10.8.0.1", "10.8.0.1/24", "255.255.255.0", "10.8.0.0", std::nullopt)},
        {v6("e", "::1", 128), entry6("::1", "::1/128")},
        {v6("e", "fe80::1", 64), entry6("fe80::1", "fe80::1/64")},
        {v6("e", "2001:db8:0:1:0:0:0:1", 64), entry6("2001:db8:0:1::1", "2001:db8:0:1::1/64")},
        {v6("e", "2001:db8:0:0:1:0:0:1", 48), entry6("2001:db8::1:0:0:1", "2001:db8::1:0:0:1/48")},
        {v6("e", "2001:db8:1:1:1:1:0:1", 64), entry6("2001:db8:1:1:1:1:0:1", "2001:db8:1:1:1:1:0:1/64")},
    };
    for (const auto& c : cases) {
        // Every address is passed alone, so exactly one interface with one entry must come back.
        const NetworkInfo info = build_network_info("h", {c.address});
        ASSERT_EQ(info.interfaces.size(), 1u);
        ASSERT_EQ(info.interfaces[0].entries.size(), 1u);
        EXPECT_EQ(info.interfaces[0].entries[0], c.expected) << c.expected.cidr;
    }
}

TEST(RpcNetworkInfoTest, GroupingOrderAndFlags) {
    // Eight addresses share six names. Loopback comes first, and the rest are ordered by byte
    // value, so capitals precede small letters and "Ethernet" and "ethernet" remain two
    // interfaces.
    const NetworkInfo info = build_network_info(
        "lab-pc", {v4("Wi-Fi", "10.0.0.2", 24, false), v4("ethernet", "10.0.1.2", 24), v4("Ethernet", "10.0.2.2", 24),
                   v4("Loopback Pseudo-Interface 1", "127.0.0.1", 8), v6("Ethernet", "fe80::2", 64, false),
                   v6("Loopback Pseudo-Interface 1", "::1", 128), v4("Zeta", "10.0.3.2", 24), v4("alpha", "10.0.4.2", 24)});
    std::vector<std::string> names;
    for (const auto& i : info.interfaces) names.push_back(i.name);
    EXPECT_EQ(names, (std::vector<std::string>{"Loopback Pseudo-Interface 1", "Ethernet", "Wi-Fi", "Zeta", "alpha",
                                               "ethernet"}));
    const NetworkInterface& lo = info.interfaces[0];
    EXPECT_TRUE(lo.is_loopback);
    ASSERT_EQ(lo.entries.size(), 2u);
    EXPECT_EQ(lo.entries[1], entry6("::1", "::1/128"));
    // The first address of a name sets the flags; later ones only add entries.
    const NetworkInterface& eth = info.interfaces[1];
    // The IPv4 address came first and was up; the later fe80::2 was marked down and must not
    // change that.
    EXPECT_TRUE(eth.is_up);
    EXPECT_FALSE(eth.is_loopback);
    ASSERT_EQ(eth.entries.size(), 2u);
    EXPECT_EQ(eth.entries[1].address, "fe80::2");
    EXPECT_FALSE(info.interfaces[2].is_up);

    const json j = info.serialize();
    EXPECT_EQ(j["hostname"], "lab-pc");
    // Fields that do not apply to IPv6 are written as null, so each entry has the same keys.
    EXPECT_EQ(j["interfaces"][1]["entries"][1],
              (json{{"address", "fe80::2"}, {"cidr", "fe80::2/64"}, {"netmask", nullptr}, {"network", nullptr},
                    {"broadcast", nullptr}}));
    EXPECT_EQ(j["interfaces"][0]["isLoopback"], true);
    EXPECT_EQ(j["interfaces"][2]["isUp"], false);

    const NetworkInfo empty = build_network_info("h", {});
    // Without addresses the list is an empty array, not null.
    EXPECT_EQ(empty.serialize(), (json{{"hostname", "h"}, {"interfaces", json::array()}}));
}

// Each block sets its own variables and the guards end with it, so the cases do not depend on one
// another. The order tried is COMPUTERNAME, HOSTNAME, then the system's name.
TEST(RpcNetworkInfoTest, HostNameFromTheEnvironmentThenTheSystem) {
    using wb::testing::ScopedEnv;
    {
        ScopedEnv a("COMPUTERNAME", "WS-7");
        ScopedEnv b("HOSTNAME", "lab-pc");
        EXPECT_EQ(network_host_name(), "WS-7");
    }
    {
        ScopedEnv a("COMPUTERNAME", "");
        // A variable that is set but empty still counts as an answer and stops the search.
        EXPECT_EQ(network_host_name(), "");
    }
    {
        ScopedEnv a("COMPUTERNAME", std::nullopt);
        ScopedEnv b("HOSTNAME", "lab-pc");
        EXPECT_EQ(network_host_name(), "lab-pc");
    }
    {
        // The bytes ff and fe cannot occur in UTF-8, so this value is passed over and HOSTNAME is
        // used.
        ScopedEnv a("COMPUTERNAME", std::string("\xff\xfe"));
        ScopedEnv b("HOSTNAME", "lab-pc");
        EXPECT_EQ(network_host_name(), "lab-pc");
    }
    {
        ScopedEnv a("COMPUTERNAME", std::nullopt);
        ScopedEnv b("HOSTNAME", std::nullopt);
        // The buffer starts zeroed and the call is told one byte less, so the text is terminated
        // even if the name is cut off.
        char buf[256] = {};
        ASSERT_EQ(::gethostname(buf, sizeof buf - 1), 0);
        // An empty system name is reported as "(unknown)", so the expectation covers both
        // outcomes.
        EXPECT_EQ(network_host_name(), buf[0] ? std::string(buf) : std::string("(unknown)"));
    }
}

// Runs `body` on a thread of its own inside a fresh network namespace; the `ip` commands it runs
// are children of that thread and so see the same namespace. Empty when it ran, else why not.
std::string in_new_netns(const std::function<void()>& body) {
    // Written by the worker and read only after join(), so it needs no lock.
    std::string problem;
    std::thread worker([&] {
        // unshare moves only the calling thread, which is why a separate thread is used: the rest
        // of the test process keeps its own network. The call needs privileges, so a refusal is
        // returned as text and not raised as a test failure.
        if (::unshare(CLONE_NEWNET) != 0) {
            problem = fmt::format("cannot create a network namespace: {}", std::strerror(errno));
            return;
        }
        // Loopback is down in a fresh namespace. Bringing it up also proves that the ip tool works
        // before the body depends on it.
        if (std::system("ip link set lo up") != 0) {
            problem = "the ip tool (iproute2) cannot configure the namespace";
            return;
        }
        body();
    });
    worker.join();
    return problem;
}

// The assertion leaves only this function. The failure is recorded, but the caller carries on with
// its next command.
void sh(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }

// The returned pointer refers into info and becomes stale once that object is assigned again. Null
// means the name is not listed.
const NetworkInterface* find(const NetworkInfo& info, std::string_view name) {
    for (const auto& i : info.interfaces) {
        if (i.name == name) return &i;
    }
    return nullptr;
}

// Reads the namespace until `ready` holds (or about ten seconds passed) and returns the last look.
NetworkInfo wait_for(const std::function<bool(const NetworkInfo&)>& ready) {
    // If the condition never holds, the last reading is still returned, and the caller's own
    // expectations then show what was wrong with it.
    NetworkInfo info;
    for (int i = 0; i < 1000; ++i) {
        info = collect_network_info();
        if (ready(info)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return info;
}

TEST(RpcNetworkInfoTest, InterfacesOfANetworkNamespace) {
    const std::string problem = in_new_netns([] {
        // Dummy links need a kernel module a container may lack: every link here is one end of a
        // veth pair, whose other end carries no address and so is not listed.
        const auto pair = [](const char* name, bool up) {
            // For d0 this creates d0 and its peer d0p. Setting addrgenmode to none keeps the
            // kernel from adding link-local IPv6 addresses, which would appear as extra entries. A
            // pair that should be up needs both ends up, as one end alone has no carrier.
            sh(fmt::format("ip link add {0} type veth peer name {0}p && ip link set {0} addrgenmode none"
                           " && ip link set {0}p addrgenmode none{1}",
                           name, up ? fmt::format(" && ip link set {0}p up && ip link set {0} up", name) : ""));
        };
        pair("d0", true);
        sh("ip addr add 10.1.2.3/16 dev d0 && ip addr add 192.168.1.20/24 brd 192.168.1.255 dev d0"
           " && ip -6 addr add 2001:db8::1/64 dev d0 nodad");
        pair("Zeta", false);
        // The link stays down but has an address, which is enough for it to be listed.
        sh("ip addr add 10.9.9.9/32 dev Zeta");
        pair("alpha", true);
        sh("ip addr add 10.0.0.1/8 dev alpha");
        // This link is up but has no address, so it must be missing from the names below.
        pair("empty0", true);
        // veth0 is up but its peer is not: no carrier, and its IPv6 address stays tentative.
        sh("ip link add veth0 type veth peer name veth1 && ip link set veth0 addrgenmode none"
           " && ip link set veth1 addrgenmode none && ip link set veth0 up"
           " && ip addr add 172.16.0.1/30 dev veth0 && ip -6 addr add 2001:db8:1::1/64 dev veth0");

        // Links report carrier some time after the command returns. The wait covers those expected
        // to be up; veth0 is left out, as it cannot come up yet.
        NetworkInfo info = wait_for([](const NetworkInfo& i) {
            const NetworkInterface* d0 = find(i, "d0");
            const NetworkInterface* alpha = find(i, "alpha");
            return find(i, "lo") && d0 && d0->is_up && alpha && alpha->is_up;
        });
        std::vector<std::string> names;
        for (const auto& i : info.interfaces) names.push_back(i.name);
        // The order matches the hand-made case: loopback first, then Zeta before the names in
        // small letters.
        EXPECT_EQ(names, (std::vector<std::string>{"lo", "Zeta", "alpha", "d0", "veth0"}));

        const NetworkInterface* lo = find(info, "lo");
        ASSERT_NE(lo, nullptr);
        EXPECT_TRUE(lo->is_loopback);
        EXPECT_TRUE(lo->is_up);
        ASSERT_GE(lo->entries.size(), 1u);
        EXPECT_EQ(lo->entries[0], entry4("127.0.0.1", "127.0.0.1/8", "255.0.0.0", "127.0.0.0", "127.255.255.255"));
        // Whether loopback has ::1 depends on the system's IPv6 support, so the entry is checked
        // only when it is present.
        if (lo->entries.size() > 1) {
            EXPECT_EQ(lo->entries[1], entry6("::1", "::1/128"));
        }

        const NetworkInterface* d0 = find(info, "d0");
        ASSERT_NE(d0, nullptr);
        EXPECT_TRUE(d0->is_up);
        EXPECT_FALSE(d0->is_loopback);
        // IPv4 entries come in the order they were added, followed by the IPv6 one.
        const std::vector<IpEntry> d0_entries = {
            entry4("10.1.2.3", "10.1.2.3/16", "255.255.0.0", "10.1.0.0", "10.1.255.255"),
            entry4("192.168.1.20", "192.168.1.20/24", "255.255.255.0", "192.168.1.0", "192.168.1.255"),
            entry6("2001:db8::1", "2001:db8::1/64"),
        };
        EXPECT_EQ(d0->entries, d0_entries);

        const NetworkInterface* zeta = find(info, "Zeta");
        ASSERT_NE(zeta, nullptr);
        EXPECT_FALSE(zeta->is_up);
        EXPECT_EQ(zeta->entries, (std::vector<IpEntry>{
                                     entry4("10.9.9.9", "10.9.9.9/32", "255.255.255.255", "10.9.9.9", "10.9.9.9")}));

        const NetworkInterface* veth0 = find(info, "veth0");
        ASSERT_NE(veth0, nullptr);
        // The link was set up by command, yet it counts as down without a carrier. Its tentative
        // IPv6 address is left out, so only the IPv4 entry is expected.
        EXPECT_FALSE(veth0->is_up);
        EXPECT_EQ(veth0->entries, (std::vector<IpEntry>{entry4("172.16.0.1", "172.16.0.1/30", "255.255.255.252",
                                                              "172.16.0.0", "172.16.0.3")}));

        // With its peer up the link carries and duplicate-address detection completes.
        sh("ip link set veth1 up");
        // Waiting for the up flag alone would be too early: the address appears only after
        // duplicate detection, hence the condition on two entries.
        info = wait_for([](const NetworkInfo& i) {
            const NetworkInterface* v = find(i, "veth0");
            return v && v->is_up && v->entries.size() == 2;
        });
        // The assignment to info replaced the interfaces that the old pointer referred to, so the
        // name has to be looked up again.
        veth0 = find(info, "veth0");
        ASSERT_NE(veth0, nullptr);
        EXPECT_TRUE(veth0->is_up);
        ASSERT_EQ(veth0->entries.size(), 2u);
        EXPECT_EQ(veth0->entries[1], entry6("2001:db8:1::1", "2001:db8:1::1/64"));

        // A link set down is still listed, with isUp false.
        sh("ip link set alpha down");
        info = wait_for([](const NetworkInfo& i) {
            const NetworkInterface* a = find(i, "alpha");
            return a && !a->is_up;
        });
        const NetworkInterface* alpha = find(info, "alpha");
        ASSERT_NE(alpha, nullptr);
        EXPECT_FALSE(alpha->is_up);
        // Taking the link down leaves its IPv4 address in place, and that address is what keeps it
        // listed.
        EXPECT_EQ(alpha->entries.size(), 1u);
    });
    // Reached on the test's own thread after the worker has ended. Text here means the body never
    // ran, so a missing privilege or tool is reported through this macro and not as a failed
    // expectation.
    if (!problem.empty()) WB_MISSING_PEER(problem);
}

}  // namespace
}  // namespace wb::host
