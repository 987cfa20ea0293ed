/*
 * Opens, polls, writes and browses an OPC DA server over DCOM. Opening resolves the class id,
 * activates the server, adds a group with its items, obtains the group's synchronous I/O interface
 * and hands the result to an OpcDaSession. Calls run on numbered RPC contexts: 0 serves the
 * reference-handling calls, and every further interface must be announced through alter before the
 * first call on it. The session works on context 3 and matches requests to replies by position. A
 * failed read or write call marks it disconnected for good.
 */
#include "opc_da_session.hpp"

#include "wirebench/core/settings.hpp"
#include "wirebench/core/stats.hpp"
#include "wirebench/io/opc_da/dcom.hpp"
#include "wirebench/io/opc_da/opc.hpp"
#include "wirebench/io/opc_da/system.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>

namespace wb::io::opc_da {

namespace {

using Clock = std::chrono::steady_clock;

// Starts with a space so it can be appended directly to a message; a code without a known name
// adds nothing.
std::string hr_suffix(std::uint32_t code) {
    const auto name = hresult_name(code);
    return name ? fmt::format(" ({})", *name) : std::string();
}

// One OPC method call with a fresh causality id.
template <class Build>
Task<OpcDaResult<std::vector<std::uint8_t>>> opc_call(RpcConnection& conn, std::uint16_t context_id, std::uint16_t opnum,
                                                      Guid object, Build build) {
    auto causality = random_guid();
    if (!causality) co_return std::unexpected(causality.error());
    // The builders passed in capture locals of the calling coroutine by reference. That works
    // because the caller stays suspended on this call, which keeps those locals alive.
    std::vector<std::uint8_t> stub = build(*causality);
    co_return co_await rpc_call(conn, context_id, opnum, object, std::move(stub));
}

// Adds an interface to the existing connection under context_id. Opnums are only meaningful within
// a context, so the ids given here must match those in the later opc_call lines. The stage text
// names the failing step in the error.
Task<SessionResult<void>> alter(RpcConnection& conn, std::uint16_t context_id, const Guid& iid, std::string_view stage) {
    // COM interfaces are bound as version 0.0.
    RpcSyntax syntax{iid, 0, 0};
    auto ok = co_await rpc_alter_context(conn, context_id, syntax);
    if (!ok) co_return std::unexpected(opcda_stage_error(stage, ok.error()));
    co_return SessionResult<void>{};
}

// A variable the server accepted. The canonical type comes from the AddItems reply and later
// decides which variant type a written JSON value is converted to.
struct OpcDaItem {
    std::string name;
    std::uint32_t server_handle = 0;
    std::uint16_t canonical_type = 0;
};

// Keeps the connection, the pinger and the accepted items of one open group. items_ and handles_
// stay unchanged after construction, so an index into one is valid for the other and for a read
// reply. connected_ starts true and is only ever cleared, so a lost link calls for a new session.
class OpcDaSession final : public IoSession {
public:
    OpcDaSession(DcomConnection dcom, DcomPinger pinger, std::vector<OpcDaItem> items, std::vector<ValueUpdate> rejected,
                 Guid sync_ipid)
        : dcom_(std::move(dcom)),
          pinger_(std::move(pinger)),
          items_(std::move(items)),
          rejected_(std::move(rejected)),
          sync_ipid_(sync_ipid) {
        // Reads the member, not the parameter, which was moved from in the initializer list.
        handles_.reserve(items_.size());
        for (const auto& item : items_) handles_.push_back(item.server_handle);
    }

    // A copy would hand the same remote references back a second time.
    OpcDaSession(const OpcDaSession&) = delete;
    OpcDaSession& operator=(const OpcDaSession&) = delete;

