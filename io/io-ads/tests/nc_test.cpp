// The NC emulation: the axis file, the answers to AMS ports 501 and 511, the NC-to-PLC image
// built per cycle, and a scripted controller that sends its NC requests in the middle of our
// session's own exchanges.

#include "nc/nc.hpp"
#include "wirebench/core/bytes.hpp"
#include "wirebench/io/ads/system.hpp"
#include "wirebench/testing/run.hpp"
#include "wirebench/testing/scripted_comm.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>

namespace wb::io::ads {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A table of texts goes through load_nc_axes, then one parsed axis is checked field by field, the
// limit on the number of axes is tried from both sides, and the axis is turned into its two
// variables.
TEST(NcAxisFile, Readings) {
    struct Case {
        std::string text;
        std::vector<std::uint32_t> ids;  // of the axes read
        std::string error_start;         // non-empty: the reading fails with this start
    };
    // Holds what the reader has to tolerate: a null number and an unknown key with a nested value.
    // Only softLimitMax is given, so the checks below can tell an absent limit from a set one.
    const std::string axis = R"({"axisId": 3, "symbol": "A", "acceleration": null, "moduloFactor": 360,
                                "softLimitMax": 1, "unknown": [1, {"x": 2}]})";
    // Blank text means no axes and is no error. The list may be bare, under "axes" or wrapped in
    // one more array, and an axis may be a row of values whose first is the id. Ids have to be
    // whole numbers that fit 32 bits, so 4294967296 is one too many; a repeated key, a value of
    // the wrong type and text after the JSON also fail.
    const std::vector<Case> cases{
        {"", {}, ""},
        {"  \n ", {}, ""},
        {"[]", {}, ""},
        {R"({"axes": []})", {}, ""},
        {"[" + axis + "]", {3}, ""},
        {R"({"axes": [)" + axis + R"(], "other": 1})", {3}, ""},
        {"[[" + axis + "]]", {3}, ""},
        {R"([[7, "n", "S"], [8]])", {7, 8}, ""},
        {R"({"axes": [{"axisId": -1}]})", {}, "ncAxes: "},
        {R"([{"axisId": 1.5}])", {}, "ncAxes: "},
        {R"([{"axisId": 4294967296}])", {}, "ncAxes: "},
        {R"([{"axisId": 1, "axisId": 2}])", {}, "ncAxes: "},
        {R"([{"symbol": 5}])", {}, "ncAxes: "},
        {R"([{"inverse": 1}])", {}, "ncAxes: "},
        {R"([{"positionArea": "5"}])", {}, "ncAxes: "},
        {R"({"nothing": []})", {}, "ncAxes: "},
        {R"([5])", {}, "ncAxes: "},
        {[] {
             std::string t = "[[0";
             for (int i = 0; i < 22; ++i) t += ",0";
             return t + "]]";  // 23 values
         }(),
         {},
         "ncAxes: "},
        {R"([{}] x)", {}, "ncAxes: "},
    };
    for (const Case& c : cases) {
        auto r = load_nc_axes(c.text);
        if (!c.error_start.empty()) {
            ASSERT_FALSE(r) << c.text;
            // Only the prefix is compared, so the rest of the message can be reworded without
            // touching the table.
            EXPECT_EQ(r.error().substr(0, c.error_start.size()), c.error_start) << r.error();
            continue;
        }
        ASSERT_TRUE(r) << c.text << ": " << r.error();
        std::vector<std::uint32_t> ids;
        for (const NcAxis& a : *r) ids.push_back(a.axis_id);
        EXPECT_EQ(ids, c.ids) << c.text;
    }
    // A bare array and the object form give the same axis.
    auto bare = load_nc_axes("[" + axis + "]");
    ASSERT_TRUE(bare);
    const NcAxis& a = bare->front();
    EXPECT_EQ(a.symbol, "A");
    EXPECT_TRUE(a.modulo);
    EXPECT_FALSE(a.soft_limit_min);
    EXPECT_TRUE(a.soft_limit_max);
    // The text names neither positionArea nor targetWindow: 5 and 0.5 are the defaults of an axis
    // that leaves them out.
    EXPECT_EQ(a.position_area, 5);
    EXPECT_EQ(a.target_window, 0.5);

    // At most 256 axes.
    std::string many = "[";
    // An empty object is a valid axis made of defaults, so 257 of them can fail only by their
    // number.
    for (int i = 0; i < 257; ++i) many += i ? ",{}" : "{}";
    many += "]";
    auto too_many = load_nc_axes(many);
    ASSERT_FALSE(too_many);
    EXPECT_EQ(too_many.error().substr(0, 8), "ncAxes: ");
    // Cuts the last four characters, ",{}]", and closes the array again, which leaves exactly 256
    // axes.
    many = many.substr(0, many.size() - 4) + "]";
    auto most = load_nc_axes(many);
    ASSERT_TRUE(most) << most.error();
    EXPECT_EQ(most->size(), 256u);

    // Each axis gives two variables, in this order: the image we read from the controller (1024
    // bits, 128 bytes) and the one we write to it. The session test relies on the same order.
    auto vars = nc_variables(*bare);
    ASSERT_EQ(vars.size(), 2u);
    EXPECT_EQ(vars[0].name, "A.PlcToNc");
    EXPECT_EQ(vars[0].type_name, "bytes");
    EXPECT_EQ(vars[0].size_in_bits, 1024u);
    EXPECT_FALSE(vars[0].write);
    EXPECT_EQ(vars[1].name, "A.NcToPlc");
    EXPECT_TRUE(vars[1].write);
    EXPECT_TRUE(vars[1].parameters.empty());
}

