// The call frame: walkers, parsers, the debug dump and one call against the fake service.

#include "wirebench/wcf/contract.hpp"
#include "wirebench/wcf/testing/fake_service.hpp"

#include "wirebench/testing/run.hpp"
#include "wirebench/testing/scoped_env.hpp"

#include <gtest/gtest.h>

namespace wb::wcf {
namespace {

using namespace wb::wcf::testing;
using E = std::vector<XmlEvent>;

// The name must outlive the events (literals do).
E el(std::string_view name, E inner = {}) {
    // The inner events go between one start and one end, so calls nest: el("a", el("b")) gives
    // start a, start b, end, end.
    E out{start_element("", name)};
    out.insert(out.end(), inner.begin(), inner.end());
    out.push_back(end_element());
    return out;
}
// Joins siblings in order without wrapping them, which lets el take several children.
E cat(std::initializer_list<E> parts) {
    E out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(ContractFrame, Actions) {
    EXPECT_EQ(contract_action("Tav.Core.Lan.CI.BL.Config.M1.N1", "IRegisterLanguage", "GetAllSubProducts"),
              "Tav.Core.Lan.CI.BL.Config.M1.N1/IRegisterLanguage/GetAllSubProducts");
    // A namespace that already ends in a slash does not get a second one.
    EXPECT_EQ(contract_action("http://x/", "I", "Op"), "http://x/I/Op");
    // Without a namespace there is no leading slash either.
    EXPECT_EQ(contract_action("", "IRegisterLanguage", "GetAllSubProducts"), "IRegisterLanguage/GetAllSubProducts");
}

TEST(ContractFrame, Walkers) {
    // The lookup runs in stages: find_body narrows the envelope to the body, find_op_result
    // narrows that to the result, and split_child_elements cuts it into children. The elements are
    // called "string", but the split hands them back as "String".
    const E strings = el("GetAllSubProductsResult", cat({el("string", {text("a")}), el("string", {text("b")})}));
    const E reply = el("Envelope", cat({el("Header"), el("Body", el("GetAllSubProductsResponse", strings))}));
    auto children = split_child_elements(find_op_result(find_body(reply), "GetAllSubProducts"));
    ASSERT_EQ(children.size(), 2u);
    EXPECT_EQ(children[0].name, "String");
    EXPECT_EQ(element_text(children[1].events), "b");

    // A result nested deeper inside the response is found.
    const E deep = el("Body", el("OpResponse", el("wrap", el("OpResult", el("value", {text("1")})))));
    EXPECT_EQ(split_child_elements(find_op_result(find_body(deep), "Op")).at(0).name, "Value");

    // The first response without a result decides, even when a later one has one.
    const E first_empty = el("Body", cat({el("OpResponse"), el("OpResponse", el("OpResult", el("v")))}));
    EXPECT_TRUE(find_op_result(find_body(first_empty), "Op").empty());

    // A Body without its end is passed over; none gives nothing.
    E unclosed{start_element("", "Body"), text("x")};
    EXPECT_TRUE(find_body(unclosed).empty());
    // The search from index 0 runs out of events before the element is closed.
    EXPECT_EQ(matching_end(unclosed, 0), std::nullopt);

    // Texts of nested elements are joined in document order with nothing between them.
    EXPECT_EQ(element_text(el("x", cat({el("a", {text("ab")}), el("b", {text("cd")})}))), "abcd");
    // An element without text is told apart from one with an empty text.
    EXPECT_EQ(element_text(el("x", el("a"))), std::nullopt);
    EXPECT_EQ(capitalize_first("value"), "Value");
    EXPECT_EQ(capitalize_first("Value"), "Value");
    // The first letter here is two bytes in UTF-8, C3 A9, and comes back unchanged.
    EXPECT_EQ(capitalize_first("\xC3\xA9t\xC3\xA9"), "\xC3\xA9t\xC3\xA9");

    // Splitting stops at a child without an end and skips loose texts.
    E loose = cat({{text("t")}, el("one"), {start_element("", "two")}});
    // The text t is skipped, "one" is complete and kept, and "two" ends the split, which leaves
    // one part.
    auto parts = split_child_elements(loose);
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].name, "One");

