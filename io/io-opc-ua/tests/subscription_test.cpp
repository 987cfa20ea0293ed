// The subscribing session against a scripted server: creation with refused and missing monitored
// items, the split of CreateMonitoredItems, initial values, data changes, keep-alives,
// acknowledgements, failed Publishes, status changes and failed creations, each checked in the
// values a poll gives and in the requests the server saw.

#include "client.hpp"
#include "ua_fake_server.hpp"

#include "wirebench/io/opcua/node_id.hpp"
#include "wirebench/io/opcua/opcua.hpp"
#include "wirebench/io/opcua/service.hpp"
#include "wirebench/io/opcua/subscription.hpp"
#include "wirebench/testing/run.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/io_context.hpp>

#include <deque>
#include <set>
#include <map>

using namespace wb;
using namespace wb::io::opcua;
using namespace wb::io::opcua::fake;
using nlohmann::json;
using wb::testing::run_task;

namespace {

constexpr std::uint32_t kSub = 42;

// One request the client sent: its type id and its body after the RequestHeader.
struct Seen {
    std::uint32_t type = 0;
    std::uint32_t handle = 0;
    std::uint32_t timeout_hint = 0;
    Bytes body;
};

Seen take_apart(const Written& w) {
    UaReader r(w.service);
    Seen s;
    s.type = r.read_node_id()->numeric();
    (void)r.read_node_id();
    (void)r.read_i64();
    s.handle = *r.read_u32();
    (void)r.read_u32();
    (void)r.read_string();
    s.timeout_hint = *r.read_u32();
    (void)r.read_extension_object();
    s.body.assign(r.rest().begin(), r.rest().end());
    return s;
}

std::vector<Acknowledgement> acks_of(const Seen& s) {
    UaReader r(s.body);
    std::vector<Acknowledgement> out;
    const std::size_t n = *r.read_count();
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t id = *r.read_u32();
        out.push_back(Acknowledgement{id, *r.read_u32()});
    }
    return out;
}

// The client handles of a CreateMonitoredItems request, in order.
std::vector<std::uint32_t> handles_of(const Seen& s) {
    UaReader r(s.body);
    (void)r.read_u32();
    (void)r.read_u32();
    std::vector<std::uint32_t> out;
    const std::size_t n = *r.read_count();
    for (std::size_t i = 0; i < n; ++i) {
        (void)r.read_node_id();
        (void)r.read_u32();
        (void)r.read_string();
        (void)r.read_qualified_name();
        EXPECT_EQ(*r.read_u32(), 2u);  // Reporting
        out.push_back(*r.read_u32());
        EXPECT_EQ(*r.read_f64(), -1.0);
        (void)r.read_extension_object();
        EXPECT_EQ(*r.read_u32(), 10u);
        EXPECT_TRUE(*r.read_bool());
    }
    return out;
}

using Reply = std::function<Bytes()>;

Reply fault(std::uint32_t code) {
    return [code] { return response_header(kServiceFaultId, 0, code); };
}

Reply created(std::uint32_t id) {
    return [id] {
        ByteWriter w;
        w.bytes(response_header(kCreateSubscriptionResponseId, 20));
        write_u32(w, id);
        write_f64(w, 100);
        write_u32(w, 60);
        write_u32(w, 5);
        return w.take();
    };
}

Reply items(std::vector<std::uint32_t> statuses) {
    return [statuses] {
        ByteWriter w;
        w.bytes(response_header(kCreateMonitoredItemsResponseId, 21));
        write_i32(w, static_cast<std::int32_t>(statuses.size()));
        for (std::size_t i = 0; i < statuses.size(); ++i) {
            write_u32(w, statuses[i]);
            write_u32(w, static_cast<std::uint32_t>(100 + i));
            write_f64(w, 100);
            write_u32(w, 10);
            write_extension_object(w, ExtensionObject{});
        }
        write_i32(w, -1);
        return w.take();
    };
}

DataValue int_value(std::int32_t v, std::uint32_t status = 0) {
    DataValue dv;
    dv.value = Variant(v);
    dv.status = status;
    return dv;
}

