// The mbedTLS engine: its error texts and input preparation, and its TLS 1.2 client against the
// openssl command's s_server with the DHE-RSA suites, client certificates and a pre-shared key.

#include "mbed/conn.hpp"
#include "support.hpp"

#include "wirebench/core/async.hpp"
#include "wirebench/testing/co_assert.hpp"
#include "wirebench/testing/run.hpp"
#include "wirebench/testing/scripted_comm.hpp"
#include "wirebench/testing/peer.hpp"
#include "wirebench/tls/identity.hpp"
#include "wirebench/tls/mbed/engine.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace wb::tls {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;
using testing::run_task;

// Copies exactly the characters of the view: a literal's closing NUL is left out, a NUL inside a
// longer view is kept.
std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// ---------------------------------------------------------------------------------------------
// Texts and input preparation

TEST(MbedError, TextsAndCommErrors) {
    EXPECT_EQ(to_string(MbedError::from_comm(CommError::io("reset"))), "comm error: i/o error: reset");
    EXPECT_EQ(to_string(MbedError::closed()), "connection closed");
    EXPECT_EQ(to_string(MbedError::invalid("hostname", "contains a NUL byte")), "invalid hostname: contains a NUL byte");

    // The negative code is printed as 32 bits in two's complement: 0x100000000 - 0x7880 =
    // 0xffff8780.
    auto call = MbedError::call("ssl_read", -0x7880);
    EXPECT_EQ(call.text, mbed_error_text(-0x7880));
    EXPECT_FALSE(call.text.empty());
    EXPECT_EQ(to_string(call), "mbedtls: ssl_read failed: " + call.text + " (0xffff8780)");

    // Only an error of the inner link passes through as itself.
    EXPECT_EQ(comm_error_from_mbed(MbedError::from_comm(CommError::timeout(250))), CommError::timeout(250));
    // The other kinds become i/o errors that carry the full text, so the mbedTLS code is still
    // readable in the message.
    EXPECT_EQ(comm_error_from_mbed(MbedError::closed()), CommError::io("connection closed"));
    EXPECT_EQ(comm_error_from_mbed(call), CommError::io(to_string(call)));
}

// mbedTLS takes input for PEM only if its last byte is a NUL that is counted in the length, while
// DER must not grow.
TEST(MbedInput, PemGetsATerminatingNulDerDoesNot) {
    struct Case {
        std::string in;
        std::string out;
    };
    const std::string pem = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
    // The rows are PEM without a NUL, PEM that already has one and gets no second, DER, empty
    // input, and a text too short to be a PEM header. The DER strings give their length because
    // they contain a zero byte that would otherwise end them.
    const Case cases[] = {
        {pem, pem + std::string(1, '\0')},
        {pem + std::string(1, '\0'), pem + std::string(1, '\0')},
        {std::string("\x30\x82\x01\x00", 4), std::string("\x30\x82\x01\x00", 4)},
        {"", ""},
        {"-----BEGI", "-----BEGI"},
    };
    for (const auto& c : cases) {
        auto got = pem_with_nul(bytes_of(c.in));
        EXPECT_EQ(std::string(got.begin(), got.end()), c.out) << c.in;
    }
}

