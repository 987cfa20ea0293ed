/*
 * Runs one OPC UA session over a fixed list of nodes: cyclic values through Read or a
 * subscription, writes, and an orderly end. poll() chooses the cycle; with a publishing interval,
 * create_cycle subscribes and fetches initial values, and later polls each take one Publish answer
 * into the slots. A failed Publish drops the subscription on a live link, so the next poll
 * subscribes anew. The cycles and writes set in_flight_ while awaiting an answer, which tells the
 * destructor whether one is still owed. On a live link the destructor closes the session in a
 * separate task; on a dead one it can park the session for a later connect.
 */
#include "client.hpp"

#include "wirebench/io/opcua/node_id.hpp"
#include "wirebench/io/opcua/opcua.hpp"
#include "wirebench/io/opcua/service.hpp"
#include "wirebench/io/opcua/session.hpp"

#include "wirebench/core/async.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <deque>
#include <mutex>

namespace wb::io::opcua {

namespace {

// Only the upper 16 bits identify the status; the lower ones carry extra flags. Thus 0x800A0480 is
// compared as 0x800A0000 and counts as retryable.
bool retry_code(std::uint32_t code) {
    switch (code & 0xFFFF0000u) {
    case 0x80040000u: case 0x80050000u: case 0x800A0000u: case 0x800D0000u: case 0x800E0000u: case 0x80100000u:
        return true;
    default: return false;
    }
}

// An array reports the type of its elements and anything else its own type id, so a node's
// remembered type is a single number either way.
std::uint8_t element_type(const Variant& v) {
    if (const auto* a = std::get_if<VariantArray>(&v.value)) return a->element_type;
    return v.type_id();
}

// The answer to a request the dropped session left waiting comes first. A waiting Publish is
// answered at once once its subscription is deleted, where the server would otherwise hold it
// until the next keep-alive.
Task<bool> drain(SecureChannel& channel, const NodeId& token, std::optional<std::uint32_t> subscription_id) {
    // The counter still names the last request sent, the one left waiting. It must be read before
    // the delete request is posted, which takes a newer id.
    const std::uint32_t pending = channel.request_id_counter;
    std::optional<std::uint32_t> deleting;
    if (subscription_id) {
        const std::vector<std::uint32_t> ids{*subscription_id};
        const Bytes request = opcua_delete_subscriptions_request(token, ids);
        // Posted without waiting for its reply, because the answer to the older request has to be
        // received first.
        auto posted = co_await opcua_post_request(channel, kDeleteSubscriptionsRequestId, request);
        if (!posted) co_return false;
        deleting = *posted;
    }
    auto stale = co_await opcua_receive_response(channel, pending, true);
    if (!stale) co_return false;
    if (!deleting) co_return true;
    auto deleted = co_await opcua_receive_response(channel, *deleting);
    // Any answer to the delete will do: the channel is then free of leftovers, and closing the
    // session follows anyway.
    co_return deleted.has_value();
}

// Taking shared pointers by value lets the coroutine keep channel and token alive after the
// session object is gone.
Task<void> close_orderly(std::shared_ptr<SecureChannel> channel, std::shared_ptr<NodeId> token, bool in_flight,
                         std::optional<std::uint32_t> subscription_id) {
    if (in_flight) {
        const bool drained = co_await drain(*channel, *token, subscription_id);
        if (!drained) {
            // Without the owed answer the channel cannot carry an orderly close, so the link is
            // simply cut.
            channel->comm->close();
            co_return;
        }
    }
    co_await opcua_close_session(*channel, *token);
    co_await opcua_close_channel(*channel);
}

struct ParkedEntry {
    std::string key;
    ParkedSession parked;
    std::chrono::steady_clock::time_point expires;
};
constexpr std::size_t kMaxParkedSessions = 64;

struct ParkedSessions {
    std::mutex mutex;
    // New entries go to the back, so the front is the oldest: overflow drops from the front and
    // lookups search from the back.
    std::deque<ParkedEntry> entries;
};

// One store for the whole process, created on first use. Its mutex must be held for every access
// to `entries`.
ParkedSessions& parked_sessions() {
    static ParkedSessions sessions;
    return sessions;
}

}  // namespace

void opcua_park_session(std::string key, ParkedSession parked) {
    auto& all = parked_sessions();
    // A negative timeout becomes 0, and such an entry is already expired at the next take. With a
    // revised timeout of 60000 the entry can be taken for 60 s, counted from parking.
    const auto timeout = std::chrono::duration<double, std::milli>(std::max(0.0, parked.info.revised_session_timeout));
    const auto expires = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
    std::lock_guard lock(all.mutex);
    // Two connections to the same server may each leave one behind: both are kept.
    if (all.entries.size() >= kMaxParkedSessions) all.entries.pop_front();
    all.entries.push_back(ParkedEntry{std::move(key), std::move(parked), expires});
}

// Taking removes the entry, so a parked session goes to one caller only. Nothing is returned when
// no unexpired entry has this key.
std::optional<ParkedSession> opcua_take_parked_session(const std::string& key) {
    auto& all = parked_sessions();
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(all.mutex);
    // Purges expired entries of every key, not just the one asked for.
    std::erase_if(all.entries, [&](const ParkedEntry& e) { return e.expires <= now; });
    // The newest first: it is the likeliest still to be known to the server.
    auto it = std::ranges::find_if(all.entries.rbegin(), all.entries.rend(),
                                   [&](const ParkedEntry& e) { return e.key == key; });
    if (it == all.entries.rend()) return std::nullopt;
    ParkedSession out = std::move(it->parked);
    // A reverse iterator's base() lies one element further on. With entries A, B, C and `it` on B,
    // it.base() is C while next(it).base() is B, the one to erase.
    all.entries.erase(std::next(it).base());
    return out;
}

OpcUaSession::OpcUaSession(Executor executor, SecureChannel channel, NodeId authentication_token,
                           PreparedNodes prepared, OperationLimits limits, std::optional<double> publishing_interval_ms)
    : executor_(std::move(executor)), channel_(std::move(channel)), token_(std::move(authentication_token)), nodes_(std::move(prepared.nodes)),
      rejected_(std::move(prepared.rejected)), limits_(limits), publishing_interval_ms_(publishing_interval_ms) {
    // Same order as `nodes_`: replies are matched to nodes purely by index, so neither list may
    // change without the other.
    for (const auto& n : nodes_) node_ids_.push_back(n.node_id);
}

// Cannot wait for the server itself, so it either parks the session's data or hands the channel to
// a spawned task.
OpcUaSession::~OpcUaSession() {
    // A channel without a link has nothing to close or to park.
    if (!channel_.comm) return;
    if (!channel_.comm->is_connected()) {
        channel_.comm->close();
        // The server still holds the session: the next connect takes it over.
        if (!resume_key_.empty() && info_) {
            std::optional<std::uint32_t> subscription_id;
            if (subscription_) subscription_id = subscription_->subscription_id;
            opcua_park_session(std::move(resume_key_), ParkedSession{std::move(*info_), subscription_id});
        }
        return;
    }
    // The server would keep the session, its subscription and its slot until they timed out:
    // CloseSession (deleting the subscriptions) and CLO in a task of their own, given 2 s, after
    // which the link is closed regardless.
    auto channel = std::make_shared<SecureChannel>(std::move(channel_));
    // The task outlives this object and must not touch its members. Token and channel are moved
    // out, the flag and subscription id copied.
    auto token = std::make_shared<NodeId>(std::move(token_));
    const bool in_flight = in_flight_;
    std::optional<std::uint32_t> subscription_id;
    if (subscription_) subscription_id = subscription_->subscription_id;
    TaskHandle::spawn(executor_, [channel, token, in_flight, subscription_id]() -> Task<void> {
        const bool done = co_await run_with_timeout(close_orderly(channel, token, in_flight, subscription_id),
                                                    std::chrono::seconds(2));
        if (!done && channel->comm) channel->comm->close();
    });
}

// `broken_` reports the session as lost even while the link is up; create_cycle sets it when
// subscribing again fails.
bool OpcUaSession::is_connected() const { return !broken_ && channel_.comm && channel_.comm->is_connected(); }

void OpcUaSession::remember_type(PolledNode& node, const Variant& v) {
    // The server's own type is the one later writes must use.
    if (v.empty()) return;
    // An empty value returns above and so never wipes out a type learned earlier.
    node.type_known = true;
    node.type_id = element_type(v);
}

Task<void> OpcUaSession::close() {
    // The server frees the session's slot before the host drops us, not whenever the dropped
    // session's own task gets to it; the destructor then finds the link closed.
    if (!is_connected()) co_return;
    co_await opcua_close_session(channel_, token_);
    co_await opcua_close_channel(channel_);
}

// Rejected node ids are among the rows, so they count as bad reads in each cycle: 10 rows with 8
// good add 8 and 2.
void OpcUaSession::record_rows(double ms, const std::vector<ValueUpdate>& rows) {
    kpi_record(stats_.read_time, ms);
    const auto good = static_cast<std::uint64_t>(std::ranges::count_if(rows, &ValueUpdate::ok));
    stats_.reads_good += good;
    stats_.reads_bad += rows.size() - good;
}

// Each outcome returns one row per polled node, followed by the rejected ones. The subscription is
// created on the first poll and again whenever publish_cycle has dropped it.
Task<std::vector<ValueUpdate>> OpcUaSession::poll() {
    std::vector<ValueUpdate> out;
    if (nodes_.empty()) {
        // Nothing to ask the server: every row is a node id that could not be read.
        out = rejected_;
        record_rows(0.0, out);
    } else if (!publishing_interval_ms_) {
        out = co_await read_cycle();
    } else if (!subscription_) {
        out = co_await create_cycle();
    } else {
        out = co_await publish_cycle();
    }
    co_return out;
}

// Gives each polled node the same error text and keeps the rejected rows' own, so a failed cycle
// has as many rows as a good one.
std::vector<ValueUpdate> OpcUaSession::failed_cycle(const OpcUaError& error) const {
    std::vector<ValueUpdate> out;
    const std::string text = opcua_error_text(error);
    for (const auto& n : nodes_) out.push_back(ValueUpdate{n.name, nullptr, false, text});
    out.insert(out.end(), rejected_.begin(), rejected_.end());
    return out;
}

Task<std::vector<ValueUpdate>> OpcUaSession::read_cycle() {
    const auto start = std::chrono::steady_clock::now();
    // If the coroutine is dropped during the await, the reset below never runs. The flag then
    // stays true, and the destructor knows to collect the late answer before closing.
    in_flight_ = true;
    auto values = co_await opcua_read_split(channel_, token_, node_ids_, limits_.max_nodes_per_read);
    in_flight_ = false;
    std::vector<ValueUpdate> out = values ? read_cycle_values(*values) : failed_cycle(values.error());
    // A node the server answers with a bad status is a value not read: it counts against quality.
    record_rows(elapsed_ms(start), out);
    co_return out;
}

// Needs one element per node, in node order, since values[i] is not range-checked. An absent
// element means that the server gave no value for that node.
std::vector<ValueUpdate> OpcUaSession::read_cycle_values(const std::vector<std::optional<DataValue>>& values) {
    std::vector<ValueUpdate> out;
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
        auto& node = nodes_[i];
        ValueUpdate u{node.name, nullptr, false, {}};
        if (!values[i]) {
            u.error = "no value in the server's reply";
        } else if (auto unsupported = opcua_unsupported_value(values[i]->value)) {
            u.error = *unsupported;
        } else if (values[i]->status >= 0x40000000u) {
            u.error = opcua_status_text(values[i]->status);
        } else {
            u.ok = true;
            u.value = opcua_variant_to_json(values[i]->value);
            // Reached for good values only, so an error reply cannot change the type used for
            // writes.
            remember_type(node, values[i]->value);
        }
        out.push_back(std::move(u));
    }
    out.insert(out.end(), rejected_.begin(), rejected_.end());
    return out;
}