// A request packet from the controller to one of our AMS ports.
Bytes nc_request(std::uint16_t port, std::uint16_t command, Bytes data, std::uint32_t invoke = 9) {
    // The controller is the source and we are the target, the reverse of the sourceAmsNetId and
    // targetAmsNetId in the session test's settings.
    AmsPeer from;
    from.source = AmsNetId{{5, 1, 2, 3, 1, 1}};
    from.target = AmsNetId{{10, 0, 0, 1, 1, 1}};
    from.source_port = 851;
    from.target_port = port;
    from.invoke_id = invoke;
    Bytes frame = ads_build_request(from, command, data);
    // The handler takes a packet without the TCP prefix, so it is cut off here; the session test
    // puts one back before it sends the packet over the link.
    return Bytes(frame.begin() + kAmsTcpPrefixSize, frame.end());
}

// The body of a Read, or of a Write when `value` is given. `length` is written as passed and not
// derived from the value, so a case can announce 4 bytes and carry 8, or announce 8 and carry
// none.
Bytes rw_data(std::uint32_t group, std::uint32_t offset, std::uint32_t length, std::optional<double> value = {}) {
    ByteWriter w;
    w.u32le(group).u32le(offset).u32le(length);
    if (value) w.u64le(std::bit_cast<std::uint64_t>(*value));
    return w.take();
}

Bytes f64_bytes(double v) {
    ByteWriter w;
    w.u64le(std::bit_cast<std::uint64_t>(v));
    return w.take();
}

// The answer to a Read: result, data length, data. Without data it is the 8 bytes of a refusal,
// the code and a length of 0, where result() below makes the 4 bytes that answer a Write or an
// unsupported request.
Bytes read_answer(std::uint32_t code, Bytes data = {}) {
    ByteWriter w;
    w.u32le(code).u32le(static_cast<std::uint32_t>(data.size())).bytes(data);
    return w.take();
}
Bytes result(std::uint32_t code) {
    ByteWriter w;
    w.u32le(code);
    return w.take();
}

// The axes are shared so that a test can look at the state the handler or source changes. A text
// that does not load is recorded as a failure and leaves the list empty; ASSERT cannot be used in
// a function that returns a value.
std::shared_ptr<NcAxes> axes_of(const std::string& text) {
    auto axes = std::make_shared<NcAxes>();
    auto read = load_nc_axes(text);
    EXPECT_TRUE(read) << read.error();
    if (read) axes->axes = std::move(*read);
    return axes;
}