TEST(MbedInput, CertificateParsesAsPemWithoutNulAndAsDer) {
    test::TempDir tmp;
    auto cert = test::issue_cert(tmp.path(), "c", test::CertSpec().named("device"));
    auto pem = bytes_of(test::read_text(cert.cert));
    // Makes sure the file really lacks the NUL, so that the next line tests that parse copes
    // without it.
    ASSERT_NE(pem.back(), 0);
    EXPECT_TRUE(MbedCert::parse(pem));
    EXPECT_TRUE(MbedCert::parse(cert.der));

    // Bytes that are neither PEM nor DER are reported as invalid input and not as a failed mbedTLS
    // call.
    auto bad = MbedCert::parse(bytes_of("not a certificate"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, MbedError::Kind::Invalid);
    EXPECT_TRUE(to_string(bad.error()).starts_with("invalid certificate: ")) << to_string(bad.error());
}

// A context of size zero still gets a pointer that can be released, whichever of these alignments
// is asked for. The release must be given the same alignment as the allocation.
TEST(MbedContext, ImpossibleLayoutsStopTheProcess) {
    for (std::size_t alignment : {std::size_t{0}, std::size_t{1}, std::size_t{8}, std::size_t{64}}) {
        void* p = mbed_detail::alloc_mbed_context(0, alignment);
        ASSERT_NE(p, nullptr);
        mbed_detail::release_mbed_context(p, alignment);
    }
    // 3 is not a power of two. In the next line the size cannot be rounded up to a multiple of 8
    // without overflowing. EXPECT_DEATH runs each call in a child process, so this one goes on.
    EXPECT_DEATH(mbed_detail::alloc_mbed_context(64, 3), "invalid mbedTLS context layout");
    EXPECT_DEATH(mbed_detail::alloc_mbed_context(SIZE_MAX - 2, 8), "invalid mbedTLS context layout");
}

// Failures found before the first byte is sent.
TEST(MbedConnect, RefusesBadInputBeforeTheHandshake) {
    test::TempDir tmp;
    auto cert = test::issue_cert(tmp.path(), "c", test::CertSpec().named("device"));
    struct Case {
        std::string what;
        MbedEngineConfig config;
        std::string text_start;
    };
    std::vector<Case> cases;
    {
        MbedEngineConfig c;
        // The length is given because the constructor would otherwise stop at the NUL: 3 + 1 + 4 =
        // 8 characters.
        c.server_name = std::string("plc\0evil", 8);
        c.cipher_suites.assign(kSecureAdsCertSuites.begin(), kSecureAdsCertSuites.end());
        cases.push_back({"NUL in the server name", c, "invalid hostname: contains a NUL byte"});
    }
    {
        MbedEngineConfig c;
        // The own certificate is a good one, so the "invalid certificate" text can only be about
        // the CA.
        c.auth = MbedCaChain{bytes_of("garbage"), TlsIdentity{cert.der, {}}, true};
        cases.push_back({"CA that is no certificate", c, "invalid certificate: "});
    }
    {
        MbedEngineConfig c;
        // The certificate is good and only the key is garbage, so the error has to name the key.
        c.auth = MbedOwnCert{TlsIdentity{cert.der, bytes_of("not a key")}};
        cases.push_back({"key that is no key", c, "invalid private key: "});
    }
    for (auto& c : cases) {
        // A fresh link for each case. `comm` is moved into the connection, while `script` stays
        // here to show what was written.
        auto [comm, script] = testing::scripted_comm();
        auto result = run_task([&]() -> Task<MbedResult<std::unique_ptr<MbedConn>>> {
            co_return co_await MbedConn::connect(std::move(comm), std::move(c.config));
        });
        ASSERT_FALSE(result) << c.what;
        EXPECT_TRUE(to_string(result.error()).starts_with(c.text_start)) << c.what << ": " << to_string(result.error());
        // The peer must not see a single byte of a connection that could never work.
        EXPECT_TRUE(script->writes.empty()) << c.what;
    }
}

TEST(MbedConnect, InnerLinkEndingDuringTheHandshakeIsClosed) {
    auto [comm, script] = testing::scripted_comm();
    // Queued before connecting, so the handshake's first read finds the end of the stream.
    script->push_eof();
    MbedEngineConfig config;
    config.cipher_suites.assign(kSecureAdsCertSuites.begin(), kSecureAdsCertSuites.end());
    auto result = run_task([&]() -> Task<MbedResult<std::unique_ptr<MbedConn>>> {
        co_return co_await MbedConn::connect(std::move(comm), std::move(config));
    });
    ASSERT_FALSE(result);
    EXPECT_EQ(to_string(result.error()), "connection closed");
    ASSERT_EQ(script->writes.size(), 1u);  // the ClientHello went out in one write
    EXPECT_EQ(script->writes[0].at(0), 0x16);  // a handshake record
}

// ---------------------------------------------------------------------------------------------
// Against openssl s_server

// RSA certificates (the DHE-RSA suites need an RSA server key), as PEM files and DER.
struct RsaCert : test::Issued {
    std::vector<std::uint8_t> key_der;  // PKCS#8
};

// Makes a self-signed certificate and its key. Subject and issuer are the same, so the certificate
// can also be given as the CA that verifies it.
RsaCert make_rsa_cert(const fs::path& dir, const std::string& name, const std::string& cn) {
    EVP_PKEY* key = EVP_RSA_gen(2048);
    if (!key) throw std::runtime_error("RSA key");
    X509* x = X509_new();
    // Extensions exist only in version 3, and the alternative name below is one.
    X509_set_version(x, X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
    X509_NAME* subject = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                               0);
    X509_set_issuer_name(x, subject);
    // Valid from an hour ago until a day from now, both counted from the current time.
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_set_pubkey(x, key);
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    // The alternative name repeats the common name; CertificateModes relies on it when it connects
    // under a right and a wrong name.
    std::string san = "DNS:" + cn;
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san.c_str());
    X509_add_ext(x, ext, -1);
    // The certificate took a copy of the extension, so this one is freed here.
    X509_EXTENSION_free(ext);
    // Signed last, because the signature covers all the fields set above.
    X509_sign(x, key, EVP_sha256());

    RsaCert out;
    // Fills only the inherited part of `out`; `key_der` is added below.
    static_cast<test::Issued&>(out) = test::save_cert(dir, name, x, key);
    PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(key);
    // The first call, with a null pointer, only returns the length. The second writes the bytes
    // and moves `p` past them, so `p` must be a separate variable.
    const int len = i2d_PKCS8_PRIV_KEY_INFO(p8, nullptr);
    out.key_der.resize(static_cast<std::size_t>(len));
    unsigned char* p = out.key_der.data();
    i2d_PKCS8_PRIV_KEY_INFO(p8, &p);
    PKCS8_PRIV_KEY_INFO_free(p8);
    return out;
}

