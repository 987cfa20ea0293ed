// The ADS session: connect settings and their failures, variable addresses, read spans, symbol
// lookup in both forms, polls with a failing span, write classes and the release of handles,
// against a scripted controller that answers every request with a function of the test's own.

#include "ads_session.hpp"

#include "wirebench/core/bytes.hpp"
#include "wirebench/io/ads/ams.hpp"
#include "wirebench/io/ads/system.hpp"
#include "wirebench/testing/run.hpp"
#include "wirebench/testing/scripted_comm.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace wb::io::ads {
namespace {

using Bytes = std::vector<std::uint8_t>;

// One decoded request. `length` is the number of bytes to read for Read and ReadWrite, but the
// number of bytes written for Write.
struct Request {
    std::uint16_t command = 0;
    std::uint32_t group = 0;
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
    Bytes payload;  // write data
};

// Expects the AMS packet without its TCP prefix. The three common fields are taken in wire order,
// so the reads cannot be rearranged. For a plain Read the payload stays empty.
Request decode(std::span<const std::uint8_t> packet) {
    Request r;
    r.command = ams_command(packet);
    ByteReader in(ams_packet_data(packet));
    r.group = in.u32le();
    r.offset = in.u32le();
    r.length = in.u32le();
    // ReadWrite carries a fourth number, the size of the data sent, between the read length and
    // the data. Using r.length here would take the wrong number of bytes.
    if (r.command == kAdsReadWrite) {
        const std::uint32_t n = in.u32le();
        auto b = in.bytes(n);
        r.payload.assign(b.begin(), b.end());
    } else if (r.command == kAdsWrite) {
        auto b = in.bytes(r.length);
        r.payload.assign(b.begin(), b.end());
    }
    return r;
}

// A bare little-endian result code: 0x745 becomes 45 07 00 00. It is the whole answer to a Write,
// and also serves as a refusal of a Read or ReadWrite, where no data follows.
Bytes code_body(std::uint32_t code) {
    ByteWriter w;
    w.u32le(code);
    return w.take();
}

// The answer to a successful read: code 0, the byte count, then the data. For the single byte 7
// that is 00000000 01000000 07 in hex.
Bytes data_body(const Bytes& data) {
    ByteWriter w;
    w.u32le(0).u32le(static_cast<std::uint32_t>(data.size())).bytes(data);
    return w.take();
}

using Answer = std::function<std::optional<Bytes>(const Request&)>;  // none: no reply at all

// A controller behind a scripted link: every request frame is answered by `answer`.
struct Controller {
    std::shared_ptr<testing::CommScript> script;
    // Requests in the order they arrived, including those left unanswered. Tests use it to check
    // what was sent as well as how often.
    std::vector<Request> seen;
    std::optional<CommError> silence;  // the link's answer to a request left unanswered
};

// Returns the link for the session and the record for the test. Replies are queued from inside the
// session's own write, so no second thread or real socket is needed. The `answer` function
// supplies just the body of a reply.
std::pair<CommPtr, std::shared_ptr<Controller>> controller(Answer answer) {
    auto [link, script] = testing::scripted_comm();
    auto c = std::make_shared<Controller>();
    c->script = script;
    // The Controller owns the script and the script owns this callback, so a shared pointer
    // captured here would form a cycle and neither would be freed.
    std::weak_ptr<Controller> weak = c;
    script->on_write = [answer, weak](std::span<const std::uint8_t> frame, testing::CommScript& s) {
        auto self = weak.lock();
        // Each write is taken as one complete frame. Decoding and building the reply both work on
        // the packet after the prefix.
        const auto packet = frame.subspan(kAmsTcpPrefixSize);
        const Request r = decode(packet);
        // Recorded before the answer is chosen, so a request that ends in a timeout is still seen.
        // If the test has dropped the Controller, replies go on and just the recording stops.
        if (self) self->seen.push_back(r);
        auto body = answer(r);
        if (!body) {
            // The timeout is queued as a ready-made error, so the session sees a silent controller
            // without the test waiting a second.
            s.push_error(CommError::timeout(1000));
            return;
        }
        // The reply is built from the request packet, so it belongs to the request the session is
        // waiting on.
        s.push(ads_sim_build_response(packet, *body, false));
    };
    return {std::move(link), c};
}

// The two net ids are enough to connect; the ports and the timeout then fall back to their
// defaults.
nlohmann::json base_settings() {
    return {{"sourceAmsNetId", "10.0.0.1.1.1"}, {"targetAmsNetId", "5.1.2.3.1.1"}};
}

// An empty group or offset leaves the parameter out instead of storing "". A variable with neither
// is looked up by its name when the session opens.
VariableDef var(std::string name, std::string type, std::uint32_t bits, std::string group = "",
                std::string offset = "") {
    VariableDef v;
    v.name = std::move(name);
    v.type_name = std::move(type);
    v.size_in_bits = bits;
    if (!group.empty()) v.parameters["AdsIndexGroup"] = group;
    if (!offset.empty()) v.parameters["AdsIndexOffset"] = offset;
    return v;
}

// The lambda captures by reference, which holds because run_task returns the task's result and so
// finishes before `link` and `config` go out of scope.
SessionResult<IoSessionPtr> open(CommPtr link, IoConfig config) {
    return testing::run_task([&]() -> Task<SessionResult<IoSessionPtr>> {
        co_return co_await ads_system().open_session(std::move(link), config);
    });
}

// The cast to a reference throws if the session is of another type, so a wrong type cannot go
// unnoticed.
AdsSession& ads(IoSessionPtr& s) { return dynamic_cast<AdsSession&>(*s); }

// Gives success a text of its own, so a connect that should have failed shows up as a plain
// mismatch.
std::string error_text(const SessionResult<IoSessionPtr>& r) { return r ? std::string("<ok>") : to_string(r.error()); }

// The failing rows compare the whole error text; the others check which AMS ports the session
// settled on.
TEST(AdsConnect, SettingsFailuresAndPorts) {
    struct Case {
        nlohmann::json settings;
        std::string error;  // empty: connects
        std::uint16_t target_port = 0;
        std::uint16_t source_port = 32905;
    };
    // Keys in `extra` replace those of the base settings, which is how a row can blank out a net
    // id.
    auto with = [](nlohmann::json extra) {
        nlohmann::json s = base_settings();
        s.update(extra);
        return s;
    };
    // The version text is compared exactly: "TwinCAT 3" gives port 851, while "twincat 3" falls
    // back to 801 like a missing version. An explicit amsPortTarget wins over the version, so 852
    // is used together with "TwinCAT 2".
    const std::vector<Case> cases = {
        {with({{"sourceAmsNetId", ""}}), "invalid source AmsNetId"},
        {with({{"targetAmsNetId", "1.2.3.4.5"}}), "invalid target AmsNetId"},
        // Before any byte goes out: the pin needs the connection's address.
        {with({{"secureAds", true}}),
         "Secure ADS needs the connection address to pin the PLC's certificate              against, and none was "
         "supplied"},
        {with({{"ncEmulation", true}}), "ncEmulation is on but ncAxes defines no axes"},
        {with({{"ncEmulation", true}, {"ncAxes", "{\"axes\": []}"}}), "ncEmulation is on but ncAxes defines no axes"},
        {with({{"twincatVersion", "TwinCAT 3"}}), "", 851},
        {with({{"twincatVersion", "TwinCAT 2"}}), "", 801},
        {with({{"twincatVersion", "twincat 3"}}), "", 801},
        {base_settings(), "", 801},
        {with({{"twincatVersion", "TwinCAT 2"}, {"amsPortTarget", 852}}), "", 852},
        {with({{"amsPortSource", 40000}}), "", 801, 40000},
    };
    for (const auto& c : cases) {
        auto [link, ctl] = controller([](const Request&) { return code_body(0); });
        IoConfig config;
        config.settings = c.settings;
        auto r = open(std::move(link), config);
        if (!c.error.empty()) {
            EXPECT_EQ(error_text(r), c.error) << c.settings.dump();
            continue;
        }
        ASSERT_TRUE(r) << error_text(r);
        EXPECT_EQ(ads(*r).peer().target_port, c.target_port) << c.settings.dump();
        EXPECT_EQ(ads(*r).peer().source_port, c.source_port) << c.settings.dump();
        // Asked twice, as taking the list must work again after the first call, even when there
        // was nothing to take.
        EXPECT_TRUE((*r)->take_value_sources().empty());
        EXPECT_TRUE((*r)->take_value_sources().empty());
    }
}

TEST(AdsSystemTest, DescriptorAndTimeouts) {
    const AdsSystem& sys = ads_system();
    EXPECT_EQ(sys.io_type(), "ADS");
    EXPECT_EQ(sys.settings_view_id(), "io.ads.settings");
    EXPECT_EQ(sys.default_comm_type(), CommType::TcpClient);
    // Compared as parsed JSON, so key order and spacing do not matter. secureAds is not among the
    // defaults although it has a settings field.
    const IoSettings defaults = sys.default_settings();
    EXPECT_EQ(defaults.settings(), nlohmann::json::parse(R"({"sourceAmsNetId":"","targetAmsNetId":"",
        "twincatVersion":"TwinCAT 2","amsPortTarget":0,"amsPortSource":32905,"ncEmulation":false,"ncAxes":""})"));
    // An assertion that stops the test, because the next line indexes into the list.
    ASSERT_EQ(sys.settings_fields().size(), 12u);
    EXPECT_EQ(sys.settings_fields()[5].label, "Secure ADS (TLS, port 8016)");
    IoConfig config;
    // The config is changed step by step: 1000 ms by default, 5000 ms once Secure ADS is on, and
    // no limit when timeoutMs is 0, which also overrides the Secure ADS default.
    EXPECT_EQ(sys.reply_timeout(config), std::chrono::milliseconds(1000));
    config.settings["secureAds"] = true;
    EXPECT_EQ(sys.reply_timeout(config), std::chrono::milliseconds(5000));
    config.settings["timeoutMs"] = 0;
    EXPECT_EQ(sys.reply_timeout(config), std::nullopt);
}

// Each row parses one variable, which must end up either in `addressed` or in `errors`.
TEST(AdsVariables, AddressTexts) {
    struct Case {
        std::string group;
        std::string offset;
        std::uint32_t bits;
        std::string error;  // empty: addressed
        std::uint32_t want_group = 0;
    };
    // Surrounding spaces and a plus sign are accepted, and an empty text counts as 0. Hex is not:
    // 0x4020 has to be written as 16416. The range ends at 2^32 - 1, so 4294967296 is the first
    // number refused. A width of 0 is an error even when the address is good.
    const std::vector<Case> cases = {
        {"  +16416 ", "4", 16, "", 16416},
        {"", "", 16, "", 0},
        {"0x4020", "", 16, "AdsIndexGroup \"0x4020\" is not a number in 0..=4294967295"},
        {"-1", "", 16, "AdsIndexGroup \"-1\" is not a number in 0..=4294967295"},
        {"4294967296", "", 16, "AdsIndexGroup \"4294967296\" is not a number in 0..=4294967295"},
        {"16416", "x1", 16, "AdsIndexOffset \"x1\" is not a number in 0..=4294967295"},
        {"4294967295", "4294967295", 8, "", 4294967295u},
        {"16416", "0", 0, "no size: the variable is 0 bits wide, so there is nothing to read; set its size"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_ads_variables({var("v", "UInt16 LittleEndian", c.bits, c.group, c.offset)});
        if (c.error.empty()) {
            ASSERT_EQ(parsed.addressed.size(), 1u) << c.group;
            EXPECT_EQ(parsed.addressed[0].index_group, c.want_group);
        } else {
            ASSERT_EQ(parsed.errors.size(), 1u) << c.group;
            EXPECT_EQ(parsed.errors[0].error, c.error);
        }
    }
    // The literal is split because "\xBCb" would be read as one longer hex escape. The two UTF-8
    // bytes of the character become a single "?", and a zero byte ends the name.
    EXPECT_EQ(ads_symbol_request("a\xC3\xBC" "b"), (Bytes{'a', '?', 'b', 0}));
    // A leading dot is added just when there is none, so normalizing twice does no harm.
    EXPECT_EQ(normalize_symbol_name("MAIN.x"), ".MAIN.x");
    EXPECT_EQ(normalize_symbol_name(".x"), ".x");
}

// Checks which variables share one read. Offsets count bytes while sizes are in bits, so 16 bits
// at offset 2 cover bytes 2 and 3.
TEST(AdsSpans, LimitsAndHandles) {
    std::vector<AdsVariable> vars;
    auto add = [&](std::uint32_t group, std::uint32_t offset, std::uint32_t bits) {
        AdsVariable v;
        v.name = "v" + std::to_string(vars.size());
        v.type_name = "UInt8";
        v.index_group = group;
        v.index_offset = offset;
        v.size_in_bits = bits;
        vars.push_back(v);
    };
    // The first three variables cover bytes 0-1, 2-3 and 8-11 and become one span of 12, reading
    // across the 4 unused bytes. Offset 100 is too far away and gets its own. In group 0x4021 the
    // 8 unused bytes between offsets 0 and 9 already split the read.
    add(0x4020, 0, 16);
    add(0x4020, 2, 16);
    add(0x4020, 8, 32);
    add(0x4020, 100, 8);
    add(0x4021, 0, 8);
    add(0x4021, 9, 8);
    // For reads by handle the offset field holds the handle, not a position. 0x1000 and 0x1001 are
    // therefore two unrelated variables and must not be merged, although the numbers are
    // neighbours.
    add(kAdsValueByHandle, 0x1000, 8);
    add(kAdsValueByHandle, 0x1001, 8);
    AdsPoller p = ads_poller_new(vars, {});
    std::vector<std::pair<std::uint32_t, std::pair<std::uint64_t, std::uint64_t>>> spans;
    for (const auto& s : p.spans()) spans.push_back({p.key_of(s), {s.start, s.length}});
    const decltype(spans) want = {{0x4020, {0, 12}},          {0x4020, {100, 1}},       {0x4021, {0, 1}},
                                  {0x4021, {9, 1}},           {kAdsValueByHandle, {0x1000, 1}},
                                  {kAdsValueByHandle, {0x1001, 1}}};
    EXPECT_EQ(spans, want);
}

// A controller that knows `.x` (handle 0x20), `MAIN.y` as written (0x30), answers handle 0 for
// `.zero`/`zero` and fails `bad` with 0x705.
std::optional<Bytes> symbol_controller(const Request& r) {
    if (r.command == kAdsReadWrite && r.group == kAdsGetSymbolHandle) {
        // Drops the zero byte that ends the name in the request.
        const std::string name(r.payload.begin(), r.payload.end() - 1);
        static const std::map<std::string, std::uint32_t> known = {{".x", 0x20}, {"MAIN.y", 0x30}, {"zero", 0},
                                                                   {".zero", 0}};
        // Differs from the 0x710 given for unknown names: 0x710 makes the session try the dotted
        // form, this code does not.
        if (name == "bad") return code_body(0x705);
        if (name == "slow") return std::nullopt;
        auto it = known.find(name);
        if (it == known.end()) return code_body(0x710);
        ByteWriter w;
        // Result code 0, four bytes of data, then the handle. A handle of 0 comes in an answer
        // that otherwise looks successful.
        w.u32le(0).u32le(4).u32le(it->second);
        return w.take();
    }
    // Any read gets as many bytes of 7 as it asked for, so the tests can tell that a value arrived
    // without caring which handle it came from.
    if (r.command == kAdsRead) return data_body(Bytes(r.length, 7));
    return code_body(0);
}

TEST(AdsSymbols, LookedUpAsWrittenThenDotted) {
    auto [link, ctl] = controller(symbol_controller);
    IoConfig config;
    config.settings = base_settings();
    // "x" and ".x" lead to the same handle 0x20 by different routes; the other names cover a
    // direct hit, a zero handle, an unknown symbol and a refused one.
    config.variables = {var("x", "UInt8", 8),    var("MAIN.y", "UInt8", 8), var("zero", "UInt8", 8),
                        var("nope", "UInt8", 8), var("bad", "UInt8", 8),    var(".x", "UInt8", 8)};
    auto r = open(std::move(link), config);
    ASSERT_TRUE(r) << error_text(r);
    std::vector<std::string> asked;
    // Works because opening the session has sent nothing but lookups so far; a request with an
    // empty payload would break the end() - 1.
    for (const auto& q : ctl->seen) asked.emplace_back(q.payload.begin(), q.payload.end() - 1);
    // Nine lookups for six variables: x, zero and nope are each asked again with a dot, where a
    // handle of 0 counts as not found. MAIN.y and .x succeed as written, and bad is not retried.
    EXPECT_EQ(asked, (std::vector<std::string>{"x", ".x", "MAIN.y", "zero", ".zero", "nope", ".nope", "bad", ".x"}));

    auto values = testing::run_task([&]() -> Task<std::vector<ValueUpdate>> { co_return co_await (*r)->poll(); });
    std::map<std::string, ValueUpdate> by_name;
    for (const auto& v : values) by_name[v.name] = v;
    EXPECT_TRUE(by_name["x"].ok);
    EXPECT_TRUE(by_name["MAIN.y"].ok);
    // The message names the last form tried, hence the dot for zero and nope but not for bad.
    EXPECT_EQ(by_name["zero"].error, "symbol not found on the PLC: .zero");
    EXPECT_EQ(by_name["nope"].error,
              "symbol not resolved on the PLC: .nope: ADS error: device symbol not found (ADS error 0x710)");
    EXPECT_EQ(by_name["bad"].error, "symbol not resolved on the PLC: bad: ADS error: no access rights (ADS error 0x705)");
    // The handles were read by handle, one span each.
    std::vector<std::uint32_t> read_offsets;
    for (const auto& q : ctl->seen)
        if (q.command == kAdsRead) read_offsets.push_back(q.offset);
    // Handle 0x20 is read twice, as each variable keeps its own lookup even when two of them end
    // at the same symbol. The three failed names cause no read.
    EXPECT_EQ(read_offsets, (std::vector<std::uint32_t>{0x20, 0x30, 0x20}));

    // Closing releases both handles with writes to 0xF006.
    ctl->seen.clear();
    testing::run_task([&]() -> Task<void> { co_await (*r)->close(); });
    std::vector<Bytes> released;
    for (const auto& q : ctl->seen) {
        EXPECT_EQ(q.command, kAdsWrite);
        EXPECT_EQ(q.group, kAdsReleaseHandle);
        released.push_back(q.payload);
    }
    // One release per successful lookup, so 0x20 is given back twice. The zero handle is not
    // released. Each payload is the handle as four little-endian bytes.
    EXPECT_EQ(released, (std::vector<Bytes>{{0x20, 0, 0, 0}, {0x30, 0, 0, 0}, {0x20, 0, 0, 0}}));
}

// A refused lookup costs one variable, as with "bad" above, but a lookup without a reply is a
// fault of the link and makes the whole open fail.
TEST(AdsSymbols, ALookupThatTimesOutFailsTheConnect) {
    auto [link, ctl] = controller(symbol_controller);
    IoConfig config;
    config.settings = base_settings();
    config.variables = {var("slow", "UInt8", 8)};
    EXPECT_EQ(error_text(open(std::move(link), config)), "comm error: no reply within 1000 ms");
}

TEST(AdsPoll, AFailedSpanDoesNotStopTheNext) {
    auto [link, ctl] = controller([](const Request& r) -> std::optional<Bytes> {
        if (r.group == 2) return code_body(0x702);
        // The data repeats the group number, so a value of 3 proves that it came from group 3 and
        // not from a neighbouring span.
        return data_body(Bytes(r.length, static_cast<std::uint8_t>(r.group)));
    });
    IoConfig config;
    config.settings = base_settings();
    config.variables = {var("a", "UInt8", 8, "1", "0"), var("b", "UInt8", 8, "2", "0"), var("c", "UInt8", 8, "3", "0"),
                        var("d", "UInt8", 0, "3", "1")};
    auto r = open(std::move(link), config);
    ASSERT_TRUE(r) << error_text(r);
    auto values = testing::run_task([&]() -> Task<std::vector<ValueUpdate>> { co_return co_await (*r)->poll(); });
    // Results are checked by position, so they must come back in the order of the variables, with
    // the failed ones in their places.
    ASSERT_EQ(values.size(), 4u);
    EXPECT_EQ(values[0].value, 1);
    EXPECT_EQ(values[1].error, "ADS error: invalid index group (ADS error 0x702)");
    EXPECT_EQ(values[2].value, 3);
    EXPECT_EQ(values[3].error, "no size: the variable is 0 bits wide, so there is nothing to read; set its size");
    // Three reads for four variables: the refusal in group 2 did not stop the read of group 3, and
    // the variable without a size was never asked for.
    EXPECT_EQ(ctl->seen.size(), 3u);
}

TEST(AdsWrites, ClassesOfFailure) {
    struct Case {
        AdsError error;
        WriteErrorClass cls;
    };
    // The controller's codes 0x745 and 0x746 are worth another try and 0x702 is not. A missing or
    // unmatched reply says nothing about the variable, so it counts as a fault of the link.
    const std::vector<Case> cases = {
        {AdsError::with_code(0x745), WriteErrorClass::Retry},
        {AdsError::with_code(0x746), WriteErrorClass::Retry},
        {AdsError::with_code(0x702), WriteErrorClass::GiveUp},
        {AdsError::message("no matching ADS reply"), WriteErrorClass::LinkFault},
        {AdsError::from_comm(CommError::timeout(1000)), WriteErrorClass::LinkFault},
    };
    for (const auto& c : cases) {
        // Classification needs no open session, so a temporary driver is enough.
        const WriteFailure f = AdsDriver{}.classify_write_error({"v"}, c.error);
        EXPECT_EQ(f.error_class, c.cls) << to_string(c.error);
        EXPECT_EQ(f.message, to_string(c.error));
    }
    // Through the session: the write goes out as one Write of the variable's bytes.
    auto [link, ctl] = controller([](const Request& r) -> std::optional<Bytes> {
        if (r.command == kAdsWrite) return code_body(0x745);
        return data_body(Bytes(r.length, 0));
    });
    IoConfig config;
    config.settings = base_settings();
    config.variables = {var("w", "UInt16 LittleEndian", 16, "16416", "4")};
    auto r = open(std::move(link), config);
    ASSERT_TRUE(r) << error_text(r);
    std::vector<WriteRequest> writes(1);
    writes[0].name = "w";
    writes[0].value = 0x1234;
    auto w = testing::run_task(
        [&]() -> Task<SessionResult<void>> { co_return co_await (*r)->write_values(std::move(writes)); });
    ASSERT_FALSE(w);
    // Checked before the next line follows the pointer: an error of another kind carries no list
    // of failures.
    ASSERT_TRUE(w.error().failures());
    EXPECT_EQ(w.error().failures()->failures[0].error_class, WriteErrorClass::Retry);
    // The write was the last thing sent, so it is the last entry. 0x1234 goes out low byte first,
    // as 34 12.
    const Request& sent = ctl->seen.back();
    EXPECT_EQ(sent.group, 16416u);
    EXPECT_EQ(sent.offset, 4u);
    EXPECT_EQ(sent.payload, (Bytes{0x34, 0x12}));
}

}  // namespace
}  // namespace wb::io::ads
