// Packet capture into pcap files on one end of the veth pair, read back by tcpdump.
#include "support.hpp"

#include "wirebench/comm/ether.hpp"
#include "wirebench/comm/packet_capture.hpp"
#include "wirebench/core/ether.hpp"
#include "wirebench/testing/run.hpp"
#include "wirebench/testing/peer.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

namespace wb::comm {
namespace {

using namespace std::chrono_literals;
using testing::run_task;

// Runs the capture tests for both driver kinds, mostly over a veth pair: a datagram endpoint sends
// from one end while a PacketCapture or a raw driver listens on the other. The listener has to be
// started before frames are sent, since it sees nothing that went by earlier. Because counting
// goes on while a capture runs, tests poll its status until the expected count or error appears,
// then stop it and compare the final status with the file or the earlier status.
class PacketCaptureTest : public ::testing::TestWithParam<DriverKind> {
protected:
    void SetUp() override {
        if (!test::veth_problem().empty()) WB_MISSING_PEER(test::veth_problem());
        if (auto problem = test::driver_problem(GetParam()); !problem.empty()) WB_MISSING_PEER(problem);
    }

    // Sends `count` messages of `size` bytes from the wbe0 end to the wbe1 end.
    void send_frames(int count, std::size_t size = 1) {
        run_task([&]() -> Task<void> {
            nlohmann::json s;
            s["network_device"] = test::kVeth0;
            s["mac"] = test::kMac1;
            s["local_mac"] = test::kMac0;
            auto c = ether_factory().create_connector(s, CommLog::make());
            CO_ASSERT_TRUE(c.has_value());
            // Chosen before open_datagram so that sending uses the driver kind under test as well.
            dynamic_cast<CommEtherConnector&>(**c).use_driver(GetParam());
            auto dg = co_await (*c)->open_datagram();
            CO_ASSERT_TRUE(dg.has_value());
            Endpoint to = *parse_mac(test::kMac1);
            for (int i = 0; i < count; ++i) {
                // The fill byte is the message index, which lets a reader check the order; it
                // wraps after 255.
                std::vector<std::uint8_t> payload(size, static_cast<std::uint8_t>(i));
                CO_ASSERT_TRUE((co_await (*dg)->send_to(payload, to)).has_value());
            }
        });
    }

