// The client session against mosquitto: each test starts its own broker with its own
// configuration on a free loopback port. Plain TCP under the three protocol versions, inbound
// QoS 0/1/2 and retained messages from mosquitto_pub, our writes read back by mosquitto_sub,
// TLS with a CA check and a required client certificate, a password file, an ACL, and a
// WebSocket link through a relay in front of the broker.

#include "wirebench/comm/tcp.hpp"
#include "wirebench/comm/ws.hpp"
#include "wirebench/io/mqtt/mqtt_session.hpp"
#include "wirebench/io/mqtt/system.hpp"
#include "wirebench/testing/child_process.hpp"
#include "wirebench/testing/free_port.hpp"
#include "wirebench/testing/links.hpp"
#include "wirebench/testing/peer.hpp"
#include "wirebench/testing/runtime.hpp"
#include "wirebench/testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

namespace wb::io::mqtt {
namespace {

using nlohmann::json;
using testing::ChildProcess;

// Runs a program to its end; its exit status (nullopt when it could not start or hung).
std::optional<int> run_program(const std::vector<std::string>& argv) {
    // Callers compare the result with 0. An empty optional never equals 0, so a program that did
    // not start fails the same assertion as one that exits with an error.
    ChildProcess p(argv);
    if (!p.started()) return std::nullopt;
    return p.exit_status(std::chrono::seconds(30));
}

// Opens one TCP connection to the port and drops it without sending a byte. It serves as the
// readiness check in start_broker and, with its result ignored, as probe traffic in the capture
// test. If no socket can be had, connect fails on the bad descriptor and the answer is false.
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

// Waits for a condition another process brings about; false after `limit`.
bool wait_for(const std::function<bool()>& ready, std::chrono::seconds limit = std::chrono::seconds(10)) {
    // The steady clock keeps the limit independent of changes to the system time. The limit is
    // looked at only between calls of `ready`, so a condition that blocks can run past it.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Members are destroyed in reverse order, so the process handle goes before the directory that
// holds the broker's configuration. Keep `process` last.
struct Broker {
    testing::TempDir dir{"wb-mosquitto"};
    std::uint16_t port = 0;
    // Optional because the port and the configuration file must exist before the program can be
    // launched; start_broker fills it in with emplace.
    std::optional<ChildProcess> process;
};

// A mosquitto on a free loopback port with `extra` lines in its configuration.
std::unique_ptr<Broker> start_broker(const std::string& extra, bool anonymous = true) {
    // Returns nullptr both when mosquitto cannot be launched and when its port takes no connection
    // within wait_for's ten seconds, so a caller that gets a pointer can connect at once.
    auto b = std::make_unique<Broker>();
    b->port = testing::free_loopback_port();
    std::string conf = "listener " + std::to_string(b->port) + " 127.0.0.1\n";
    conf += anonymous ? "allow_anonymous true\n" : "allow_anonymous false\n";
    conf += "persistence false\nlog_type error\nlog_type warning\n";
    // Started as root, mosquitto switches to an unprivileged user by default, which might then be
    // unable to read the password, ACL and key files in the temporary directories. Naming root
    // keeps its access.
    if (::geteuid() == 0) conf += "user root\n";
    // The extra lines come after the listener line because mosquitto applies certificate options
    // such as cafile and certfile to the listener declared before them.
    conf += extra;
    const auto path = b->dir.write("mosquitto.conf", conf);
    b->process.emplace(std::vector<std::string>{"mosquitto", "-c", path.string()});
    if (!b->process->started() || !wait_for([&] { return port_accepts(b->port); })) return nullptr;
    return b;
}

// Builds a variable bound to one topic or filter. `path` picks a value inside a JSON payload: "v"
// reads 11 from {"v":11}, and "a.b" reads 100 from {"a":{"b":100}}. Without it no Path parameter
// is set, and a payload such as 5 is taken whole.
VariableDef var(std::string name, std::string topic, std::string type = "Int32", std::string path = "") {
    VariableDef v;
    v.name = std::move(name);
    v.type_name = std::move(type);
    v.parameters["Topic"] = std::move(topic);
    if (!path.empty()) v.parameters["Path"] = std::move(path);
    return v;
}

// Holds the runtime on which the tests open sessions, poll and write. As a fixture member it
// outlives the sessions, which are locals of the test bodies. rt.run hands back a finished result,
// so the tests read as plain sequential code and can run mosquitto_pub between two session calls.
class MosquittoTest : public ::testing::Test {
protected:
    // The whole list is checked before each test of the fixture, so a test that needs only the
    // broker also reports a missing openssl. Programs that just one test needs are checked in that
    // test.
    void SetUp() override {
        for (const char* p : {"mosquitto", "mosquitto_pub", "mosquitto_sub", "mosquitto_passwd", "openssl"}) {
            if (!testing::have_program(p)) WB_MISSING_PEER(std::string(p) + " is not installed");
        }
    }

    // Opens a session over TCP to the broker (TLS on top when the settings ask for it).
    SessionResult<IoSessionPtr> open(const Broker& b, std::vector<VariableDef> vars, json settings,
                                     std::string connection_id = {}) {
        IoConfig cfg;
        cfg.connection_id = std::move(connection_id);
        cfg.variables = std::move(vars);
        cfg.settings = std::move(settings);
        cfg.connection = json{{"hostname", "127.0.0.1"}, {"port", b.port}};
        cfg.comm_type = CommType::TcpClient;
        // The configuration is a by-value parameter, so the coroutine's own frame keeps it alive
        // across each suspension. A capture would live in the lambda object instead.
        return rt.run([](IoConfig c) -> Task<SessionResult<IoSessionPtr>> {
            // The link is opened first because it reads c.connection, and the configuration is
            // moved away into open_session afterwards.
            auto link = co_await testing::connect_link(wb::tcp_client_factory(), c.connection);
            // A link that cannot be opened is turned into a SessionError, so callers handle one
            // error type whether the connection or the MQTT session failed.
            if (!link) co_return fail(SessionError(link.error()));
            co_return co_await mqtt_system().open_session(std::move(*link), std::move(c));
        }(std::move(cfg)));
    }

    // Polls until `name` holds `want` (or a few seconds passed); the last value seen.
    json poll_until(IoSession& s, const std::string& name, const json& want) {
        // Starts as JSON null and stays so if the variable never turns up, which makes the
        // caller's comparison with a number fail and print null.
        json last;
        for (int i = 0; i < 20; ++i) {
            auto values = rt.run(s.poll());
            // A batch can hold other variables too, so it is filtered by name. If it held 5 and
            // then 6 for the same name, 6 would win and a wait for 5 would go on.
            for (const auto& v : values) {
                if (v.name == name) last = v.value;
            }
            if (last == want) break;
        }
        return last;
    }

    // Only builds the command line; run_program executes it. The caller's options follow the
    // address, so a test can add TLS files, a protocol version or a QoS.
    std::vector<std::string> pub(const Broker& b, const std::vector<std::string>& args) {
        std::vector<std::string> argv{"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(b.port)};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }

    testing::Runtime rt;
};

TEST_F(MosquittoTest, ThreeVersionsTakeEveryQosAndRetainedMessages) {
    auto broker = start_broker("");
    ASSERT_TRUE(broker) << "mosquitto did not start";
    const std::pair<const char*, const char*> versions[] = {{"3.1", "mqttv31"}, {"3.1.1", "mqttv311"}, {"5.0", "mqttv5"}};
    for (const auto& [version, pub_version] : versions) {
        SCOPED_TRACE(version);
        // All three versions share one broker, and it keeps retained messages. A topic root per
        // version, such as wb/3.1.1, stops one round from reading what an earlier round left
        // behind.
        const std::string base = std::string("wb/") + version;
        // Published before the session exists, so the only way the value 11 can reach the session
        // is as a retained message sent on subscribing.
        ASSERT_EQ(run_program(pub(*broker, {"-V", pub_version, "-r", "-t", base + "/kept", "-m", "{\"v\":11}"})), 0);
        auto s = open(*broker,
                      {var("kept", base + "/kept", "Int32", "v"), var("in", base + "/in/+", "Int32", "a.b"),
                       var("out", base + "/out", "Int32")},
                      json{{"protocolVersion", version}, {"qos", 2}, {"retain", true}, {"clientId", "wb-" + base}});
        // The streamed text is evaluated only when the assertion fails, so error() is not touched
        // on a result that holds a session. The same form is used throughout these tests.
        ASSERT_TRUE(s.has_value()) << to_string(s.error());
        EXPECT_EQ(poll_until(**s, "kept", 11), json(11));
        // A broker delivers at the lower of the publisher's and the subscriber's QoS, so the
        // session is set to 2 and the publisher varies. Each step sends its own number, 100, 101
        // and 102, so a value left from the step before cannot pass for the new one.
        for (int qos = 0; qos <= 2; ++qos) {
            const std::string payload = "{\"a\":{\"b\":" + std::to_string(100 + qos) + "}}";
            ASSERT_EQ(run_program(pub(*broker, {"-V", pub_version, "-q", std::to_string(qos), "-t", base + "/in/x", "-m", payload})), 0);
            EXPECT_EQ(poll_until(**s, "in", 100 + qos), json(100 + qos)) << "qos " << qos;
        }
        // Our write, retained, is what a later subscriber gets.
        std::vector<WriteRequest> w{{"out", 77}};
        auto written = rt.run((*s)->write_values(std::move(w)));
        EXPECT_TRUE(written.has_value()) << to_string(written.error());
        // mosquitto_sub runs under a hard time limit: it has been seen to hang on its own exit.
        const auto seen = broker->dir / ("sub-" + std::string(version) + ".txt");
        // The shell is needed for the redirection. -C 1 ends the subscriber after one message, and
        // -v puts the topic before the payload. The ten-second kill comes well before
        // run_program's thirty seconds and shows up as a nonzero status.
        const std::string sub = "timeout -s KILL 10 mosquitto_sub -h 127.0.0.1 -p " + std::to_string(broker->port) +
                                " -V " + pub_version + " -v -C 1 -t " + base + "/out > " + seen.string();
        EXPECT_EQ(run_program({"sh", "-c", sub}), 0);
        // The subscriber starts after the write has finished, so this line can only come from the
        // retained copy. For 3.1 the file must read "wb/3.1/out 77".
        EXPECT_EQ(testing::read_text(seen), base + "/out 77\n");
        EXPECT_TRUE((*s)->is_connected());
    }
}

// Two connections with the settings a new connection gets (no Client ID) on one broker: each
// connects under an id of its own, so neither pushes the other off. As the host runs two stored
// connections, and as sessions opened without one.
TEST_F(MosquittoTest, TwoConnectionsWithDefaultSettingsKeepEachOtherConnected) {
    auto broker = start_broker("");
    ASSERT_TRUE(broker) << "mosquitto did not start";
    struct Case {
        const char* name;
        std::string first;
        std::string second;
    };
    const Case cases[] = {
        {"two stored connections", "3b5e0c1a-7d2f-4e81-9a6c-0f4b8d2e1c57", "d41f7a92-1c3e-4b5d-8e7f-6a9b0c1d2e3f"},
        {"no stored connection", "", ""},
    };
    // MQTT obliges a broker to drop the existing client when a second one connects under the same
    // client id. Both sessions get identical settings here, so only the ids they end up using can
    // keep them apart.
    const json defaults{{"clientId", ""}, {"cleanSession", true}, {"keepAliveSecs", 30}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string topic = std::string("wb/two/") + (c.first.empty() ? "none" : "stored");
        auto a = open(*broker, {var("v", topic)}, defaults, c.first);
        ASSERT_TRUE(a.has_value()) << to_string(a.error());
        // The second session opens while the first is still held in `a`; this overlap is what
        // would trigger a takeover.
        auto b = open(*broker, {var("v", topic)}, defaults, c.second);
        ASSERT_TRUE(b.has_value()) << to_string(b.error());
        // Both sessions must see each of three successive values. A single round could pass on a
        // message delivered before one session pushed the other off.
        for (int value = 1; value <= 3; ++value) {
            ASSERT_EQ(run_program(pub(*broker, {"-t", topic, "-m", std::to_string(value)})), 0);
            EXPECT_EQ(poll_until(**a, "v", value), json(value)) << "first, value " << value;
            EXPECT_EQ(poll_until(**b, "v", value), json(value)) << "second, value " << value;
        }
        EXPECT_TRUE((*a)->is_connected());
        EXPECT_TRUE((*b)->is_connected());
    }
}

TEST_F(MosquittoTest, PasswordFileAndAcl) {
    // Declared before the broker, so the directory is removed only after the broker that uses its
    // files is gone.
    testing::TempDir files("wb-mosquitto-auth");
    const auto pw = files / "passwd";
    // -b takes the password from the command line instead of prompting, and -c creates the file.
    ASSERT_EQ(run_program({"mosquitto_passwd", "-b", "-c", pw.string(), "alice", "s3cret"}), 0);
    // Once an ACL file is set, mosquitto refuses what no rule grants, so this single rule is
    // enough to make closed/w forbidden for alice.
    const auto acl = files.write("acl", "user alice\ntopic readwrite open/#\n");
    auto broker = start_broker("password_file " + pw.string() + "\nacl_file " + acl.string() + "\n", false);
    ASSERT_TRUE(broker) << "mosquitto did not start";

    struct Case {
        const char* name;
        json settings;
        const char* topic;
        std::string error;  // empty: opens
    };
    // The same refusal has two codes: the 3.x protocols answer 0x05, while 5.0 answers 0x87 from
    // its own table of reason codes. Rows that name no protocolVersion use the session's default
    // and expect the 3.x code.
    const std::vector<Case> cases = {
        {"good credentials", json{{"username", "alice"}, {"password", "s3cret"}}, "open/a", ""},
        {"wrong password 3.1.1", json{{"username", "alice"}, {"password", "nope"}}, "open/a", "CONNECT refused, reason code 0x05"},
        {"wrong password 5.0", json{{"username", "alice"}, {"password", "nope"}, {"protocolVersion", "5.0"}}, "open/a",
         "CONNECT refused, reason code 0x87"},
        {"anonymous refused", json::object(), "open/a", "CONNECT refused, reason code 0x05"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = open(*broker, {var("v", c.topic)}, c.settings);
        if (c.error.empty()) {
            EXPECT_TRUE(s.has_value()) << to_string(s.error());
        } else {
            // Must be fatal, because the next line reads error(), which exists only when opening
            // failed.
            ASSERT_FALSE(s.has_value());
            EXPECT_EQ(to_string(s.error()), c.error);
        }
    }

    // The ACL denies every topic outside open/#: a 5.0 broker says so in its PUBACK.
    auto s = open(*broker, {var("ok", "open/w"), var("denied", "closed/w")},
                  json{{"username", "alice"}, {"password", "s3cret"}, {"protocolVersion", "5.0"}, {"qos", 1}});
    ASSERT_TRUE(s.has_value()) << to_string(s.error());
    // One permitted and one forbidden write go out in the same call, to show that a refusal is
    // tied to its own variable. QoS 1 matters here: a QoS 0 publish gets no acknowledgement, so
    // the broker would have nothing to carry the reason in.
    std::vector<WriteRequest> w{{"ok", 1}, {"denied", 2}};
    auto r = rt.run((*s)->write_values(std::move(w)));
    ASSERT_FALSE(r.has_value());
    // failures() gives a pointer to the failures listed per variable. It is checked before the
    // dereference below, since an error of another sort has no such list.
    ASSERT_TRUE(r.error().failures());
    WriteFailure want({"denied"}, WriteErrorClass::GiveUp, "MQTT reason 0x87: not authorized");
    want.code = 0x87;
    // The whole list is compared, so it must hold "denied" and nothing else; an entry for "ok"
    // would fail the test.
    EXPECT_EQ(r.error().failures()->failures, std::vector<WriteFailure>{want});
}

TEST_F(MosquittoTest, TlsWithCaCheckAndClientCertificate) {
    testing::TempDir pki("wb-mqtt-pki");
    const auto p = [&](const char* n) { return (pki / n).string(); };
    const auto ext = pki.write("san.ext", "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
    // The order matters: the CA comes first, then a request and its signing for the server, then
    // the same for the client, each step reading files written earlier. -nodes leaves the keys
    // unencrypted, so neither the broker nor a client has to ask for a passphrase.
    const std::vector<std::vector<std::string>> steps = {
        {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", p("ca.key"), "-out", p("ca.crt"), "-days", "2",
         "-subj", "/CN=wb test ca"},
        {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", p("server.key"), "-out", p("server.csr"), "-subj",
         "/CN=localhost"},
        {"openssl", "x509", "-req", "-in", p("server.csr"), "-CA", p("ca.crt"), "-CAkey", p("ca.key"), "-CAcreateserial",
         "-out", p("server.crt"), "-days", "2", "-extfile", ext.string()},
        {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", p("client.key"), "-out", p("client.csr"), "-subj",
         "/CN=wb client"},
        {"openssl", "x509", "-req", "-in", p("client.csr"), "-CA", p("ca.crt"), "-CAkey", p("ca.key"), "-CAcreateserial",
         "-out", p("client.crt"), "-days", "2"},
    };
    for (const auto& step : steps) ASSERT_EQ(run_program(step), 0) << step[1];
    // A CA of its own that signed nothing here: the broker's certificate must fail against it.
    ASSERT_EQ(run_program({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", p("other.key"), "-out",
                           p("other.crt"), "-days", "2", "-subj", "/CN=other ca"}),
              0);
    // With require_certificate the broker also checks clients against cafile, which is why
    // mosquitto_pub below passes a certificate and key as well.
    auto broker = start_broker("cafile " + p("ca.crt") + "\ncertfile " + p("server.crt") + "\nkeyfile " + p("server.key") +
                               "\nrequire_certificate true\n");
    ASSERT_TRUE(broker) << "mosquitto did not start";

    // The accepted settings are the base for both refusals. Each refusal changes one aspect of a
    // copy, so the cause of the failure is known.
    const json good{{"tls", true}, {"tlsCaFile", p("ca.crt")}, {"tlsClientCertFile", p("client.crt")},
                    {"tlsClientKeyFile", p("client.key")}, {"protocolVersion", "5.0"}, {"qos", 1}};
    auto s = open(*broker, {var("t", "tls/in")}, good);
    ASSERT_TRUE(s.has_value()) << to_string(s.error());
    ASSERT_EQ(run_program(pub(*broker, {"--cafile", p("ca.crt"), "--cert", p("client.crt"), "--key", p("client.key"), "-t",
                                        "tls/in", "-m", "5", "-q", "1"})),
              0);
    EXPECT_EQ(poll_until(**s, "t", 5), json(5));
    std::vector<WriteRequest> w{{"t", 6}};
    EXPECT_TRUE(rt.run((*s)->write_values(std::move(w))).has_value());

    json wrong_ca = good;
    wrong_ca["tlsCaFile"] = p("other.crt");
    auto refused = open(*broker, {var("t", "tls/in")}, wrong_ca);
    ASSERT_FALSE(refused.has_value());
    // The prefix ties the failure to the TLS layer; a refusal by the broker would read "CONNECT
    // refused" instead.
    EXPECT_TRUE(to_string(refused.error()).starts_with("TLS: ")) << to_string(refused.error());

    json no_cert = good;
    no_cert.erase("tlsClientCertFile");
    no_cert.erase("tlsClientKeyFile");
    auto anonymous = open(*broker, {var("t", "tls/in")}, no_cert);
    // Only the failure is checked, not its text. Under TLS 1.3 the client can finish its side of
    // the handshake before the server rejects the missing certificate, so the error may surface at
    // a later stage.
    ASSERT_FALSE(anonymous.has_value());
}

// What the session writes, captured on loopback, reads in tshark's MQTT dissector without a
// malformed packet or an expert error, under every version.
TEST_F(MosquittoTest, CaptureReadsCleanInTshark) {
    for (const char* p : {"tcpdump", "tshark"}) {
        if (!testing::have_program(p)) WB_MISSING_PEER(std::string(p) + " is not installed");
    }
    auto broker = start_broker("");
    ASSERT_TRUE(broker) << "mosquitto did not start";
    const auto cap = broker->dir / "mqtt.pcap";
    // -U writes each packet to the file as it arrives, which the size checks below depend on. The
    // port filter keeps other loopback traffic out.
    ChildProcess dump({"tcpdump", "-i", "lo", "-U", "-n", "-w", cap.string(), "tcp port " + std::to_string(broker->port)});
    ASSERT_TRUE(dump.started());
    // A pcap file begins with a 24-byte header. exists() comes first because file_size throws for
    // a missing file.
    ASSERT_TRUE(wait_for([&] { return std::filesystem::exists(cap) && std::filesystem::file_size(cap) >= 24; }));
    // tcpdump writes its file header before its capture is live: wait until a probe shows up.
    ASSERT_TRUE(wait_for([&] {
        // Each retry makes a fresh connection, since an earlier one may have passed before the
        // capture was live. The probes carry no payload and so add nothing to the MQTT packets
        // counted later.
        port_accepts(broker->port);
        return std::filesystem::file_size(cap) > 24;
    }));
    const std::pair<const char*, const char*> versions[] = {{"3.1", "mqttv31"}, {"3.1.1", "mqttv311"}, {"5.0", "mqttv5"}};
    for (const auto& [version, pub_version] : versions) {
        SCOPED_TRACE(version);
        // A message on cap/v matches both filters, so overlapping subscriptions are part of the
        // capture too. The session ends with its round, so anything it sends on closing is
        // recorded before the capture stops.
        auto s = open(*broker, {var("v", "cap/v"), var("w", "cap/+")}, json{{"protocolVersion", version}, {"qos", 2}, {"keepAliveSecs", 1}});
        ASSERT_TRUE(s.has_value()) << to_string(s.error());
        ASSERT_EQ(run_program(pub(*broker, {"-V", pub_version, "-q", "2", "-t", "cap/v", "-m", "3"})), 0);
        EXPECT_EQ(poll_until(**s, "v", 3), json(3));
        std::vector<WriteRequest> w{{"v", 4}};
        EXPECT_TRUE(rt.run((*s)->write_values(std::move(w))).has_value());
        (void)rt.run((*s)->poll());  // a keep-alive ping goes out within the second
        (void)rt.run((*s)->poll());
    }
    // Stops once what it has is on disk.
    dump.stop();
    // The broker listens on an arbitrary port, so tshark has to be told to read that port as MQTT.
    const std::string decode = "-d tcp.port==" + std::to_string(broker->port) + ",mqtt";
    const auto count = broker->dir / "count.txt";
    const auto bad = broker->dir / "bad.txt";
    // The status of a pipeline is that of wc, so a failing tshark is not seen here; it leaves a
    // count of 0, which the next check refuses.
    ASSERT_EQ(run_program({"sh", "-c", "tshark -n -r " + cap.string() + " " + decode + " -Y mqtt 2>/dev/null | wc -l > " + count.string()}), 0);
    // Guards the last check: without a minimum number of MQTT packets, an empty or undecoded
    // capture would also show no errors.
    EXPECT_GT(std::stoi(testing::read_text(count)), 20);
    ASSERT_EQ(run_program({"sh", "-c", "tshark -n -r " + cap.string() + " " + decode +
                                           " -Y '_ws.malformed || _ws.expert.severity >= \"error\"' 2>/dev/null > " + bad.string()}),
              0);
    // tshark prints one line for each packet the filter matches, so an empty file means that none
    // did.
    EXPECT_EQ(testing::read_text(bad), "");
}

TEST_F(MosquittoTest, WebSocketThroughARelay) {
    if (!testing::have_program("node")) WB_MISSING_PEER("node is not installed");
    auto broker = start_broker("");
    ASSERT_TRUE(broker) << "mosquitto did not start";
    const std::uint16_t ws_port = testing::free_loopback_port();
    ChildProcess relay({"node", std::string(WB_NODE_DIR) + "/mqtt_ws_relay.js", std::to_string(ws_port),
                        std::to_string(broker->port)},
                       ChildProcess::Stdio::Piped);
    // Blocks until the relay reports itself ready, so no session connects too early. The piped
    // output requested above is what makes the line readable.
    ASSERT_EQ(relay.read_line(), "ready");
    for (const char* version : {"3.1", "3.1.1", "5.0"}) {
        SCOPED_TRACE(version);
        // Built by hand because open() is fixed to a TCP link. The coroutine below differs from
        // the one there only in its client factory.
        IoConfig cfg;
        cfg.variables = {var("w", "ws/in")};
        cfg.settings = json{{"protocolVersion", version}, {"qos", 1}};
        cfg.connection = json{{"endpoint", "ws://127.0.0.1:" + std::to_string(ws_port) + "/mqtt"}, {"subprotocol", "mqtt"}};
        cfg.comm_type = CommType::WebSocket;
        auto s = rt.run([](IoConfig c) -> Task<SessionResult<IoSessionPtr>> {
            auto link = co_await testing::connect_link(wb::ws_client_factory(), c.connection);
            if (!link) co_return fail(SessionError(link.error()));
            co_return co_await mqtt_system().open_session(std::move(*link), std::move(c));
        }(std::move(cfg)));
        ASSERT_TRUE(s.has_value()) << to_string(s.error());
        // mosquitto_pub talks to the broker directly over TCP; only the session goes through the
        // relay, so the value has to cross from one transport to the other.
        ASSERT_EQ(run_program(pub(*broker, {"-t", "ws/in", "-m", "8", "-q", "1"})), 0);
        EXPECT_EQ(poll_until(**s, "w", 8), json(8));
        std::vector<WriteRequest> w{{"w", 9}};
        EXPECT_TRUE(rt.run((*s)->write_values(std::move(w))).has_value());
    }
}

}  // namespace
}  // namespace wb::io::mqtt
