// The raw-Ethernet link against the Comm contract: the links at the two ends of the test's veth
// pair, once with each packet driver.

#include "support.hpp"

#include "wirebench/comm/ether.hpp"
#include "wirebench/testing/comm_conformance.hpp"

namespace wb::comm {
namespace {

using testing::CommConformance;
using testing::CommPair;

Task<CommPtr> open_end(DriverKind kind, const char* device, const char* peer, const char* local) {
    nlohmann::json s;
    s["network_device"] = device;
    s["mac"] = peer;
    s["local_mac"] = local;
    auto c = ether_factory().create_connector(s, CommLog::make());
    if (!c) throw std::runtime_error(to_string(c.error()));
    auto* connector = dynamic_cast<CommEtherConnector*>(c->get());
    if (connector == nullptr) throw std::runtime_error("not the raw-Ethernet connector");
    connector->use_driver(kind);
    auto link = co_await connector->connect();
    if (!link) throw std::runtime_error(to_string(link.error()));
    co_return std::move(*link);
}

testing::ConformanceLink ether_link(DriverKind kind) {
    testing::ConformanceLink link;
    link.name = "raw Ethernet (" + test::kind_name(kind) + ")";
    // Frames carry no connection: a station that goes away is just silence.
    link.sees_peer_close = false;
    // One write is one frame's payload: at most 1500 bytes (IEEE 802.3; a larger write is
    // refused and the link stays open), and the receive queue holds 64 of them, so a round trip
    // stays under 64 frames.
    link.max_message = 1500;
    link.max_round_trip = 65536;
    link.unavailable = [kind]() -> std::optional<std::string> {
        if (!test::veth_problem().empty()) return test::veth_problem();
        if (auto problem = test::driver_problem(kind); !problem.empty()) return problem;
        return std::nullopt;
    };
    link.make = [kind]() -> Task<CommPair> {
        CommPair p;
        p.a = co_await open_end(kind, test::kVeth0, test::kMac1, test::kMac0);
        p.b = co_await open_end(kind, test::kVeth1, test::kMac0, test::kMac1);
        co_return p;
    };
    return link;
}

INSTANTIATE_TEST_SUITE_P(EtherPcap, CommConformance, testing::conformance(ether_link(DriverKind::Pcap)));
INSTANTIATE_TEST_SUITE_P(EtherPacket, CommConformance, testing::conformance(ether_link(DriverKind::Packet)));

}  // namespace
}  // namespace wb::comm
