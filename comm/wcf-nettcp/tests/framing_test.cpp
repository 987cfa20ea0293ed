// net.tcp framing codec as byte tables.

#include "wirebench/wcf/framing.hpp"

#include <gtest/gtest.h>

namespace wb::wcf {
namespace {

using B = std::vector<std::uint8_t>;

// Joins the parts in order, so an expected record can be written as a literal header followed by a
// payload held in a variable.
B cat(std::initializer_list<B> parts) {
    B out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Port 808, the net.tcp default, is left out of the URI. Any other port, such as 8080, has to
// appear in it.
TEST(Framing, ViaUri) {
    EXPECT_EQ(via_uri("10.0.0.5", 808, "Svc/Contract"), "net.tcp://10.0.0.5/Svc/Contract");
    EXPECT_EQ(via_uri("10.0.0.5", 8080, "Svc/Contract"), "net.tcp://10.0.0.5:8080/Svc/Contract");
}

TEST(Framing, SevenBitInts) {
    struct Case {
        B bytes;
        std::optional<std::uint32_t> value;  // nullopt: need more
        // Bytes the integer took up. Compared only in rows that carry a value.
        std::size_t length;
        // An empty string means the read must succeed, either with a value or with a request for
        // more bytes.
        std::string error;
    };
    // Each byte gives seven bits, lowest group first, and its high bit says another byte follows:
    // 0x80 0x01 is 0 + (1 << 7) = 128. A high bit still set on the fifth byte is an error, while a
    // shorter run that stops on one is only incomplete.
    const Case cases[] = {
        {{0x00}, 0u, 1, ""},
        {{0x7F}, 127u, 1, ""},
        {{0x80, 0x01}, 128u, 2, ""},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, 4294967295u, 5, ""},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, 4294967295u, 5, ""},  // bits past 32 are dropped
        {{0xFF, 0xFF, 0xFF, 0xFF, 0x8F}, std::nullopt, 0, "Framing Error: Invalid 7-bit encoded int"},
        {{0x80}, std::nullopt, 0, ""},
        {{}, std::nullopt, 0, ""},
    };
    for (const auto& c : cases) {
        auto r = read_7bit_int(c.bytes);
        if (!c.error.empty()) {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(to_string(r.error()), c.error);
            continue;
        }
        // The result has two layers: the outer one holds an error, the inner one is empty while
        // more bytes are needed. The outer must be checked before it is dereferenced.
        ASSERT_TRUE(r.has_value());
        ASSERT_EQ(r->has_value(), c.value.has_value()) << testing::PrintToString(c.bytes);
        if (c.value) {
            EXPECT_EQ((*r)->value, *c.value);
            EXPECT_EQ((*r)->length, c.length);
            // Writing 4294967295 ends in 0x0F, so the row that ends in 0x7F cannot match its own
            // input and is left out of the comparison.
            B back;
            write_7bit_int(back, *c.value);
            // Only the canonical form comes back byte for byte (dropped bits are not rewritten).
            if (c.bytes.back() != 0x7F || c.length < 5) {
                EXPECT_EQ(back, c.bytes);
            }
        }
    }
}

TEST(Framing, PreambleBytes) {
    EXPECT_EQ(preamble_bytes("ab"), (B{0x00, 0x01, 0x00, 0x01, 0x02, 0x02, 0x02, 'a', 'b', 0x03, 0x08, 0x0C}));
    // 127 is the longest via whose length fits one byte at index 6. At 128 the length becomes 0x80
    // 0x01, and the text moves along to index 8.
    const std::string via127(127, 'v'), via128(128, 'v');
    EXPECT_EQ(preamble_bytes(via127)[6], 0x7F);
    EXPECT_EQ(preamble_bytes(via128)[6], 0x80);
    EXPECT_EQ(preamble_bytes(via128)[7], 0x01);
    // Reads back what the builder wrote. The consumed count has to cover the whole preamble,
    // because whatever follows it belongs to the next record.
    auto back = extract_client_preamble(preamble_bytes(via128));
    ASSERT_TRUE(back && *back);
    EXPECT_EQ((*back)->via, via128);
    EXPECT_EQ((*back)->mode, 2);
    EXPECT_EQ((*back)->encoding, 8);
    EXPECT_EQ((*back)->consumed, preamble_bytes(via128).size());
}

TEST(Framing, SizedEnvelopes) {
    // The length counts the 0x00 put before the message as well. 126 bytes therefore give 127,
    // which fits one length byte, and 127 bytes give 128, which needs two.
    const B m126(126, 0xAB), m127(127, 0xAB);
    EXPECT_EQ(sized_envelope(m126), cat({{0x06, 0x7F, 0x00}, m126}));
    EXPECT_EQ(sized_envelope(m127), cat({{0x06, 0x80, 0x01, 0x00}, m127}));

    // The extra 0x06 starts a second record and must be left alone: type, length and 127 payload
    // bytes make 129 consumed.
    auto whole = cat({sized_envelope(m126), {0x06}});
    auto f = extract_sized_envelope(whole);
    ASSERT_TRUE(f && *f);
    EXPECT_EQ((*f)->consumed, 129u);
    // The payload keeps its leading 0x00. Removing that session header is left to
    // parse_session_header.
    EXPECT_EQ(B((*f)->payload.begin(), (*f)->payload.end()), cat({{0x00}, m126}));

    // Need more: header only, half a payload.
    for (const B& part : {B{}, B{0x06}, B{0x06, 0x80}, B{0x06, 0x05, 0x00}}) {
        auto r = extract_sized_envelope(part);
        ASSERT_TRUE(r.has_value());
        EXPECT_FALSE(r->has_value());
    }
    // Only the type and the length have to be there. 0x80 promises another length byte, while 0x05
    // ends the length even though four payload bytes are still to come.
    EXPECT_FALSE(envelope_header_complete(B{0x06, 0x80}));
    EXPECT_TRUE(envelope_header_complete(B{0x06, 0x05, 0x00}));
}

TEST(Framing, ReceivedRecordErrors) {
    struct Case {
        B bytes;
        std::string error;
    };
    // A wrong type byte is refused at once, even with nothing after it. In the last row the length
    // is 1 + (0x20 << 21) = 67108865, one over the limit.
    const Case cases[] = {
        {{0x07}, "Framing Error: Expected SizedEnvelope (0x06), got 0x07"},
        {{0x08, 0x01, 'x'}, "Framing Error: Expected SizedEnvelope (0x06), got 0x08"},
        {{0x06, 0xFF, 0xFF, 0xFF, 0xFF, 0x8F}, "Framing Error: Invalid 7-bit encoded int"},
        // Over the cap: refused from the length alone, before any payload arrived.
        {{0x06, 0x81, 0x80, 0x80, 0x20}, "Framing Error: Record of 67108865 bytes exceeds the limit of 67108864 bytes"},
    };
    for (const auto& c : cases) {
        auto r = extract_sized_envelope(c.bytes);
        ASSERT_FALSE(r.has_value()) << c.error;
        EXPECT_EQ(to_string(r.error()), c.error);
    }
}

TEST(Framing, PreambleReplies) {
    struct Case {
        B bytes;
        // Bytes the acknowledgement took up. Empty together with an empty error means the reply is
        // still incomplete.
        std::optional<std::size_t> taken;
        std::string error;
    };
    // A fault is reported only once its whole text is there: length 2 with one byte waits, length
    // 1 with one byte fails with that text. The cap is checked on the length alone: 1 + (4 << 14)
    // = 65537.
    const Case cases[] = {
        {{0x0B}, 1u, ""},
        {{}, std::nullopt, ""},
        {{0x08, 0x02, 'x'}, std::nullopt, ""},
        {{0x08, 0x01, 'x'}, std::nullopt, "Framing Error: Server returned framing fault: x"},
        {{0x07}, std::nullopt, "Framing Error: Expected PreambleAck (0x0B) or Fault (0x08), got 0x07"},
        {{0x08, 0x01, 0xFF}, std::nullopt, "Framing Error: Invalid UTF8 string: invalid utf-8 sequence of 1 bytes from index 0"},
        {{0x08, 0x81, 0x80, 0x04}, std::nullopt, "Framing Error: Fault text of 65537 bytes exceeds the limit of 65536 bytes"},
    };
    for (const auto& c : cases) {
        auto r = check_preamble_reply(c.bytes);
        if (!c.error.empty()) {
            ASSERT_FALSE(r.has_value()) << c.error;
            EXPECT_EQ(to_string(r.error()), c.error);
            continue;
        }
        ASSERT_TRUE(r.has_value());
        // Compares the optionals themselves, so this covers both the accepted reply and the
        // incomplete ones.
        EXPECT_EQ(*r, c.taken);
    }
}

// The same three bytes that check_preamble_reply reports as a fault with text x.
TEST(Framing, FaultRecordBytes) { EXPECT_EQ(fault_record("x"), (B{0x08, 0x01, 'x'})); }

}  // namespace
}  // namespace wb::wcf
