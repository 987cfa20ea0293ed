// The capture commands on the loopback adapter: the one slot, the file created new and private.

#include "dispatcher_test_support.hpp"

#include "wirebench/comm/ether_driver.hpp"
#include "wirebench/testing/temp_dir.hpp"
#include "wirebench/testing/peer.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace wb::desktop {
namespace {

using nlohmann::json;
using testing::DesktopFixture;

// These answers must not depend on a running capture. An empty slot makes stop_capture an error
// but capture_status a plain null, and availability is compared with the driver's own answer, so
// the test fits machines with and without a backend.
TEST(Capture, EmptySlotAnswers) {
    DesktopFixture f;
    EXPECT_EQ(f.call("stop_capture")->text, "No capture is running");
    EXPECT_EQ(f.ok("capture_status"), nullptr);
    EXPECT_EQ(f.ok("capture_available"), comm::driver_available());
    EXPECT_TRUE(f.ok("list_capture_devices").is_array());
}

// There is no backend check here, so both create errors are expected even on a machine that cannot
// capture.
TEST(Capture, ExistingFileIsNeverTruncatedAndAMissingDirectoryFailsOnCreate) {
    DesktopFixture f;
    const auto existing = f.dir_.write("keep.pcap", "precious");
    auto a = f.call("start_capture", {{"device", "lo"}, {"outputPath", existing.string()}});
    EXPECT_EQ(a->text, "create '" + existing.string() + "': the file already exists");
    EXPECT_EQ(wb::testing::read_text(existing), "precious");
    const auto missing = f.dir() / "no-such-dir" / "x.pcap";
    a = f.call("start_capture", {{"device", "lo"}, {"outputPath", missing.string()}});
    EXPECT_EQ(a->text, "create '" + missing.string() + "': No such file or directory");
    // A start that failed on its file must leave the slot free.
    EXPECT_EQ(f.ok("capture_status"), nullptr);
}

TEST(Capture, LoopbackCaptureWritesAPrivateFileWithTheHeader) {
    if (!comm::driver_available()) WB_MISSING_PEER("no packet-capture backend");
    DesktopFixture f;
    const auto path = f.dir() / "lo.pcap";
    auto a = f.call("start_capture", {{"device", "lo"}, {"outputPath", path.string()}});
    ASSERT_TRUE(a->ok) << a->text;
    // The mask drops the set-id and sticky bits, and the comparison is exact: mode 0600, with
    // nothing for group or others.
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    const json status = f.ok("capture_status");
    EXPECT_EQ(status["device"], "lo");
    EXPECT_EQ(status["outputPath"], path.string());
    EXPECT_EQ(status["error"], nullptr);
    // One capture at a time; the second path is not touched.
    const auto second = f.dir() / "second.pcap";
    EXPECT_EQ(f.call("start_capture", {{"device", "lo"}, {"outputPath", second.string()}})->text,
              "A capture is already running");
    EXPECT_FALSE(std::filesystem::exists(second));

    const json stopped = f.ok("stop_capture");
    EXPECT_EQ(stopped["device"], "lo");
    EXPECT_EQ(f.ok("capture_status"), nullptr);
    // Read after the stop, so the result does not depend on when a running capture writes its
    // bytes out.
    const std::string bytes = wb::testing::read_text(path);
    // 24 bytes is the length of the pcap file header. The second substr below takes its last eight
    // bytes, and substr throws when its start lies past the end.
    ASSERT_GE(bytes.size(), 24u);
    // Magic, version 2.4, snapshot length 65535, the loopback adapter's own link type
    // (Ethernet framing on Linux).
    EXPECT_EQ(bytes.substr(0, 8), std::string("\xd4\xc3\xb2\xa1\x02\x00\x04\x00", 8));
    // The explicit length keeps the zero bytes. Built from the literal alone, this string would
    // end after the two ff bytes.
    EXPECT_EQ(bytes.substr(16, 8), std::string("\xff\xff\x00\x00\x01\x00\x00\x00", 8));
}

TEST(Capture, ConfirmedOverwriteReplacesTheFileOnce) {
    if (!comm::driver_available()) WB_MISSING_PEER("no packet-capture backend");
    DesktopFixture f;
    const auto path = f.dir_.write("old.pcap", "old content");
    // Set straight on the dispatcher's state, and before the start: without it the existing file
    // is refused, as the last check shows.
    f.dispatcher->state().capture->confirm_overwrite(path);
    auto a = f.call("start_capture", {{"device", "lo"}, {"outputPath", path.string()}});
    ASSERT_TRUE(a->ok) << a->text;
    f.ok("stop_capture");
    // The magic at offset 0 shows that the old content was replaced and not appended to.
    EXPECT_EQ(wb::testing::read_text(path).substr(0, 4), std::string("\xd4\xc3\xb2\xa1", 4));
    // The confirmation was used up.
    EXPECT_EQ(f.call("start_capture", {{"device", "lo"}, {"outputPath", path.string()}})->text,
              "create '" + path.string() + "': the file already exists");
}

}  // namespace
}  // namespace wb::desktop