// Opens a plain TCP link to a server on this machine; the TLS client is then run on top of it.
Task<CommPtr> tcp_to(std::uint16_t port) {
    auto ex = co_await asio::this_coro::executor;
    tcp::socket socket(ex);
    tcp::endpoint target(asio::ip::make_address("127.0.0.1"), port);
    auto [ec] = co_await socket.async_connect(target, asio::as_tuple(asio::use_awaitable));
    if (ec) throw std::runtime_error("connect: " + ec.message());
    co_return test::make_tcp_comm(std::move(socket));
}

// Collects text until at least `want` bytes are there, and stops early on an error or at the end
// of the stream. It can return more than `want`, as a read takes up to 64 bytes; a broken link
// shows as a text that is too short.
Task<std::string> read_some_text(Comm& comm, std::size_t want) {
    std::string got;
    std::vector<std::uint8_t> buf(64);
    while (got.size() < want) {
        auto n = co_await comm.read(buf);
        if (!n || *n == 0) break;
        got.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    co_return got;
}

// Runs the mbedTLS client against a real s_server process. The two RSA certificates are shared by
// the tests of a suite, while `serve` starts a server for each connection and `converse` makes the
// connection and exchanges a line each way.
class MbedAgainstOpenssl : public ::testing::Test {
protected:
    // Runs once for each suite that uses this fixture, so the derived MbedSession suite gets a
    // directory and certificates of its own through the same static pointers.
    static void SetUpTestSuite() {
        dir_ = new test::TempDir();
        server_ = new RsaCert(make_rsa_cert(dir_->path(), "server", "plc.local"));
        client_ = new RsaCert(make_rsa_cert(dir_->path(), "client", "wirebench"));
    }
    static void TearDownTestSuite() {
        delete server_;
        delete client_;
        delete dir_;
    }

    void SetUp() override {
        // `openssl version` needs no input and exits with 0 where the command is usable, which
        // makes it a cheap check ahead of each test.
        test::Process probe({"openssl", "version"});
        probe.close_stdin();
        if (probe.wait() != 0) WB_MISSING_PEER("the openssl command is not installed");
    }

    test::OpensslServer serve(std::vector<std::string> extra) {
        // Holds the server to TLS 1.2: the `-cipher` option the tests rely on does not select TLS
        // 1.3 suites.
        std::vector<std::string> args = {"-tls1_2"};
        args.insert(args.end(), extra.begin(), extra.end());
        auto srv = test::start_s_server(std::move(args));
        if (!srv) throw std::runtime_error("openssl s_server did not start");
        // Throwing on a failed start, above, means that callers always get a running server and
        // need no check of their own.
        return std::move(*srv);
    }
    // Only the suites named in `ciphers` are open to the server, so whatever the client offers,
    // the result is the one under test.
    std::vector<std::string> rsa_server(const std::string& ciphers) {
        return {"-cert", server_->cert.string(), "-key", server_->key.string(), "-cipher", ciphers};
    }
    static TlsIdentity client_identity() { return TlsIdentity{client_->der, client_->key_der}; }

    // Connects and, on success, checks one exchange each way; the error text otherwise.
    std::optional<std::string> converse(test::OpensslServer& srv, MbedEngineConfig config,
                                        std::vector<std::uint8_t>* peer_cert = nullptr) {
        // Stays empty when the connection was made; a refused handshake is an expected outcome in
        // some tests, so it is returned and not reported as a failure here.
        std::optional<std::string> error;
        run_task([&]() -> Task<void> {
            auto inner = co_await tcp_to(srv.port);
            auto conn = co_await MbedConn::connect(std::move(inner), std::move(config));
            if (!conn) {
                error = to_string(conn.error());
                co_return;
            }
            // A missing certificate becomes an empty vector, which no comparison with a real one
            // can match.
            if (peer_cert) *peer_cert = (*conn)->peer_cert_der().value_or(std::vector<std::uint8_t>{});
            MbedComm comm(std::move(*conn));
            auto ping = bytes_of("from the client\n");
            auto sent = co_await comm.write(ping);
            CO_ASSERT_TRUE(sent);
            // s_server prints what it receives and sends what it reads on its input. Waiting for
            // the line proves the first direction before the second is started.
            CO_ASSERT_TRUE(srv.process->wait_for_output("from the client"));
            srv.process->write_stdin("from the server\n");
            // 16 is the length of the expected line with its newline.
            auto got = co_await read_some_text(comm, 16);
            EXPECT_EQ(got, "from the server\n");
        });
        return error;
    }

    static inline test::TempDir* dir_ = nullptr;
    static inline RsaCert* server_ = nullptr;
    static inline RsaCert* client_ = nullptr;
};

TEST_F(MbedAgainstOpenssl, DheRsaSuitesEachNegotiate) {
    struct Case {
        std::uint32_t suite;
        std::string openssl_name;
    };
    // The client offers its whole list both times and the server accepts just one suite, so the
    // server's choice decides which one is negotiated.
    for (const Case& c : {Case{0x006B, "DHE-RSA-AES256-SHA256"}, Case{0x0067, "DHE-RSA-AES128-SHA256"}}) {
        auto srv = serve(rsa_server(c.openssl_name));
        MbedEngineConfig config;
        config.server_name = "plc.local";
        config.cipher_suites.assign(kSecureAdsCertSuites.begin(), kSecureAdsCertSuites.end());
        std::vector<std::uint8_t> peer;
        auto error = converse(srv, config, &peer);
        EXPECT_FALSE(error) << c.openssl_name << ": " << *error;
        EXPECT_TRUE(srv.process->wait_for_output("CIPHER is " + c.openssl_name)) << srv.process->output();
        EXPECT_EQ(peer, server_->der) << "the caller pins the certificate the server presented";
    }
}

// Covers each way to authenticate by certificate, with a server that may demand one from us, and
// under a right and a wrong server name. An empty `error_start` means that the connection must
// succeed.
TEST_F(MbedAgainstOpenssl, CertificateModes) {
    struct Case {
        std::string what;
        MbedAuth auth;
        bool server_demands_client_cert;
        std::optional<std::string> error_start;
    };
    const std::string verify_failed = "mbedtls: ssl_handshake failed: X509 - Certificate verification failed";
    // Self-signed like the server's certificate but with another key, so it cannot serve as its
    // CA.
    auto other = make_rsa_cert(dir_->path(), "other", "other.local");
    const Case cases[] = {
        {"own certificate, none given", MbedOwnCert{}, false, std::nullopt},
        {"own certificate presented", MbedOwnCert{client_identity()}, true, std::nullopt},
        {"no own certificate for a server that demands one", MbedOwnCert{}, true, "mbedtls: ssl_handshake failed: "},
        {"CA chain verified, right CA", MbedCaChain{server_->der, client_identity(), true}, true, std::nullopt},
        {"CA chain verified, PEM CA", MbedCaChain{bytes_of(test::read_text(server_->cert)), client_identity(), true},
         false, std::nullopt},
        {"CA chain verified, wrong CA", MbedCaChain{other.der, client_identity(), true}, false, verify_failed},
        {"CA chain not verified, wrong CA", MbedCaChain{other.der, client_identity(), false}, false, std::nullopt},
    };
    for (const auto& c : cases) {
        for (const auto& server_name : {"plc.local", "plc2.local"}) {
            const auto* chain = std::get_if<MbedCaChain>(&c.auth);
            // get_if gives null for the modes without a CA chain, and those never look at the
            // name.
            const bool name_checked = chain != nullptr && chain->verify;
            auto args = rsa_server("DHE-RSA-AES256-SHA256");
            if (c.server_demands_client_cert) {
                // With a capital V, s_server demands a client certificate and does not merely ask
                // for one; -verify_return_error ends the handshake if the check fails. Our
                // self-signed client certificate is its own CA file.
                for (std::string a : {"-Verify", "1", "-verify_return_error", "-CAfile"}) args.push_back(a);
                args.push_back(client_->cert.string());
            }
            auto srv = serve(args);
            MbedEngineConfig config;
            config.server_name = server_name;
            config.cipher_suites.assign(kSecureAdsCertSuites.begin(), kSecureAdsCertSuites.end());
            config.auth = c.auth;
            auto error = converse(srv, config);
            // Only a verified chain looks at the name: the certificate is for plc.local.
            auto expected = c.error_start;
            // A mode that fails anyway keeps its own error. The right CA with plc2.local turns
            // from success into a verification failure, while an unverified chain still connects
            // under that name.
            if (!expected && name_checked && std::string(server_name) != "plc.local") expected = verify_failed;
            if (expected) {
                // ASSERT, since the next line reads the text of the error.
                ASSERT_TRUE(error) << c.what << " as " << server_name;
                EXPECT_TRUE(error->starts_with(*expected)) << c.what << ": " << *error;
            } else {
                EXPECT_FALSE(error) << c.what << " as " << server_name << ": " << *error;
            }
        }
    }
}

TEST_F(MbedAgainstOpenssl, PreSharedKey) {
    std::array<std::uint8_t, 32> key{};
    // A pattern of distinct bytes, 1, 8, 15 and so on up to 31 * 7 + 1 = 218, which still fits
    // into a byte.
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
    std::string hex;
    // Two digits for each byte, with a leading zero where needed: the first byte is "01" and the
    // whole key has 64 digits, the form that `-psk` takes.
    for (auto b : key) hex += fmt::format("{:02x}", b);

    struct Case {
        std::string cipher;
        bool right_key;
    };
    for (const Case& c : {Case{"PSK-AES256-CBC-SHA384", true}, Case{"PSK-AES128-CBC-SHA256", true},
                          Case{"PSK-AES256-CBC-SHA384", false}}) {
        // Without a certificate on the server, the shared key is the only thing that can
        // authenticate the two sides.
        auto srv = serve({"-nocert", "-psk", hex, "-psk_identity", "wirebench-route", "-cipher", c.cipher});
        MbedPsk psk;
        psk.key = key;
        // One changed byte, 0x01 to 0xFE, is enough. The identity stays right, so the failure
        // comes from the key and not from an unknown name.
        if (!c.right_key) psk.key[0] ^= 0xFF;
        psk.identity = "wirebench-route";
        MbedEngineConfig config;
        config.cipher_suites.assign(kSecureAdsPskSuites.begin(), kSecureAdsPskSuites.end());
        config.auth = psk;
        auto error = converse(srv, config);
        if (c.right_key) {
            EXPECT_FALSE(error) << c.cipher << ": " << *error;
            EXPECT_TRUE(srv.process->wait_for_output("CIPHER is " + c.cipher));
        } else {
            // With different keys the two sides derive different secrets, so the handshake cannot
            // complete and the error comes from connect, before any data is sent.
            ASSERT_TRUE(error);
            EXPECT_TRUE(error->starts_with("mbedtls: ssl_handshake failed: ")) << *error;
        }
    }
}

// Tests of an established link: reading, writing, closing and cancelling. The certificates and the
// server start come from the base fixture.
class MbedSession : public MbedAgainstOpenssl {
protected:
    // Runs `body` with a connected MbedComm to a fresh DHE-RSA server.
    void with_link(std::function<Task<void>(MbedComm&, test::Process&)> body) {
        auto srv = serve(rsa_server("DHE-RSA-AES128-SHA256"));
        run_task([&]() -> Task<void> {
            auto inner = co_await tcp_to(srv.port);
            MbedEngineConfig config;
            // No server name and no authentication mode are set, as these tests are about the link
            // after the handshake.
            config.cipher_suites.assign(kSecureAdsCertSuites.begin(), kSecureAdsCertSuites.end());
            auto conn = co_await MbedConn::connect(std::move(inner), std::move(config));
            CO_ASSERT_TRUE(conn);
            MbedComm comm(std::move(*conn));
            // `comm` lives in this coroutine and the body gets a reference to it, so the body is
            // awaited to its end before the link goes away.
            co_await body(comm, *srv.process);
        });
    }
};

// A TLS record is decrypted as a whole, so reads smaller than the record must be served from what
// was left over. The line and its newline are 100 bytes, which ten reads of 10 take up exactly.
TEST_F(MbedSession, SmallReadsAreServedFromTheSpill) {
    with_link([](MbedComm& comm, test::Process& server) -> Task<void> {
        std::string line(99, 'x');
        // The alphabet repeats every 26 letters and not every 10, so a lost, repeated or swapped
        // chunk changes the text.
        for (std::size_t i = 0; i < line.size(); ++i) line[i] = static_cast<char>('a' + i % 26);
        server.write_stdin(line + "\n");
        std::string got;
        std::array<std::uint8_t, 10> buf{};
        for (int i = 0; i < 10; ++i) {
            auto n = co_await comm.read(buf);
            CO_ASSERT_TRUE(n);
            CO_ASSERT_EQ(*n, 10u);
            got.append(buf.begin(), buf.end());
        }
        EXPECT_EQ(got, line + "\n");
    });
}

// A TLS record holds at most 16384 bytes of plain text. The 70018 bytes here therefore need at
// least five, and a single write must send them all.
TEST_F(MbedSession, LongWritesGoOutAsSeveralRecords) {
    with_link([](MbedComm& comm, test::Process& server) -> Task<void> {
        std::string text(70000, 'w');
        // The marker goes last, so once the server has printed it, everything before it has
        // arrived too.
        text += "END-OF-LONG-WRITE\n";
        auto w = co_await comm.write(bytes_of(text));
        CO_ASSERT_TRUE(w);
        EXPECT_TRUE(server.wait_for_output("END-OF-LONG-WRITE"));
        // The run of 70000 must be unbroken: a gap or a repeated record start would not go
        // unnoticed as long as it altered that run.
        EXPECT_NE(server.output().find(std::string(70000, 'w')), std::string::npos);
    });
}

TEST_F(MbedSession, CloseNotifyEndsTheStream) {
    with_link([](MbedComm& comm, test::Process& server) -> Task<void> {
        server.write_stdin("Q\n");  // s_server: send close_notify and quit
        std::array<std::uint8_t, 16> buf{};
        auto n = co_await comm.read(buf);
        CO_ASSERT_TRUE(n);
        // The peer's orderly end is a successful read of 0 bytes and not an error.
        EXPECT_EQ(*n, 0u);
        EXPECT_FALSE(comm.is_connected());
        // The end is remembered: a further read gives 0 again, while a write fails, as there is
        // nobody left to take the data.
        auto again = co_await comm.read(buf);
        CO_ASSERT_TRUE(again);
        EXPECT_EQ(*again, 0u);
        auto w = co_await comm.write(bytes_of("late"));
        CO_ASSERT_FALSE(w);
        EXPECT_EQ(to_string(w.error()), "i/o error: link closed");
    });
}

// A read that is given up must leave the session usable, with no bytes lost and no half-finished
// state.
TEST_F(MbedSession, CancelledReadLosesNothing) {
    with_link([](MbedComm& comm, test::Process& server) -> Task<void> {
        std::array<std::uint8_t, 64> buf{};
        // The server has sent nothing yet, so the deadline passes and the read is cancelled while
        // it waits.
        auto nothing = co_await with_timeout(comm.read(buf), std::chrono::milliseconds(50));
        EXPECT_FALSE(nothing);
        EXPECT_TRUE(comm.is_connected());
        server.write_stdin("after the deadline\n");
        // 19 is the length of the line with its newline, so the text must arrive complete, from
        // its first letter on.
        auto got = co_await read_some_text(comm, 19);
        EXPECT_EQ(got, "after the deadline\n");
    });
}

// Closing from our side looks the same to a reader as the peer's close: a successful read of 0
// bytes.
TEST_F(MbedSession, CloseMarksTheLinkAndClosesTheInnerLink) {
    with_link([](MbedComm& comm, test::Process&) -> Task<void> {
        comm.close();
        EXPECT_FALSE(comm.is_connected());
        std::array<std::uint8_t, 8> buf{};
        auto n = co_await comm.read(buf);
        CO_ASSERT_TRUE(n);
        EXPECT_EQ(*n, 0u);
    });
}

}  // namespace
}  // namespace wb::tls