    // The references the session holds are given back on the way out, best effort and bounded,
    // on a task of their own: the engine drops a session without awaiting anything.
    ~OpcDaSession() override {
        // After a link failure there is nobody to send the release to, so the task is not started.
        if (!connected_ || !dcom_.connection) return;
        std::vector<Guid> held = std::move(held_);
        const Guid rem_unknown = dcom_.rem_unknown_ipid;
        // The connection moves into the task and the ids are captured by value, since the
        // session's members are gone by the time the task runs.
        rpc_spawn_detached(std::move(dcom_.connection), [held, rem_unknown](RpcConnection& conn) -> Task<void> {
            co_await rem_release(conn, rem_unknown, held);
        });
    }

    // Takes over the interface ids the destructor will release, replacing any earlier list.
    // opcda_open_session calls it right after construction.
    void hold(std::vector<Guid> ipids) { held_ = std::move(ipids); }

    CycleMode cycle_mode() const override { return CycleMode::Polled; }
    bool is_connected() const override { return connected_; }
    const SessionStats& stats() const override { return stats_; }
    void reset_stats() override { stats_ = SessionStats{}; }

    Task<std::vector<ValueUpdate>> poll() override {
        // Without pings the exporter would drop the server and its group after a few minutes.
        auto pinged = co_await pinger_.ping_if_due();
        (void)pinged;
        // Started after the ping, so the read time in the statistics does not include it.
        const auto start = Clock::now();
        const auto handles = handles_;
        // Context 3 is IOPCSyncIO. Opnums 0 to 2 belong to IUnknown, so Read is 3 and Write, used
        // below, is 4.
        auto reply = co_await opc_call(*dcom_.connection, 3, 3, sync_ipid_,
                                       [&handles](const Guid& c) { return sync_read_stub(c, handles); });
        OpcDaResult<ReadReply> read = reply ? parse_sync_read_reply(*reply) : OpcDaResult<ReadReply>(std::unexpected(reply.error()));
        std::vector<ValueUpdate> out;
        out.reserve(items_.size() + rejected_.size());
        // Covers transport errors, undecodable replies and a failing HRESULT for the whole call
        // alike. Every item then carries the same error text, so the caller still gets one update
        // per variable.
        if (!read) {
            kpi_record_read(stats_, elapsed_ms(start), false);
            connected_ = false;
            const std::string text = to_string(read.error());
            for (const auto& item : items_) out.push_back(ValueUpdate{item.name, nullptr, false, text});
        } else {
            kpi_record_read(stats_, elapsed_ms(start), true);
            // Problems with single items are put into their updates and leave the connection state
            // and the read statistics as a success.
            for (std::size_t i = 0; i < items_.size(); ++i) out.push_back(item_update(items_[i].name, i, *read));
        }
        // Variables turned down at opening are repeated on each poll with their original reason,
        // after the accepted ones.
        out.insert(out.end(), rejected_.begin(), rejected_.end());
        co_return out;
    }

