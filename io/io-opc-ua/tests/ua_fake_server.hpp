/*
 * Builds OPC UA messages byte by byte and plays the server end of a scripted connection. Each
 * client write reaches the hook set by FakeServer::attach, which splits it with parse_written,
 * records it in `written` and pushes any reply at once. The channel id, token id and sequence
 * counter live in FakeServer and feed both OPN and MSG replies, so a renewed token also shows in
 * later chunks. open_rig fixes the order: script, hook, test setup, hello, open channel.
 */
#pragma once
// A small scripted OPC UA server for the channel and service tests: what the client writes is
// taken apart and answered from the test's table of replies.

#include "wirebench/io/opcua/opcua.hpp"
#include "wirebench/io/opcua/transport.hpp"
#include "wirebench/testing/run.hpp"
#include "wirebench/testing/scripted_comm.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace wb::io::opcua::fake {

inline constexpr std::string_view kUrl = "opc.tcp://127.0.0.1:4840";

// The size field counts the whole message: 3 type bytes, 1 chunk byte, 4 size bytes and the body.
// An ACK with its 20-byte body therefore announces 28.
inline Bytes message(std::string_view type, char chunk_type, std::span<const std::uint8_t> body) {
    ByteWriter w;
    w.text(type).u8(static_cast<std::uint8_t>(chunk_type)).u32le(static_cast<std::uint32_t>(body.size() + 8));
    w.bytes(body);
    return w.take();
}

inline Bytes ack(std::uint32_t receive, std::uint32_t send, std::uint32_t max_message = 0, std::uint32_t max_chunks = 0) {
    ByteWriter w;
    w.u32le(0).u32le(receive).u32le(send).u32le(max_message).u32le(max_chunks);
    return message("ACK", 'F', w.data());
}

inline Bytes err(std::uint32_t code, std::optional<std::string> reason) {
    ByteWriter w;
    write_u32(w, code);
    write_string(w, reason);
    return message("ERR", 'F', w.data());
}

// Begins with the node id of the response type, so a caller appends only the fields particular to
// that response. The -1 is the length of a null string table.
inline Bytes response_header(std::uint32_t type_id, std::uint32_t handle, std::uint32_t result = 0) {
    ByteWriter w;
    write_node_id(w, NodeId{0, type_id});
    write_i64(w, 0);
    write_u32(w, handle);
    write_u32(w, result);
    write_u8(w, 0);
    write_i32(w, -1);
    write_extension_object(w, ExtensionObject{});
    return w.take();
}

// What the client wrote, taken apart.
struct Written {
    std::string type;
    char chunk_type = 0;
    std::uint32_t channel_id = 0;
    std::uint32_t token_id = 0;
    std::uint32_t sequence = 0;
    std::uint32_t request_id = 0;
    std::uint32_t request_type = 0;  // OPN: Issue 0 / Renew 1
    std::uint32_t request_handle = 0;
    Bytes service;  // MSG/CLO: everything after the symmetric header
};

// Expects one whole message per call, as the reads are dereferenced without a test. A HEL yields
// only its type and chunk type; the other fields stay 0.
inline Written parse_written(std::span<const std::uint8_t> bytes) {
    Written out;
    out.type.assign(bytes.begin(), bytes.begin() + 3);
    out.chunk_type = static_cast<char>(bytes[3]);
    UaReader r(bytes.subspan(8));
    if (out.type == "HEL") return out;
    out.channel_id = *r.read_u32();
    // OPN has a policy string and two byte strings where the other types have the token id, so
    // token_id stays 0 for it.
    if (out.type == "OPN") {
        (void)r.read_string();
        (void)r.read_byte_string();
        (void)r.read_byte_string();
    } else {
        out.token_id = *r.read_u32();
    }
    out.sequence = *r.read_u32();
    out.request_id = *r.read_u32();
    out.service.assign(r.rest().begin(), r.rest().end());
    if (out.type == "OPN") {
        // Strings and node ids vary in length, so the fields before the handle and the request
        // type must be read in order, even those thrown away.
        UaReader s(out.service);
        (void)s.read_node_id();
        (void)s.read_node_id();
        (void)s.read_i64();
        out.request_handle = *s.read_u32();
        (void)s.read_u32();
        (void)s.read_string();
        (void)s.read_u32();
        (void)s.read_extension_object();
        (void)s.read_u32();
        out.request_type = *s.read_u32();
    }
    return out;
}

