// Secure ADS: the TlsConnectInfo record both ways as byte tables, and the whole step against a
// controller written with Node's tls module (OpenSSL) that relays the tunnel's raw AMS to our
// simulator: the ClientHello we send, our certificate's CN, the pin learnt, kept and refused,
// every kind of answer, and a session polling through the tunnel.

#include "served_sim.hpp"
#include "wirebench/comm/tcp.hpp"
#include "wirebench/io/ads/secure.hpp"
#include "wirebench/testing/child_process.hpp"
#include "wirebench/testing/links.hpp"
#include "wirebench/testing/peer.hpp"
#include "wirebench/testing/run.hpp"
#include "wirebench/testing/scoped_env.hpp"
#include "wirebench/testing/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace wb::io::ads {
namespace {

// NodeController takes secure_ads_peer.js from this directory, so the macro must expand to a path
// that holds the script.
const std::filesystem::path kPeersDir = WB_ADS_PEERS_DIR;
// These six bytes return in the expected records as 050c22380101, and as the ASCII text of
// 5.12.34.56.1.1 when the route name is empty.
const AmsNetId kSource{{5, 12, 34, 56, 1, 1}};

// Two lowercase digits per byte and no separator, so byte n starts at character 2n. The substr
// offsets used on hex text further down rely on that.
std::string hex(std::span<const std::uint8_t> b) {
    std::string out;
    for (auto c : b) out += fmt::format("{:02x}", c);
    return out;
}

// Each row compares the whole record or the whole error text, so a shifted field or a wrong
// padding byte shows up as well as a wrong value.
TEST(SecureAdsRecord, Request) {
    struct Case {
        std::string route;
        std::optional<SecureAdsCredentials> credentials;
        std::string want_hex;  // whole record, or an error text when it starts with "!"
    };
    const std::string zeros18(36, '0');
    // Builds the 64-byte fixed part in hex: total 2 bytes, flags 2, version and error 2, net id 6,
    // the two credential lengths 2, zeros 18, host name 32. Numbers are little-endian, so "4000"
    // is 0x0040 = 64.
    auto fixed = [&](std::string total, std::string flags, std::string lengths, std::string host_hex) {
        // Pads the name with zero bytes to its 32-byte field. A name holds at most 31 bytes, so at
        // least one zero follows it.
        host_hex.resize(64, '0');
        return total + flags + "0100" + "050c22380101" + lengths + zeros18 + host_hex;
    };
    const std::vector<Case> cases{
        // An empty route name is the source net id as text.
        {to_string(kSource), std::nullopt, fixed("4000", "1000", "0000", "352e31322e33342e35362e312e31")},
        // Cut to 31 bytes; a character Latin-1 lacks becomes "?".
        {std::string(40, 'r'), std::nullopt, fixed("4000", "1000", "0000", hex(std::vector<std::uint8_t>(31, 'r')))},
        {"r\u20AC", std::nullopt, fixed("4000", "1000", "0000", "723f")},
        {"r", SecureAdsCredentials{"\u00FC", "ab"}, fixed("4300", "f000", "0102", "72") + "fc" + "6162"},
        {"r", SecureAdsCredentials{"u", "a\u0100"},
         "!the Secure ADS password holds the character U+0100, which the route registration cannot carry (only "
         "characters up to U+00FF)"},
        {"r", SecureAdsCredentials{std::string(256, 'u'), "p"},
         "!the Secure ADS user name is 256 bytes long, more than the 255 bytes the route registration can carry"},
        {"r", SecureAdsCredentials{std::string(255, 'u'), std::string(255, 'p')},
         fixed("3e02", "f000", "ffff", "72") + hex(std::vector<std::uint8_t>(255, 'u')) +
             hex(std::vector<std::uint8_t>(255, 'p'))},
    };
    for (const Case& c : cases) {
        auto r = tls_connect_info_request(kSource, c.route, c.credentials);
        // Hex text cannot contain "!", so the marker cannot be confused with an expected record.
        // It is stripped before the error is compared.
        if (c.want_hex.starts_with("!")) {
            ASSERT_FALSE(r) << c.route;
            EXPECT_EQ(r.error(), c.want_hex.substr(1));
        } else {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(hex(*r), c.want_hex) << c.route;
        }
    }
}

// Builds a controller's answer with the same field positions as the request. `total` is the length
// the record announces and `size` the bytes really present; 0 means they agree. answer(70, ...,
// 64) therefore announces 70 bytes but holds 64. The buffer must have at least 14 bytes, since the
// fields up to index 13 are written without a check.
std::vector<std::uint8_t> answer(std::uint16_t total, std::uint16_t flags, std::uint8_t version, std::uint8_t error,
                                 std::uint8_t user_len = 0, std::uint8_t password_len = 0, std::size_t size = 0) {
    std::vector<std::uint8_t> b(size ? size : total, 0);
    b[0] = total & 0xFF;
    b[1] = total >> 8;
    b[2] = flags & 0xFF;
    b[3] = flags >> 8;
    b[4] = version;
    b[5] = error;
    // Puts 7 to 12 in the net id field, which the accepted rows must get back as 7.8.9.10.11.12.
    for (int i = 0; i < 6; ++i) b[6 + i] = static_cast<std::uint8_t>(7 + i);
    b[12] = user_len;
    b[13] = password_len;
    return b;
}

TEST(SecureAdsRecord, AnswerJudgement) {
    struct Case {
        std::vector<std::uint8_t> bytes;
        // Whether our request carried credentials. It changes the advice for error 3: without them
        // the user is told to supply an account, with them the refusal is reported as it stands.
        // The text for error 2 is the same both ways.
        bool credentials;
        std::string error;  // empty: accepted
    };
    const std::string ignore_cn =
        "certificate CN does not match the route name on the PLC. The route on the PLC expects a certificate whose CN "
        "is the route's own name; registering the route over the wire avoids this by setting IgnoreCn";
    // The accepted rows have error 0 and bit 0x0002 in the flags; error 0 without that bit is
    // still a refusal. The totals are checked too: 69 = 64 + 3 + 2 fits, while 67 with lengths 1
    // and 1 does not, as the fields add up to 66. A total of 513 is reported as a mismatch
    // although the buffer is also short, so that check comes before the one for truncation.
    const std::vector<Case> cases{
        {answer(64, 0x0002, 1, 0), false, ""},
        {answer(69, 0x0012, 1, 0, 3, 2), true, ""},
        {answer(64, 0, 1, 2), false, ignore_cn},
        {answer(64, 0, 1, 2), true, ignore_cn},
        {answer(64, 0, 1, 3), false,
         "the PLC does not trust our certificate (certificate is not trusted by the PLC). Supply an account on the PLC "
         "once, so the route can be registered"},
        {answer(64, 0, 1, 3), true, "the PLC refused the tunnel: certificate is not trusted by the PLC"},
        {answer(64, 0, 1, 1), false, "the PLC refused the tunnel: unsupported TLS version"},
        {answer(64, 0, 1, 4), true, "the PLC refused the tunnel: username or password rejected"},
        {answer(64, 0, 1, 9), false, "the PLC refused the tunnel: unknown error code 9"},
        {answer(64, 0x0000, 1, 0), false,
         "the PLC accepted the connection but will not carry AMS on it — the route does not trust this certificate"},
        {answer(64, 0x0002, 1, 0, 0, 0, 68), false, "4 unexpected bytes after the TlsConnectInfo response"},
        {answer(64, 0x0002, 2, 0), false, "decode TlsConnectInfo: unsupported TlsConnectInfo version 2, expected 1"},
        {answer(70, 0x0002, 1, 0, 3, 3, 64), false, "decode TlsConnectInfo: TlsConnectInfo truncated: 64 bytes, need 70"},
        {answer(63, 0x0002, 1, 0, 0, 0, 64), false, "decode TlsConnectInfo: TlsConnectInfo length 63 does not match its fields"},
        {answer(513, 0x0002, 1, 0, 0, 0, 64), false, "decode TlsConnectInfo: TlsConnectInfo length 513 does not match its fields"},
        {answer(66, 0x0002, 1, 0, 2, 0), false, "decode TlsConnectInfo: TlsConnectInfo length 66 does not match its fields"},
        {answer(67, 0x0002, 1, 0, 1, 1), false, "decode TlsConnectInfo: TlsConnectInfo length 67 does not match its fields"},
    };
    for (const Case& c : cases) {
        auto r = tls_connect_info_judge(c.bytes, c.credentials);
        // An accepted answer yields the controller's net id, which the session can use as its
        // target when none is configured.
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(*r, (AmsNetId{{7, 8, 9, 10, 11, 12}}));
        } else {
            ASSERT_FALSE(r) << hex(c.bytes);
            EXPECT_EQ(r.error(), c.error);
        }
    }
    // How much is waited for: the fixed part, then the announced length up to 512.
    EXPECT_EQ(tls_connect_info_wanted(std::vector<std::uint8_t>(10)), 64u);
    // 300 = 64 + 100 + 136, so the credential fields are waited for although the buffer holds just
    // the fixed part so far.
    EXPECT_EQ(tls_connect_info_wanted(answer(300, 2, 1, 0, 100, 136, 64)), 300u);
    // 600 is over the limit, so the wait stays at 64 bytes instead of stalling for a length that
    // will be rejected anyway.
    EXPECT_EQ(tls_connect_info_wanted(answer(600, 2, 1, 0, 255, 255, 64)), 64u);
    // With an unknown version the length field is not relied on; 64 bytes are enough to report the
    // version error.
    EXPECT_EQ(tls_connect_info_wanted(answer(300, 2, 2, 0, 100, 136, 64)), 64u);
}

