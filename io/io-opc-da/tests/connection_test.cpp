// The authenticated RPC connection against the scripted DCE/RPC server (impacket's NTLM on
// loopback): bind, auth3, alter_context, signed and sealed calls in fragments both ways, and
// every way a reply can be wrong.

#include "support.hpp"

#include "wirebench/io/opc_da/rpc/connection.hpp"
#include "wirebench/testing/child_process.hpp"
#include "wirebench/testing/co_assert.hpp"
#include "wirebench/testing/free_port.hpp"
#include "wirebench/testing/peer.hpp"
#include "wirebench/testing/run.hpp"
#include "wirebench/testing/scoped_env.hpp"
#include "wirebench/testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace wb::io::opc_da::test {
namespace {

using namespace std::chrono_literals;
using wb::testing::run_task;

// The interface bound() binds as context 0. Its opnums pick what the scripted server does: 0
// echoes, 1 returns as many bytes as asked for, 9 reports how the request arrived, and the others
// misbehave in the ways listed in BadReplies and SilentServerTimesOut.
const RpcSyntax kEcho{Guid{0x12345678, 0x1234, 0xABCD, {0xEF, 0, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB}}, 1, 0};
const RpcSyntax kOther{Guid{0x99FCFEC4, 0x5260, 0x101B, {0xBB, 0xCB, 0x00, 0xAA, 0x00, 0x21, 0x34, 0x7A}}, 0, 0};
// Accepted or refused depending on the server's command line: AlterContext starts its server with
// --reject and this UUID.
const RpcSyntax kRejected{Guid{0x000001A0, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}}, 0, 0};

const NtlmCredentials kGood{"WORKGROUP", "opc", "Secret-1", ""};

// Opens a connection and binds kEcho on it, returning the first error met. Success does not prove
// the credentials right, because auth3 gets no answer; a wrong password shows in the first call.
// The long default timeout is replaced by a short one where a test waits for it to run out.
Task<OpcDaResult<RpcConnectionPtr>> bound(std::uint16_t port, AuthLevel level = AuthLevel::PktIntegrity,
                                          NtlmCredentials cred = kGood, std::chrono::milliseconds timeout = 120s) {
    auto conn = co_await rpc_open("127.0.0.1", port, timeout);
    if (!conn) co_return std::unexpected(conn.error());
    auto b = co_await rpc_bind(**conn, kEcho, std::move(cred), level);
    if (!b) co_return std::unexpected(b.error());
    co_return std::move(*conn);
}

// The bytes run 3, 10, 17 and so on and repeat after 256, so fragments joined in the wrong order
// or shifted by a few bytes do not compare equal.
std::vector<std::uint8_t> pattern(std::size_t n) {
    std::vector<std::uint8_t> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return out;
}

// Low byte first, as NDR on the wire: 5 becomes 05 00 00 00.
std::vector<std::uint8_t> u32_stub(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
            static_cast<std::uint8_t>(v >> 24)};
}