TEST(NcRequests, Answers) {
    NcRequestHandler handler(axes_of(R"([{"axisId": 1, "symbol": "A"}])"));
    struct Case {
        std::string what;
        Bytes packet;
        // Empty when the handler is to give no answer at all, which differs from an answer that
        // carries an error code.
        std::optional<Bytes> answer;
    };
    // The index group is 0x5000 plus the axis id, so 0x5001 is axis 1 and 0x5002 has no axis here.
    // Offset 1 is the id, 4 bytes and read-only; offset 7 is a double that can be read and
    // written. A bad group gives 0x702, a bad offset 0x703 and a bad length 0x705. Port 501
    // refuses everything sent here with a bare 0x701. The target port sits in bytes 6 and 7: seven
    // bytes end before it is complete, while nine bytes with FF 01 there already name port 511 and
    // get an answer.
    const std::vector<Case> cases{
        {"port 501", nc_request(501, kAdsRead, rw_data(0x5001, 1, 4)), result(0x701)},
        {"port 501 write", nc_request(501, kAdsWrite, rw_data(1, 2, 0)), result(0x701)},
        {"axis id", nc_request(511, kAdsRead, rw_data(0x5001, 1, 4)), read_answer(0, {1, 0, 0, 0})},
        {"axis id, length 2", nc_request(511, kAdsRead, rw_data(0x5001, 1, 2)), read_answer(0x705)},
        {"no axis 2", nc_request(511, kAdsRead, rw_data(0x5002, 1, 4)), read_answer(0x702)},
        {"group 0x5000", nc_request(511, kAdsRead, rw_data(0x5000, 1, 4)), read_answer(0x702)},
        {"offset 3", nc_request(511, kAdsRead, rw_data(0x5001, 3, 4)), read_answer(0x703)},
        {"offset, length 4", nc_request(511, kAdsRead, rw_data(0x5001, 7, 4)), read_answer(0x705)},
        {"offset", nc_request(511, kAdsRead, rw_data(0x5001, 7, 8)), read_answer(0, f64_bytes(0))},
        {"write offset 1", nc_request(511, kAdsWrite, rw_data(0x5001, 1, 8, 1.0)), result(0x703)},
        {"write no axis", nc_request(511, kAdsWrite, rw_data(0x5003, 7, 8, 1.0)), result(0x702)},
        {"write length 4", nc_request(511, kAdsWrite, rw_data(0x5001, 7, 4, 1.0)), result(0x705)},
        {"write without value", nc_request(511, kAdsWrite, rw_data(0x5001, 7, 8)), result(0x705)},
        {"device info", nc_request(511, kAdsReadDeviceInfo, {}), result(0x701)},
        {"port 851", nc_request(851, kAdsRead, rw_data(0x5001, 1, 4)), std::nullopt},
        {"7 bytes", Bytes(7, 0), std::nullopt},
        {"short 511", Bytes{0, 0, 0, 0, 0, 0, 0xFF, 0x01, 0}, result(0x701)},
    };
    // One handler serves the whole table. The offset still reads 0 because no Write in the table
    // is accepted.
    for (const Case& c : cases) EXPECT_EQ(handler.handle(c.packet), c.answer) << c.what;
}

TEST(NcRequests, OffsetWriteKeepsTheActualPosition) {
    auto axes = axes_of(R"([{"axisId": 1, "symbol": "A"}])");
    NcRequestHandler handler(axes);
    EXPECT_EQ(handler.handle(nc_request(511, kAdsWrite, rw_data(0x5001, 7, 8, 8.0))), result(0));
    EXPECT_EQ(handler.handle(nc_request(511, kAdsRead, rw_data(0x5001, 7, 8))), read_answer(0, f64_bytes(8.0)));
    EXPECT_EQ(axes->axes[0].actual_position(), 0.0);
    const Bytes image = nc_to_plc_image(axes->axes[0]);
    // Bytes 44 to 51 of the image are the actual position as a little-endian double. The
    // comparison is bytewise, so unlike the check above it would also notice a negative zero.
    EXPECT_EQ(Bytes(image.begin() + 44, image.begin() + 52), f64_bytes(0.0));
}

// An image travels as a JSON array with one number per byte, lowest byte first: 3, 0, 0, 5 gives
// 0x05000003. An index past the end throws instead of reading garbage.
std::uint32_t u32_at(const nlohmann::json& image, std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v |= image.at(at + i).get<std::uint32_t>() << (8 * i);
    return v;
}