// ---- against the Node controller -------------------------------------------------------------

struct ServerCert {
    // Both members are paths of PEM files, handed to the Node script as arguments, not the PEM
    // text itself.
    std::string cert;
    std::string key;
};

// Makes a self-signed certificate valid for two days. `name` serves both as the CN and as the stem
// of the two file names, so two calls in one directory need different names. -nodes leaves the key
// unencrypted, so it can be loaded without a passphrase. Returns nothing when openssl reports
// failure.
std::optional<ServerCert> make_cert(const testing::TempDir& dir, const std::string& name) {
    ServerCert c{(dir / (name + ".pem")).string(), (dir / (name + "-key.pem")).string()};
    const std::string cmd = fmt::format(
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN={} -keyout {} -out {} >/dev/null 2>&1", name,
        c.key, c.cert);
    if (std::system(cmd.c_str()) != 0) return std::nullopt;
    return c;
}

// Runs the Node script as a child process and talks to it through its output: first a "port N"
// line, then one report per line, each starting with a keyword. `mode` is passed on unchanged and
// selects how the script answers.
class NodeController {
public:
    NodeController(const ServerCert& cert, const std::string& mode, std::uint16_t sim_port)
        : node_({"node", (kPeersDir / "secure_ads_peer.js").string(), cert.cert, cert.key, mode,
                 std::to_string(sim_port)},
                testing::ChildProcess::Stdio::Piped) {
        // Reads one line before the constructor returns, so a test can connect at once. If it is
        // not a "port " line, `port` keeps its 0, which several tests assert against.
        if (auto line = node_.read_line(); line && line->starts_with("port "))
            port = static_cast<std::uint16_t>(std::stoi(line->substr(5)));
    }
    // The next report that starts with `what`.
    std::optional<std::string> next(const std::string& what) {
        // Lines that do not match are dropped for good, so reports must be asked for in the order
        // the script prints them. The five seconds apply to each line, not to the whole search.
        while (auto line = node_.read_line(std::chrono::seconds(5)))
            if (line->starts_with(what)) return line->substr(what.size());
        return std::nullopt;
    }
    std::uint16_t port = 0;

private:
    testing::ChildProcess node_;
};