    // Sorts out unknown names and unconvertible values first, sends the rest in one call and
    // reports everything that went wrong together. One bad value does not keep the others from
    // being written.
    Task<SessionResult<void>> write_values(std::vector<WriteRequest> writes) override {
        std::vector<WriteFailure> failures;
        std::vector<std::uint32_t> handles;
        std::vector<OleVariant> values;
        std::vector<std::string> sent;
        for (const auto& w : writes) {
            const OpcDaItem* item = find(w.name);
            // Names refused at opening are not in items_, so the reason is looked up in rejected_
            // and added to the message.
            if (!item) {
                std::string message = "not a polled variable";
                for (const auto& r : rejected_)
                    if (r.name == w.name) {
                        message = fmt::format("not a polled variable: {}", r.error);
                        break;
                    }
                failures.emplace_back(std::vector<std::string>{w.name}, WriteErrorClass::GiveUp, std::move(message));
                continue;
            }
            // Converted to the type the server declared for the item, before anything is sent.
            auto v = json_to_ole_variant(w.value, item->canonical_type);
            if (!v) {
                failures.emplace_back(std::vector<std::string>{w.name}, WriteErrorClass::GiveUp, "OPC DA write: " + v.error());
                continue;
            }
            // These three vectors grow together: index i in the reply's error list refers to
            // sent[i].
            handles.push_back(item->server_handle);
            values.push_back(std::move(*v));
            sent.push_back(w.name);
        }
        // No call is made when nothing is left to send. An empty request succeeds, and neither
        // outcome touches the statistics.
        if (sent.empty()) {
            if (failures.empty()) co_return SessionResult<void>{};
            co_return std::unexpected(SessionError::multiple(std::move(failures)));
        }
        const auto start = Clock::now();
        const std::size_t before = failures.size();
        auto reply = co_await opc_call(*dcom_.connection, 3, 4, sync_ipid_,
                                       [&handles, &values](const Guid& c) { return sync_write_stub(c, handles, values); });
        auto errors = reply ? parse_sync_write_reply(*reply)
                            : OpcDaResult<std::vector<std::uint32_t>>(std::unexpected(reply.error()));
        // The call failed as a whole, so all sent names share one link fault, and failures
        // collected before the call are kept beside it.
        if (!errors) {
            connected_ = false;
            failures.emplace_back(sent, WriteErrorClass::LinkFault, "OPC DA write: " + to_string(errors.error()));
        } else {
            for (std::size_t i = 0; i < sent.size(); ++i) {
                // A short error list leaves the outcome of the remaining items unknown, so they
                // are marked for retry rather than given up.
                if (i >= errors->size()) {
                    failures.emplace_back(std::vector<std::string>{sent[i]}, WriteErrorClass::Retry,
                                          "OPC DA write: the server returned no result for this item");
                } else if ((*errors)[i] & 0x80000000u) {
                    // Only codes with bit 31 set end up here. A positive code such as 1 counts as
                    // written, whereas item_update rejects any non-zero code.
                    WriteFailure f({sent[i]}, WriteErrorClass::GiveUp,
                                   "OPC DA write: " + to_string(OpcDaError::hresult((*errors)[i])));
                    f.code = (*errors)[i];
                    failures.push_back(std::move(f));
                }
            }
        }
        // Counts as a success only if every requested value was accepted, including those refused
        // before sending.
        kpi_record_write(stats_, elapsed_ms(start), failures.empty() && before == 0);
        if (failures.empty()) co_return SessionResult<void>{};
        co_return std::unexpected(SessionError::multiple(std::move(failures)));
    }

private:
    // Linear search; with duplicate names the first item wins. The pointer refers into items_,
    // which does not change during the session's life.
    const OpcDaItem* find(const std::string& name) const {
        for (const auto& item : items_)
            if (item.name == name) return &item;
        return nullptr;
    }

    // Tests run from the outside in: missing entry, item error, unsupported type, then quality.
    // The value is converted only when all four pass, and otherwise the update carries null and
    // the first reason found.
    static ValueUpdate item_update(const std::string& name, std::size_t i, const ReadReply& read) {
        auto fail = [&](std::string text) { return ValueUpdate{name, nullptr, false, std::move(text)}; };
        if (i >= read.values.size()) return fail("missing in read response");
        // An absent error list means no item failed, so a missing entry counts as 0.
        const std::uint32_t error = i < read.errors.size() ? read.errors[i] : 0;
        if (error != 0) return fail(fmt::format("hr=0x{:08X}", error));
        const auto& state = read.values[i];
        if (state.value.kind == OleVariant::Kind::Unsupported) return fail(variant_unsupported_text(state.value.vartype));
        // The top two bits of the low quality byte must both be set for good. 0x00D8 passes
        // because 0xD8 & 0xC0 is 0xC0, while 0x0040 (uncertain) is reported as bad quality 0x0040.
        if ((state.quality & 0xC0) != 0xC0) return fail(fmt::format("bad quality 0x{:04X}", state.quality));
        return ValueUpdate{name, ole_variant_to_json(state.value), true, {}};
    }

