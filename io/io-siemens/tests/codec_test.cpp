// The S7 PDU, TPKT/COTP and TP4 codecs against the bytes the protocol fixes.

#include "wirebench/io/siemens/codec.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace wb::io::siemens {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds the replies the tests feed to the decoders. The reference is fixed at 1 because these
// checks do not depend on it.
S7Pdu ack_data(std::uint8_t cls, std::uint8_t code, Bytes params, Bytes data) {
    S7Pdu p;
    p.type = Rosctr::AckData;
    p.pdu_ref = 1;
    p.error_class = cls;
    p.error_code = code;
    p.params = std::move(params);
    p.data = std::move(data);
    return p;
}

// Pins the exact wording users see. Codes print as two upper-case hex digits. Class 0x85 with code
// 0x04 has a text of its own, while an unknown class or item code still shows its number.
TEST(S7Codec, ErrorTexts) {
    struct Case {
        S7Error error;
        std::string text;
    };
    const std::vector<Case> cases = {
        {S7Error::header(0x85, 0x04), "S7 error class 0x85 code 0x04: error on supplies"},
        {S7Error::header(0x86, 0x00), "S7 error class 0x86 code 0x00: unknown error class"},
        {S7Error::header(0x81, 0x0A), "S7 error class 0x81 code 0x0A: application relationship error"},
        {S7Error::header(0x83, 0x01), "S7 error class 0x83 code 0x01: no resources available"},
        {S7Error::item(0x0A), "S7 item 0x0A: object does not exist"},
        {S7Error::item(0x05), "S7 item 0x05: address out of range"},
        {S7Error::item(0x03), "S7 item 0x03: access to the object not allowed"},
        {S7Error::item(0x42), "S7 item 0x42: unknown return code"},
        {S7Error::closed(), "connection closed by peer"},
        {S7Error::protocol("x"), "protocol error: x"},
        {S7Error::from_comm(CommError::timeout(1000)), "comm error: no reply within 1000 ms"},
    };
    for (const auto& c : cases) EXPECT_EQ(to_string(c.error), c.text);
}

TEST(S7Codec, HeaderRoundTripsAndParsesEdgeCases) {
    // The last argument, 480, appears as 0x01 0xE0 at the end. A Job has a 10-byte header, and its
    // parameter length field is 0x0008.
    const S7Pdu setup = s7_setup_request(1, 1, 1, 480);
    EXPECT_EQ(s7_encode_header(setup),
              (Bytes{0x32, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x08, 0x00, 0x00, 0xF0, 0x00, 0x00, 0x01, 0x00, 0x01,
                     0x01, 0xE0}));
    // AckData adds the two error bytes to the header, making it 12 bytes; with 2 parameter and 5
    // data bytes the packet has 19. Comparing the whole parsed PDU also checks that class and code
    // survive.
    const S7Pdu reply = ack_data(0x85, 0x04, {0x04, 0x01}, {0xFF, 0x04, 0x00, 0x08, 0x2A});
    const Bytes wire = s7_encode_header(reply);
    EXPECT_EQ(wire.size(), 12u + 2 + 5);
    EXPECT_EQ(s7_parse_pdu(wire).value(), reply);

    struct Case {
        Bytes bytes;
        Rosctr type;
        std::uint8_t cls;
        std::size_t params;
        std::size_t data;
    };
    // Each row holds 0, 7 as its reference, which the loop checks. In the third row, 1 parameter
    // byte and 9 data bytes are announced but a single byte follows the 12-byte header: it becomes
    // the parameter and the data stay empty. In the fourth, one data byte is announced, so 0x22 is
    // dropped.
    const std::vector<Case> cases = {
        // A 10-byte Ack: no room for the error bytes.
        {{0x32, 0x02, 0, 0, 0, 7, 0, 0, 0, 0}, Rosctr::Ack, 0, 0, 0},
        // Message type 5 is taken as a Job (10-byte header).
        {{0x32, 0x05, 0, 0, 0, 7, 0, 1, 0, 0, 0xAA}, Rosctr::Job, 0, 1, 0},
        // A data block announced beyond the packet is empty; trailing bytes are ignored.
        {{0x32, 0x03, 0, 0, 0, 7, 0, 1, 0, 9, 0x85, 0x00, 0x04}, Rosctr::AckData, 0x85, 1, 0},
        {{0x32, 0x07, 0, 0, 0, 7, 0, 0, 0, 1, 0x11, 0x22}, Rosctr::Userdata, 0, 0, 1},
    };
    for (const auto& c : cases) {
        auto p = s7_parse_pdu(c.bytes);
        // Has to be an ASSERT: going on to dereference a failed result would be undefined
        // behaviour.
        ASSERT_TRUE(p);
        EXPECT_EQ(p->type, c.type);
        EXPECT_EQ(p->error_class, c.cls);
        EXPECT_EQ(p->pdu_ref, 7);
        EXPECT_EQ(p->params.size(), c.params);
        EXPECT_EQ(p->data.size(), c.data);
    }
    // With parentheses this is nine bytes of 0x32, one short of the smallest header; braces would
    // make a two-byte list.
    EXPECT_EQ(to_string(s7_parse_pdu(Bytes(9, 0x32)).error()), "protocol error: S7 packet must be at least 10 bytes");
    // The reference runs 1..0xFFFF and skips 0 when it wraps.
    EXPECT_EQ(s7_next_pdu_ref(0xFFFF), 1);
    EXPECT_EQ(s7_next_pdu_ref(0), 1);
    EXPECT_EQ(s7_next_pdu_ref(6), 7);
}