Task<void> OpcUaSession::delete_subscription(std::uint32_t subscription_id) {
    if (!channel_.comm || !channel_.comm->is_connected()) co_return;
    // The server would otherwise keep sampling for a subscription nobody publishes until its
    // lifetime runs out; a refusal changes nothing for us.
    const std::vector<std::uint32_t> ids{subscription_id};
    // This too is an exchange that may be dropped halfway, so the answer owed must be known to the
    // destructor.
    in_flight_ = true;
    (void)co_await opcua_delete_subscriptions(channel_, token_, ids);
    in_flight_ = false;
}

Task<std::vector<ValueUpdate>> OpcUaSession::create_cycle() {
    // Set by a failed attempt, so that a refusing server is not asked again at once. An interval
    // of 250 ms waits 1 s, one of 5000 ms waits 5 s. The wait comes before the clock starts and
    // stays out of the read time.
    if (pause_before_create_) {
        pause_before_create_ = false;
        const Duration interval = Millis(static_cast<std::int64_t>(*publishing_interval_ms_));
        const Duration pause = std::max<Duration>(interval, std::chrono::seconds(1));
        co_await sleep_for(pause);
    }
    const auto start = std::chrono::steady_clock::now();
    in_flight_ = true;
    auto id = co_await opcua_create_subscription(channel_, token_, *publishing_interval_ms_);
    in_flight_ = false;
    // Starts out as an error, so `items` never looks successful when the subscription was not
    // created.
    UaResult<std::vector<std::optional<MonitoredItemResult>>> items = std::unexpected(OpcUaError{});
    if (id) {
        in_flight_ = true;
        items = co_await opcua_create_monitored_items_split(channel_, token_, *id, node_ids_,
                                                            limits_.max_monitored_items_per_call);
        in_flight_ = false;
    }
    if (!id || !items) {
        const OpcUaError error = id ? items.error() : id.error();
        // A subscription whose items could not all be asked for is of no use: delete it.
        if (id) co_await delete_subscription(*id);
        // Failing while replacing a lost subscription marks the session unusable, and
        // is_connected() turns false. On a first attempt the session stays usable and the next
        // poll tries again after the pause.
        if (resubscribe_pending_) broken_ = true;
        pause_before_create_ = true;
        std::vector<ValueUpdate> out = failed_cycle(error);
        record_rows(elapsed_ms(start), out);
        co_return out;
    }

    // Initial values: until a value changes the server sends nothing for it. A failed Read only
    // leaves the slots waiting for their first notification.
    in_flight_ = true;
    auto values = co_await opcua_read_split(channel_, token_, node_ids_, limits_.max_nodes_per_read);
    in_flight_ = false;
    // Filled locally and stored only when complete, so the other methods see either no
    // subscription or one with a slot for each node.
    SubscriptionState state;
    state.subscription_id = *id;
    // A slot's index is its node's index, and publish_cycle uses the client handle as that index;
    // the three must stay aligned.
    state.slots.resize(nodes_.size());
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
        auto& slot = state.slots[i];
        // A single refused item does not fail the cycle. Its slot remains, and its row reports
        // that the item was not created.
        slot.created = (*items)[i] && (*items)[i]->status < 0x40000000u;
        if (!values || !(*values)[i]) continue;
        slot.value = (*values)[i]->value;
        slot.status = (*values)[i]->status;
        // Set even for a bad status: the slot has been answered, and subscription_values() reports
        // that status instead of a missing value.
        slot.has_value = true;
        remember_type(nodes_[i], slot.value);
    }
    subscription_ = std::move(state);
    resubscribe_pending_ = false;
    stats_.subscriptions = 1;
    std::vector<ValueUpdate> out = subscription_values();
    record_rows(elapsed_ms(start), out);
    co_return out;
}

