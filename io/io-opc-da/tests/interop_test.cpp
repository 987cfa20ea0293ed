// Interoperability with Samba's DCE/RPC server (samba-dcerpcd, standalone, in a network
// namespace of the test's own so that the endpoint mapper can have port 135), and tshark's
// dcerpc and ntlmssp dissectors reading what we sent.

#include "support.hpp"

#include "wirebench/io/opc_da/rpc/connection.hpp"
#include "wirebench/io/opc_da/rpc/ndr.hpp"
#include "wirebench/testing/child_process.hpp"
#include "wirebench/testing/co_assert.hpp"
#include "wirebench/testing/peer.hpp"
#include "wirebench/testing/run.hpp"
#include "wirebench/testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace wb::io::opc_da::test {
namespace {

using namespace std::chrono_literals;
using wb::testing::run_task;

constexpr const char* kDcerpcd = "/usr/libexec/samba/samba-dcerpcd";
// Shared by smbpasswd, the client's credentials and tshark's option string. It goes unquoted into
// a shell command, so keep it free of spaces and shell metacharacters.
constexpr const char* kPassword = "Wb-Samba-1";

const RpcSyntax kEpm{Guid{0xE1AF8308, 0x5D1F, 0x11C9, {0x91, 0xA4, 0x08, 0x00, 0x2B, 0x14, 0xA0, 0xFA}}, 3, 0};
const RpcSyntax kSamr{Guid{0x12345778, 0x1234, 0xABCD, {0xEF, 0x00, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAC}}, 1, 0};
const RpcSyntax kLsarpc{Guid{0x12345778, 0x1234, 0xABCD, {0xEF, 0x00, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB}}, 0, 0};

// The result is the raw status from std::system, so compare it only with 0. For a pipeline it is
// the status of the last command.
int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// A network namespace with its loopback up, removed again at the end. While an Entered lives,
// sockets the calling thread creates belong to the namespace.
class NetNamespace {
public:
    // The process id in the name keeps concurrent test processes apart. The first delete clears a
    // namespace left under the same name, and its failure is ignored because usually there is
    // none. An early return leaves fd_ at -1, which is what ready() reports.
    NetNamespace() : name_("wbopcda" + std::to_string(::getpid())) {
        sh("ip netns del " + name_);
        if (sh("ip netns add " + name_) != 0) return;
        if (sh("ip netns exec " + name_ + " ip link set lo up") != 0) return;
        fd_ = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    }
    // Deletes by name even when fd_ is -1, because the namespace may have been added before
    // bringing up the loopback failed.
    ~NetNamespace() {
        if (fd_ >= 0) ::close(fd_);
        sh("ip netns del " + name_);
    }
    bool ready() const { return fd_ >= 0; }
    const std::string& name() const { return name_; }
    // Prefixes the command so that a child runs in the namespace without the calling thread
    // entering it: {"tshark", "-q"} becomes {"ip", "netns", "exec", name_, "tshark", "-q"}.
    std::vector<std::string> exec(std::vector<std::string> argv) const {
        argv.insert(argv.begin(), {"ip", "netns", "exec", name_});
        return argv;
    }

