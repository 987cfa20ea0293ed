// The broker topic scan: address parsing, scan modes, rows and variable names as pure
// functions; then whole scans against our broker simulator and against mosquitto seeded with
// retained JSON, text and binary payloads, in each payload format.

#include "wirebench/comm/tcp.hpp"
#include "wirebench/io/mqtt/broker.hpp"
#include "wirebench/io/mqtt/system.hpp"
#include "wirebench/loaders/mqtt/broker_loader.hpp"
#include "wirebench/testing/child_process.hpp"
#include "wirebench/testing/free_port.hpp"
#include "wirebench/testing/peer.hpp"
#include "wirebench/testing/runtime.hpp"
#include "wirebench/testing/tasks.hpp"
#include "wirebench/testing/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace wb::loaders::mqtt {
namespace {

using nlohmann::json;
using io::mqtt::PayloadFormat;
using io::mqtt::SeenTopic;

// Copies the characters one for one into payload bytes. A literal passed here ends at its first
// NUL, so payloads that contain one must be built another way.
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// One string serves both outcomes: a parsed address is compared by its display text and a failed
// one by its error, so a row that changes from success to failure shows up as a plain text
// mismatch.
TEST(BrokerAddress, ParsesEveryForm) {
    struct Case {
        json settings;
        std::string shown;  // display text, or the error
    };
    const std::vector<Case> cases = {
        {{{"hostname", "broker"}}, "mqtt://broker:1883"},
        {{{"hostname", "broker"}, {"tls", true}}, "mqtts://broker:8883"},
        {{{"hostname", "broker"}, {"port", 1884}}, "mqtt://broker:1884"},
        {{{"hostname", "broker"}, {"port", 0}}, "mqtt://broker:1883"},
        {{{"hostname", "broker"}, {"port", 70000}}, "mqtt://broker:1883"},
        {{{"hostname", " MQTTS://Broker:8884/ "}}, "mqtts://Broker:8884"},
        {{{"hostname", "mqtt://broker/extra"}}, "mqtt://broker/extra:1883"},
        {{{"hostname", "mqtt://broker"}, {"port", 1884}}, "mqtt://broker:1883"},
        {{{"hostname", "broker:1883/x"}}, "not a port number: 1883/x"},
        {{{"hostname", "WSS://broker:8084/mqtt"}}, "WSS://broker:8084/mqtt"},
        {{{"hostname", ""}, {"endpoint", "ws://h:9001/mqtt"}}, "ws://h:9001/mqtt"},
        {{{"hostname", ""}, {"endpoint", ""}}, "enter the broker's address"},
        {json(nullptr), "enter the broker's address"},
        {{{"hostname", "tcp://broker"}}, "tcp://broker: use mqtt://, mqtts://, ws:// or wss:// (or just host:port)"},
        {{{"hostname", "[::1]:1884"}}, "mqtt://::1:1884"},
        {{{"hostname", "[::1"}}, "unclosed [ in [::1"},
        {{{"hostname", "::1"}}, "mqtt://::1:1883"},
        {{{"hostname", "[::1]x"}}, "mqtt://::1:1883"},
        {{{"hostname", "h:+99"}}, "mqtt://h:99"},
        {{{"hostname", "h:65536"}}, "not a port number: 65536"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings.dump());
        auto t = parse_broker_address(c.settings);
        EXPECT_EQ(t ? display_text(*t) : t.error(), c.shown);
    }
}

// The two scan modes are offered as two machines of the same broker. Choosing a machine chooses
// how long get_points listens.
TEST(BrokerScanModes, TwoMachinesAndTheirListeningTime) {
    MqttBrokerLoader loader;
    EXPECT_EQ(loader.id(), "mqtt-broker");
    EXPECT_EQ(loader.group(), "MQTT");
    EXPECT_EQ(loader.label(), "Topics on a broker (live)");
    EXPECT_EQ(loader.host_prompt()->label, "Enter the broker's address:");
    // The system name is matched with its case: "MQTT" is accepted and "mqtt" is not.
    EXPECT_TRUE(loader.accepts_io_system("MQTT"));
    EXPECT_FALSE(loader.accepts_io_system("mqtt"));
    // The settings must be in place before get_machines, which builds both rows from the address
    // in them.
    loader.set_settings(json{{"hostname", "mqtt://broker:1883"}});
    testing::Runtime rt;
    auto machines = rt.run(loader.get_machines());
    ASSERT_TRUE(machines.has_value());
    ASSERT_EQ(machines->size(), 2u);
    EXPECT_EQ((*machines)[0].name, "broker");
    EXPECT_EQ((*machines)[1].name, "broker");
    // The machine's name holds the bare host, while its hostname field carries the text that tells
    // the two modes apart.
    EXPECT_EQ((*machines)[0].hostname, "Quick scan: listen 3 s at mqtt://broker:1883");
    EXPECT_EQ((*machines)[1].hostname, "Long scan: listen 20 s at mqtt://broker:1883");
    // The listening time travels as decimal text in the machine's parameters; listen_seconds turns
    // it back into a number.
    EXPECT_EQ((*machines)[1].parameters.at("listenSecs"), "20");

    // New settings replace the old address. Scheme, brackets, port and path are all stripped to
    // get the name, leaving "::1".
    loader.set_settings(json{{"hostname", "wss://[::1]:8084/mqtt"}});
    machines = rt.run(loader.get_machines());
    ASSERT_TRUE(machines.has_value());
    EXPECT_EQ((*machines)[0].name, "::1");

    // Absent, unreadable, negative or overflowing text falls back to the quick scan's 3 s; twenty
    // nines do not fit in 64 bits. A readable number is kept, 0 included, but capped, so 86401
    // becomes 86400.
    const std::vector<std::pair<std::optional<std::string>, std::uint64_t>> secs = {
        {std::nullopt, 3}, {"abc", 3}, {"-5", 3}, {"+7", 7}, {"0", 0}, {"86401", 86400}, {"99999999999999999999", 3}};
    for (const auto& [text, want] : secs) {
        VarMachineDto m;
        // Without a text the key is left out altogether, which tests the missing parameter and not
        // an empty one.
        if (text) m.parameters["listenSecs"] = *text;
        EXPECT_EQ(listen_seconds(m), want) << text.value_or("(none)");
    }
}

TEST(BrokerScanRows, EveryPayloadFormat) {
    // One topic per kind of payload: empty, empty object, bare number, nested object, and text
    // that does not parse.
    const std::vector<SeenTopic> seen = {
        {"e", {}},
        {"o", bytes("{}")},
        {"s", bytes("21.5")},
        {"t", bytes(R"({"a":{"b":[1,2.5]},"c":"x"})")},
        {"x", bytes("  not json ")},
    };
    std::vector<std::string> labels;
    std::vector<std::string> types;
    // In JSON format a topic gives one row per leaf, so five topics become seven rows: "t" alone
    // yields /a/b/0, /a/b/1 and /c.
    for (const TopicRow& r : rows_for_topics(seen, PayloadFormat::Json)) {
        labels.push_back(point_label(r));
        types.push_back(r.type_name + "/" + std::to_string(r.size_in_bits));
    }
    // A label is the topic, an arrow and path when the value lies inside a document, then the
    // sample. An empty payload has no sample part, an empty object counts as a leaf, and the
    // spaces around "not json" are trimmed.
    EXPECT_EQ(labels, (std::vector<std::string>{"e", "o   = {}", "s   = 21.5", "t \u2192 /a/b/0   = 1",
                                                "t \u2192 /a/b/1   = 2.5", "t \u2192 /c   = x", "x   = not json"}));
    // The type comes from the sampled value: 1 is an int of 32 bits and 2.5 a double of 64. Text
    // has no fixed width, hence size 0.
    EXPECT_EQ(types, (std::vector<std::string>{"string/0", "string/0", "double/64", "int/32", "double/64", "string/0",
                                               "string/0"}));

    // Text format never opens a document, so there is exactly one row per topic and index 3 is
    // still "t".
    const auto text = rows_for_topics(seen, PayloadFormat::Text);
    ASSERT_EQ(text.size(), seen.size());
    EXPECT_EQ(point_label(text[3]), R"(t   = {"a":{"b":[1,2.5]},"c":"x"})");

    // Twenty bytes, A0 to B3, exceed the 16 that a binary sample shows. The sample stops at AF
    // with an ellipsis, yet the size covers the whole payload: 20 * 8 = 160 bits.
    std::vector<std::uint8_t> twenty(20);
    for (std::size_t i = 0; i < twenty.size(); ++i) twenty[i] = static_cast<std::uint8_t>(0xA0 + i);
    const auto bin = rows_for_topics({{"b", twenty}, {"e", {}}}, PayloadFormat::Binary);
    ASSERT_EQ(bin.size(), 2u);
    EXPECT_EQ(bin[0].sample, "A0 A1 A2 A3 A4 A5 A6 A7 A8 A9 AA AB AC AD AE AF \u2026");
    EXPECT_EQ(bin[0].type_name, "bytes");
    EXPECT_EQ(bin[0].size_in_bits, 160u);
    EXPECT_EQ(point_label(bin[1]), "e");
}

TEST(BrokerScanRows, PayloadsNestedDeeperThanTheJsonReaderTakesAreText) {
    // A broker may carry anything: a payload nested a hundred thousand levels deep must not take
    // the scan down. Past the reader's depth it is text, as the session reads it too.
    const auto nested = [](std::string_view open, std::string_view middle, std::string_view close, std::size_t depth) {
        std::string text;
        for (std::size_t i = 0; i < depth; ++i) text += open;
        text += middle;
        for (std::size_t i = 0; i < depth; ++i) text += close;
        return text;
    };
    // Both payloads are well-formed JSON, so depth is the only thing that can make them text. The
    // arrays come to 200,000 bytes and the objects to 240,001.
    const std::string arrays = nested("[", "", "]", 100'000);
    const std::string objects = nested(R"({"a":)", "1", "}", 40'000);
    for (const std::string& payload : {arrays, objects}) {
        const auto rows = rows_for_topics({{"deep", bytes(payload)}}, PayloadFormat::Json);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].type_name, "string");
        // A long sample is cut to 39 characters plus the ellipsis, 40 in all.
        EXPECT_EQ(rows[0].sample, payload.substr(0, 39) + "\u2026");
        // The session's decoder must give the same answer as the scan, or a variable offered here
        // as a string would read differently once in use.
        EXPECT_EQ(io::mqtt::decode_payload(PayloadFormat::Json, bytes(payload), "", "string"), payload);
    }
    // At the reader's depth it is still JSON, its leaves taken eight levels down.
    const std::string deepest = nested("[", "7", "]", 127);
    const auto rows = rows_for_topics({{"d", bytes(deepest)}}, PayloadFormat::Json);
    ASSERT_EQ(rows.size(), 1u);
    // Flattening stops after eight steps. What lies below, here 119 more levels of arrays, becomes
    // one row whose sample is its JSON text.
    EXPECT_EQ(rows[0].path, "/0/0/0/0/0/0/0/0");
    EXPECT_EQ(rows[0].sample, deepest.substr(8, 39) + "\u2026");
}

TEST(TopicRecorderTest, KeepsTheNewestPayloadWithinItsCaps) {
    io::mqtt::TopicRecorder r;
    // A repeated topic reuses its entry: a thousand records take one place and the last payload,
    // "999", is the one kept.
    for (int i = 0; i < 1000; ++i) r.record("a/same", bytes(std::to_string(i)), false);
    // With "a/same" already held, only kMaxTopics - 1 of these find room and the last 11 are
    // dropped. A full recorder turns new topics away and does not evict old ones.
    for (std::size_t i = 0; i < io::mqtt::TopicRecorder::kMaxTopics + 10; ++i) r.record("t/" + std::to_string(i), bytes("x"), false);
    auto topics = r.topics();
    EXPECT_EQ(topics.size(), io::mqtt::TopicRecorder::kMaxTopics);
    EXPECT_EQ(topics.front(), (SeenTopic{"a/same", bytes("999")}));

    // The byte cap is tested apart from the topic cap: 64 of the 70 payloads of 1 MiB fit and fill
    // it exactly.
    io::mqtt::TopicRecorder big;
    const std::vector<std::uint8_t> mib(1024 * 1024, 0x55);
    for (int i = 0; i < 70; ++i) big.record("b/" + std::to_string(i), mib, false);
    EXPECT_EQ(big.topics().size(), 64u);
    EXPECT_EQ(big.kept_bytes(), io::mqtt::TopicRecorder::kMaxBytes);
    big.record("b/0", std::vector<std::uint8_t>(2 * 1024 * 1024, 1), false);  // would pass the cap: the old one stays
    // A replacement is judged by the total it would leave. Swapping 1 MiB for 2 MiB would make 65
    // MiB, so "b/0" keeps its earlier payload.
    EXPECT_EQ(big.topics().front().payload.size(), mib.size());
}

// ---------------------------------------------------------------------------------------------
// Whole scans.

class ScanTest : public ::testing::Test {
protected:
    // Our broker on a free loopback port.
    void start_ours(json settings = json::object()) {
        // ASSERT_ macros need a function that returns void, so this helper leaves its results in
        // the members `ours` and `port`.
        IoConfig cfg;
        cfg.settings = std::move(settings);
        cfg.comm_type = CommType::TcpServer;
        auto created = io::mqtt::mqtt_system().create_server(cfg, request_log_new());
        ASSERT_TRUE(created.has_value());
        // The factory hands back a general server pointer; the tests need the broker's own type to
        // call publish on it.
        ours = std::static_pointer_cast<io::mqtt::MqttBrokerServer>(*created);
        // Port 0 lets the system pick a free port, which is read back from the listener once it is
        // bound.
        auto bound = rt.run(CommTcpServerConnector::bind(0, CommLog::make()));
        ASSERT_TRUE(bound.has_value());
        std::shared_ptr<CommTcpServerConnector> listener = std::move(*bound);
        port = listener->port();
        // The lambda holds its own shared pointer, so the listener outlives this function for as
        // long as clients are being accepted.
        testing::serve_each_client(tasks, rt.executor(), [listener] { return listener->accept(); }, ours);
    }