// Requires an existing subscription, which poll() checks; it is dereferenced here without a test.
Task<std::vector<ValueUpdate>> OpcUaSession::publish_cycle() {
    const auto start = std::chrono::steady_clock::now();
    // A copy in this coroutine's frame. The original list is cleared only after a Publish has
    // succeeded.
    const std::vector<Acknowledgement> acks = subscription_->acknowledgements;
    in_flight_ = true;
    auto published = co_await opcua_publish(channel_, token_, acks);
    in_flight_ = false;
    UaResult<void> outcome;
    if (!published) outcome = ua_fail(published.error());
    // A subscription this session dropped earlier may still report its end; only ours counts.
    else if (published->status_change && *published->status_change >= 0x80000000u &&
             published->subscription_id == subscription_->subscription_id)
        outcome = ua_fail(OpcUaError::message("subscription ended by the server: " +
                                              opcua_status_text(*published->status_change)));
    if (!outcome) {
        // On a dead link the session ends anyway; on a live one the next cycle subscribes anew.
        if (channel_.comm && channel_.comm->is_connected()) {
            const std::uint32_t dropped = subscription_->subscription_id;
            // Cleared before the delete is awaited: if the session is dropped meanwhile, the
            // destructor waits for the pending answer but sends no second delete.
            subscription_.reset();
            stats_.subscriptions = 0;
            resubscribe_pending_ = true;
            co_await delete_subscription(dropped);
        }
        std::vector<ValueUpdate> out = failed_cycle(outcome.error());
        record_rows(elapsed_ms(start), out);
        co_return out;
    }
    // What the subscription delivers: each answer is a burst of notifications, or a keep-alive.
    EventSample burst;
    burst.size = published->data_changes.size();
    burst.keepalive = !published->has_data_change && !published->status_change;
    kpi_record_event(stats_, burst);
    auto& state = *subscription_;
    state.acknowledgements.clear();
    for (auto& item : published->data_changes) {
        // A handle beyond the slots is skipped, as it would index past the vector. When one burst
        // holds several changes for a node, the last one stays.
        if (item.client_handle >= state.slots.size()) continue;
        auto& slot = state.slots[item.client_handle];
        slot.value = std::move(item.value.value);
        slot.status = item.value.status;
        slot.has_value = true;
    }
    // Travels with the next Publish. A keep-alive delivers no notification, so there is nothing to
    // acknowledge.
    if (published->has_data_change) state.acknowledgements.push_back(Acknowledgement{state.subscription_id, published->sequence_number});
    std::vector<ValueUpdate> out = subscription_values();
    record_rows(elapsed_ms(start), out);
    co_return out;
}