// Callers give byte offsets and byte lengths, and the job converts them. For timers and counters
// both are halved: offset 10, length 2 becomes element 5, count 1. For other areas the offset is
// multiplied by 8, so 5 becomes bit address 0x28.
TEST(S7Codec, ReadAndWriteJobs) {
    // Timer element 5: the element number with transport size 0x1D.
    EXPECT_EQ(s7_read_job(2, 0x1D, 0, 10, 2).params,
              (Bytes{0x04, 0x01, 0x12, 0x0A, 0x10, 0x1D, 0x00, 0x01, 0x00, 0x00, 0x1D, 0x00, 0x00, 0x05}));
    // DataBlock 10 offset 5, 4 bytes: bit address 0x000028, BYTE.
    EXPECT_EQ(s7_read_job(2, 0x84, 10, 5, 4).params,
              (Bytes{0x04, 0x01, 0x12, 0x0A, 0x10, 0x02, 0x00, 0x04, 0x00, 0x0A, 0x84, 0x00, 0x00, 0x28}));
    // Counter elements 3 and 4 (bytes 6..9).
    EXPECT_EQ(s7_read_job(2, 0x1C, 0, 6, 4).params,
              (Bytes{0x04, 0x01, 0x12, 0x0A, 0x10, 0x1C, 0x00, 0x02, 0x00, 0x00, 0x1C, 0x00, 0x00, 0x03}));

    // Three bytes at offset 2 give bit address 0x10. The data header counts bits for transport
    // size 0x04, so the length is 24, or 0x18, and an odd length gets no pad byte when it is the
    // last item.
    const Bytes three{0xAB, 0xCD, 0xEF};
    const S7Pdu w = s7_write_job(3, 0x84, 1, 2, three);
    EXPECT_EQ(w.params, (Bytes{0x05, 0x01, 0x12, 0x0A, 0x10, 0x02, 0x00, 0x03, 0x00, 0x01, 0x84, 0x00, 0x00, 0x10}));
    EXPECT_EQ(w.data, (Bytes{0x00, 0x04, 0x00, 0x18, 0xAB, 0xCD, 0xEF}));
    const Bytes timer_value{0x12, 0x34};
    // Timer data use transport size 0x09, whose length counts bytes: 2 here, not 16. Byte offset 8
    // is element 4.
    const S7Pdu wt = s7_write_job(3, 0x1D, 0, 8, timer_value);
    EXPECT_EQ(wt.params, (Bytes{0x05, 0x01, 0x12, 0x0A, 0x10, 0x1D, 0x00, 0x01, 0x00, 0x00, 0x1D, 0x00, 0x00, 0x04}));
    EXPECT_EQ(wt.data, (Bytes{0x00, 0x09, 0x00, 0x02, 0x12, 0x34}));
}