    // Our broker sends the retained messages with the SUBACK, but the kernel may split them
    // apart, so a scan that expects them listens a while.
    LoaderValue<std::vector<std::string>> scan(json settings, std::string secs = "1") {
        // The loader keeps the settings between calls, so they are set anew before each scan. Its
        // rows also stay behind for a later get_variables.
        loader.set_settings(settings);
        VarMachineDto m;
        m.parameters["listenSecs"] = std::move(secs);
        return rt.run(loader.get_points(std::move(m)));
    }

    // Members are destroyed in reverse order: the tasks go first, then the broker and the loader,
    // and last the runtime they run on. Keep it declared first.
    testing::Runtime rt{2};
    MqttBrokerLoader loader;
    std::shared_ptr<io::mqtt::MqttBrokerServer> ours;
    testing::Tasks tasks;
    std::uint16_t port = 0;
};

TEST_F(ScanTest, OurBrokerInEachFormatThenVariables) {
    start_ours();
    // The last argument asks the broker to retain the message. A scan subscribes only later, so
    // retained messages are all it can receive here.
    ours->publish("plant/line1", bytes(R"({"temp":21.5,"on":true})"), 0, true);
    ours->publish("a/b", bytes("7"), 0, true);
    ours->publish("a//b", bytes("8"), 1, true);
    ours->publish("///", bytes("x"), 0, true);
    // Published before anyone subscribes and not retained, so it must be absent from the points
    // below.
    ours->publish("live/only", bytes("not retained"), 0, false);
    const std::string host = "127.0.0.1:" + std::to_string(port);

    auto points = scan(json{{"hostname", host}});
    ASSERT_TRUE(points.has_value()) << points.error();
    // Rows are sorted by topic, not by arrival. "/" sorts before the letters, which puts "///"
    // first and "a//b" ahead of "a/b"; within a document /on comes before /temp.
    EXPECT_EQ(*points, (std::vector<std::string>{"///   = x", "a//b   = 8", "a/b   = 7", "plant/line1 \u2192 /on   = true",
                                                 "plant/line1 \u2192 /temp   = 21.5"}));

    // Variables are found by matching labels against the rows of the last scan. "gone" matches
    // none and is left out without an error.
    auto vars = rt.run(loader.get_variables({}, {"a/b   = 7", "a//b   = 8", "///   = x", "gone", "plant/line1 \u2192 /temp   = 21.5"}));
    ASSERT_TRUE(vars.has_value());
    std::vector<std::string> names;
    for (const auto& v : vars->variables) names.push_back(v.name + ":" + v.type_name);
    // Topic levels and path steps are joined with dots and empty levels vanish. "a//b" therefore
    // also becomes a.b and, being picked second, gets _2; "///" has no level left and falls back
    // to "topic".
    EXPECT_EQ(names, (std::vector<std::string>{"a.b:int", "a.b_2:int", "topic:string", "plant.line1.temp:double"}));
    EXPECT_EQ(vars->variables[3].parameters, (TextMap{{"Path", "/temp"}, {"Topic", "plant/line1"}}));
    // The metadata carries the connection the variables need, with the port taken out of the
    // hostname text.
    EXPECT_EQ(vars->metadata, (json{{"commType", "TcpClient"}, {"CommNetHostname", "127.0.0.1"}, {"port", port},
                                    {"settings", {{"tls", false}}}}));

    points = scan(json{{"hostname", host}, {"payloadFormat", "text"}});
    ASSERT_TRUE(points.has_value()) << points.error();
    EXPECT_EQ(points->back(), R"(plant/line1   = {"temp":21.5,"on":true})");
    // The character "7" is the byte 0x37, so the binary label reads 37 where the JSON one read 7.
    points = scan(json{{"hostname", "mqtt://" + host}, {"payloadFormat", "binary"}});
    ASSERT_TRUE(points.has_value()) << points.error();
    EXPECT_EQ((*points)[2], "a/b   = 37");
    // The rows of the previous scan are gone.
    vars = rt.run(loader.get_variables({}, {"a/b   = 7"}));
    ASSERT_TRUE(vars.has_value());
    // The label is now "a/b   = 37", so the old one matches nothing; the result is an empty list,
    // not a failure.
    EXPECT_TRUE(vars->variables.empty());
}

TEST_F(ScanTest, FailuresNameTheBroker) {
    // The broker demands a login here, so a refused login and an empty broker can be told apart by
    // their messages.
    start_ours(json{{"username", "u"}, {"password", "p"}});
    const std::string host = "127.0.0.1:" + std::to_string(port);
    auto refused = scan(json{{"hostname", host}, {"username", "u"}, {"password", "wrong"}});
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().starts_with("mqtt://" + host + ": CONNECT refused")) << refused.error();

