/*
 * Pins down byte layouts and texts that can be checked without connecting to a network device.
 * Frames put together by hand from two fixed addresses serve as the independent reference: the
 * filters are run on prefixes of one, outgoing messages are compared with one, and incoming ones
 * are cut back to their payload. The other tests compare adapter names, settings, error texts and
 * JSON with literal results. The tests share only those two constants and the frame builder, so
 * they can run in any order.
 */
#include "driver/drivers.hpp"
#include "link.hpp"

#include "wirebench/comm/ether.hpp"
#include "wirebench/comm/packet_capture.hpp"
#include "wirebench/core/ether.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace wb::comm {
namespace {

// The six bytes all differ, so a swapped or shifted byte shows up in the filter text and in the
// kernel program.
const MacAddress kA{0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f};
const MacAddress kB{0x02, 0x00, 0x00, 0x00, 0x00, 0x02};

// Lays out destination (bytes 0-5), source (6-11) and the type or length with its high byte first
// (12-13), then `body_size` copies of `fill`. It neither pads nor checks that the length field
// agrees with the body, so a test can build a frame that contradicts itself.
std::vector<std::uint8_t> frame_from(const MacAddress& dst, const MacAddress& src, std::uint16_t type_or_length,
                                     std::size_t body_size, std::uint8_t fill = 0xEE) {
    std::vector<std::uint8_t> f(dst.begin(), dst.end());
    f.insert(f.end(), src.begin(), src.end());
    f.push_back(static_cast<std::uint8_t>(type_or_length >> 8));
    f.push_back(static_cast<std::uint8_t>(type_or_length));
    f.insert(f.end(), body_size, fill);
    return f;
}

// A filter may only match once its whole field is present: a destination needs 6 bytes, a source
// 12 and a type 14. `full` has 18 bytes, so the rows offering 18 fail on the value and not on the
// length.
TEST(FrameFilterTest, MatchesOnlyWhatTheFrameHolds) {
    auto full = frame_from(kB, kA, 0x0800, 4);
    struct Case {
        FrameFilter filter;
        std::size_t length;  // the first bytes of `full` offered
        bool matches;
    };
    const Case cases[] = {
        {FrameFilter::source_mac(kA), 11, false},  // too short to hold the source
        {FrameFilter::source_mac(kA), 12, true},
        {FrameFilter::source_mac(kB), 18, false},
        {FrameFilter::type(0x0800), 13, false},
        {FrameFilter::type(0x0800), 14, true},
        {FrameFilter::type(0x0806), 18, false},
        {FrameFilter::destination_mac(kB), 5, false},
        {FrameFilter::destination_mac(kB), 6, true},
        {FrameFilter::destination_mac(kA), 18, false},
        {FrameFilter::any(), 0, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(frame_matches(c.filter, std::span(full).first(c.length)), c.matches)
            << "kind " << int(c.filter.kind) << ", " << c.length << " bytes";
    }
}

// The same filter has two forms that must agree: text for libpcap and classic BPF instructions for
// the kernel. A type is written with four hex digits, so 6 becomes 0x0006.
TEST(FrameFilterTest, LibpcapExpressionsAndKernelProgram) {
    EXPECT_EQ(pcap_filter_text(FrameFilter::source_mac(kA)), "ether src 0a:1b:2c:3d:4e:5f");
    EXPECT_EQ(pcap_filter_text(FrameFilter::destination_mac(kA)), "ether dst 0a:1b:2c:3d:4e:5f");
    EXPECT_EQ(pcap_filter_text(FrameFilter::type(0x0800)), "ether proto 0x0800");
    EXPECT_EQ(pcap_filter_text(FrameFilter::type(6)), "ether proto 0x0006");
    EXPECT_EQ(pcap_filter_text(FrameFilter::type(0x88B8)), "ether proto 0x88b8");
    EXPECT_EQ(pcap_filter_text(FrameFilter::any()), "");

    // Loads the last four source bytes (offset 8), then the first two (offset 6). Jump offsets
    // count from the next instruction: a mismatch at index 1 skips 3 and one at index 3 skips 1,
    // both landing on index 5, which returns 0 and drops the frame. A match reaches index 4, which
    // accepts it.
    std::array<BpfInstruction, 6> expected{{
        {0x20, 0, 0, 8},
        {0x15, 0, 3, 0x2c3d4e5f},
        {0x28, 0, 0, 6},
        {0x15, 0, 1, 0x0a1b},
        {0x06, 0, 0, 0x00040000},
        {0x06, 0, 0, 0},
    }};
    EXPECT_EQ(source_mac_program(kA), expected);
}

// The part ends at the first closing brace, so the second one in "{x}tail}" is ignored. A name
// without a complete pair gives no value.
TEST(FrameFilterTest, AdapterGuidIsTheBracedPart) {
    EXPECT_EQ(adapter_guid("\\Device\\adapter_{1234-AB}"), "{1234-AB}");
    EXPECT_EQ(adapter_guid("{x}tail}"), "{x}");
    EXPECT_EQ(adapter_guid("eth0"), std::nullopt);
    EXPECT_EQ(adapter_guid("{open"), std::nullopt);
}

// An exact name is taken as it is. Otherwise the braced part of the wanted name is compared
// without regard to case, and the result counts only if one adapter has it: "{cd-34}" fits two and
// gives nothing, and "{ab-1}" shows that a prefix is not enough.
TEST(FrameFilterTest, AdapterChoiceFallsBackToAUniqueBracedPart) {
    const std::vector<std::string> names = {"eth0", "\\Device\\adapter_{AB-12}", "x{cd-34}", "y{CD-34}"};
    struct Case {
        const char* wanted;
        std::optional<std::string> chosen;
    };
    const Case cases[] = {
        {"eth0", "eth0"},
        {"{ab-12}", "\\Device\\adapter_{AB-12}"},
        {"\\Device\\{Ab-12}", "\\Device\\adapter_{AB-12}"},
        {"{cd-34}", std::nullopt},  // two adapters match
        {"{ab-1}", std::nullopt},
        {"eth1", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(driver::choose_adapter_name(names, c.wanted), c.chosen) << c.wanted;
}

// A 14-byte header and 5 bytes of payload make 19, so 41 zeros follow to reach 60. The length
// field still says 5, which is how a receiver finds the padding; with a type in its place that
// information is gone. 100 bytes give 114 and need no padding.
TEST(FramingTest, SentFramesArePaddedToTheMinimum) {
    std::vector<std::uint8_t> five{1, 2, 3, 4, 5};
    auto f = message_to_frame(kB, kA, five, std::nullopt);
    auto expected = frame_from(kB, kA, 5, 0);
    expected.insert(expected.end(), five.begin(), five.end());
    expected.resize(60, 0);
    EXPECT_EQ(f, expected);

    auto typed = message_to_frame(kB, kA, five, 0x88B8);
    EXPECT_EQ(typed.size(), 60u);
    EXPECT_EQ(typed[12], 0x88);
    EXPECT_EQ(typed[13], 0xB8);
    EXPECT_EQ(typed[14], 1);

    std::vector<std::uint8_t> big(100, 7);
    EXPECT_EQ(message_to_frame(kB, kA, big, std::nullopt).size(), 114u);
}

// Without a type the length field decides: 10 of the 46 body bytes are kept, while 20 with only 10
// present is rejected. 0x0800 is 2048, above the 1500 limit, so it cannot be a length.
TEST(FramingTest, ReceivedPayloadsFollowTheLengthFieldOrTheType) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> frame;
        std::optional<std::uint16_t> ether_type;
        std::optional<std::size_t> payload;  // none: the frame is not ours
    };
    const Case cases[] = {
        {"10-byte message padded to 60", frame_from(kB, kA, 10, 46), std::nullopt, 10},
        {"empty 14-byte frame", frame_from(kB, kA, 0, 0), std::nullopt, 0},
        {"length beyond the frame", frame_from(kB, kA, 20, 10), std::nullopt, std::nullopt},
        {"largest 802.3 length", frame_from(kB, kA, 1500, 1500), std::nullopt, 1500},
        {"an EtherType is no length", frame_from(kB, kA, 0x0800, 46), std::nullopt, std::nullopt},
        {"with a type: everything after the header", frame_from(kB, kA, 0x0800, 46), 0x0800, 46},
        {"shorter than a header", std::vector<std::uint8_t>(13, 0), std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = frame_to_message(c.frame, c.ether_type);
        ASSERT_EQ(m.has_value(), c.payload.has_value());
        if (!m) continue;
        EXPECT_EQ(m->payload.size(), *c.payload);
        EXPECT_EQ(m->mac, kA);
    }
}

TEST(EtherFactoryTest, DefaultsAndSettings) {
    const auto& f = ether_factory();
    EXPECT_EQ(f.comm_type(), CommType::RawEther);
    EXPECT_EQ(f.view_id(), "comm.ether");
    EXPECT_FALSE(f.is_server());
    EXPECT_EQ(f.default_settings("Siemens S7"),
              nlohmann::json::parse(R"({"network_device":"","mac":"00:00:00:00:00:00","local_mac":"00:00:00:00:00:00"})"));

    struct Case {
        const char* json;
        const char* error;
    };
    // Each row has one fault, so the text names that setting. A MAC given with dashes is quoted
    // back with colons.
    const Case cases[] = {
        {R"({"mac":"00:00:00:00:00:01","local_mac":"00:00:00:00:00:02"})",
         "missing or invalid setting: 'network_device' is required"},
        {R"({"network_device":"eth0","local_mac":"00:00:00:00:00:02"})", "missing or invalid setting: 'mac' is required"},
        {R"({"network_device":"eth0","mac":"00:00:00:00:00","local_mac":"00:00:00:00:00:02"})",
         "missing or invalid setting: invalid MAC address: '00:00:00:00:00'"},
        {R"({"network_device":"eth0","mac":"00:00:00:00:00:01","local_mac":"00-00-00-00-00-0g"})",
         "missing or invalid setting: invalid MAC byte '0g' in '00:00:00:00:00:0g'"},
        {R"({"network_device":"eth0","mac":"00:00:00:00:00:01"})", "missing or invalid setting: 'local_mac' is required"},
    };
    for (const auto& c : cases) {
        auto r = f.create_connector(nlohmann::json::parse(c.json), CommLog::make());
        ASSERT_FALSE(r.has_value()) << c.json;
        EXPECT_EQ(to_string(r.error()), c.error);
    }

    // MACs compare equal whatever their case or separator, and blanks around the EtherType are
    // dropped, but the device name keeps its leading blank.
    auto r = f.create_connector(nlohmann::json::parse(R"({"network_device":" eth0","mac":"0A-1B-2C-3D-4E-5F",
        "local_mac":"02:00:00:00:00:02","ether_type":" 0x88b8 "})"),
                                CommLog::make());
    ASSERT_TRUE(r.has_value());
    auto* c = dynamic_cast<CommEtherConnector*>(r->get());
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->network_device(), " eth0");
    EXPECT_EQ(c->peer_mac(), kA);
    EXPECT_EQ(c->local_mac(), kB);
    EXPECT_EQ(c->ether_type(), 0x88B8);
}

// 0x88B8 and 35000 are the same number. The whole text must be used up and fit 16 bits, so "12ab"
// and "70000" give nothing.
TEST(EtherFactoryTest, EtherTypeTexts) {
    struct Case {
        const char* text;
        std::optional<std::uint16_t> value;
    };
    const Case cases[] = {
        {"0x88B8", 0x88B8}, {"0X88b8", 0x88B8}, {" 35000\t", 0x88B8}, {"6", 6},          {"65535", 65535},
        {"0x", std::nullopt}, {"70000", std::nullopt}, {"", std::nullopt}, {"-1", std::nullopt}, {"12ab", std::nullopt},
        {"0x1_0", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_ether_type(c.text), c.value) << "'" << c.text << "'";
}

// Comparing the dumped text fixes the key order, which is not alphabetical; a JSON object that
// sorts its keys would put elapsedMs before outputPath and fail. An unset error is written as null
// and not left out.
TEST(CaptureStatusTest, RecordKeepsItsFieldOrder) {
    CaptureStatus s;
    s.device = "eth0";
    s.output_path = "/tmp/x.pcap";
    s.packet_count = 3;
    s.elapsed_ms = 1250;
    EXPECT_EQ(to_json(s).dump(),
              R"({"device":"eth0","outputPath":"/tmp/x.pcap","packetCount":3,"elapsedMs":1250,"error":null})");
    s.error = "write to '/tmp/x.pcap': No space left on device";
    EXPECT_EQ(to_json(s)["error"], "write to '/tmp/x.pcap': No space left on device");

    CaptureDevice d;
    d.name = "eth0";
    EXPECT_EQ(to_json(d).dump(), R"({"name":"eth0","desc":null})");
}

}  // namespace
}  // namespace wb::comm