    class Entered {
    public:
        // setns changes only the calling thread, so the namespace to return to is read through
        // thread-self, not through the process's entry. It must be opened before the switch;
        // afterwards the same path would name the new namespace.
        explicit Entered(const NetNamespace& ns) : saved_(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {
            ok_ = saved_ >= 0 && ::setns(ns.fd_, CLONE_NEWNET) == 0;
        }
        // Has to run on the thread that constructed the object, since setns moves whichever thread
        // calls it.
        ~Entered() {
            if (saved_ >= 0) {
                if (ok_) (void)::setns(saved_, CLONE_NEWNET);
                ::close(saved_);
            }
        }
        bool ok() const { return ok_; }

    private:
        int saved_;
        bool ok_ = false;
    };

private:
    std::string name_;
    int fd_ = -1;
};

// samba-dcerpcd standalone with a private configuration and one local user.
class SambaPeer {
public:
    SambaPeer(const NetNamespace& ns, const wb::testing::TempDir& dir) {
        const auto d = dir.path().string();
        for (const char* sub : {"private", "lock", "state", "cache", "pid", "ncalrpc", "log"})
            std::filesystem::create_directories(dir.path() / sub);
        conf_ = d + "/smb.conf";
        // The stream is a temporary, closed at the end of this statement, so the file is complete
        // on disk before smbpasswd and the daemon read it.
        std::ofstream(conf_) << "[global]\n"
                                "  workgroup = WBTEST\n  netbios name = WBSAMBA\n"
                                "  server role = standalone server\n  security = user\n"
                                "  passdb backend = tdbsam:" << d << "/private/passdb.tdb\n"
                             << "  private dir = " << d << "/private\n  lock directory = " << d << "/lock\n"
                             << "  state directory = " << d << "/state\n  cache directory = " << d << "/cache\n"
                             << "  pid directory = " << d << "/pid\n  ncalrpc dir = " << d << "/ncalrpc\n"
                             << "  binddns dir = " << d << "/private\n  log file = " << d << "/log/%m.log\n"
                             << "  interfaces = lo\n  bind interfaces only = yes\n  disable netbios = yes\n"
                                "  rpc start on demand helpers = no\n  load printers = no\n";
        // With -s smbpasswd reads the password and its confirmation from standard input, hence the
        // two printed lines. The -c option makes it write to the private passdb named in conf_.
        // The user must already exist as a system account, which root does.
        const std::string add = std::string("printf '%s\\n%s\\n' ") + kPassword + " " + kPassword +
                                " | smbpasswd -c " + conf_ + " -a -s root";
        if (sh(add) != 0) return;
        // -F keeps the daemon in the foreground, so process_ holds the server itself. started_
        // says only that the child was launched; wait_for_port finds out whether it listens.
        process_ = wb::testing::ChildProcess(
            ns.exec({kDcerpcd, "-s", conf_, "--libexec-rpcds", "-F", "--no-process-group", "-d0"}));
        started_ = process_.started();
    }
    bool started() const { return started_; }

private:
    std::string conf_;
    wb::testing::ChildProcess process_;
    bool started_ = false;
};

// Waits (inside the namespace) until the endpoint mapper listens.
bool wait_for_port(std::uint16_t port) {
    // When connections are refused at once, the sleeps alone allow about ten seconds. Attempts
    // that run into their one-second timeout stretch that to nearly two minutes.
    for (int i = 0; i < 100; ++i) {
        bool up = false;
        run_task([&]() -> Task<void> {
            auto c = co_await rpc_open("127.0.0.1", port, 1s);
            up = c.has_value();
        });
        if (up) return true;
        std::this_thread::sleep_for(100ms);  // polling for the peer to listen, not a timing assertion
    }
    return false;
}

// ept_map for an interface over TCP: the stub and, from the reply, the port of the first tower.
std::vector<std::uint8_t> ept_map_stub(const RpcSyntax& iface) {
    std::vector<std::uint8_t> tower;
    // Appends one floor: each side is preceded by a two-byte little-endian length. The high byte
    // is fixed at 0, so a side must stay below 256 bytes; the longest here is 19.
    auto floor = [&](std::vector<std::uint8_t> lhs, std::vector<std::uint8_t> rhs) {
        tower.push_back(static_cast<std::uint8_t>(lhs.size()));
        tower.push_back(0);
        tower.insert(tower.end(), lhs.begin(), lhs.end());
        tower.push_back(static_cast<std::uint8_t>(rhs.size()));
        tower.push_back(0);
        tower.insert(tower.end(), rhs.begin(), rhs.end());
    };
    // The floor count, 5, little-endian. It must match the number of floors appended below, and it
    // has to be set before the first of them because the assignment replaces the whole vector.
    tower = {5, 0};
    // The major version travels on the left with the GUID, the minor alone on the right. For
    // kSamr, version 1.0, the left side is 0D, 16 GUID bytes and 01 00, and the right side is 00
    // 00.
    auto uuid_floor = [&](const Guid& g, std::uint16_t major, std::uint16_t minor) {
        std::vector<std::uint8_t> lhs = {0x0D};
        const auto b = guid_to_bytes(g);
        lhs.insert(lhs.end(), b.begin(), b.end());
        lhs.push_back(static_cast<std::uint8_t>(major));
        lhs.push_back(static_cast<std::uint8_t>(major >> 8));
        floor(lhs, {static_cast<std::uint8_t>(minor), static_cast<std::uint8_t>(minor >> 8)});
    };
    uuid_floor(iface.uuid, iface.major, iface.minor);
    uuid_floor(ndr_transfer_syntax(), 2, 0);
    // Connection-oriented RPC, TCP and IP floors. The port and address are zero in the question;
    // the mapper's reply carries the real port.
    floor({0x0B}, {0, 0});
    floor({0x07}, {0, 0});
    floor({0x09}, {0, 0, 0, 0});
    NdrWriter w;
    w.null_pointer();                 // object
    w.unique_pointer();               // map_tower
    // The size appears twice: first as the conformance that NDR moves ahead of the structure, then
    // as the structure's own length field. The tower is 2 + 25 + 25 + 7 + 7 + 9 = 75 bytes, so the
    // align below adds one pad byte before the handle.
    w.u32(static_cast<std::uint32_t>(tower.size()));  // conformance
    w.u32(static_cast<std::uint32_t>(tower.size()));
    w.bytes(tower);
    w.align(4);
    w.bytes(std::vector<std::uint8_t>(20, 0));        // entry_handle
    w.u32(4);                                          // max_towers
    return w.take();
}

// Searches for the floor's byte pattern instead of decoding the reply. For 01 00 07 02 00 C0 01 it
// returns 0xC001, or 49153. The loop bound keeps i + 6 inside the buffer, so a reply under seven
// bytes gives nullopt, and a match with port 0 is passed over.
std::optional<std::uint16_t> tcp_port_of(const std::vector<std::uint8_t>& reply) {
    // The TCP floor: lhs length 1, protocol 0x07, rhs length 2, the port big-endian.
    for (std::size_t i = 0; i + 7 <= reply.size(); ++i)
        if (reply[i] == 1 && reply[i + 1] == 0 && reply[i + 2] == 0x07 && reply[i + 3] == 2 && reply[i + 4] == 0) {
            const std::uint16_t port = static_cast<std::uint16_t>(reply[i + 5] << 8 | reply[i + 6]);
            if (port != 0) return port;
        }
    return std::nullopt;
}

// Reads the status that ends a reply: 07 01 00 00 gives 0x00000107. A stub too short to hold one
// yields 0xFFFFFFFF, which no caller takes for success. The top byte is cast before its shift so
// that it cannot land in the sign bit of an int.
std::uint32_t last_u32(const std::vector<std::uint8_t>& stub) {
    if (stub.size() < 4) return 0xFFFFFFFF;
    const std::size_t i = stub.size() - 4;
    return static_cast<std::uint32_t>(stub[i] | stub[i + 1] << 8 | stub[i + 2] << 16) |
           static_cast<std::uint32_t>(stub[i + 3]) << 24;
}

// Lengths here are in bytes: 7 characters give 14 for both the length and the maximum. The text is
// deferred to unicode_string_body, because in an array NDR puts all headers before the first body.
void unicode_string_header(NdrWriter& w, std::size_t chars) {
    w.u16(static_cast<std::uint16_t>(2 * chars));
    w.u16(static_cast<std::uint16_t>(2 * chars));
    w.unique_pointer();
}
// Counts here are characters, not bytes: maximum, offset 0, actual. Each char is widened to 16
// bits, so the text must be ASCII. An odd number of characters ends off a four-byte boundary, and
// the caller must align before writing more.
void unicode_string_body(NdrWriter& w, std::string_view text) {
    w.u32(static_cast<std::uint32_t>(text.size()));
    w.u32(0);
    w.u32(static_cast<std::uint32_t>(text.size()));
    for (char ch : text) w.u16(static_cast<std::uint16_t>(ch));
}

// SamrConnect with a long server name (the request needs several fragments); the handle.
std::vector<std::uint8_t> samr_connect_stub(std::size_t name_chars) {
    NdrWriter w;
    w.unique_pointer();
    w.wide_string(std::string(name_chars, 'S'));
    w.align(4);
    w.u32(0x02000000);  // maximum allowed
    return w.take();
}

class SambaInterop : public ::testing::Test {
protected:
    void SetUp() override {
        // ns_ was already constructed with the fixture, and without root its commands would have
        // failed. Testing for root first reports a missing peer instead of failing on ready()
        // below.
        if (::geteuid() != 0) WB_MISSING_PEER("the Samba interop test needs root for its network namespace");
        if (!std::filesystem::exists(kDcerpcd) || !wb::testing::have_program("smbpasswd"))
            WB_MISSING_PEER("samba (samba-dcerpcd, smbpasswd) is not installed");
        ASSERT_TRUE(ns_.ready()) << "could not create a network namespace";
        if (wb::testing::have_program("tshark")) {
            pcap_ = (dir_.path() / "traffic.pcap").string();
            // The capture must be running before Samba starts, or the first binds could be missing
            // from the counts. Without tshark the child stays unstarted, which the test checks at
            // its end.
            tshark_ = wb::testing::ChildProcess(ns_.exec({"tshark", "-q", "-i", "lo", "-w", pcap_}));
            ASSERT_TRUE(wait_for_capture_start(pcap_)) << "tshark did not begin to capture";
        }
        samba_.emplace(ns_, dir_);
        ASSERT_TRUE(samba_->started());
        entered_.emplace(ns_);
        ASSERT_TRUE(entered_->ok());
        ASSERT_TRUE(wait_for_port(135)) << "samba-dcerpcd did not listen on port 135";
    }