// One 16-bit variable at group 16416 (0x4020), offset 0, reached through the tunnel. The target
// net id is left empty so that it has to come from the controller's answer. `state` holds the
// client certificate and the pins, so configs that share it also share what was learnt.
IoConfig secure_config(const std::filesystem::path& state, std::uint16_t port) {
    IoConfig config;
    VariableDef v;
    v.name = "w0";
    v.type_name = "UInt16 LittleEndian";
    v.size_in_bits = 16;
    v.parameters = {{"AdsIndexGroup", "16416"}, {"AdsIndexOffset", "0"}};
    config.variables = {v};
    config.settings = {{"sourceAmsNetId", "10.0.0.1.1.1"},   {"targetAmsNetId", ""},
                       {"secureAds", true},                {"secureStateDir", state.string()},
                       {"secureRouteName", "bench-route"}, {"timeoutMs", 3000}};
    config.connection = {{"hostname", "127.0.0.1"}, {"port", port}};
    return config;
}

// Connects, opens the session and polls once; the connect's failure text, or "" after a good poll.
std::string connect_and_poll(const IoConfig& config) {
    // Starts as a text that is neither success nor an expected error, so a task that ends early
    // cannot pass for a good poll.
    std::string outcome = "<did not finish>";
    testing::run_task_void([&]() -> Task<void> {
        auto link = co_await testing::connect_link(tcp_client_factory(), config.connection);
        if (!link) {
            outcome = "tcp connect failed";
            co_return;
        }
        // The link is still plain TCP here. The TLS handshake, the pin check and the
        // TlsConnectInfo exchange happen inside open_session, so their failures surface as its
        // error.
        auto session = co_await ads_system().open_session(std::move(*link), config);
        if (!session) {
            outcome = to_string(session.error());
            co_return;
        }
        auto values = co_await (*session)->poll();
        // The config defines one variable, so any other count is a failure too. The empty check
        // keeps values[0] from being read when nothing came back.
        outcome = values.size() == 1 && values[0].ok ? "" : "poll failed: " + (values.empty() ? "" : values[0].error);
        co_await (*session)->close();
    });
    return outcome;
}