TEST(S7Codec, ReplyEvaluation) {
    struct Case {
        S7Pdu reply;
        std::string outcome;  // "ok:<n bytes>" or the error text
    };
    // Shows the order of checks: a non-zero error class wins over everything, then a missing item,
    // then the item's own return code. The 0x86 row has no data either, yet reports the header
    // error. Length 0x0010 under 0x04 is 16 bits, so 2 bytes.
    const std::vector<Case> read_cases = {
        {ack_data(0, 0, {0x04, 0x01}, {0xFF, 0x04, 0x00, 0x10, 1, 2}), "ok:2"},
        // Error code without a class: no error.
        {ack_data(0, 0x05, {0x04, 0x01}, {0xFF, 0x04, 0x00, 0x10, 1, 2}), "ok:2"},
        // Asks for more than present: the bytes present.
        {ack_data(0, 0, {0x04, 0x01}, {0xFF, 0x04, 0x00, 0x40, 1, 2}), "ok:2"},
        {ack_data(0, 0, {0x04, 0x01}, {0xFF, 0x09, 0x00, 0x04, 1, 2, 3, 4}), "ok:4"},
        {ack_data(0, 0, {0x04, 0x00}, {0xFF, 0x04, 0x00, 0x10, 1, 2}), "protocol error: the reply carries no item"},
        {ack_data(0, 0, {0x04, 0x01}, {}), "protocol error: the reply carries no item"},
        {ack_data(0, 0, {0x04, 0x01}, {0x0A, 0x00, 0x00, 0x00}), "S7 item 0x0A: object does not exist"},
        {ack_data(0x86, 0x01, {0x04, 0x01}, {}), "S7 error class 0x86 code 0x01: unknown error class"},
        {ack_data(0, 0, {0x04, 0x01}, {0xFF, 0x04}), "protocol error: insufficient data for S7ResponseItem"},
    };
    for (const auto& c : read_cases) {
        auto r = s7_read_reply(c.reply);
        // Folds success and failure into one string, so a single table can hold both.
        EXPECT_EQ(r ? "ok:" + std::to_string(r->size()) : to_string(r.error()), c.outcome);
    }
    // A write reply has one return code per item and no item header, so a lone 0xFF is a full
    // success. In the last row the item succeeded but the header's class still makes the write
    // fail.
    const std::vector<Case> write_cases = {
        {ack_data(0, 0, {0x05, 0x01}, {0xFF}), "ok"},
        {ack_data(0, 0, {0x05, 0x01}, {0x05}), "S7 item 0x05: address out of range"},
        {ack_data(0, 0, {0x05, 0x01}, {}), "protocol error: the write reply carries no item"},
        {ack_data(0x83, 0x00, {0x05, 0x01}, {0xFF}), "S7 error class 0x83 code 0x00: no resources available"},
    };
    for (const auto& c : write_cases) {
        auto r = s7_write_reply(c.reply);
        EXPECT_EQ(r ? std::string("ok") : to_string(r.error()), c.outcome);
    }
}

TEST(S7Codec, ResponseItemSizes) {
    struct Case {
        Bytes bytes;
        std::size_t n;
        std::uint8_t ts;
    };
    // The length unit depends on the transport size. Under 0x04, 0x10 means 16 bits, so 2 bytes;
    // under 0x09 it means 16 bytes, cut to what is present. Under 0x03, 9 bits round up to 2
    // bytes. The unknown 0x42 is reported as 0 and its length is taken as bytes.
    const std::vector<Case> cases = {
        {{0xFF, 0x04, 0x00, 0x10, 1, 2, 3}, 2, 0x04},
        {{0xFF, 0x09, 0x00, 0x10, 1, 2, 3}, 3, 0x09},  // 16 asked, 3 present
        {Bytes{0xFF, 0x09, 0x00, 0x10, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, 16, 0x09},
        {{0xFF, 0x03, 0x00, 0x09, 1, 2, 3}, 2, 0x03},
        {{0xFF, 0x42, 0x00, 0x02, 1, 2, 3}, 2, 0x00},
    };
    for (const auto& c : cases) {
        auto item = s7_parse_response_items(c.bytes);
        ASSERT_TRUE(item);
        EXPECT_EQ(item->data.size(), c.n);
        EXPECT_EQ(item->transport_size, c.ts);
    }
    // Several items: each but the last padded to even length; a failed one carries no data.
    const Bytes list{0xFF, 0x04, 0x00, 0x08, 0x11, 0x00, 0x0A, 0x00, 0x00, 0x00, 0xFF, 0x09, 0x00, 0x03, 1, 2, 3};
    // The 0x00 after 0x11 is padding. If it were not skipped, the second item would start there
    // and its code 0x0A would be missed. The third item has 3 bytes and, being last, no pad.
    auto items = s7_parse_response_item_list(list, 3);
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].data, Bytes{0x11});
    EXPECT_EQ(items[1].return_code, 0x0A);
    EXPECT_EQ(items[2].data, (Bytes{1, 2, 3}));
}