    // Declaration order matters, since members are destroyed in reverse: the thread leaves the
    // namespace first, then Samba and tshark go, and only then the namespace and the directory
    // they use.
    wb::testing::TempDir dir_;
    NetNamespace ns_;
    std::string pcap_;
    wb::testing::ChildProcess tshark_;
    std::optional<SambaPeer> samba_;
    std::optional<NetNamespace::Entered> entered_;
};

// SamrLookupDomainInSamServer, SamrOpenDomain and SamrLookupNamesInDomain with `names` names
// (the reply needs several fragments at a small fragment size).
Task<OpcDaResult<std::vector<std::uint8_t>>> samr_lookup_names(RpcConnection& c, std::span<const std::uint8_t> server,
                                                                std::size_t names) {
    // `server` must be the 20-byte handle from SamrConnect. Each of the three calls needs data
    // from the one before: the domain's SID, then the domain handle.
    NdrWriter lookup;
    lookup.bytes(server);
    unicode_string_header(lookup, 7);
    unicode_string_body(lookup, "WBSAMBA");
    auto sid_reply = co_await rpc_call(c, 0, 5, std::nullopt, lookup.take());
    if (!sid_reply) co_return sid_reply;
    if (last_u32(*sid_reply) != 0 || sid_reply->size() < 16) co_return std::unexpected(OpcDaError::plain("no domain SID"));
    // Reply: pointer, conformance (sub-authority count), the SID, status.
    const std::vector<std::uint8_t> sid(sid_reply->begin() + 8, sid_reply->end() - 4);
    NdrWriter open;
    open.bytes(server);
    open.u32(0x02000000);
    // The conformance count again comes ahead of the SID. Its low byte is enough, because a SID
    // has at most 15 sub-authorities.
    open.u32((*sid_reply)[4]);
    open.bytes(sid);
    auto domain = co_await rpc_call(c, 0, 7, std::nullopt, open.take());
    if (!domain) co_return domain;
    // A good reply is exactly a 20-byte handle and a 4-byte status.
    if (last_u32(*domain) != 0 || domain->size() != 24) co_return std::unexpected(OpcDaError::plain("OpenDomain failed"));
    NdrWriter w;
    w.bytes(std::span(*domain).first(20));
    // The count, then the array's declared size of 1000, its offset and its actual length. `names`
    // must therefore not exceed 1000.
    w.u32(static_cast<std::uint32_t>(names));
    w.u32(1000);
    w.u32(0);
    w.u32(static_cast<std::uint32_t>(names));
    std::vector<std::string> texts;
    // Only the first name is an account that was created, so the lookup should end with some names
    // mapped and some not.
    for (std::size_t i = 0; i < names; ++i) texts.push_back(i == 0 ? "root" : "wbnobody" + std::to_string(i));
    for (const auto& t : texts) unicode_string_header(w, t.size());
    for (const auto& t : texts) {
        // "wbnobody1" takes 12 + 18 = 30 bytes, so the next body needs two pad bytes first.
        w.align(4);
        unicode_string_body(w, t);
    }
    co_return co_await rpc_call(c, 0, 17, std::nullopt, w.take());
}

TEST_F(SambaInterop, SignedCallsFragmentsAndRefusals) {
    const NtlmCredentials good{"WBSAMBA", "root", kPassword, ""};
    std::uint16_t samr_port = 0;
    run_task([&]() -> Task<void> {
        // The endpoint mapper: bind at PktIntegrity, a signed lookup whose signed reply we check,
        // then a second context by alter_context.
        auto epm = co_await rpc_open("127.0.0.1", 135, 10s);
        CO_ASSERT_TRUE(epm.has_value());
        auto bound = co_await rpc_bind(**epm, kEpm, good, AuthLevel::PktIntegrity);
        CO_ASSERT_TRUE(bound.has_value());
        auto map = co_await rpc_call(**epm, 0, 3, std::nullopt, ept_map_stub(kSamr));
        CO_ASSERT_TRUE(map.has_value());
        EXPECT_EQ(last_u32(*map), 0u);
        auto port = tcp_port_of(*map);
        CO_ASSERT_TRUE(port.has_value());
        samr_port = *port;
        auto alter = co_await rpc_alter_context(**epm, 1, kEpm);
        CO_ASSERT_TRUE(alter.has_value());
        auto again = co_await rpc_call(**epm, 1, 3, std::nullopt, ept_map_stub(kSamr));
        CO_ASSERT_TRUE(again.has_value());
        // The lookup over the second context must name the same port as the one over the first.
        EXPECT_EQ(tcp_port_of(*again), samr_port);
    });
    // A CO_ASSERT ends only its coroutine, so a failed first session shows up here as a port still
    // at 0.
    ASSERT_NE(samr_port, 0);

    for (AuthLevel level : {AuthLevel::PktIntegrity, AuthLevel::PktPrivacy}) {
        SCOPED_TRACE(static_cast<int>(level));
        run_task([&]() -> Task<void> {
            auto samr = co_await rpc_open("127.0.0.1", samr_port, 10s);
            CO_ASSERT_TRUE(samr.has_value());
            auto& c = **samr;
            // A small offered fragment size makes Samba split its replies.
            c.set_offered_frag(2048);
            // The fragment size is offered in the bind itself, so it has to be set before this
            // call.
            auto bound = co_await rpc_bind(c, kSamr, good, level);
            CO_ASSERT_TRUE(bound.has_value());
            // A request larger than Samba takes in one fragment.
            auto connect = co_await rpc_call(c, 0, 0, std::nullopt, samr_connect_stub(3000));
            CO_ASSERT_TRUE(connect.has_value());
            CO_ASSERT_EQ(connect->size(), 24u);
            EXPECT_EQ(last_u32(*connect), 0u);
            const std::vector<std::uint8_t> server(connect->begin(), connect->begin() + 20);
            auto names = co_await samr_lookup_names(c, server, 600);
            CO_ASSERT_TRUE(names.has_value());
            // Each of the 600 names brings a 4-byte RID and a 4-byte type, 4800 bytes before
            // headers, which cannot fit one 2048-byte fragment.
            EXPECT_GT(names->size(), 4800u);
            EXPECT_EQ(last_u32(*names), 0x00000107u);  // STATUS_SOME_NOT_MAPPED: root is found

            // lsarpc shares the process: alter_context is accepted, but Samba serves LSA only
            // over named pipes and local RPC, so the call is refused; the association lives on.
            auto alter = co_await rpc_alter_context(c, 1, kLsarpc);
            CO_ASSERT_TRUE(alter.has_value());
            std::vector<std::uint8_t> get_user_name(12, 0);
            auto lsa = co_await rpc_call(c, 1, 45, std::nullopt, get_user_name);
            CO_ASSERT_FALSE(lsa.has_value());
            EXPECT_EQ(to_string(lsa.error()), "RPC fault 0x00000005");
            auto after = co_await rpc_call(c, 0, 0, std::nullopt, samr_connect_stub(8));
            CO_ASSERT_TRUE(after.has_value());
            EXPECT_EQ(last_u32(*after), 0u);
        });
    }

    run_task([&]() -> Task<void> {
        auto samr = co_await rpc_open("127.0.0.1", samr_port, 10s);
        CO_ASSERT_TRUE(samr.has_value());
        NtlmCredentials wrong{"WBSAMBA", "root", "not-the-password", ""};
        auto bound = co_await rpc_bind(**samr, kSamr, wrong, AuthLevel::PktIntegrity);
        // The bind succeeds even with a wrong password: the client's last authentication message
        // gets no answer, so the refusal can only appear on the first request.
        CO_ASSERT_TRUE(bound.has_value());
        auto refused = co_await rpc_call(**samr, 0, 0, std::nullopt, samr_connect_stub(8));
        CO_ASSERT_FALSE(refused.has_value());
        // Samba answers a request on an association whose auth3 failed with a protocol error.
        EXPECT_EQ(to_string(refused.error()), "RPC fault 0x1C01000B");
    });

    if (!tshark_.started()) {
        if (wb::testing::peers_required()) ADD_FAILURE() << "tshark is not installed";
        return;
    }
    // The password lets tshark derive the session keys. The SAMR port is assigned at run time, so
    // tshark has to be told to read it as DCE/RPC.
    const std::string options = "-o ntlmssp.nt_password:" + std::string(kPassword) + " -d tcp.port==" +
                                std::to_string(samr_port) + ",dcerpc";
    // Lower bounds, since fragment counts depend on the negotiated sizes. The four type 3 messages
    // are one per bind: the endpoint mapper, the two SAMR levels and the wrong password. The split
    // requests are at least the long SamrConnect at each level. Adding or removing a session above
    // changes these sums.
    const std::vector<std::pair<std::string, int>> minimums = {
        {"ntlmssp.messagetype == 0x00000003", 4},
        {"dcerpc.pkt_type == 0 && dcerpc.auth_level == 5", 10},
        {"dcerpc.pkt_type == 0 && dcerpc.auth_level == 6", 3},
        {"dcerpc.pkt_type == 0 && dcerpc.cn_flags.last_frag == 0", 2},  // our split requests
        {"dcerpc.pkt_type == 2 && dcerpc.cn_flags.last_frag == 0", 2},  // Samba's split replies
    };
    expect_capture(tshark_, pcap_, options, minimums);
}

}  // namespace
}  // namespace wb::io::opc_da::test