// The echo call's stub: a count and the bytes to send back.
std::vector<std::uint8_t> echo_of(const std::vector<std::uint8_t>& data) {
    auto out = u32_stub(static_cast<std::uint32_t>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

std::vector<std::uint32_t> u32s(const std::vector<std::uint8_t>& b) {
    std::vector<std::uint32_t> out;
    // Reads whole groups of four and ignores a remainder. The top byte is widened before its shift
    // so that it cannot run into the sign bit of int.
    for (std::size_t i = 0; i + 4 <= b.size(); i += 4)
        out.push_back(static_cast<std::uint32_t>(b[i] | b[i + 1] << 8 | b[i + 2] << 16) |
                      static_cast<std::uint32_t>(b[i + 3]) << 24);
    return out;
}

// Two kinds of padding are told apart here. With an interface, 10 bytes are filled to 12 so that
// the 52-byte verification trailer is aligned, and the sum of 64 needs no auth padding. Without
// one, the 10 bytes are padded to 16 and those 6 are reported as pad_length.
TEST(CallStub, PaddingAndTrailer) {
    const std::vector<std::uint8_t> stub(10, 1);
    const auto with = prepare_call_stub(stub, &kEcho);
    EXPECT_EQ(with.stub.size(), 64u);
    EXPECT_EQ(with.pad_length, 0);
    // These two filler bytes belong to the stub and are not counted in pad_length.
    EXPECT_EQ(hex(std::span(with.stub).subspan(10, 2)), "0000");
    EXPECT_EQ(hex(std::span(with.stub).subspan(12, 8)), "8ae3137102f43671");
    const auto without = prepare_call_stub(stub, nullptr);
    EXPECT_EQ(without.stub.size(), 16u);
    EXPECT_EQ(without.pad_length, 6);

    const std::pair<std::optional<std::string>, SignRange> rows[] = {
        {std::nullopt, SignRange::HeaderStubTrailer}, {"B", SignRange::HeaderStub},
        {"C", SignRange::Stub},                       {"E", SignRange::HeaderTrailerStub},
        {"F", SignRange::TrailerHeaderStub},          {"G", SignRange::StubHeaderTrailer},
        {"b", SignRange::HeaderStubTrailer},          {"CC", SignRange::HeaderStubTrailer},
    };
    // An unset value, another case or a longer text falls back to the usual range of header, stub
    // and trailer.
    for (const auto& [value, range] : rows) EXPECT_EQ(parse_sign_range(value), range) << value.value_or("(unset)");
}

// Runs many calls on a single connection, so call ids and signature sequence numbers have to stay
// in step with the server from one call to the next.
TEST(RpcConnection, BindCallsFragmentsAndCallIds) {
    ScriptedServer server;
    REQUIRE_SERVER(server);
    run_task([&]() -> Task<void> {
        auto conn = co_await bound(server.port());
        CO_ASSERT_TRUE(conn.has_value());
        auto& c = **conn;
        // bind and auth3 share call id 1.
        EXPECT_EQ(c.next_call_id(), 2u);
        EXPECT_EQ(c.assoc_group(), 0x4711u);
        EXPECT_EQ(c.auth_level(), AuthLevel::PktIntegrity);
        CO_ASSERT_EQ(c.contexts().size(), 1u);

        auto info = co_await rpc_call(c, 0, 9, std::nullopt, std::vector<std::uint8_t>(10, 1));
        CO_ASSERT_TRUE(info.has_value());
        // one fragment, trailer present, no auth padding (10 + 2 + 52 = 64), sequence 1 used.
        EXPECT_EQ(u32s(*info), (std::vector<std::uint32_t>{1, 1, 0, 1, 64}));
        // One call uses one id, however many fragments it takes.
        EXPECT_EQ(c.next_call_id(), 3u);

        // Goes from an empty echo, through sizes below one fragment, to requests and replies that
        // have to be split.
        for (std::size_t n : {0u, 1u, 10u, 5000u, 5900u, 30000u}) {
            const auto stub = pattern(n);
            auto echo = co_await rpc_call(c, 0, 0, std::nullopt, echo_of(stub));
            CO_ASSERT_TRUE(echo.has_value());
            EXPECT_EQ(*echo, stub) << n;
        }
        // A reply far larger than one fragment is joined, each fragment checked.
        auto big = co_await rpc_call(c, 0, 1, std::nullopt, u32_stub(100000));
        // The request is just four bytes, so this tests the receiving side alone. The server fills
        // byte i with i % 251, and the last byte checked shows that nothing was lost on the way.
        CO_ASSERT_TRUE(big.has_value());
        CO_ASSERT_EQ(big->size(), 100000u);
        EXPECT_EQ((*big)[99999], 99999 % 251);

        const Guid object{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
        // An object UUID makes the request header 16 bytes longer, which leaves less room for stub
        // in a fragment.
        auto with_object = co_await rpc_call(c, 0, 0, object, echo_of(pattern(7000)));
        CO_ASSERT_TRUE(with_object.has_value());
        EXPECT_EQ(*with_object, pattern(7000));
    });
}

// The server announces a receive limit of 1024 bytes, and the client has to split its requests
// accordingly.
TEST(RpcConnection, RequestsFollowThePeersFragmentSize) {
    ScriptedServer server({"--max-recv", "1024"});
    REQUIRE_SERVER(server);
    run_task([&]() -> Task<void> {
        auto conn = co_await bound(server.port());
        CO_ASSERT_TRUE(conn.has_value());
        // Of 1024 bytes, 24 go to the header, 8 to the security trailer and 16 to the signature.
        // The remaining 976 are a multiple of 16, so full fragments need no padding.
        EXPECT_EQ((*conn)->send_frag_limit(), 1024);
        // 3000 + 52 trailer = 3052, padded to 3056: fragments of 976 bytes of stub.
        auto info = co_await rpc_call(**conn, 0, 9, std::nullopt, pattern(3000));
        CO_ASSERT_TRUE(info.has_value());
        // The report lists fragments, trailer present, auth padding, sequence and stub length.
        // 3056 bytes at 976 a piece make four fragments, and the sequence reaches 4 because it
        // advances with each fragment and not with each call.
        const auto v = u32s(*info);
        EXPECT_EQ(v[0], 4u);
        EXPECT_EQ(v[1], 1u);
        EXPECT_EQ(v[2], 4u);
        EXPECT_EQ(v[3], 4u);
        EXPECT_EQ(v[4], 3056u);
        auto echo = co_await rpc_call(**conn, 0, 0, std::nullopt, echo_of(pattern(4321)));
        CO_ASSERT_TRUE(echo.has_value());
        EXPECT_EQ(*echo, pattern(4321));
    });
}

// At this level the stub is encrypted as well as signed. The calls share one connection, so the
// sealing state of both sides has to remain in step across fragments and calls.
TEST(RpcConnection, PrivacySealsBothWays) {
    ScriptedServer server;
    REQUIRE_SERVER(server);
    run_task([&]() -> Task<void> {
        auto conn = co_await bound(server.port(), AuthLevel::PktPrivacy);
        CO_ASSERT_TRUE(conn.has_value());
        for (std::size_t n : {3u, 12000u}) {
            auto echo = co_await rpc_call(**conn, 0, 0, std::nullopt, echo_of(pattern(n)));
            CO_ASSERT_TRUE(echo.has_value());
            EXPECT_EQ(*echo, pattern(n));
        }
        // A short request with a long reply puts the load on unsealing.
        auto big = co_await rpc_call(**conn, 0, 1, std::nullopt, u32_stub(20000));
        CO_ASSERT_TRUE(big.has_value());
        EXPECT_EQ(big->size(), 20000u);
    });
}

// Separates errors the connection survives from those that end it. A fault is a proper answer, so
// the next call works; after a reply that cannot be believed or read, the connection is closed.
TEST(RpcConnection, BadReplies) {
    ScriptedServer server;
    REQUIRE_SERVER(server);
    struct Row {
        const char* what;
        std::uint16_t opnum;
        std::vector<std::uint8_t> stub;
        std::string error;
        bool stays_open;
    };
    // The last row asks for one byte more than the limit of 16 MiB.
    const Row rows[] = {
        {"fault", 2, u32_stub(5), "RPC fault 0x00000005", true},
        {"signed fault", 10, {}, "RPC fault 0x1C010003", true},
        {"forged signature", 4, pattern(40), "authentication failed: response signature does not match", false},
        {"no verifier", 5, pattern(40), "authentication failed: response carries no verifier", false},
        {"another call's reply", 6, pattern(4), "decode error: reply call_id 3 does not answer call 2", false},
        {"frag_length 12", 8, {}, "decode error: frag_length < header", false},
        {"closed by the server", 7, {}, "io error: End of file", false},
        {"reply over 16 MiB", 1, u32_stub(16 * 1024 * 1024 + 1), "decode error: reply larger than 16 MiB", false},
    };
    // The scripted server builds the 16 MiB reply in Python, slowly on a busy machine.
    constexpr auto kBigReplyLimit = std::chrono::minutes(3);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        run_task([&]() -> Task<void> {
            // A new connection for each row, since an earlier row may have closed its own. It also
            // makes the tested call the first after the bind, with id 2, which the text of the
            // call_id row relies on.
            auto conn = co_await bound(server.port());
            CO_ASSERT_TRUE(conn.has_value());
            auto r = co_await rpc_call(**conn, 0, row.opnum, std::nullopt, row.stub);
            CO_ASSERT_FALSE(r.has_value());
            EXPECT_EQ(to_string(r.error()), row.error);
            EXPECT_EQ((*conn)->is_open(), row.stays_open);
            // The follow-up call proves the state: on an open connection it echoes, on a closed
            // one it fails with its own message.
            auto next = co_await rpc_call(**conn, 0, 0, std::nullopt, echo_of(pattern(33)));
            if (row.stays_open) {
                CO_ASSERT_TRUE(next.has_value());
                EXPECT_EQ(*next, pattern(33));
            } else {
                CO_ASSERT_FALSE(next.has_value());
                EXPECT_EQ(to_string(next.error()), "io error: connection closed");
            }
        }, kBigReplyLimit);
    }
}

TEST(RpcConnection, SilentServerTimesOut) {
    ScriptedServer server;
    REQUIRE_SERVER(server);
    run_task([&]() -> Task<void> {
        // The timeout is given when the connection is opened and applies to the calls made on it
        // later. Opnum 3 is the one the server leaves unanswered.
        auto conn = co_await bound(server.port(), AuthLevel::PktIntegrity, kGood, 300ms);
        CO_ASSERT_TRUE(conn.has_value());
        auto r = co_await rpc_call(**conn, 0, 3, std::nullopt, pattern(8));
        CO_ASSERT_FALSE(r.has_value());
        // The message names the configured limit, so it has to change together with the 300 ms
        // above.
        EXPECT_EQ(to_string(r.error()), "io error: no reply within 300 ms");
        EXPECT_FALSE((*conn)->is_open());
    });
}

// A listener whose connections are never read: the kernel accepts them into its queue.
class DeafListener {
public:
    // Binds to port 0 of the loopback address, which lets the system choose a free port, and reads
    // the choice back. If a step fails, port_ stays 0, and the test checks for that before using
    // it.
    DeafListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        // The order matters: each call needs the one before it to have succeeded, and the || stops
        // at the first failure.
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 4) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        port_ = ntohs(a.sin_port);
    }
    ~DeafListener() {
        if (fd_ >= 0) ::close(fd_);
    }
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

TEST(RpcConnection, WritesAreBoundedToo) {
    DeafListener deaf;
    ASSERT_NE(deaf.port(), 0);
    run_task([&]() -> Task<void> {
        auto conn = co_await rpc_open("127.0.0.1", deaf.port(), 300ms);
        CO_ASSERT_TRUE(conn.has_value());
        // Nobody reads: once the socket buffers are full a write waits, and the timeout ends it.
        OpcDaResult<void> w;
        // A default-constructed result counts as success, so the loop starts. The bound of 5000
        // writes, 300 MB in all, ends the test even if no write were ever held up.
        for (int i = 0; i < 5000 && w; ++i) w = co_await rpc_write_fragment(**conn, std::vector<std::uint8_t>(60000, 1));
        CO_ASSERT_FALSE(w.has_value());
        EXPECT_EQ(to_string(w.error()), "io error: no reply within 300 ms");
        EXPECT_FALSE((*conn)->is_open());
        // A bind on a server that never answers ends the same way.
        auto second = co_await rpc_open("127.0.0.1", deaf.port(), 300ms);
        CO_ASSERT_TRUE(second.has_value());
        // Needs a connection of its own, as the first one is closed by now. The bind is small
        // enough for the socket buffers, so here it is the wait for the reply that runs out. The
        // local name hides the helper bound().
        auto bound = co_await rpc_bind(**second, kEcho, kGood, AuthLevel::PktIntegrity);
        CO_ASSERT_FALSE(bound.has_value());
        EXPECT_EQ(to_string(bound.error()), "io error: no reply within 300 ms");
    });
}

// Covers failures before a session is usable: the server sends no challenge, refuses the bind,
// dislikes the password or does not listen at all.
TEST(RpcConnection, BindFailures) {
    ScriptedServer plain;
    REQUIRE_SERVER(plain);
    // These faults are set on the command line, hence one server process for each of them.
    ScriptedServer no_challenge({"--no-challenge"});
    ScriptedServer nak({"--bind-nak"});
    ASSERT_TRUE(no_challenge.ready() && nak.ready());
    struct Row {
        const char* what;
        std::uint16_t port;
        NtlmCredentials cred;
        std::string error;
    };
    const Row rows[] = {
        {"no challenge", no_challenge.port(), kGood, "authentication failed: server returned no NTLM challenge"},
        {"bind_nak", nak.port(), kGood, "authentication failed: server rejected bind (bind_nak)"},
    };
    // The error comes out of bound() itself, so no call is made in these rows.
    for (const auto& row : rows) {
        run_task([&]() -> Task<void> {
            auto conn = co_await bound(row.port, AuthLevel::PktIntegrity, row.cred);
            CO_ASSERT_FALSE(conn.has_value());
            EXPECT_EQ(to_string(conn.error()), row.error) << row.what;
        });
    }
    // A wrong password is only found out by the server: the auth3 has no answer, the first
    // call is refused.
    for (const char* password : {"wrong", ""}) {
        run_task([&]() -> Task<void> {
            NtlmCredentials cred{"WORKGROUP", "opc", password, ""};
            auto conn = co_await bound(plain.port(), AuthLevel::PktIntegrity, cred);
            // The bind has to succeed here, even with an empty password; the refusal appears as a
            // fault on the call below.
            CO_ASSERT_TRUE(conn.has_value());
            auto r = co_await rpc_call(**conn, 0, 0, std::nullopt, echo_of(pattern(4)));
            CO_ASSERT_FALSE(r.has_value());
            EXPECT_EQ(to_string(r.error()), "RPC fault 0x00000005") << password;
        });
    }
    // The user name enters the hash in upper case: a different case still authenticates.
    run_task([&]() -> Task<void> {
        NtlmCredentials cred{"WORKGROUP", "oPC", "Secret-1", ""};
        auto conn = co_await bound(plain.port(), AuthLevel::PktIntegrity, cred);
        CO_ASSERT_TRUE(conn.has_value());
        auto r = co_await rpc_call(**conn, 0, 0, std::nullopt, echo_of(pattern(4)));
        EXPECT_TRUE(r.has_value());
    });
    run_task([&]() -> Task<void> {
        // The port was free a moment ago and nobody listens on it, so the connect is refused at
        // once instead of using up the 2 seconds.
        auto refused = co_await rpc_open("127.0.0.1", wb::testing::free_loopback_port(), 2s);
        CO_ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(to_string(refused.error()), "io error: Connection refused");
    });
}

// Adds a second interface to a connection that is already authenticated, then tries one that the
// server refuses.
TEST(RpcConnection, AlterContext) {
    ScriptedServer server({"--reject", to_string(kRejected.uuid)});
    REQUIRE_SERVER(server);
    run_task([&]() -> Task<void> {
        auto conn = co_await bound(server.port());
        CO_ASSERT_TRUE(conn.has_value());
        auto& c = **conn;
        auto ok = co_await rpc_alter_context(c, 1, kOther);
        CO_ASSERT_TRUE(ok.has_value());
        CO_ASSERT_EQ(c.contexts().size(), 2u);
        EXPECT_EQ(c.contexts()[1].id, 1);
        EXPECT_EQ(c.contexts()[1].uuid, kOther.uuid);
        // The bind used id 1 and this exchange took id 2.
        EXPECT_EQ(c.next_call_id(), 3u);

        auto rejected = co_await rpc_alter_context(c, 2, kRejected);
        // The refusal does not hurt the connection: c is used for further calls below, and its
        // context list still has two entries.
        CO_ASSERT_FALSE(rejected.has_value());
        EXPECT_EQ(to_string(rejected.error()), "alter_context rejected for {000001A0-0000-0000-C000-000000000046}");
        // A bind whose context is refused fails at once and closes the association.
        auto other = co_await rpc_open("127.0.0.1", server.port(), 10s);
        CO_ASSERT_TRUE(other.has_value());
        // The same interface refused in the first bind, rather than in an alter_context, leaves
        // nothing to work with.
        auto refused = co_await rpc_bind(**other, kRejected, kGood, AuthLevel::PktIntegrity);
        CO_ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(to_string(refused.error()), "bind rejected for {000001A0-0000-0000-C000-000000000046}");
        EXPECT_FALSE((*other)->is_open());
        EXPECT_EQ(c.contexts().size(), 2u);

        // Context 1 gets its trailer; context 7 is unknown and gets none (4 + 12 padding).
        auto on_one = co_await rpc_call(c, 1, 9, std::nullopt, pattern(4));
        CO_ASSERT_TRUE(on_one.has_value());
        EXPECT_EQ(u32s(*on_one)[1], 1u);
        // No syntax is recorded for context 7, so there is nothing to build a verification trailer
        // from. The call is sent all the same, with its 4 bytes padded to 16.
        auto unknown = co_await rpc_call(c, 7, 9, std::nullopt, pattern(4));
        CO_ASSERT_TRUE(unknown.has_value());
        EXPECT_EQ(u32s(*unknown)[1], 0u);
        EXPECT_EQ(u32s(*unknown)[2], 12u);
    });
}

// Sets environment switches that change how calls are padded and signed. They take effect just in
// builds where opcda_diagnostics_enabled() is true, so the test computes its expectations from
// that and passes in both kinds of build.
TEST(RpcConnection, DiagnosticSwitches) {
    ScriptedServer server;
    REQUIRE_SERVER(server);
    // A server that checks the signature over the padded stub alone.
    ScriptedServer stub_only({"--sign-range", "C"});
    ASSERT_TRUE(stub_only.ready());
    const bool diag = opcda_diagnostics_enabled();
    run_task([&]() -> Task<void> {
        // Both variables are set before the connection is opened and stay in scope until the last
        // call is done.
        wb::testing::ScopedEnv no_vt("OPCDA_NO_VT", "1");
        wb::testing::ScopedEnv no_kx("OPCDA_NO_KEYEXCH", "1");
        auto conn = co_await bound(server.port());
        CO_ASSERT_TRUE(conn.has_value());
        auto info = co_await rpc_call(**conn, 0, 9, std::nullopt, std::vector<std::uint8_t>(10, 1));
        CO_ASSERT_TRUE(info.has_value());
        const auto v = u32s(*info);
        // Without the trailer: 10 bytes + 6 of padding. Release builds keep the trailer.
        EXPECT_EQ(v[1], diag ? 0u : 1u);
        EXPECT_EQ(v[2], diag ? 6u : 0u);
        // Long enough to need several fragments, so signing without the key exchange switch's
        // usual step is checked beyond the first message.
        auto echo = co_await rpc_call(**conn, 0, 0, std::nullopt, echo_of(pattern(9000)));
        CO_ASSERT_TRUE(echo.has_value());
    });
    run_task([&]() -> Task<void> {
        // A lower-case b is no known range: header, stub and trailer are signed as usual.
        wb::testing::ScopedEnv range("OPCDA_SIGN_RANGE", "b");
        auto conn = co_await bound(server.port());
        CO_ASSERT_TRUE(conn.has_value());
        auto echo = co_await rpc_call(**conn, 0, 0, std::nullopt, echo_of(pattern(20)));
        EXPECT_TRUE(echo.has_value());
    });
    run_task([&]() -> Task<void> {
        // "C" signs the padded stub only: the server that expects that accepts it when the
        // switch is honoured, and refuses the whole-PDU signature of a release build.
        wb::testing::ScopedEnv range("OPCDA_SIGN_RANGE", "C");
        // The bind carries no signed stub, so it succeeds in both builds; the difference appears
        // in the first call.
        auto conn = co_await bound(stub_only.port());
        CO_ASSERT_TRUE(conn.has_value());
        auto echo = co_await rpc_call(**conn, 0, 0, std::nullopt, echo_of(pattern(20)));
        if (diag) {
            CO_ASSERT_TRUE(echo.has_value());
            EXPECT_EQ(*echo, pattern(20));
        } else {
            CO_ASSERT_FALSE(echo.has_value());
            EXPECT_EQ(to_string(echo.error()), "RPC fault 0x00000005");
        }
    });
}

// Runs a bind, a call and an alter_context with tracing on and searches what was written to
// stderr, both for lines that must be there and for bytes that must not.
TEST(RpcConnection, DebugTraceKeepsSecretsOut) {
    ScriptedServer server;
    REQUIRE_SERVER(server);
    wb::testing::ScopedEnv debug("OPCDA_DEBUG", "1");
    ::testing::internal::CaptureStderr();
    run_task([&]() -> Task<void> {
        auto conn = co_await bound(server.port());
        CO_ASSERT_TRUE(conn.has_value());
        auto r = co_await rpc_call(**conn, 0, 0, std::nullopt, echo_of(pattern(40)));
        CO_ASSERT_TRUE(r.has_value());
        auto alter = co_await rpc_alter_context(**conn, 1, kOther);
        CO_ASSERT_TRUE(alter.has_value());
    });
    // Ends the capture before the checks.
    const std::string out = ::testing::internal::GetCapturedStderr();
    // These lines have to be present, which also shows that the trace was really on: the searches
    // for secrets below would succeed on empty output too.
    for (const char* line : {"[rpc] multi bind_ack (", "[ntlm] negotiate (32B): 4e544c4d53535000", "[ntlm] challenge flags=0x",
                             "[ntlm] authenticate (", "[rpc] req opnum=0 signed=true level=5 (", "<auth 16B>",
                             "[rpc] resp (", "[rpc] alter_context_resp ("})
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    // Neither the AUTHENTICATE (NTLMSSP, type 3) nor any signature is shown.
    EXPECT_EQ(out.find("4e544c4d5353500003000000"), std::string::npos);
    // A dumped message has a colon after its size, as in the negotiate line above. No colon up to
    // the end of this line means that the size alone was printed.
    const auto auth_line = out.substr(out.find("[ntlm] authenticate ("));
    EXPECT_EQ(auth_line.substr(0, auth_line.find('\n')).find(':'), std::string::npos);
    EXPECT_EQ(out.find("0a05000000000000" "01000000"), std::string::npos);  // trailer followed by a signature
}

}  // namespace
}  // namespace wb::io::opc_da::test