TEST(S7Codec, RequestItemsAndSetupReply) {
    // One item addressed by bits and one by elements, so the round trip covers both address forms.
    const std::vector<S7VariableItem> two = {s7_span_item(0x84, 1, 2, 4), s7_span_item(0x1D, 0, 6, 6)};
    const Bytes params = s7_var_job_params(kS7ReadVar, two);
    EXPECT_EQ(s7_parse_request_items(params).value(), two);
    // Dropping one byte leaves the second item with 11 of its 12 bytes while the count still says
    // 2; the parser must report that rather than return one item.
    Bytes cut = params;
    cut.pop_back();
    EXPECT_EQ(to_string(s7_parse_request_items(cut).error()), "protocol error: insufficient data for S7VariableItem");

    struct Case {
        S7Pdu reply;
        std::string outcome;
    };
    // The client asked for 480. A grant of 240 is taken as it is, one of 960 (0x03C0) is capped at
    // 480, and one of 16 is refused. The 0x81 row has no parameters at all, so the header error
    // must be tested before the parameter length.
    const std::vector<Case> cases = {
        {ack_data(0, 0, {0xF0, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0xF0}, {}), "240"},
        {ack_data(0, 0, {0xF0, 0x00, 0x00, 0x01, 0x00, 0x01, 0x03, 0xC0}, {}), "480"},
        {ack_data(0x81, 0x04, {}, {}), "S7 error class 0x81 code 0x04: application relationship error"},
        {ack_data(0, 0, {0x04, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0xF0}, {}),
         "protocol error: Setup Communication refused: reply function 0x04"},
        {ack_data(0, 0, {0xF0, 0x00, 0x00}, {}), "protocol error: Setup Communication reply is shorter than 8 parameter bytes"},
        {ack_data(0, 0, {0xF0, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x10}, {}), "protocol error: negotiated PDU size 16 is too small"},
    };
    for (const auto& c : cases) {
        auto r = s7_setup_reply(c.reply, 480);
        EXPECT_EQ(r ? std::to_string(*r) : to_string(r.error()), c.outcome);
    }
    // A read reply spends 12 header, 2 parameter and 4 item header bytes: 240 - 18 = 222.
    EXPECT_EQ(s7_max_read_bytes(240, 0x84), 222u);
    // A write job spends 10 header, 14 parameter and 4 data header bytes: 240 - 28 = 212.
    EXPECT_EQ(s7_max_write_bytes(240, 0x84), 212u);
    // 241 - 18 would be 223, but timers come in 2-byte elements, so the limit is rounded down to
    // an even number.
    EXPECT_EQ(s7_max_read_bytes(241, 0x1D), 222u);
}