// A DataValue as a server sends it: the value and, when not Good, the status.
void put_value(ByteWriter& w, const DataValue& dv) {
    write_u8(w, static_cast<std::uint8_t>((dv.value.empty() ? 0 : 0x01) | (dv.status ? 0x02 : 0)));
    if (!dv.value.empty()) write_variant(w, dv.value);
    if (dv.status) write_u32(w, dv.status);
}

Reply read(std::vector<DataValue> values) {
    return [values] {
        ByteWriter w;
        w.bytes(response_header(kReadResponseId, 10));
        write_i32(w, static_cast<std::int32_t>(values.size()));
        for (const auto& v : values) put_value(w, v);
        write_i32(w, -1);
        return w.take();
    };
}

ExtensionObject data_change(std::vector<std::pair<std::uint32_t, DataValue>> changes) {
    ByteWriter w;
    write_i32(w, static_cast<std::int32_t>(changes.size()));
    for (const auto& [handle, value] : changes) {
        write_u32(w, handle);
        put_value(w, value);
    }
    write_i32(w, -1);
    return ExtensionObject{NodeId{0, kDataChangeNotificationId}, w.take()};
}

ExtensionObject status_change(std::uint32_t code) {
    ByteWriter w;
    write_u32(w, code);
    write_u8(w, 0);  // no diagnostic info
    return ExtensionObject{NodeId{0, kStatusChangeNotificationId}, w.take()};
}

Reply published(std::uint32_t seq, std::vector<ExtensionObject> notifications, std::uint32_t subscription = kSub) {
    return [seq, notifications, subscription] {
        ByteWriter w;
        w.bytes(response_header(kPublishResponseId, 22));
        write_u32(w, subscription);
        write_i32(w, 1);
        write_u32(w, seq);
        write_bool(w, false);
        write_u32(w, seq);
        write_i64(w, 0);
        write_i32(w, static_cast<std::int32_t>(notifications.size()));
        for (const auto& n : notifications) write_extension_object(w, n);
        write_i32(w, 0);
        write_i32(w, -1);
        return w.take();
    };
}

Reply deleted() {
    return [] {
        ByteWriter w;
        w.bytes(response_header(kDeleteSubscriptionsResponseId, 23));
        write_i32(w, 1);
        write_u32(w, 0);
        write_i32(w, -1);
        return w.take();
    };
}

// A session of three variables "a", "b", "c" and the rejected "r" over a scripted server that
// answers each request with the next reply of the table.
struct Rigged {
    std::unique_ptr<Rig> rig;
    std::shared_ptr<std::deque<Reply>> replies = std::make_shared<std::deque<Reply>>();
    std::shared_ptr<std::vector<Seen>> seen = std::make_shared<std::vector<Seen>>();
    boost::asio::io_context io;
    std::unique_ptr<OpcUaSession> session;

    explicit Rigged(std::size_t nodes = 3, OperationLimits limits = {}, std::size_t send_limit = 0) {
        auto replies_ = replies;
        auto seen_ = seen;
        rig = open_rig([replies_, seen_](FakeServer& server) {
            server.on_msg = [replies_, seen_](FakeServer& s, const Written& w) -> std::vector<Bytes> {
                seen_->push_back(take_apart(w));
                if (replies_->empty()) return {};
                Bytes body = replies_->front()();
                replies_->pop_front();
                return {s.chunk('F', w.request_id, body)};
            };
        });
        if (send_limit) rig->channel->send_limit = static_cast<std::uint32_t>(send_limit);
        PreparedNodes prepared;
        for (std::size_t i = 0; i < nodes; ++i) {
            const std::string name = i < 3 ? std::string(1, static_cast<char>('a' + i)) : "n" + std::to_string(i);
            prepared.nodes.push_back(PolledNode{NodeId{1, name}, name, false, 0});
        }
        prepared.rejected.push_back(ValueUpdate{"r", nullptr, false, "no NodeId"});
        session = std::make_unique<OpcUaSession>(io.get_executor(), std::move(*rig->channel), NodeId{1, 99u},
                                                 std::move(prepared), limits, 100.0);
    }
    ~Rigged() {
        // No orderly close against the script.
        rig->server.script->connected = false;
        session.reset();
    }

