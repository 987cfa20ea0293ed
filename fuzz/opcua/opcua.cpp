// The OPC UA Binary decoder, NodeId texts, the secure channel's message handling and the
// protection of symmetric chunks.
//
// Mode 0: the bytes are a received body read as a Variant, a DataValue, a DiagnosticInfo, an
// ExtensionObject, an ExpandedNodeId, a ResponseHeader, EndpointDescriptions and a whole
// response, also as the answer to CreateSubscription, CreateMonitoredItems and Publish. A Variant or DataValue that decodes is written again, and what is written decodes
// to the same bytes once more; a NodeId reads back equal; every decoded value turns into JSON
// text.
// Mode 1: the bytes are a NodeId text; one that parses prints to a text that parses to the
// same NodeId.
// Mode 2: the bytes are a server's stream answering HEL, OpenSecureChannel, one request (of a
// size from the input, so that it may go in several chunks, after a clock step that may make the
// token due for renewal) and the close; every exchange ends with a result or an error, and every
// message the client writes is whole, of a known type and within the server's buffer.
// Mode 3: the bytes are the service part of a chunk: protected with fixed keys (Sign or
// SignAndEncrypt), it opens to the same bytes; one flipped bit in it is refused. The bytes are
// also opened as a received chunk and stripped of padding as they are.
//
// Input: mode, a parameter byte, then the bytes.
#include "fuzz.hpp"

#include "wirebench/io/opcua/encoding.hpp"
#include "wirebench/io/opcua/node_id.hpp"
#include "wirebench/io/opcua/opcua.hpp"
#include "wirebench/io/opcua/security.hpp"
#include "wirebench/io/opcua/subscription.hpp"
#include "wirebench/io/opcua/transport.hpp"
#include "wirebench/testing/temp_dir.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <vector>