// Only axis A is ever given a PlcToNc value; B shows what an axis without one gets, and its
// settings differ so that its status and info words do too.
TEST(NcCycle, StatusAndInfoWords) {
    auto axes = axes_of(R"([{"axisId": 4, "symbol": "A"}, {"axisId": 5, "symbol": "B", "targetWindow": -1,
                            "moduloFactor": 10, "softLimitMin": 0}])");
    NcAxesSource source(axes);
    EXPECT_EQ(source.name(), "nc-axes");
    EXPECT_FALSE(source.flag());
    // Runs one cycle of the source. Each call with a positive dt also advances the cycle counter,
    // so calls cannot be added or removed freely around the counter checks below.
    auto cycle = [&](nlohmann::json plc_to_nc, double dt = 0.1, bool ok = true) {
        std::vector<ValueUpdate> values(1);
        values[0].name = "A.PlcToNc";
        values[0].value = std::move(plc_to_nc);
        values[0].ok = ok;
        ValueSourceContext ctx;
        ctx.values = values;
        ctx.dt = dt;
        return source.values(ctx);
    };
    constexpr std::uint32_t kIdle = 0x4 | 0x8 | 0x10 | 0x80 | 0x2000000;
    constexpr std::uint32_t kEnabled = kIdle | 0x1 | 0x100000;
    struct Case {
        nlohmann::json image;
        bool ok;
        std::uint32_t status;
    };
    // The rows depend on their order, as the enable carries over from one cycle to the next. A
    // valid but short image clears it, so the next row has to set it again before the rows that
    // must leave it alone. The row with -1 is short as well, yet keeps the enable: bytes out of
    // range make it no image at all. The last row shows that the zeros ignored in the row before
    // do disable when ok.
    const std::vector<Case> cases{
        {nlohmann::json::array({1, 0, 0, 0}), true, kEnabled},
        {nlohmann::json::array({0, 0, 0, 0}), true, kIdle},
        {nlohmann::json::array({1, 0, 0, 0}), true, kEnabled},
        {nlohmann::json::array({1, 0}), true, kIdle},  // shorter than a control word
        {nlohmann::json::array({1, 0, 0, 0}), true, kEnabled},
        {nlohmann::json::array({256, 0, 0, 0}), true, kEnabled},  // not an image: the enable stays
        {nlohmann::json::array({-1}), true, kEnabled},
        {nlohmann::json::array({1.0, 0, 0, 0}), true, kEnabled},
        {"text", true, kEnabled},
        {nlohmann::json::array({0, 0, 0, 0}), false, kEnabled},  // not ok: ignored
        {nlohmann::json::array({0, 0, 0, 0}), true, kIdle},
    };
    for (const Case& c : cases) {
        auto writes = cycle(c.image, 0.1, c.ok);
        ASSERT_EQ(writes.size(), 2u);
        EXPECT_EQ(writes[0].name, "A.NcToPlc");
        ASSERT_EQ(writes[0].value.size(), kNcToPlcSize);
        EXPECT_EQ(u32_at(writes[0].value, 0), c.status) << c.image.dump();
        EXPECT_EQ(u32_at(writes[0].value, 32), 4u);
        EXPECT_EQ(writes[1].name, "B.NcToPlc");
        // A negative target window: never in target.
        EXPECT_EQ(u32_at(writes[1].value, 0), (kIdle & ~0x10u) | 0x40000u);
    }
    // The info word: 3, modulo, soft limits, and the cycle counter, which wraps after 256 cycles
    // with a positive time step and ignores those without.
    const std::uint32_t counter = u32_at(cycle({})[1].value, 36) >> 24;
    EXPECT_EQ(u32_at(cycle({})[0].value, 36) & 0xFFFFFF, 3u);
    // A dt of 0 leaves the counter where the previous call put it, one above `counter`.
    EXPECT_EQ(u32_at(cycle({}, 0)[1].value, 36), 3u | 0x80u | (1u << 18) | ((counter + 1) << 24));
    // These 255 cycles and the one in the next check make 256, a full turn of the 8-bit counter,
    // so it shows the same value again.
    for (int i = 0; i < 255; ++i) cycle({});
    EXPECT_EQ(u32_at(cycle({})[1].value, 36) >> 24, (counter + 1) & 0xFF);
}

TEST(NcCycle, ModuloPosition) {
    auto axes = axes_of(R"([{"axisId": 1, "symbol": "A", "moduloFactor": 360}])");
    NcRequestHandler handler(axes);
    // An offset of -370 moves nothing but the split: set the internal position instead.
    axes->axes[0].internal_position = -370;
    // The turns are rounded down, not towards zero: -370 is -2 turns of 360 plus 350, where
    // truncation would give -1 and -10. The position within the turn therefore stays non-negative.
    const Bytes image = nc_to_plc_image(axes->axes[0]);
    double modulo = 0;
    // Copied out because offset 52 is not a multiple of 8, so the bytes cannot simply be read in
    // place as a double.
    std::memcpy(&modulo, image.data() + 52, 8);
    std::int32_t turns = 0;
    std::memcpy(&turns, image.data() + 60, 4);
    EXPECT_EQ(modulo, 350.0);
    EXPECT_EQ(turns, -2);
    // The 12 bytes of modulo position and turns appear a second time in the image, from byte 112.
    EXPECT_EQ(Bytes(image.begin() + 112, image.begin() + 124), Bytes(image.begin() + 52, image.begin() + 64));
    EXPECT_EQ(image[124], 1);
}