    // The login succeeds but nothing was published, and 0 s leaves no time to wait. A scan that
    // hears nothing is an error, not an empty list.
    auto silent = scan(json{{"hostname", host}, {"username", "u"}, {"password", "p"}}, "0");
    ASSERT_FALSE(silent.has_value());
    EXPECT_EQ(silent.error(), "mqtt://" + host +
                                  ": no messages in 0 s. Nothing is retained there and nothing published meanwhile "
                                  "\u2014 try the long scan, or check that the user may subscribe to #.");

    // The port was free a moment ago and nobody listens on it, so the connection attempt fails.
    // Only the start of the message is compared, as the reason after it comes from the system.
    const std::uint16_t nobody = testing::free_loopback_port();
    auto unreachable = scan(json{{"hostname", "127.0.0.1"}, {"port", nobody}});
    ASSERT_FALSE(unreachable.has_value());
    EXPECT_TRUE(unreachable.error().starts_with(fmt::format("connect to mqtt://127.0.0.1:{} failed: ", nobody)))
        << unreachable.error();
}

// Probes the loopback port with a real connection and closes it at once. Without a listener the
// connect fails straight away, so it can be polled.
bool port_accepts(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

TEST_F(ScanTest, MosquittoSeededWithRetainedFiles) {
    for (const char* p : {"mosquitto", "mosquitto_pub", "timeout"}) {
        if (!testing::have_program(p)) WB_MISSING_PEER(std::string(p) + " is not installed");
    }
    testing::TempDir dir("wb-scan-mosquitto");
    const std::uint16_t mport = testing::free_loopback_port();
    // The broker listens on loopback only, admits clients without a login, and neither loads nor
    // saves retained messages on disk.
    std::string conf = "listener " + std::to_string(mport) + " 127.0.0.1\nallow_anonymous true\npersistence false\nlog_type error\n";
    // When started by root, mosquitto switches to an account of its own unless the configuration
    // names root as its user.
    if (::geteuid() == 0) conf += "user root\n";
    testing::ChildProcess broker({"mosquitto", "-c", dir.write("mosquitto.conf", conf).string()});
    ASSERT_TRUE(broker.started());
    // The broker needs a moment to open its port, so it is polled every 20 ms for up to 10 s.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!port_accepts(mport) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(port_accepts(mport)) << "mosquitto did not start";

    // The bytes run F0 to FF and then E0 to E3, as 0xF0 ^ 16 is 0xE0. None of them can follow
    // another in UTF-8, so as text each becomes one replacement character, 20 in all.
    std::string binary(20, '\0');
    for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(0xF0 ^ i);
    const std::vector<std::pair<std::string, std::string>> files = {
        {"j/obj", R"({"a":{"b":[1,2.5]},"c":"x"})"}, {"t/text", "hello world"}, {"b/bin", binary}};
    for (const auto& [topic, content] : files) {
        // A topic contains "/", so its hash serves as the file name. Sending from a file passes
        // the binary bytes on unchanged.
        const auto file = dir.write(std::to_string(std::hash<std::string>{}(topic)), content);
        // -r makes the message retained. With -q 1 the publisher waits for the broker's
        // acknowledgement, so exit status 0 means the message has arrived before the scans begin.
        testing::ChildProcess pub({"timeout", "-s", "KILL", "30", "mosquitto_pub", "-h", "127.0.0.1", "-p",
                                   std::to_string(mport), "-r", "-q", "1", "-t", topic, "-f", file.string()});
        ASSERT_EQ(pub.exit_status(std::chrono::seconds(30)), std::optional<int>(0)) << topic;
    }
    const std::string host = "127.0.0.1:" + std::to_string(mport);
    struct Case {
        const char* format;
        std::vector<std::string> points;
    };
    // Points come sorted as b, j, t although they were sent as j, t, b. In binary, "hello world"
    // has 11 bytes and shows in full, while the other two exceed 16 and are cut.
    const std::vector<Case> cases = {
        {"json",
         {"b/bin   = \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
          "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
          "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD",
          "j/obj \u2192 /a/b/0   = 1", "j/obj \u2192 /a/b/1   = 2.5", "j/obj \u2192 /c   = x", "t/text   = hello world"}},
        {"text", {"", R"(j/obj   = {"a":{"b":[1,2.5]},"c":"x"})", "t/text   = hello world"}},
        {"binary",
         {"b/bin   = F0 F1 F2 F3 F4 F5 F6 F7 F8 F9 FA FB FC FD FE FF \u2026",
          "j/obj   = 7B 22 61 22 3A 7B 22 62 22 3A 5B 31 2C 32 2E 35 \u2026",
          "t/text   = 68 65 6C 6C 6F 20 77 6F 72 6C 64"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        auto points = scan(json{{"hostname", host}, {"payloadFormat", c.format}});
        ASSERT_TRUE(points.has_value()) << points.error();
        if (c.points.front().empty()) {
            // The text form of the binary payload is whatever the lossy decoding gives; the rest is exact.
            ASSERT_EQ(points->size(), 3u);
            // Both ranges skip the b/bin row. The size check above keeps begin() + 1 valid and
            // still proves that the row was there.
            EXPECT_EQ(std::vector<std::string>(points->begin() + 1, points->end()),
                      std::vector<std::string>(c.points.begin() + 1, c.points.end()));
        } else {
            EXPECT_EQ(*points, c.points);
        }
    }
}

}  // namespace
}  // namespace wb::loaders::mqtt