TEST(IsoCodec, TpktAndCotp) {
    const Bytes called = s7_called_tsap(CpuType::S71500, 0, 1);
    // The TPKT length 0x16 counts the whole packet, 22 bytes with its own 4. The COTP length 0x11
    // counts the 17 bytes after itself.
    EXPECT_EQ(tpkt_encode(tpdu_encode(s7_connection_request(called))),
              (Bytes{0x03, 0x00, 0x00, 0x16, 0x11, 0xE0, 0x00, 0x00, 0x00, 0x01, 0x00, 0xC0, 0x01, 0x0A, 0xC1,
                     0x02, 0x01, 0x00, 0xC2, 0x02, 0x01, 0x01}));
    struct Tsap {
        std::string cpu;
        int rack;
        int slot;
        Bytes tsap;
    };
    // For the S7300, S7400 and S71500 rows the second byte is rack * 32 + slot: rack 1, slot 3
    // gives 0x23. The last three rows pass slot 1 but do not end in 0x01, so their bytes do not
    // follow that formula.
    for (const auto& c : std::vector<Tsap>{{"S7300", 0, 2, {0x01, 0x02}},
                                           {"S7400", 1, 3, {0x01, 0x23}},
                                           {"s71500", 0, 1, {0x01, 0x01}},
                                           {"S7-1500", 0, 0, {0x01, 0x00}},
                                           {"S7200", 0, 1, {0x10, 0x00}},
                                           {"S7200Smart", 0, 1, {0x03, 0x00}},
                                           {"Logo0BA8", 0, 1, {0x01, 0x02}}})
        EXPECT_EQ(s7_called_tsap(s7_parse_cpu_type(c.cpu), c.rack, c.slot), c.tsap) << c.cpu;

    // The length byte is 2 because it covers the code and number bytes but not the payload.
    // raw_code is the high half of 0xF0 and must be set here for the comparison with the parsed
    // TPDU to hold.
    Tpdu dt;
    dt.kind = TpduKind::DT;
    dt.raw_code = 0x0F;
    dt.number = 0x80;
    dt.payload = {0x32};
    EXPECT_EQ(tpdu_encode(dt), (Bytes{0x02, 0xF0, 0x80, 0x32}));
    EXPECT_EQ(cotp_parse(tpdu_encode(dt)).value(), dt);

    struct Kind {
        Bytes bytes;
        std::string name;
    };
    // The kind comes from the high half of the second byte: 0x30 gives Unknown(3), and 0x05 gives
    // Unknown(0) because its low half is ignored.
    for (const auto& c : std::vector<Kind>{{{0x06, 0x80, 0, 1, 0, 2, 0}, "DisconnectRequest"},
                                           {{0x01, 0x30}, "Unknown(3)"},
                                           {{0x01, 0x05}, "Unknown(0)"},
                                           {{0x06, 0xD0, 0, 1, 0, 1, 0}, "ConnectionConfirm"},
                                           {{0x02, 0xF0, 0x80}, "Data"}})
        EXPECT_EQ(tpdu_kind_name(cotp_parse(c.bytes).value()), c.name);

    // A CR whose LI is 6: references and class, no parameters.
    auto cr = cotp_parse(Bytes{0x06, 0xE0, 0x00, 0x00, 0x00, 0x01, 0x00, 0xC0, 0x01, 0x0A});
    ASSERT_TRUE(cr);
    EXPECT_EQ(cr->src_ref, 1);
    // The bytes 0xC0 0x01 0x0A lie beyond the six that the length byte covers, so they must not be
    // read as a parameter.
    EXPECT_TRUE(cr->params.empty());
    auto full = cotp_parse(tpdu_encode(s7_connection_request(called)));
    ASSERT_TRUE(full);
    ASSERT_EQ(full->params.size(), 3u);
    // The called TSAP is the third parameter, after 0xC0 and 0xC1.
    EXPECT_EQ(full->params[2].value, called);

    EXPECT_EQ(to_string(cotp_parse(Bytes{0x02}).error()), "protocol error: COTP packet must be at least 2 bytes");
    EXPECT_EQ(to_string(tpkt_parse(Bytes{0x03, 0x00}).error()), "protocol error: TPKT packet must be at least 4 bytes");
    // Zero means that more bytes are needed: three bytes do not yet contain the length field, and
    // further down 6 bytes of a 7-byte packet are not enough. With 8 bytes the answer is 7,
    // leaving the extra one for the next packet.
    EXPECT_EQ(tpkt_frame_length(Bytes{0x03, 0x00, 0x00}), 0u);
    EXPECT_EQ(tpkt_frame_length(Bytes{0x03, 0x00, 0x00, 0x02}), 4u);  // a length below 4 counts as 4
    EXPECT_EQ(tpkt_frame_length(Bytes{0x03, 0x00, 0x00, 0x07, 0x02, 0xF0}), 0u);
    EXPECT_EQ(tpkt_frame_length(Bytes{0x03, 0x00, 0x00, 0x07, 0x02, 0xF0, 0x80, 0x99}), 7u);
}