    std::map<std::string, ValueUpdate> poll() {
        auto updates = run_task([&]() -> Task<std::vector<ValueUpdate>> { co_return co_await session->poll(); });
        std::map<std::string, ValueUpdate> out;
        for (auto& u : updates) out[u.name] = std::move(u);
        EXPECT_EQ(out.at("r").error, "no NodeId");
        return out;
    }
    void answer(std::initializer_list<Reply> more) { replies->insert(replies->end(), more); }
    std::vector<std::uint32_t> types() const {
        std::vector<std::uint32_t> out;
        for (const auto& s : *seen) out.push_back(s.type);
        return out;
    }
};

std::string shown(const ValueUpdate& u) { return u.ok ? u.value.dump() : "error: " + u.error; }

}  // namespace

// The creation cycle in its variants: which requests go out, and what each node shows.
TEST(OpcUaSubscription, CreationCycle) {
    struct Row {
        std::string name;
        std::vector<Reply> replies;
        std::vector<std::uint32_t> requests;  // type ids the server saw
        std::map<std::string, std::string> values;
        bool stored;
        std::uint64_t good, bad;  // values read well and in error, r (no node id) among the latter
    };
    const std::vector<Row> rows{
        {"all items created, initial values",
         {created(kSub), items({0, 0, 0}), read({int_value(1), int_value(2), int_value(3)})},
         {787, 751, 631},
         {{"a", "1"}, {"b", "2"}, {"c", "3"}},
         true, 3, 1},
        {"a refused and a missing item, a short read, an uncertain value",
         {created(kSub), items({0, 0x80340000u}), read({int_value(1, 0x40000000u)})},
         {787, 751, 631},
         {{"a", "error: Uncertain (0x40000000)"}, {"b", "error: monitored item not created"},
          {"c", "error: monitored item not created"}},
         true, 0, 4},
        {"a failed initial read leaves no value yet",
         {created(kSub), items({0, 0, 0}), fault(0x80020000u)},
         {787, 751, 631},
         {{"a", "error: no value yet"}, {"b", "error: no value yet"}, {"c", "error: no value yet"}},
         true, 0, 4},
        {"CreateSubscription refused",
         {fault(0x80770000u)},
         {787},
         {{"a", "error: service fault: BadTooManySubscriptions (0x80770000)"},
          {"b", "error: service fault: BadTooManySubscriptions (0x80770000)"},
          {"c", "error: service fault: BadTooManySubscriptions (0x80770000)"}},
         false, 0, 4},
        {"CreateMonitoredItems refused: the new subscription is deleted",
         {created(kSub), fault(0x80100000u), deleted()},
         {787, 751, 847},
         {{"a", "error: service fault: BadTooManyOperations (0x80100000)"},
          {"b", "error: service fault: BadTooManyOperations (0x80100000)"},
          {"c", "error: service fault: BadTooManyOperations (0x80100000)"}},
         false, 0, 4},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Rigged r;
        for (const auto& reply : row.replies) r.answer({reply});
        auto values = r.poll();
        for (const auto& [name, expected] : row.values) EXPECT_EQ(shown(values.at(name)), expected) << name;
        EXPECT_EQ(r.types(), row.requests);
        EXPECT_EQ(r.session->subscription().has_value(), row.stored);
        EXPECT_EQ(r.session->stats().reads_good, row.good);
        EXPECT_EQ(r.session->stats().reads_bad, row.bad);
        EXPECT_TRUE(r.session->is_connected());
        if (row.requests.back() == 847) {
            UaReader ids(r.seen->back().body);
            EXPECT_EQ(*ids.read_count(), 1u);
            EXPECT_EQ(*ids.read_u32(), kSub);
        }
    }
}