// A missing file gives an empty string, so a search in it fails as a normal expectation instead of
// throwing.
std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Each test gets its own temp directory, and so starts with no pin and no client certificate.
// Polls run from our session through TLS to the Node script, which passes plain AMS on to the
// simulator in this process.
class SecureAdsPeer : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testing::have_program("node")) WB_MISSING_PEER("node is not installed");
        if (!testing::have_program("openssl")) WB_MISSING_PEER("openssl is not installed");
        first_ = make_cert(dir_, "plc");
        // Two certificates for the same address: the first is the one that gets pinned, the second
        // stands for a different controller answering there.
        second_ = make_cert(dir_, "impostor");
        ASSERT_TRUE(first_ && second_);
        IoConfig sim_config = secure_config(state(), 0);
        // Replaces all settings, so the simulator keeps the variable list but drops the Secure ADS
        // options; TLS ends in the Node script. 7.7.7.7.1.1 is the net id the tunnel test later
        // expects as the learnt target.
        sim_config.settings = {{"sourceAmsNetId", "10.0.0.1.1.1"}, {"targetAmsNetId", "7.7.7.7.1.1"}};
        sim_ = std::make_unique<test::ServedSimulator>(sim_config);
        ASSERT_TRUE(sim_->ready());
    }
    std::filesystem::path state() const { return dir_ / "state"; }

    // Declared first and so destroyed last, after the simulator and the environment guards.
    testing::TempDir dir_;
    std::optional<ServerCert> first_, second_;
    std::unique_ptr<test::ServedSimulator> sim_;
    // Both variables start out unset, so credentials in the developer's own shell cannot change
    // what is sent. Tests that need them set their own on top.
    testing::ScopedEnv user_{"WIREBENCH_ADS_PLC_USER", std::nullopt};
    testing::ScopedEnv password_{"WIREBENCH_ADS_PLC_PASSWORD", std::nullopt};
};