    DcomConnection dcom_;
    DcomPinger pinger_;
    std::vector<OpcDaItem> items_;
    std::vector<ValueUpdate> rejected_;
    Guid sync_ipid_;
    // Server handles in items_ order, prepared once so that poll need not collect them each time.
    std::vector<std::uint32_t> handles_;
    std::vector<Guid> held_;
    SessionStats stats_;
    bool connected_ = true;
};

}  // namespace

// A class id in the settings wins and needs no network access; if it is malformed the call fails
// instead of falling back to the ProgID. Otherwise the server list object on the remote machine is
// asked, over a connection of its own that is closed again here.
Task<SessionResult<Guid>> opcda_resolve_clsid(const nlohmann::json& settings, const nlohmann::json& connection) {
    const std::string clsid_text = trim_unicode_space(setting_str_or(settings, "clsid", ""));
    if (!clsid_text.empty()) {
        auto g = parse_guid(clsid_text);
        if (!g) co_return std::unexpected(opcda_stage_error("clsid", g.error()));
        co_return *g;
    }
    const std::string prog_id = trim_unicode_space(setting_str_or(settings, "progId", ""));
    if (prog_id.empty()) co_return std::unexpected(opcda_stage_error("config", "set either a CLSID or a ProgID in the connection settings"));
    auto dcom_settings_result = dcom_settings(connection, settings);
    if (!dcom_settings_result) co_return std::unexpected(dcom_settings_result.error());
    auto dcom = co_await rpc_connect(*dcom_settings_result, opc_ids::kServerListClass);
    if (!dcom) co_return std::unexpected(dcom.error());
    auto& conn = *dcom->connection;
    auto list = co_await rem_query_interface(conn, 0, dcom->rem_unknown_ipid, dcom->object.ipid, opc_ids::kIOPCServerList2);
    if (!list) co_return std::unexpected(list.error());
    auto altered = co_await alter(conn, 1, opc_ids::kIOPCServerList2, "alter IOPCServerList");
    if (!altered) co_return std::unexpected(altered.error());
    // Opnum 5 is CLSIDFromProgID, the third method of IOPCServerList2 after the three of IUnknown.
    auto reply = co_await opc_call(conn, 1, 5, list->ipid, [&prog_id](const Guid& c) { return clsid_from_progid_stub(c, prog_id); });
    auto clsid = reply ? parse_clsid_from_progid_reply(*reply) : OpcDaResult<Guid>(std::unexpected(reply.error()));
    std::vector<Guid> held = {list->ipid, dcom->object.ipid};
    // Released before the result is examined, so a ProgID the server does not know still gives the
    // references back.
    co_await rem_release(conn, dcom->rem_unknown_ipid, std::move(held));
    conn.close();
    if (!clsid) co_return std::unexpected(opcda_stage_error("CLSIDFromProgID", clsid.error()));
    co_return *clsid;
}

// The steps depend on each other: the server interface creates the group, the group takes the
// items, and only then is its read and write interface requested. Variables that fail on their own
// are collected in rejected, and opening fails only if none is accepted.
Task<SessionResult<IoSessionPtr>> opcda_open_session(IoConfig config) {
    const auto update_rate = static_cast<std::uint32_t>(setting_int_or(config.settings, "updateRateMs", 1000));
    // Read as an integer, so the deadband has whole percent steps.
    const auto deadband = static_cast<float>(setting_int_or(config.settings, "deadbandPct", 0));
    // Checked before the class id is resolved, so unusable settings fail without any network
    // traffic.
    auto dcom_settings_result = dcom_settings(config.connection, config.settings);
    if (!dcom_settings_result) co_return std::unexpected(dcom_settings_result.error());
    auto clsid = co_await opcda_resolve_clsid(config.settings, config.connection);
    if (!clsid) co_return std::unexpected(clsid.error());
    auto dcom = co_await rpc_connect(*dcom_settings_result, *clsid);
    if (!dcom) co_return std::unexpected(dcom.error());
    auto& conn = *dcom->connection;

    auto server = co_await rem_query_interface(conn, 0, dcom->rem_unknown_ipid, dcom->object.ipid, opc_ids::kIOPCServer);
    if (!server) co_return std::unexpected(server.error());
    auto altered = co_await alter(conn, 1, opc_ids::kIOPCServer, "alter IOPCServer");
    if (!altered) co_return std::unexpected(altered.error());
    auto group_stub = [update_rate, deadband](const Guid& c) { return add_group_stub(c, update_rate, deadband); };
    auto group_reply = co_await opc_call(conn, 1, 3, server->ipid, group_stub);
    auto group = group_reply ? parse_add_group_reply(*group_reply) : OpcDaResult<ObjRef>(std::unexpected(group_reply.error()));
    if (!group) co_return std::unexpected(opcda_stage_error("AddGroup", group.error()));
    altered = co_await alter(conn, 2, opc_ids::kIOPCItemMgt, "alter IOPCItemMgt");
    if (!altered) co_return std::unexpected(altered.error());

    std::vector<OpcItemRequest> requested;
    std::vector<ValueUpdate> rejected;
    for (std::size_t i = 0; i < config.variables.size(); ++i) {
        const auto& v = config.variables[i];
        auto item_id = json_get_trimmed(v.parameters, "OpcItemId");
        if (!item_id) {
            rejected.push_back(ValueUpdate{v.name, nullptr, false, "no OpcItemId"});
            continue;
        }
        // The client handle is the variable's position plus one: with three variables and no item
        // id on the second, the handles are 1 and 3. Replies are matched by position in requested,
        // not by this number.
        requested.push_back(OpcItemRequest{v.name, std::move(*item_id), static_cast<std::uint32_t>(i + 1)});
    }
    if (requested.empty()) co_return std::unexpected(opcda_stage_error("config", "no variables have an OPC item id"));

    auto items_reply = co_await opc_call(conn, 2, 3, group->ipid, [&requested](const Guid& c) { return add_items_stub(c, requested); });
    auto added = items_reply ? parse_add_items_reply(*items_reply) : OpcDaResult<AddItemsReply>(std::unexpected(items_reply.error()));
    if (!added) co_return std::unexpected(opcda_stage_error("AddItems", added.error()));
    std::vector<OpcDaItem> items;
    for (std::size_t i = 0; i < requested.size(); ++i) {
        // A reply shorter than the request turns the remaining items into rejected ones instead of
        // failing the whole session.
        if (i >= added->results.size()) {
            rejected.push_back(ValueUpdate{requested[i].name, nullptr, false, "the server did not answer AddItems for this item"});
            continue;
        }
        const std::uint32_t error = i < added->errors.size() ? added->errors[i] : 0;
        if (error != 0) {
            rejected.push_back(ValueUpdate{requested[i].name, nullptr, false,
                                           fmt::format("the server rejected the item: hr=0x{:08X}{}", error, hr_suffix(error))});
            continue;
        }
        items.push_back(OpcDaItem{requested[i].name, added->results[i].server_handle, added->results[i].canonical_type});
    }
    if (items.empty()) {
        std::string detail = "no items were accepted by the server";
        // The first refusal by the server says most; variables without an item id come first
        // in the list but were never offered.
        const std::size_t offered_from = config.variables.size() - requested.size();
        if (rejected.size() > offered_from) detail += ": " + rejected[offered_from].error;
        co_return std::unexpected(opcda_stage_error("AddItems", detail));
    }

    // Asked of the group, not of the server object, since the synchronous calls act on the items
    // of one group.
    auto sync = co_await rem_query_interface(conn, 0, dcom->rem_unknown_ipid, group->ipid, opc_ids::kIOPCSyncIO);
    if (!sync) co_return std::unexpected(sync.error());
    altered = co_await alter(conn, 3, opc_ids::kIOPCSyncIO, "alter IOPCSyncIO");
    if (!altered) co_return std::unexpected(altered.error());
    // Both objects need pinging: the server and the group are separate exported objects, each with
    // its own id.
    std::vector<std::uint64_t> oids = {dcom->object.oid, group->oid};
    DcomPinger pinger(*dcom_settings_result, std::move(oids));
    auto pinged = co_await pinger.ping_if_due();
    (void)pinged;  // a failed ping is tried again from the next poll
    // Collected before dcom is moved into the session, because the object's ipid is read from it.
    std::vector<Guid> held = {sync->ipid, group->ipid, server->ipid, dcom->object.ipid};
    auto opened =
        std::make_unique<OpcDaSession>(std::move(*dcom), std::move(pinger), std::move(items), std::move(rejected), sync->ipid);
    opened->hold(std::move(held));
    IoSessionPtr session = std::move(opened);
    co_return session;
}

// Lists the item ids matching filter over a connection of its own that is not shared with any
// session. It asks the server for an enumerator and then drains that in batches.
Task<SessionResult<std::vector<std::string>>> opcda_browse(const nlohmann::json& connection, const nlohmann::json& settings,
                                                          std::string filter) {
    auto dcom_settings_result = dcom_settings(connection, settings);
    if (!dcom_settings_result) co_return std::unexpected(dcom_settings_result.error());
    auto clsid = co_await opcda_resolve_clsid(settings, connection);
    if (!clsid) co_return std::unexpected(clsid.error());
    auto dcom = co_await rpc_connect(*dcom_settings_result, *clsid);
    if (!dcom) co_return std::unexpected(dcom.error());
    auto& conn = *dcom->connection;
    auto browse = co_await rem_query_interface(conn, 0, dcom->rem_unknown_ipid, dcom->object.ipid,
                                               opc_ids::kIOPCBrowseServerAddressSpace);
    if (!browse) co_return std::unexpected(browse.error());
    auto altered = co_await alter(conn, 1, opc_ids::kIOPCBrowseServerAddressSpace, "alter IOPCBrowse");
    if (!altered) co_return std::unexpected(altered.error());
    auto reply = co_await opc_call(conn, 1, 5, browse->ipid, [&filter](const Guid& c) { return browse_item_ids_stub(c, filter); });
    auto enumerator = reply ? parse_browse_item_ids_reply(*reply) : OpcDaResult<ObjRef>(std::unexpected(reply.error()));
    if (!enumerator) co_return std::unexpected(opcda_stage_error("BrowseOPCItemIDs", enumerator.error()));
    // The browse reply's reference is queried for IEnumString explicitly, and the ipid obtained
    // here is the one the loop calls.
    auto strings = co_await rem_query_interface(conn, 0, dcom->rem_unknown_ipid, enumerator->ipid, opc_ids::kIEnumString);
    if (!strings) co_return std::unexpected(strings.error());
    altered = co_await alter(conn, 2, opc_ids::kIEnumString, "alter IEnumString");
    if (!altered) co_return std::unexpected(altered.error());

    std::vector<std::string> out;
    for (;;) {
        auto next = co_await opc_call(conn, 2, 3, strings->ipid, [](const Guid& c) { return enum_next_stub(c, kBrowseBatch); });
        auto batch = next ? parse_enum_next_reply(*next) : OpcDaResult<EnumBatch>(std::unexpected(next.error()));
        // An error in a later batch discards the names collected so far, so a partial list is not
        // returned as if it were complete.
        if (!batch) co_return std::unexpected(opcda_stage_error("IEnumString::Next", batch.error()));
        const std::size_t got = batch->texts.size();
        for (auto& t : batch->texts) out.push_back(std::move(t));
        // Ends on S_FALSE, on a batch with fewer names than asked for, or once the list has grown
        // past the cap. The cap is tested after a whole batch was added and nothing is trimmed, so
        // the result can be longer than kBrowseCap.
        if (batch->hresult == 1 || got < kBrowseBatch || out.size() > kBrowseCap) break;
    }
    std::vector<Guid> held = {strings->ipid, browse->ipid, dcom->object.ipid};
    // The release needs the connection, so it is awaited before the close.
    co_await rem_release(conn, dcom->rem_unknown_ipid, std::move(held));
    conn.close();
    co_return out;
}

}  // namespace wb::io::opc_da