    // The calls below share pos as their cursor, so each goes on where the one before stopped and
    // their order matters. Blank texts are passed over, while the text that is found keeps its
    // spaces.
    const E walk = {start_element("", "a"), text("  "), text(" x "), start_element("", "b")};
    std::size_t pos = 0;
    EXPECT_EQ(next_start_element(walk, pos), "a");
    EXPECT_EQ(next_text(walk, pos), " x ");
    EXPECT_EQ(next_start_element(walk, pos), "b");
    // After b no events are left.
    EXPECT_EQ(next_text(walk, pos), std::nullopt);
}

TEST(ContractFrame, TextParsers) {
    // White space around the word and its case do not matter.
    EXPECT_EQ(parse_bool_text(" TRUE "), true);
    EXPECT_EQ(parse_bool_text("0"), false);
    EXPECT_EQ(parse_bool_text("yes"), std::nullopt);
    EXPECT_EQ(parse_bool_opt(std::nullopt), std::nullopt);
    // The limits are tested on both sides: 2147483647 is the largest 32-bit value and 2147483648
    // is one too many, which gives no value rather than a wrapped one. A single leading sign is
    // accepted, but not a second sign, a space after the sign or trailing letters.
    const std::pair<std::optional<std::string>, std::optional<std::int32_t>> i32[] = {
        {"+7", 7}, {" -3\u00a0", -3}, {"- 3", std::nullopt}, {"2147483648", std::nullopt}, {"2147483647", 2147483647},
        {"+-1", std::nullopt}, {"", std::nullopt}, {std::nullopt, std::nullopt}, {"1x", std::nullopt},
    };
    for (const auto& [t, v] : i32) EXPECT_EQ(parse_i32_text(t), v) << t.value_or("<none>");
    EXPECT_EQ(parse_i32_text("\xC2\xA0 12\t"), 12);  // Unicode white space is trimmed
    EXPECT_EQ(parse_i64_text("9223372036854775807"), 9223372036854775807ll);
    // One above the largest 64-bit value.
    EXPECT_EQ(parse_i64_text("9223372036854775808"), std::nullopt);
}

TEST(ContractFrame, DebugDump) {
    const E no_text = el("R", el("S"));
    {
        // nullopt removes the variable for this block, so the dump must stay silent even if the
        // environment of the test run sets it.
        wb::testing::ScopedEnv unset("ORB_DEBUG", std::nullopt);
        ::testing::internal::CaptureStderr();
        orb_debug_dump("Op", no_text);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    }
    // Being set is what counts: an empty value already turns the dump on.
    wb::testing::ScopedEnv set("ORB_DEBUG", std::string{});
    ::testing::internal::CaptureStderr();
    // Without any text the dump has only the elements line, with nested names in document order.
    orb_debug_dump("Sim/GetPlc", no_text);
    // The blank text is left out, so only "v" is listed.
    orb_debug_dump("Op", el("R", {text(" "), text("v")}));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[ORB_DEBUG] Sim/GetPlc response elements: [\"R\", \"S\"]\n"
              "[ORB_DEBUG] Op response elements: [\"R\"]\n"
              "[ORB_DEBUG] Op text: [\"v\"]\n");
}

// Plays the service side of one call. The receives must follow the order in which the client
// sends: the request, then, if terminate is set, TerminateSequence and the end of the connection.
// Without terminate the script finishes right after its reply.
Task<void> answer_call(FakePeer& peer, bool fault, bool terminate = false) {
    (void)co_await peer.accept_session("urn:uuid:out");
    auto req = co_await peer.receive();
    if (fault) {
        co_await peer.send_message(soap_fault_message("no such plc", req.text_of("MessageID")));
        if (terminate) {
            (void)co_await peer.receive();  // TerminateSequence, unanswered
            (void)co_await peer.receive();  // End
        }
        co_return;
    }
    ReplyOptions o;
    o.action = "urn:x/IPlc/GetPlcResponse";
    o.relates_to = req.text_of("MessageID");
    write_short_element(o.body, "GetPlcResponse");
    write_short_element(o.body, "GetPlcResult");
    write_short_element(o.body, "name");
    // Writes the text and closes name in one step, so the two ends below belong to GetPlcResult
    // and GetPlcResponse.
    write_text_end_element(o.body, "PLC1");
    write_end_element(o.body);
    write_end_element(o.body);
    co_await peer.send_message(reply_message(o));
    if (terminate) {
        auto term = co_await peer.receive();
        co_await peer.send_message(terminate_sequence_response(term.text_of("Identifier").value_or("")));
        (void)co_await peer.receive();
    }
}

TEST(ContractFrame, CallAgainstTheFakeService) {
    // Each round gets its own service, so the record checked below holds one connection only.
    for (bool fault : {false, true}) {
        FakeNetTcpService fake([fault](FakePeer& peer) { return answer_call(peer, fault); });
        std::string outcome;
        wb::testing::run_task([&]() -> Task<void> {
            auto opened = co_await open_reliable_session("127.0.0.1", fake.port(), "Sim/Plc");
            CO_ASSERT_TRUE(opened.has_value());
            ContractClient client(opened->via, "urn:x", opened->session);
            Bytes body;
            // The parameters must be written between the begin and the end of the operation body.
            begin_operation_body(body, "GetPlc", "urn:x");
            // 300 characters are more than the 255 that a one-byte text length can hold.
            write_parameter(body, "id", std::string(300, 'i'));
            end_operation_body(body);
            auto reply = co_await client.call("IPlc", "GetPlc", std::move(body), "Sim/GetPlc");
            if (reply) {
                auto children = ContractClient::result_children(*reply, "GetPlc");
                // Name and text are folded into one string, "Name=PLC1", so a single comparison
                // covers both; any other number of children shows up as "?".
                outcome = children.size() == 1 ? children[0].name + "=" + element_text(children[0].events).value_or("") : "?";
            } else {
                outcome = operation_error("GetPlc", reply.error());
            }
        });
        EXPECT_EQ(outcome, fault ? "GetPlc: SOAP Fault: no such plc" : "Name=PLC1");
        const auto got = fake.received();
        ASSERT_GE(got.size(), 3u);
        // The request is the third record; the two before it were received before the call.
        const Received& req = got[2];
        EXPECT_EQ(req.action(), "urn:x/IPlc/GetPlc");
        EXPECT_EQ(req.text_of("id"), std::string(300, 'i'));  // a long value travels whole
    }
}

TEST(ContractFrame, OneShotTerminatesAfterSuccessAndFailureAlike) {
    for (bool fault : {false, true}) {
        FakeNetTcpService fake([fault](FakePeer& peer) { return answer_call(peer, fault, true); });
        OneShot op;
        op.host = "127.0.0.1";
        op.port = fake.port();
        op.path = "Sim/Plc";
        op.ns = "urn:x";
        op.interface_name = "IPlc";
        op.operation = "GetPlc";
        op.label = "GetPlc";
        op.dump_label = "Sim/GetPlc";
        // In the fault round the script never answers TerminateSequence, and the call must still
        // return with the text of the fault.
        op.timeout = std::chrono::seconds(2);
        Bytes body;
        begin_operation_body(body, "GetPlc", "urn:x");
        end_operation_body(body);
        auto reply = wb::testing::run_task([&] { return call_once(op, body); });
        if (fault) {
            ASSERT_FALSE(reply.has_value());
            EXPECT_EQ(reply.error(), "GetPlc: SOAP Fault: no such plc");
        } else {
            ASSERT_TRUE(reply.has_value()) << reply.error();
            // The text sits in the name element inside the result; element_text collects it from
            // there.
            EXPECT_EQ(element_text(find_op_result(find_body(reply->events), "GetPlc")), "PLC1");
        }
        // The record is read only after the script has finished; otherwise the closing End might
        // not be in it yet.
        ASSERT_TRUE(fake.wait_scripts(1));
        const auto got = fake.received();
        // Two records from before the call, then the request, TerminateSequence and End make five.
        // The last two are checked from the back.
        ASSERT_GE(got.size(), 5u);
        EXPECT_EQ(got[got.size() - 2].action(), std::string(kTerminateSequenceAction));
        EXPECT_EQ(got.back().kind, Received::Kind::End);
    }
    // A service that is not there: the open's own text.
    std::uint16_t port = 0;
    { FakeNetTcpService gone([](FakePeer&) -> Task<void> { co_return; }); port = gone.port(); }
    // The service was destroyed at the end of its block, so nothing listens on its port when this
    // call connects.
    OneShot op;
    op.host = "127.0.0.1";
    op.port = port;
    op.path = "Sim/Plc";
    op.label = "GetPlc";
    auto refused = wb::testing::run_task([&] { return call_once(op, Bytes{}); });
    ASSERT_FALSE(refused.has_value());
    // Unlike the fault above, a failed open comes back without the "GetPlc: " prefix, although the
    // label is set.
    EXPECT_EQ(refused.error(), "connect net.tcp://127.0.0.1:" + std::to_string(port) + "/Sim/Plc: IO Error: Connection refused");
}

}  // namespace
}  // namespace wb::wcf