// Three connects over one state directory, in an order that matters: the first learns the pin, the
// second passes it, the third presents another certificate and must be refused.
TEST_F(SecureAdsPeer, TunnelPinsAndPolls) {
    {
        NodeController plc(*first_, "ok", sim_->port);
        ASSERT_NE(plc.port, 0);
        EXPECT_EQ(connect_and_poll(secure_config(state(), plc.port)), "");
        // The reports are read in the order the exchange produces them: ClientHello, client
        // certificate, request record, then the first AMS target.
        EXPECT_EQ(plc.next("hello "), "suites=006b,0067 sni=none");
        EXPECT_EQ(plc.next("cn "), "bench-route");
        auto request = plc.next("request ");
        ASSERT_TRUE(request);
        EXPECT_EQ(request->substr(0, 8), "40001000");  // 64 bytes, no credentials
        // An empty targetAmsNetId: the controller's own from its answer.
        EXPECT_EQ(plc.next("ams-target "), "7.7.7.7.1.1");
    }
    // Kept to compare with the file after the refused connect. The address is followed directly by
    // a tab with no port between, so a controller on another port is held to the same pin.
    const std::string pins = read_text(state() / "trusted.txt");
    EXPECT_NE(pins.find("127.0.0.1\t"), std::string::npos) << pins;
    EXPECT_TRUE(std::filesystem::exists(state() / "client.der"));

    {
        // The same certificate again passes the pin, now with route credentials sent.
        testing::ScopedEnv user("WIREBENCH_ADS_PLC_USER", "usr");
        testing::ScopedEnv password("WIREBENCH_ADS_PLC_PASSWORD", "pw");
        NodeController plc(*first_, "split", sim_->port);
        IoConfig config = secure_config(state(), plc.port);
        // Credentials in the environment are not sent by themselves in this config; this setting
        // asks for the registration, and the pin from the first block allows it.
        config.settings["secureRegisterRoute"] = true;
        EXPECT_EQ(connect_and_poll(config), "");
        auto request = plc.next("request ");
        ASSERT_TRUE(request);
        // 0x45 = 69 = 64 + 3 + 2, and the flags are now f000 instead of 1000.
        EXPECT_EQ(request->substr(0, 8), "4500f000");
        // Character 128 is byte 64, the first one after the fixed part. User name and password
        // follow each other without a separator.
        EXPECT_EQ(request->substr(128), "7573727077");  // "usr" "pw"
    }
    {
        NodeController impostor(*second_, "ok", sim_->port);
        const std::string refused = connect_and_poll(secure_config(state(), impostor.port));
        EXPECT_NE(refused.find("127.0.0.1 presented "), std::string::npos) << refused;
        EXPECT_NE(refused.find(" is pinned — refusing. Either the PLC was re-imaged, in which case clear the pin, or "
                               "this is not the PLC you pinned"),
                  std::string::npos)
            << refused;
    }
    // A refused certificate must neither replace the pin nor add a second one, so the file has to
    // be identical.
    EXPECT_EQ(read_text(state() / "trusted.txt"), pins);
}

// Repeats the main rows of AnswerJudgement over a real tunnel, to show that the same texts reach
// the caller of open_session unchanged.
TEST_F(SecureAdsPeer, Answers) {
    struct Case {
        std::string mode;
        std::string error;
    };
    const std::vector<Case> cases{
        {"error:2", "certificate CN does not match the route name on the PLC. The route on the PLC expects a certificate "
                    "whose CN is the route's own name; registering the route over the wire avoids this by setting IgnoreCn"},
        {"error:3", "the PLC does not trust our certificate (certificate is not trusted by the PLC). Supply an account "
                    "on the PLC once, so the route can be registered"},
        {"error:4", "the PLC refused the tunnel: username or password rejected"},
        {"error:9", "the PLC refused the tunnel: unknown error code 9"},
        {"flags:0", "the PLC accepted the connection but will not carry AMS on it — the route does not trust this "
                    "certificate"},
        {"extra:4", "4 unexpected bytes after the TlsConnectInfo response"},
        {"version:2", "decode TlsConnectInfo: unsupported TlsConnectInfo version 2, expected 1"},
        {"short:70", "decode TlsConnectInfo: TlsConnectInfo truncated: 64 bytes, need 70"},
    };
    // All cases use the same certificate and state directory, so once the pin is stored the later
    // cases match it.
    for (const Case& c : cases) {
        NodeController plc(*first_, c.mode, sim_->port);
        ASSERT_NE(plc.port, 0);
        IoConfig config = secure_config(state(), plc.port);
        // "short:70" announces more bytes than arrive, so the session may have to wait out its
        // timeout before it can judge the answer. 500 ms keeps that short.
        config.settings["timeoutMs"] = 500;
        EXPECT_EQ(connect_and_poll(config), c.error) << c.mode;
    }
    // A refusal for the certificate still shows the controller is the one the user meant.
    EXPECT_NE(read_text(state() / "trusted.txt").find("127.0.0.1\t"), std::string::npos);
}