// A server that acknowledges HEL, opens the channel and answers MSG requests with `on_msg`.
struct FakeServer {
    std::shared_ptr<wb::testing::CommScript> script;
    std::uint32_t channel_id = 7;
    std::uint32_t token_id = 9;
    std::uint32_t sequence = 100;
    std::uint32_t lifetime_ms = 600000;
    Bytes ack_reply = ack(65535, 65535);
    std::vector<Written> written;
    // Given the request, the messages to send back; default: one final chunk with "Read" reply.
    std::function<std::vector<Bytes>(FakeServer&, const Written&)> on_msg;

    // An explicit `seq` leaves the counter alone, so a test can send a wrong number and then carry
    // on. Counting from 100, the OPN reply takes 101 and the first default chunk 102.
    Bytes chunk(char chunk_type, std::uint32_t request_id, std::span<const std::uint8_t> service,
                std::optional<std::uint32_t> seq = std::nullopt, std::optional<std::uint32_t> token = std::nullopt,
                std::optional<std::uint32_t> channel = std::nullopt) {
        ByteWriter w;
        w.u32le(channel.value_or(channel_id)).u32le(token.value_or(token_id));
        w.u32le(seq ? *seq : ++sequence).u32le(request_id).bytes(service);
        return message("MSG", chunk_type, w.data());
    }

    Bytes opn_reply(const Written& req) {
        // A renewal moves to a new token before the reply is built (9 becomes 10), and chunk()
        // uses it from then on.
        if (req.request_type == 1) ++token_id;
        Bytes service = response_header(kOpenSecureChannelResponseId, req.request_id);
        ByteWriter w;
        w.bytes(service);
        w.u32le(0).u32le(channel_id).u32le(token_id).u64le(0).u32le(lifetime_ms);
        write_byte_string(w, std::nullopt);
        ByteWriter body;
        body.u32le(channel_id);
        write_string(body, kSecurityPolicyNone);
        write_byte_string(body, std::nullopt);
        write_byte_string(body, std::nullopt);
        body.u32le(++sequence).u32le(req.request_id).bytes(w.data());
        return message("OPN", 'F', body.data());
    }

    // Needs `script` set. The hook keeps `this`, so the server must not move or die while the
    // script can still call it.
    void attach() {
        script->on_write = [this](std::span<const std::uint8_t> bytes, wb::testing::CommScript& s) {
            Written req = parse_written(bytes);
            written.push_back(req);
            if (req.type == "HEL") return s.push(ack_reply);
            if (req.type == "OPN") return s.push(opn_reply(req));
            // Only a final chunk is answered, so a request split over several chunks gets one
            // round of replies. Without `on_msg`, and for CLO, the message is just recorded.
            if (req.type == "MSG" && req.chunk_type == 'F' && on_msg) {
                for (auto& m : on_msg(*this, req)) s.push(std::move(m));
            }
        };
    }
};

// Kept on the heap by open_rig so that the server's address stays fixed for the hook. The channel
// is declared last and so destroyed first.
struct Rig {
    FakeServer server;
    std::unique_ptr<SecureChannel> channel;
};

// A channel after HEL/ACK and the unsecured OPN.
inline std::unique_ptr<Rig> open_rig(std::function<void(FakeServer&)> setup = {}) {
    auto rig = std::make_unique<Rig>();
    auto [comm, script] = wb::testing::scripted_comm();
    rig->server.script = script;
    rig->server.attach();
    // Runs before the hello, so a test can still replace the ACK, the ids or the lifetime.
    if (setup) setup(rig->server);
    CommPtr link = std::move(comm);
    auto ch = wb::testing::run_task([&]() -> Task<UaResult<SecureChannel>> {
        co_return co_await opcua_send_hello(std::string(kUrl), std::move(link));
    });
    EXPECT_TRUE(ch.has_value());
    if (!ch) return rig;
    rig->channel = std::make_unique<SecureChannel>(std::move(*ch));
    auto opened = wb::testing::run_task([&]() -> Task<UaResult<void>> { co_return co_await opcua_open_channel(*rig->channel); });
    EXPECT_TRUE(opened.has_value()) << opcua_error_text(opened.error());
    return rig;
}

}  // namespace wb::io::opcua::fake