namespace {

using namespace wb;
using namespace wb::io::opcua;

Bytes written_variant(const Variant& v) {
    ByteWriter w;
    write_variant(w, v);
    return w.take();
}

Bytes written_data_value(const DataValue& dv) {
    ByteWriter w;
    write_data_value(w, dv);
    return w.take();
}

// Decoding what we wrote gives back what we wrote.
void check_variant_round_trip(const Variant& v) {
    const Bytes once = written_variant(v);
    UaReader r(once);
    auto back = r.read_variant();
    fuzz::check(back.has_value(), "a written Variant does not decode");
    fuzz::check(r.remaining() == 0, "a written Variant decodes short");
    fuzz::check(written_variant(*back) == once, "a written Variant decodes to another value");
    (void)opcua_variant_to_json(v).dump();
    (void)opcua_unsupported_value(v);
}

void decoders(std::span<const std::uint8_t> bytes) {
    {
        UaReader r(bytes);
        if (auto v = r.read_variant()) check_variant_round_trip(*v);
    }
    {
        UaReader r(bytes);
        if (auto dv = r.read_data_value()) {
            const Bytes once = written_data_value(*dv);
            UaReader again(once);
            auto back = again.read_data_value();
            fuzz::check(back.has_value(), "a written DataValue does not decode");
            fuzz::check(written_data_value(*back) == once, "a written DataValue decodes to another value");
            (void)opcua_variant_to_json(dv->value).dump();
        }
    }
    {
        UaReader r(bytes);
        (void)r.skip_diagnostic_info();
    }
    {
        UaReader r(bytes);
        if (auto e = r.read_extension_object()) {
            ByteWriter w;
            write_extension_object(w, *e);
            UaReader again(w.data());
            auto back = again.read_extension_object();
            fuzz::check(back.has_value() && *back == *e, "a written ExtensionObject reads back different");
        }
    }
    {
        UaReader r(bytes);
        if (auto id = r.read_expanded_node_id()) {
            ByteWriter w;
            write_node_id(w, *id);
            UaReader again(w.data());
            auto back = again.read_node_id();
            fuzz::check(back.has_value() && *back == *id, "a written NodeId reads back different");
            (void)opcua_node_id_text(*id);
        }
    }
    {
        UaReader r(bytes);
        (void)r.read_qualified_name();
        (void)r.read_localized_text();
    }
    {
        UaReader r(bytes);
        (void)r.read_response_header();
        (void)r.read_endpoint_descriptions();
    }
    {
        UaReader r(bytes);
        (void)r.read_endpoint_descriptions();
    }
    if (auto r = opcua_check_response(bytes, kOpenSecureChannelResponseId)) (void)r->read_u32();
    (void)opcua_parse_open_response(bytes);
    (void)opcua_parse_create_subscription(bytes);
    (void)opcua_parse_create_monitored_items(bytes);
    if (auto p = opcua_parse_publish(bytes)) {
        for (const auto& item : p->data_changes) (void)opcua_variant_to_json(item.value.value).dump();
    }
    (void)opcua_error_text(opcua_err_error(bytes));
}

void node_id_text(std::string_view text) {
    auto id = opcua_parse_node_id(text);
    if (!id) return;
    const std::string printed = opcua_node_id_text(*id);
    auto again = opcua_parse_node_id(printed);
    fuzz::check(again.has_value(), "a printed NodeId does not parse");
    fuzz::check(*again == *id, "a printed NodeId parses to another NodeId");
    (void)opcua_data_type_id(text);
    (void)opcua_parse_security_policy(text);
    (void)opcua_parse_security_mode(text);
}

void check_client_messages(const std::vector<std::uint8_t>& out, std::uint32_t send_limit) {
    std::span<const std::uint8_t> rest(out);
    while (!rest.empty()) {
        fuzz::check(rest.size() >= 8, "client wrote a cut message header");
        const std::string_view type = fuzz::as_text(rest.first(3));
        fuzz::check(type == "HEL" || type == "OPN" || type == "MSG" || type == "CLO",
                    "client wrote a message of unknown type");
        const std::uint32_t size = rest[4] | rest[5] << 8 | rest[6] << 16 | static_cast<std::uint32_t>(rest[7]) << 24;
        fuzz::check(size >= 8 && size <= rest.size(), "client wrote a message of the wrong size");
        fuzz::check(type != "MSG" || size <= send_limit, "client wrote a chunk larger than the server takes");
        rest = rest.subspan(size);
    }
}

void server_stream(std::span<const std::uint8_t> bytes, std::uint8_t parameter) {
    auto [link, written] = fuzz::feeding_link(bytes, 0);
    std::uint32_t send_limit = kHelloBufferSize;
    fuzz::run([&]() -> Task<void> {
        auto channel = co_await opcua_send_hello("opc.tcp://127.0.0.1:4840", std::move(link));
        if (!channel) co_return;
        send_limit = channel->send_limit;
        // A clock of our own: the token's age only moves when we say so.
        auto clock = std::make_shared<SecureChannel::Clock::time_point>();
        channel->now = [clock] { return *clock; };
        auto opened = co_await opcua_open_channel(*channel);
        if (!opened) co_return;
        *clock += std::chrono::minutes(parameter & 0x0F);
        const std::size_t request_size = static_cast<std::size_t>(parameter >> 4) * 4096 + 7;
        const Bytes request(request_size, 0x5A);
        auto response = co_await opcua_send_request(*channel, 631, request);
        if (response) {
            if (auto r = opcua_check_response(*response, 634)) (void)r->read_count();
        }
        co_await opcua_close_channel(*channel);
    });
    check_client_messages(*written, send_limit);
}

// Both ends of a secured channel with fixed keys: the one protects, its mirror opens.
struct Ends {
    std::shared_ptr<SecuredChannelContext> client;
    std::shared_ptr<SecuredChannelContext> server;
};

const Ends& ends(SecurityMode mode) {
    static wb::testing::TempDir dir;
    static const ClientIdentity identity = *opcua_generate_client_cert(kClientApplicationUri);
    auto make = [&](SecurityMode m) {
        Ends e;
        e.client = *SecuredChannelContext::create(SecurityPolicy::Basic256Sha256, m, identity, identity.certificate,
                                                  "server:4840", dir.path() / "tls");
        e.server = *SecuredChannelContext::create(SecurityPolicy::Basic256Sha256, m, identity, identity.certificate,
                                                  "client:1", dir.path() / "tls");
        const Bytes nc(32, 0x11), ns(32, 0x22);
        auto ck = p_sha256(ns, nc, 32, 32, 16);
        auto sk = p_sha256(nc, ns, 32, 32, 16);
        e.client->set_keys_for_test(ck, sk);
        e.server->set_keys_for_test(sk, ck);
        return e;
    };
    static const Ends sign = make(SecurityMode::Sign);
    static const Ends encrypt = make(SecurityMode::SignAndEncrypt);
    return mode == SecurityMode::Sign ? sign : encrypt;
}

void protection(std::span<const std::uint8_t> bytes, std::uint8_t parameter) {
    const SecurityMode mode = parameter & 1 ? SecurityMode::SignAndEncrypt : SecurityMode::Sign;
    const Ends& e = ends(mode);
    const char chunk_type = parameter & 2 ? 'C' : 'F';
    auto chunk = opcua_protect_message(*e.client, "MSG", chunk_type, 7, 9, 100, 3, bytes);
    fuzz::check(chunk.has_value(), "a chunk could not be protected");
    const std::span<const std::uint8_t> whole(*chunk);
    auto opened = opcua_unprotect_chunk(*e.server, e.server->server_keys(), chunk_type, whole.subspan(8));
    fuzz::check(opened.has_value(), "a protected chunk does not open");
    fuzz::check(opened->service == Bytes(bytes.begin(), bytes.end()), "a protected chunk opens to other bytes");
    fuzz::check(opened->channel_id == 7 && opened->token_id == 9 && opened->sequence_number == 100 &&
                    opened->request_id == 3,
                "a protected chunk opens with other header fields");

    Bytes bad(whole.begin(), whole.end());
    const std::size_t at = 8 + (bytes.empty() ? 0 : bytes[0]) % (bad.size() - 8);
    bad[at] ^= static_cast<std::uint8_t>(1u << (parameter >> 5));
    fuzz::check(!opcua_unprotect_chunk(*e.server, e.server->server_keys(), chunk_type, std::span(bad).subspan(8)),
                "a chunk with a flipped bit opens");

    // Chunks are opened in one way only, where they lie: whatever the bytes, what it hands out
    // lies inside them, and the copying form (a peer's check) opens the same bytes alike.
    Bytes own(bytes.begin(), bytes.end());
    auto in_place = opcua_unprotect_chunk_in_place(*e.server, e.server->server_keys(), chunk_type, own);
    if (in_place && !in_place->service.empty())
        fuzz::check(in_place->service.data() >= own.data() &&
                        in_place->service.data() + in_place->service.size() <= own.data() + own.size(),
                    "opened service bytes lie outside the chunk");
    auto copied = opcua_unprotect_chunk(*e.server, e.server->server_keys(), chunk_type, bytes);
    fuzz::check(copied.has_value() == in_place.has_value(), "opening a chunk twice gives two answers");
    if (auto plain = strip_padding(bytes)) fuzz::check(plain->size() + 9 <= bytes.size(), "padding stripped to more");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    const std::uint8_t mode = in.u8() % 4;
    const std::uint8_t parameter = in.u8();
    const auto rest = in.rest();
    if (mode == 0) decoders(rest);
    if (mode == 1) node_id_text(fuzz::as_text(rest));
    if (mode == 2) server_stream(rest, parameter);
    if (mode == 3) protection(rest, parameter);
    return 0;
}