TEST(H1Codec, FramesTpdusAndSettings) {
    // The end flag is the top bit of the 4-byte number field, so number 5 with the flag set is
    // 0x80 0x00 0x00 0x05. The length byte 7 leaves out itself and the data.
    const Bytes dt = tp4_encode_dt(0x1234, 5, true, Bytes{0x32, 0x01});
    EXPECT_EQ(dt, (Bytes{0x07, 0xF0, 0x12, 0x34, 0x80, 0x00, 0x00, 0x05, 0x32, 0x01}));
    const Bytes frame = h1_encode_frame(dt);
    // Wraps the TPDU in a frame and unwraps it again, so the parser below works on what came
    // through the framing.
    auto tpdu = h1_parse_frame(frame);
    ASSERT_TRUE(tpdu);
    auto parsed = tp4_parse(*tpdu);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->kind, Tp4Tpdu::Kind::DT);
    EXPECT_TRUE(parsed->eot);
    EXPECT_EQ(parsed->number, 5u);
    EXPECT_EQ(parsed->data, (Bytes{0x32, 0x01}));
    EXPECT_FALSE(h1_parse_frame(Bytes{0xFE, 0xFE, 0x03, 0x00}));
    // Refused for its first two bytes: the next frame has the same length and the same tail, but
    // starts with 0xFE 0xFF and is accepted.
    EXPECT_FALSE(h1_parse_frame(Bytes{0xAA, 0xAA, 0x03, 0x00, 0x01}));
    EXPECT_TRUE(h1_parse_frame(Bytes{0xFE, 0xFF, 0x03, 0x00, 0x01}));

    // 0x7FFFFFFF is the largest number that fits in 31 bits, so it shows that no bit is lost at
    // the upper end.
    auto ak = tp4_parse(tp4_encode_ak(0x0100, 0x7FFFFFFF, 3));
    ASSERT_TRUE(ak);
    EXPECT_EQ(ak->kind, Tp4Tpdu::Kind::AK);
    EXPECT_EQ(ak->number, 0x7FFFFFFFu);
    EXPECT_EQ(ak->credit, 3);
    EXPECT_EQ(tp4_parse(tp4_encode_dc(1, 2))->kind, Tp4Tpdu::Kind::DC);
    EXPECT_FALSE(tp4_parse(Bytes{0x05, 0x60, 0, 0, 0, 0}));  // AK needs LI 9
    EXPECT_FALSE(tp4_parse(Bytes{0x09, 0x60, 0, 0}));        // LI beyond the bytes

    // Four hex digits become two bytes, and surrounding spaces are ignored.
    const Bytes src = tsap_from_text("0100");
    const Bytes dst = tsap_from_text(" 0302 ");
    const Bytes cr = tp4_connection_request(0x0100, src, dst);
    // Checked on the encoded bytes, because the checksum covers the whole TPDU and must be filled
    // in after everything else.
    EXPECT_TRUE(tp4_checksum_ok(cr));
    EXPECT_EQ(cr[1], 0xE1);
    auto crp = tp4_parse(cr);
    ASSERT_TRUE(crp);
    EXPECT_EQ(crp->kind, Tp4Tpdu::Kind::CR);
    // The high half of this byte is the transport class, 4.
    EXPECT_EQ(crp->class_option, 0x42);
    ASSERT_EQ(crp->params.size(), 7u);
    EXPECT_EQ(crp->params[1].value, dst);
    EXPECT_EQ(crp->params[6].code, 0xC3);
    // The confirmation is built from the parsed request, so crp has to be asserted before it is
    // used here.
    auto cc = tp4_parse(tp4_connection_confirm(*crp, 0x0100));
    ASSERT_TRUE(cc);
    EXPECT_EQ(cc->kind, Tp4Tpdu::Kind::CC);
    EXPECT_EQ(cc->dst_ref, 0x0100);
    ASSERT_EQ(cc->params.size(), 5u);  // C0 C2 C1 C6 C4

    // Text that is not hex is taken as its ASCII bytes. Blank text falls back to 0x01 0x00, and
    // long text is cut to 20 bytes.
    EXPECT_EQ(tsap_from_text("TCP-1"), (Bytes{'T', 'C', 'P', '-', '1'}));
    EXPECT_EQ(tsap_from_text("   "), (Bytes{0x01, 0x00}));
    EXPECT_EQ(tsap_from_text(std::string(50, 'x')).size(), 20u);

    // Dashes and colons are both accepted as separators. A wrong number of parts is reported with
    // the whole text, while a bad part is also named itself.
    EXPECT_EQ(h1_parse_mac("00-1B-1B-01-02-03").value(), h1_parse_mac("00:1b:1b:01:02:03").value());
    EXPECT_EQ(h1_parse_mac("00:1b:1b:01:02").error(), "invalid MAC address: '00:1b:1b:01:02'");
    EXPECT_EQ(h1_parse_mac("00:1b:1b:01:02:zz").error(), "invalid MAC byte 'zz' in '00:1b:1b:01:02:zz'");
}

}  // namespace
}  // namespace wb::io::siemens