// The state directory is new, so there is no pin yet when the registration is asked for.
TEST_F(SecureAdsPeer, CredentialsGoOnlyToAPinnedController) {
    testing::ScopedEnv user("WIREBENCH_ADS_PLC_USER", "usr");
    testing::ScopedEnv password("WIREBENCH_ADS_PLC_PASSWORD", "pw");
    NodeController plc(*first_, "ok", sim_->port);
    IoConfig config = secure_config(state(), plc.port);
    config.settings["secureRegisterRoute"] = true;
    const std::string refused = connect_and_poll(config);
    EXPECT_NE(refused.find("which is not pinned yet; route credentials go only to a pinned PLC"), std::string::npos)
        << refused;
    // The refused attempt does not store the pin either. A connect without secureRegisterRoute has
    // to come first, as in TunnelPinsAndPolls.
    EXPECT_FALSE(std::filesystem::exists(state() / "trusted.txt"));
}

TEST_F(SecureAdsPeer, SettingFailuresBeforeAnyByte) {
    struct Case {
        // No value leaves the variable unset, while "" sets it to empty text. One missing variable
        // gives the "set both" error; two empty ones count as no credentials at all.
        std::optional<std::string> user, password;
        bool register_route;
        std::string hostname;
        std::string error;
    };
    // The last row has just one of the two variables, yet the address is what gets reported: with
    // registration off the incomplete pair does not stop the connect.
    const std::vector<Case> cases{
        {"usr", std::nullopt, true, "127.0.0.1",
         "set both WIREBENCH_ADS_PLC_USER and WIREBENCH_ADS_PLC_PASSWORD, or neither"},
        {"", "", true, "127.0.0.1",
         "secureRegisterRoute is on but no credentials are set — see                  the Secure ADS environment "
         "variables"},
        {"\u0101", "pw", true, "127.0.0.1",
         "the Secure ADS user name holds the character U+0101, which the route registration cannot carry (only "
         "characters up to U+00FF)"},
        {"usr", std::nullopt, false, "",
         "Secure ADS needs the connection address to pin the PLC's certificate              against, and none was "
         "supplied"},
    };
    for (const Case& c : cases) {
        testing::ScopedEnv user("WIREBENCH_ADS_PLC_USER", c.user);
        testing::ScopedEnv password("WIREBENCH_ADS_PLC_PASSWORD", c.password);
        NodeController plc(*first_, "ok", sim_->port);
        IoConfig config = secure_config(state(), plc.port);
        config.settings["secureRegisterRoute"] = c.register_route;
        // Copied before the hostname is overwritten. The TCP link must still reach the real
        // controller, while the session sees the hostname under test, which may be empty.
        auto link_settings = config.connection;
        config.connection["hostname"] = c.hostname;
        std::string outcome;
        testing::run_task_void([&]() -> Task<void> {
            auto link = co_await testing::connect_link(tcp_client_factory(), link_settings);
            // `outcome` then stays empty and the comparison below fails, as every row expects an
            // error text.
            if (!link) co_return;
            auto session = co_await ads_system().open_session(std::move(*link), config);
            outcome = session ? std::string("<ok>") : to_string(session.error());
        });
        EXPECT_EQ(outcome, c.error);
    }
    // These settings are rejected before a client certificate is written to the state directory.
    EXPECT_FALSE(std::filesystem::exists(state() / "client.der"));
}

}  // namespace
}  // namespace wb::io::ads