TEST(OpcUaSubscription, CreationRequests) {
    Rigged r;
    r.answer({created(kSub), items({0, 0, 0}), read({})});
    r.poll();
    ASSERT_EQ(r.seen->size(), 3u);
    const Seen& sub = (*r.seen)[0];
    EXPECT_EQ(sub.handle, 20u);
    EXPECT_EQ(sub.timeout_hint, 10000u);
    EXPECT_EQ(sub.body.size(), 22u);
    UaReader p(sub.body);
    EXPECT_EQ(*p.read_f64(), 100.0);
    EXPECT_EQ(*p.read_u32(), 60u);
    EXPECT_EQ(*p.read_u32(), 5u);
    EXPECT_EQ(*p.read_u32(), 0u);
    EXPECT_TRUE(*p.read_bool());
    EXPECT_EQ(*p.read_u8(), 0u);
    const Seen& mon = (*r.seen)[1];
    EXPECT_EQ(mon.handle, 21u);
    UaReader m(mon.body);
    EXPECT_EQ(*m.read_u32(), kSub);
    EXPECT_EQ(*m.read_u32(), 3u);  // timestamps Neither
    EXPECT_EQ(handles_of(mon), (std::vector<std::uint32_t>{0, 1, 2}));
}

// CreateMonitoredItems split by the server's limit and by the chunk size; results joined in
// node order, a short answer leaving its missing nodes not created.
TEST(OpcUaSubscription, MonitoredItemsSplit) {
    struct Row {
        std::string name;
        std::size_t nodes;
        std::uint32_t max_per_call;
        std::size_t send_limit;  // 0: the default
        std::vector<std::vector<std::uint32_t>> batches;  // client handles per request
    };
    const std::vector<Row> rows{
        {"no limit", 5, 0, 0, {{0, 1, 2, 3, 4}}},
        {"two per call", 5, 2, 0, {{0, 1}, {2, 3}, {4}}},
        {"one chunk of 8192 bytes", 300, 0, 8192, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Rigged r(row.nodes, OperationLimits{0, 0, row.max_per_call}, row.send_limit);
        r.answer({created(kSub)});
        // Every batch answers all but its last item, so the joined results are known.
        for (int i = 0; i < 10; ++i) {
            r.replies->push_back([&r] {
                const Seen& req = r.seen->back();
                if (req.type != kCreateMonitoredItemsRequestId) return fault(0x80020000u)();
                const std::size_t n = handles_of(req).size();
                return items(std::vector<std::uint32_t>(n - 1, 0))();
            });
        }
        // The initial Read is refused: no values, which the creation tolerates.
        auto values = run_task([&]() -> Task<std::vector<ValueUpdate>> { co_return co_await r.session->poll(); });
        std::vector<std::vector<std::uint32_t>> batches;
        for (const auto& s : *r.seen)
            if (s.type == kCreateMonitoredItemsRequestId) batches.push_back(handles_of(s));
        if (!row.batches.empty()) EXPECT_EQ(batches, row.batches);
        else EXPECT_GT(batches.size(), 1u);
        std::set<std::uint32_t> last_of_batch;
        std::uint32_t next = 0;
        for (const auto& b : batches) {
            EXPECT_EQ(b.front(), next);  // handles are node positions, consecutive across requests
            next = b.back() + 1;
            last_of_batch.insert(b.back());
        }
        EXPECT_EQ(next, row.nodes);
        for (std::size_t i = 0; i < row.nodes; ++i) {
            const bool missing = last_of_batch.contains(static_cast<std::uint32_t>(i));
            EXPECT_EQ(values[i].error == "monitored item not created", missing) << i << " " << values[i].error;
        }
        if (row.send_limit) {
            for (const auto& w : r.rig->server.written) EXPECT_LE(w.service.size() + 24, row.send_limit);
        }
    }
}

// Publish cycles after a creation: data changes, ignored handles, keep-alives and when the
// acknowledgements go out.
TEST(OpcUaSubscription, PublishCyclesAndAcknowledgements) {
    Rigged r;
    // Subscribed, the session is driven by the server's answers, and writes wait for no quiet time.
    EXPECT_EQ(r.session->cycle_mode(), CycleMode::EventDriven);
    EXPECT_EQ(r.session->event_timing(), (EventTiming{0.0, 0.0}));
    r.answer({created(kSub), items({0, 0, 0}), read({int_value(1), int_value(2), int_value(3)})});
    r.poll();
    struct Step {
        std::string name;
        Reply reply;
        std::vector<Acknowledgement> sent;  // with this cycle's Publish
        std::map<std::string, std::string> values;
        std::vector<Acknowledgement> kept;  // for the next Publish
    };
    const std::vector<Step> steps{
        {"data change, a handle beyond the nodes ignored",
         published(5, {data_change({{1, int_value(20)}, {3, int_value(99)}, {7, int_value(99)}})}),
         {},
         {{"a", "1"}, {"b", "20"}, {"c", "3"}},
         {{kSub, 5}}},
        {"keep-alive: nothing changes, the ack went out and none is added",
         published(6, {}),
         {{kSub, 5}},
         {{"a", "1"}, {"b", "20"}, {"c", "3"}},
         {}},
        {"two notifications in one message, a bad status",
         published(6, {data_change({{0, int_value(10)}}), data_change({{2, int_value(0, 0x80000000u)}})}),
         {},
         {{"a", "10"}, {"b", "20"}, {"c", "error: Bad (0x80000000)"}},
         {{kSub, 6}}},
        {"the end of a subscription dropped earlier drops nothing",
         published(1, {status_change(0x800A0000u)}, kSub - 1),
         {{kSub, 6}},
         {{"a", "10"}, {"b", "20"}, {"c", "error: Bad (0x80000000)"}},
         {}},
        {"a good status change drops nothing",
         published(7, {status_change(0x002D0000u)}),
         {},
         {{"a", "10"}, {"b", "20"}, {"c", "error: Bad (0x80000000)"}},
         {}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        r.answer({step.reply});
        auto values = r.poll();
        const Seen& publish = r.seen->back();
        EXPECT_EQ(publish.type, kPublishRequestId);
        EXPECT_EQ(publish.handle, 22u);
        EXPECT_EQ(publish.timeout_hint, 0u);
        EXPECT_EQ(acks_of(publish), step.sent);
        for (const auto& [name, expected] : step.values) EXPECT_EQ(shown(values.at(name)), expected) << name;
        ASSERT_TRUE(r.session->subscription());
        EXPECT_EQ(r.session->subscription()->acknowledgements, step.kept);
    }
    // Every value of every cycle counts: r in each of the six, c in the last three.
    EXPECT_EQ(r.session->stats().reads_good, 15u);
    EXPECT_EQ(r.session->stats().reads_bad, 9u);
    // What the subscription delivered: five changes in three answers and one keep-alive.
    EXPECT_EQ(r.session->stats().messages, 5u);
    EXPECT_EQ(r.session->stats().keepalives, 1u);
    EXPECT_EQ(r.session->stats().subscriptions, 1u);
    r.session->reset_stats();
    EXPECT_EQ(r.session->stats().subscriptions, 1u);
}

// A Publish that fails, or a bad status change, on a live link drops the subscription and
// deletes it on the server; the next cycle subscribes anew, and when that fails too the session
// reports itself disconnected.
TEST(OpcUaSubscription, DroppedSubscriptions) {
    struct Row {
        std::string name;
        Reply failure;
        std::string error;
    };
    const std::vector<Row> rows{
        {"BadNoSubscription", fault(0x80790000u), "service fault: BadNoSubscription (0x80790000)"},
        {"status change BadTimeout", published(8, {status_change(0x800A0000u)}),
         "subscription ended by the server: BadTimeout (0x800A0000)"},
        {"undecodable answer", [] { return Bytes(response_header(kPublishResponseId, 22)); },
         "decode error: "},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Rigged r;
        r.answer({created(kSub), items({0, 0, 0}), read({int_value(1), int_value(2), int_value(3)}),
                  published(5, {data_change({{0, int_value(9)}})})});
        r.poll();
        r.poll();
        ASSERT_EQ(r.session->subscription()->acknowledgements.size(), 1u);

        r.answer({row.failure, deleted()});
        auto failed = r.poll();
        for (const char* n : {"a", "b", "c"}) {
            EXPECT_FALSE(failed.at(n).ok);
            EXPECT_TRUE(failed.at(n).error.starts_with(row.error)) << failed.at(n).error;
        }
        EXPECT_FALSE(r.session->subscription());
        ASSERT_EQ(r.seen->back().type, kDeleteSubscriptionsRequestId);
        UaReader ids(r.seen->back().body);
        EXPECT_EQ(*ids.read_count(), 1u);
        EXPECT_EQ(*ids.read_u32(), kSub);
        EXPECT_TRUE(r.session->is_connected());

        // Subscribing again works: the session carries on.
        r.answer({created(kSub + 1), items({0, 0, 0}), read({int_value(4), int_value(5), int_value(6)})});
        EXPECT_EQ(shown(r.poll().at("a")), "4");
        EXPECT_EQ(r.session->subscription()->subscription_id, kSub + 1);
        EXPECT_TRUE(r.session->subscription()->acknowledgements.empty());

        // Dropped again, and this time the new subscription is refused: the session is broken.
        r.answer({fault(0x80790000u), deleted(), fault(0x80770000u)});
        r.poll();
        EXPECT_TRUE(r.session->is_connected());
        r.poll();
        EXPECT_FALSE(r.session->is_connected());
        // Three of six cycles failed with their three values; r is in error in every cycle.
        EXPECT_EQ(r.session->stats().reads_bad, 15u);
        EXPECT_EQ(r.session->stats().subscriptions, 0u);
    }
}

// A Publish that fails on a link that is gone keeps the subscription and its acknowledgement
// (the session ends anyway), and sends no DeleteSubscriptions.
TEST(OpcUaSubscription, FailedPublishOnADeadLink) {
    Rigged r;
    r.answer({created(kSub), items({0, 0, 0}), read({}), published(5, {data_change({{0, int_value(9)}})})});
    r.poll();
    r.poll();
    const std::size_t before = r.seen->size();
    r.rig->server.script->connected = false;
    r.rig->server.script->push_eof();
    auto values = r.poll();
    EXPECT_EQ(values.at("a").error, "protocol error: connection closed during header read");
    ASSERT_TRUE(r.session->subscription());
    EXPECT_EQ(r.session->subscription()->acknowledgements, (std::vector<Acknowledgement>{{kSub, 5}}));
    EXPECT_EQ(r.seen->size(), before + 1);  // the Publish only
    EXPECT_FALSE(r.session->is_connected());
}

TEST(OpcUaSubscription, NoValidVariablesSendNothing) {
    Rigged r(0);
    auto values = r.poll();
    EXPECT_EQ(values.size(), 1u);
    EXPECT_TRUE(r.seen->empty());
    EXPECT_FALSE(r.session->subscription());
    // The one variable, whose node id did not parse, is a value not read.
    EXPECT_EQ(r.session->stats().reads_good, 0u);
    EXPECT_EQ(r.session->stats().reads_bad, 1u);
    // Nothing to subscribe to: the session polls (an event-driven one with nothing to wait for
    // would spin).
    EXPECT_EQ(r.session->cycle_mode(), CycleMode::Polled);
}

// What the Publish reader takes from an answer, and what it refuses.
TEST(OpcUaSubscription, PublishAnswers) {
    auto parse = [](const Reply& reply) { return opcua_parse_publish(reply()); };
    auto keep_alive = parse(published(3, {}));
    ASSERT_TRUE(keep_alive);
    EXPECT_EQ(keep_alive->subscription_id, kSub);
    EXPECT_EQ(keep_alive->sequence_number, 3u);
    EXPECT_FALSE(keep_alive->has_data_change);
    EXPECT_TRUE(keep_alive->data_changes.empty());

    // An event list is skipped; the data change after it is read.
    ExtensionObject events{NodeId{0, 916u}, Bytes{0, 0, 0, 0}};
    auto mixed = parse(published(4, {events, data_change({{2, int_value(5)}})}));
    ASSERT_TRUE(mixed);
    EXPECT_TRUE(mixed->has_data_change);
    EXPECT_EQ(mixed->data_changes, (std::vector<MonitoredValue>{{2, int_value(5)}}));

    // A data change whose item count runs past its body fails the answer.
    ExtensionObject truncated{NodeId{0, kDataChangeNotificationId}, Bytes{5, 0, 0, 0, 1, 0}};
    auto bad = parse(published(5, {truncated}));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, OpcUaError::Kind::Decode);

    auto refused = parse(fault(0x80790000u));
    ASSERT_FALSE(refused);
    EXPECT_EQ(opcua_error_text(refused.error()), "service fault: BadNoSubscription (0x80790000)");
}