    test::TempDir dir_;
};

// Gives the instances readable names in place of 0 and 1. Test names take only letters, digits and
// underscores, so a hyphen would not do here.
std::string kind_param_name(const ::testing::TestParamInfo<DriverKind>& info) {
    return info.param == DriverKind::Pcap ? "libpcap" : "af_packet";
}

INSTANTIATE_TEST_SUITE_P(Drivers, PacketCaptureTest, ::testing::Values(DriverKind::Pcap, DriverKind::Packet),
                         kind_param_name);

TEST_P(PacketCaptureTest, ACaptureWithoutTrafficIsJustTheHeader) {
    auto path = dir_.path() / "empty.pcap";
    auto capture = PacketCapture::start(test::kVeth1, path, GetParam());
    ASSERT_TRUE(capture.has_value()) << capture.error();
    // stop takes the capture by move, so the object must not be used after this; the returned
    // status is the final one.
    auto status = PacketCapture::stop(std::move(*capture));
    EXPECT_EQ(status.device, test::kVeth1);
    EXPECT_EQ(status.output_path, path.string());
    EXPECT_EQ(status.packet_count, 0u);
    EXPECT_EQ(status.error, std::nullopt);
    auto file = test::read_pcap(path);
    ASSERT_TRUE(file.has_value());
    // All 24 bytes are compared, so a change in any field of the file header fails here, not just
    // a wrong size.
    std::vector<std::uint8_t> expected{0xD4, 0xC3, 0xB2, 0xA1, 0x02, 0x00, 0x04, 0x00, 0, 0, 0, 0,
                                       0,    0,    0,    0,    0xFF, 0xFF, 0x00, 0x00, 1, 0, 0, 0};
    EXPECT_EQ(file->header, expected);
    EXPECT_TRUE(file->records.empty());
}

TEST_P(PacketCaptureTest, RecordsEveryFrameAndCountsOnlyWhatIsInTheFile) {
    auto path = dir_.path() / "three.pcap";
    auto capture = PacketCapture::start(test::kVeth1, path, GetParam());
    ASSERT_TRUE(capture.has_value()) << capture.error();
    send_frames(3);
    // Waits about 5 seconds at most (1000 times 5 ms) and leaves as soon as the third frame is
    // counted.
    for (int i = 0; i < 1000 && capture->status().packet_count < 3; ++i) std::this_thread::sleep_for(5ms);
    auto running = capture->status();
    EXPECT_EQ(running.packet_count, 3u);
    EXPECT_EQ(running.error, std::nullopt);
    auto status = PacketCapture::stop(std::move(*capture));
    EXPECT_GE(status.elapsed_ms, running.elapsed_ms);

    ASSERT_EQ(status.packet_count, 3u);
    auto file = test::read_pcap(path);
    ASSERT_TRUE(file.has_value());
    ASSERT_EQ(file->records.size(), status.packet_count);
    for (std::size_t i = 0; i < file->records.size(); ++i) {
        const auto& frame = file->records[i].frame;
        // 14 header bytes plus 1 payload byte make 15, padded with zeros to the 60-byte minimum.
        ASSERT_EQ(frame.size(), 60u);
        EXPECT_EQ(frame[14], i);  // in the order sent
        EXPECT_NE(file->records[i].ts_sec, 0u);
    }
    auto lines = test::tcpdump_read(path);
    if (!testing::have_program("tcpdump")) WB_MISSING_PEER("tcpdump is not installed");
    ASSERT_EQ(lines.size(), status.packet_count);
    EXPECT_NE(lines[0].find(fmt::format("{} > {}, 802.3, length 1:", test::kMac0, test::kMac1)), std::string::npos)
        << lines[0];
}

TEST_P(PacketCaptureTest, FailuresToStartLeaveNoFileBehind) {
    auto path = dir_.path() / "never.pcap";
    // An unknown adapter must leave no output file, and both drivers have to give the same text.
    auto capture = PacketCapture::start("wb-nope", path, GetParam());
    ASSERT_FALSE(capture.has_value());
    EXPECT_EQ(capture.error(), "device 'wb-nope' not found");
    EXPECT_FALSE(std::filesystem::exists(path));

    // Here the adapter is good and the parent directory is missing, so start must report the
    // system error rather than create the directory.
    auto missing = dir_.path() / "no-such-dir" / "x.pcap";
    capture = PacketCapture::start(test::kVeth1, missing, GetParam());
    ASSERT_FALSE(capture.has_value());
    EXPECT_EQ(capture.error(), fmt::format("create '{}': No such file or directory", missing.string()));
}

TEST_P(PacketCaptureTest, TheHeaderNamesTheAdaptersOwnLinkType) {
    if (GetParam() != DriverKind::Pcap) GTEST_SKIP() << "only libpcap offers the \"any\" pseudo-device";
    auto path = dir_.path() / "any.pcap";
    auto capture = PacketCapture::start("any", path, GetParam());
    ASSERT_TRUE(capture.has_value()) << capture.error();
    send_frames(2);
    for (int i = 0; i < 1000 && capture->status().packet_count < 2; ++i) std::this_thread::sleep_for(5ms);
    auto status = PacketCapture::stop(std::move(*capture));
    // At least 2, not exactly 2: "any" listens on all interfaces, so it can see both ends of the
    // pair and unrelated traffic.
    ASSERT_GE(status.packet_count, 2u);
    auto file = test::read_pcap(path);
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(file->link_type, 113u);  // Linux cooked capture
    EXPECT_EQ(file->records.size(), status.packet_count);
    EXPECT_GE(status.packet_count, 2u);
    if (!testing::have_program("tcpdump")) WB_MISSING_PEER("tcpdump is not installed");
    auto lines = test::tcpdump_read(path);
    ASSERT_EQ(lines.size(), status.packet_count);
    EXPECT_NE(lines[0].find("802.3"), std::string::npos) << lines[0];
}

TEST_P(PacketCaptureTest, AFrameLongerThanTheBufferIsCutToIt) {
    // Opened directly, without PacketCapture, so the test can choose the buffer size; it must be
    // open before the frame is sent.
    auto driver = open_raw_device(GetParam(), test::kVeth1, FrameFilter::any(), 250, true);
    ASSERT_TRUE(driver.has_value()) << driver.error();
    send_frames(1, 100);
    std::vector<std::uint8_t> buf(20);
    std::optional<ReceivedFrame> frame;
    // An empty result is no failure, so it tries up to 20 reads of 250 ms, about 5 seconds; an
    // error ends the test at once.
    for (int i = 0; i < 20 && !frame; ++i) {
        auto got = (*driver)->recv_frame(buf);
        ASSERT_TRUE(got.has_value()) << got.error();
        frame = *got;
    }
    ASSERT_TRUE(frame.has_value());
    // The frame is 14 + 100 = 114 bytes, and len reports the 20 that were stored.
    EXPECT_EQ(frame->len, 20u);
    EXPECT_EQ(buf[12], 0);  // the 802.3 length 100
    EXPECT_EQ(buf[13], 100);
}

TEST_P(PacketCaptureTest, AnAdapterThatGoesAwayEndsTheCaptureWithItsError) {
    // A separate name per driver keeps the two instances from clashing over one interface.
    const std::string name = GetParam() == DriverKind::Pcap ? "wbgone0" : "wbgone1";
    ASSERT_EQ(std::system(fmt::format("ip link add {} type veth peer name {}x && ip link set {} up && ip link set "
                                      "{}x up", name, name, name, name)
                              .c_str()),
              0);
    auto path = dir_.path() / "gone.pcap";
    auto capture = PacketCapture::start(name, path, GetParam());
    ASSERT_TRUE(capture.has_value()) << capture.error();
    // Deleting one end of a veth pair removes the other too, so no clean-up is needed.
    ASSERT_EQ(std::system(fmt::format("ip link del {}", name).c_str()), 0);
    for (int i = 0; i < 1000 && !capture->status().error; ++i) std::this_thread::sleep_for(5ms);
    auto running = capture->status();
    ASSERT_TRUE(running.error.has_value());
    // rfind from position 0 is a prefix test; the rest of the text comes from the driver and may
    // differ.
    EXPECT_EQ(running.error->rfind(fmt::format("capture read failed for '{}': ", name), 0), 0u) << *running.error;
    auto status = PacketCapture::stop(std::move(*capture));
    EXPECT_EQ(status.error, running.error);
    EXPECT_EQ(status.packet_count, running.packet_count);
}

TEST_P(PacketCaptureTest, AdapterListShowsTheVethPair) {
    auto devices = list_capture_devices(GetParam());
    auto has = [&](const char* name) {
        return std::any_of(devices.begin(), devices.end(), [&](const CaptureDevice& d) { return d.name == name; });
    };
    EXPECT_TRUE(has(test::kVeth0));
    EXPECT_TRUE(has(test::kVeth1));
    std::set<std::string> names;
    // insert reports false for a name seen before, which catches an interface listed once per
    // address.
    for (const auto& d : devices) EXPECT_TRUE(names.insert(d.name).second) << d.name << " listed twice";
}

}  // namespace
}  // namespace wb::comm