// Builds rows from the last known values, so nodes without a change in this cycle still get a full
// row. The tests go in order: a slot's status means something only once it has a value.
std::vector<ValueUpdate> OpcUaSession::subscription_values() const {
    std::vector<ValueUpdate> out;
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
        ValueUpdate u{nodes_[i].name, nullptr, false, {}};
        const MonitoredSlot* slot = subscription_ && i < subscription_->slots.size() ? &subscription_->slots[i] : nullptr;
        if (!slot) u.error = "no snapshot slot";
        else if (!slot->created) u.error = "monitored item not created";
        else if (!slot->has_value) u.error = "no value yet";
        else if (slot->status >= 0x40000000u) u.error = opcua_status_text(slot->status);
        else if (auto unsupported = opcua_unsupported_value(slot->value)) u.error = *unsupported;
        else {
            u.ok = true;
            u.value = opcua_variant_to_json(slot->value);
        }
        out.push_back(std::move(u));
    }
    out.insert(out.end(), rejected_.begin(), rejected_.end());
    return out;
}

// Writes that fail locally are noted and the others still go out; all failures are returned
// together. `names` runs parallel to `queued`, so status i belongs to names[i].
Task<SessionResult<void>> OpcUaSession::write_values(std::vector<WriteRequest> writes) {
    std::vector<WriteFailure> failures;
    std::vector<WriteValue> queued;
    std::vector<std::string> names;
    for (auto& w : writes) {
        auto node = std::ranges::find(nodes_, w.name, &PolledNode::name);
        if (node == nodes_.end()) {
            auto rejected = std::ranges::find(rejected_, w.name, &ValueUpdate::name);
            failures.emplace_back(std::vector<std::string>{w.name}, WriteErrorClass::GiveUp,
                                  rejected == rejected_.end() ? std::string("not a polled variable")
                                                              : "not a polled variable: " + rejected->error);
            continue;
        }
        // Once a value has been read, the JSON is converted to the type the server itself uses for
        // the node.
        auto variant = json_to_variant(w.value, node->type_known, node->type_id);
        if (!variant) {
            failures.emplace_back(std::vector<std::string>{w.name}, WriteErrorClass::GiveUp,
                                  opcua_error_text(variant.error()));
            continue;
        }
        queued.push_back(WriteValue{node->node_id, std::move(*variant)});
        names.push_back(w.name);
    }
    // Nothing is left to send, so there is no exchange and no write is recorded.
    if (queued.empty()) {
        if (failures.empty()) co_return SessionResult<void>{};
        co_return std::unexpected(SessionError::multiple(std::move(failures)));
    }
    const auto start = std::chrono::steady_clock::now();
    in_flight_ = true;
    auto statuses = co_await opcua_write_split(channel_, token_, queued, limits_.max_nodes_per_write);
    in_flight_ = false;
    if (!statuses) {
        const auto& e = statuses.error();
        // The call failed as a whole, so all queued names share one failure. Only a service fault
        // with a retryable code asks for a retry; a fault with another code, or any other kind of
        // error, is treated as a broken link.
        const WriteErrorClass cls = e.kind == OpcUaError::Kind::ServiceFault
                                        ? (retry_code(e.code) ? WriteErrorClass::Retry : WriteErrorClass::LinkFault)
                                        : WriteErrorClass::LinkFault;
        failures.emplace_back(names, cls, opcua_error_text(e));
    } else {
        for (std::size_t i = 0; i < names.size(); ++i) {
            // Without a status the outcome of this write is unknown, so it is offered for retry
            // instead of being given up.
            if (!(*statuses)[i]) {
                failures.emplace_back(std::vector<std::string>{names[i]}, WriteErrorClass::Retry,
                                      std::string("the server returned no status for this node"));
            } else if (const std::uint32_t code = *(*statuses)[i]; code >= 0x40000000u) {
                // Here a code outside the retry list gives up on this node alone and does not
                // blame the link: 0x80050000 is retried, 0x80740000 is not.
                failures.emplace_back(std::vector<std::string>{names[i]},
                                      retry_code(code) ? WriteErrorClass::Retry : WriteErrorClass::GiveUp,
                                      opcua_status_text(code));
                failures.back().code = code;
            }
        }
    }
    // Local failures count as well: of three writes with one unknown name, the whole call is
    // recorded as failed even if the server accepted the other two.
    kpi_record_write(stats_, elapsed_ms(start), failures.empty());
    if (failures.empty()) co_return SessionResult<void>{};
    co_return std::unexpected(SessionError::multiple(std::move(failures)));
}

}  // namespace wb::io::opcua