// The controller sends its NC requests between our request and its answer; each is answered in
// turn, and our own exchange still gets its reply.
TEST(NcSession, ControllerRequestsInterleaveWithOurs) {
    auto [link, script] = testing::scripted_comm();
    std::uint32_t next_handle = 0x1000;
    bool interleaved = false;
    std::vector<Bytes> nc_packets{
        nc_request(501, kAdsRead, rw_data(0x5001, 1, 4), 101),
        nc_request(511, kAdsRead, rw_data(0x5001, 1, 4), 102),
        nc_request(511, kAdsWrite, rw_data(0x5001, 7, 8, 2.5), 103),
        nc_request(511, kAdsRead, rw_data(0x5001, 7, 8), 104),
        nc_request(801, kAdsRead, rw_data(0, 0, 4), 105),  // not ours: dropped
    };
    // Plays the controller: called with each frame the session writes, it queues the reply on the
    // link.
    script->on_write = [&](std::span<const std::uint8_t> frame, testing::CommScript& s) {
        const auto packet = frame.subspan(kAmsTcpPrefixSize);
        if (!is_ams_request(packet)) return;  // our answers to the controller
        const std::uint16_t command = ams_command(packet);
        const auto data = ams_packet_data(packet);
        Bytes body;
        // A ReadWrite is taken as a handle lookup, and each one gets a new handle: 0x1000, then
        // 0x1004.
        if (command == kAdsReadWrite) {
            ByteWriter w;
            w.u32le(next_handle);
            next_handle += 4;
            body = read_answer(0, w.take());
        } else if (command == kAdsRead) {
            // The length follows group and offset in the request; its two low bytes are enough for
            // images of 128 bytes.
            const std::uint32_t length = data[8] | data[9] << 8;
            // Done once, at the first Read. The five packets are queued ahead of that Read's own
            // reply, so the session meets them while it is still waiting for it.
            if (!interleaved) {
                interleaved = true;
                for (const Bytes& p : nc_packets) {
                    Bytes framed(kAmsTcpPrefixSize, 0);
                    // Only the lowest byte of the prefix's length field is filled in, which holds
                    // for packets under 256 bytes; the longest here is the 32-byte header plus 20
                    // bytes of data.
                    framed[2] = static_cast<std::uint8_t>(p.size());
                    framed.insert(framed.end(), p.begin(), p.end());
                    s.push(std::move(framed));
                }
            }
            body = read_answer(0, Bytes(length, 0));
        } else {
            body = result(0);
        }
        s.push(ads_sim_build_response(packet, body, false));
    };

    IoConfig config;
    config.settings = {{"sourceAmsNetId", "10.0.0.1.1.1"},
                       {"targetAmsNetId", "5.1.2.3.1.1"},
                       {"ncEmulation", true},
                       {"ncAxes", R"({"axes": [{"axisId": 1, "symbol": "MAIN.Axis"}]})"}};
    // Declared outside the coroutine so that they can be checked after it: ASSERT returns with a
    // plain return, which a coroutine does not allow, hence also the ADD_FAILURE and co_return
    // inside.
    std::vector<ValueUpdate> values;
    std::vector<ValueSourcePtr> sources;
    const bool done = testing::run_task_void([&]() -> Task<void> {
        auto session = co_await ads_system().open_session(std::move(link), config);
        if (!session) {
            ADD_FAILURE() << to_string(session.error());
            co_return;
        }
        values = co_await (*session)->poll();
        sources = (*session)->take_value_sources();
    });
    ASSERT_TRUE(done);
    // The configuration lists no variables, so both values come from the axis in ncAxes.
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(values[0].name, "MAIN.Axis.PlcToNc");
    EXPECT_TRUE(values[0].ok) << values[0].error;
    EXPECT_EQ(values[1].name, "MAIN.Axis.NcToPlc");
    ASSERT_EQ(sources.size(), 1u);
    EXPECT_EQ(sources[0]->name(), "nc-axes");

    // Our answers, in the order asked, to the controller's invoke ids.
    std::vector<std::pair<std::uint32_t, Bytes>> answers;
    // The script holds everything the session wrote, so its own requests are skipped and only its
    // answers to the controller remain.
    for (const Bytes& w : script->writes) {
        const auto packet = std::span<const std::uint8_t>(w).subspan(kAmsTcpPrefixSize);
        if (is_ams_request(packet)) continue;
        const auto data = ams_packet_data(packet);
        answers.emplace_back(ams_invoke_id(packet), Bytes(data.begin(), data.end()));
    }
    // Request 105 went to port 801 and has no entry. 104 reads the 2.5 that 103 wrote, which holds
    // only if the requests are handled in the order they arrive.
    const std::vector<std::pair<std::uint32_t, Bytes>> want{
        {101, result(0x701)},
        {102, read_answer(0, {1, 0, 0, 0})},
        {103, result(0)},
        {104, read_answer(0, f64_bytes(2.5))},
    };
    EXPECT_EQ(answers, want);
}

}  // namespace
}  // namespace wb::io::ads
