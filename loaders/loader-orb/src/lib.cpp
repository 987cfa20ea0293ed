// The three online loaders of the plant system's server.

#include "wirebench/loaders/orb/loaders.hpp"

#include "wirebench/core/ascii.hpp"
#include "wirebench/core/settings.hpp"
#include "wirebench/io/orb/client.hpp"
#include "wirebench/io/orb/modicon_import.hpp"
#include "wirebench/io/orb/siemens_import.hpp"
#include "wirebench/wcf/wsrm.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <charconv>
#include <set>

namespace wb::loaders::orb {

namespace orbio = wb::io::orb;

// ---- Shared helpers

LoaderResult SettingsHolder::set_settings(const nlohmann::json& settings) {
    // The lock makes replacing the settings exclusive with settings(), so a reader sees either the
    // old document or the new one in full. Nothing is checked here: any JSON is accepted, and a
    // missing host is reported only when loader_target reads it.
    std::lock_guard lock(mutex_);
    settings_ = settings;
    return {};
}

// Hands out a copy made under the lock. A coroutine that suspends later goes on with the settings
// it started with, and the mutex is not held across a co_await.
nlohmann::json SettingsHolder::settings() const {
    std::lock_guard lock(mutex_);
    return settings_;
}

// Accepts only an object whose "hostname" is a string with something left after trimming; every
// other shape gets the same error. The port is 808 even if the settings name one, so {"hostname":
// " h ", "port": 1} gives h and 808. Callers that need another port overwrite it.
std::expected<LoaderTarget, std::string> loader_target(const nlohmann::json& settings) {
    if (settings.is_object()) {
        auto it = settings.find("hostname");
        if (it != settings.end() && it->is_string()) {
            std::string host = trim_unicode_space(it->get<std::string>());
            if (!host.empty()) return LoaderTarget{std::move(host), 808};
        }
    }
    return std::unexpected("connection has no hostname — set the VEK server address first");
}

// Takes the host from loader_target and then lets an integer "port" replace 808, clamped to
// 1..65535. A port given as text or as a fraction, such as "4000" or 4000.5, is ignored and 808
// stays.
std::expected<LoaderTarget, std::string> orb_loader_target(const nlohmann::json& settings) {
    auto target = loader_target(settings);
    if (!target) return target;
    // Calling find is valid here because loader_target succeeds only for an object.
    auto it = settings.find("port");
    if (it != settings.end() && it->is_number_integer()) {
        // An unsigned value is capped before the cast to signed. Without that, a number above the
        // signed 64-bit maximum would turn negative and be clamped to 1 instead of 65535. So 70000
        // becomes 65535, while -5 takes the signed path and becomes 1.
        std::int64_t port = it->is_number_unsigned() ? static_cast<std::int64_t>(std::min<std::uint64_t>(it->get<std::uint64_t>(), 65535))
                                                     : it->get<std::int64_t>();
        target->port = static_cast<std::uint16_t>(std::clamp<std::int64_t>(port, 1, 65535));
    }
    return target;
}

// The whole text must be one signed 32-bit decimal: " 7", "7x" and "2147483648" are refused. A
// missing parameter and an unreadable one give the same error.
std::expected<std::int32_t, std::string> machine_plc_no(const VarMachineDto& machine) {
    auto it = machine.parameters.find("plcNo");
    if (it != machine.parameters.end()) {
        std::string_view v = it->second;
        // from_chars reads a leading minus but not a plus, so the plus is removed by hand.
        if (v.starts_with('+')) v.remove_prefix(1);
        std::int32_t out = 0;
        auto r = std::from_chars(v.data(), v.data() + v.size(), out);
        // With its plus removed, "+-1" would parse as -1; this check refuses the double sign.
        const bool sign_twice = it->second.starts_with('+') && v.starts_with('-');
        if (!v.empty() && !sign_twice && r.ec == std::errc{} && r.ptr == v.data() + v.size()) return out;
    }
    return std::unexpected("machine has no plcNo");
}

// Records which algorithm each entity refers to. An entry lacking the entity, the algorithm or its
// reference is skipped, and a later entry for the same entity replaces the earlier one.
void BlockContext::add_owners(const std::vector<wcf::PointConf>& confs) {
    for (const auto& c : confs) {
        if (c.owner_entity_id && c.block_alg && c.block_alg->ref_id) owners[*c.owner_entity_id] = *c.block_alg->ref_id;
    }
}

void BlockContext::add_algorithms(const std::vector<wcf::BlockAlgorithm>& list) {
    for (const auto& a : list) {
        // An algorithm without a parameter list is stored with an empty one, so parameters_of
        // returns an empty list for it and not null.
        if (a.algoid) algorithms[*a.algoid] = a.parameter_list.value_or(std::vector<wcf::BlockAlgoParameter>{});
    }
}

// Looks up in two steps, entity to algorithm id and then id to parameters, and returns null as
// soon as one step finds nothing. The pointer refers into this context, so it must not outlive the
// context or its entry.
const std::vector<wcf::BlockAlgoParameter>* BlockContext::parameters_of(const std::optional<wcf::Guid>& entity) const {
    if (!entity) return nullptr;
    auto owner = owners.find(*entity);
    if (owner == owners.end()) return nullptr;
    auto algorithm = algorithms.find(owner->second);
    return algorithm == algorithms.end() ? nullptr : &algorithm->second;
}

namespace {

// Names compare byte by byte, so "5" comes before "A". Machines with equal names keep their reply
// order because the sort is stable.
void sort_machines(std::vector<VarMachineDto>& machines) {
    std::stable_sort(machines.begin(), machines.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
}

// The PLC number stands in for a designation that is absent or empty, so an empty one with number
// 5 gives "5".
std::string machine_name(const std::optional<std::string>& designation, std::int32_t plc_no) {
    return designation && !designation->empty() ? *designation : std::to_string(plc_no);
}

// The field is chosen at compile time: a record type with a designation uses that, any other must
// have a pointcode. The result is a reference into the record and lives no longer than it does.
template <class Record>
const std::optional<std::string>& point_name(const Record& r) {
    if constexpr (requires { r.designation; }) {
        return r.designation;
    } else {
        return r.pointcode;
    }
}

template <class Record>
std::vector<std::string> point_names(const std::vector<Record>& records) {
    // The set both removes repeated names and sorts them, so the list does not depend on the reply
    // order.
    std::set<std::string> names;
    for (const auto& r : records) {
        if (const auto& n = point_name(r); n && !n->empty()) names.insert(*n);
    }
    return {names.begin(), names.end()};
}

// The records whose point name is one of `points`, in reply order.
template <class Record>
std::vector<const Record*> select(const std::vector<Record>& records, const std::vector<std::string>& points) {
    // Going through the records and not through the points means that a point listed twice selects
    // its record once, while two records of one name are both taken. The pointers lead into
    // `records`, which must stay alive and unchanged while they are used.
    std::vector<const Record*> out;
    for (const auto& r : records) {
        const auto& n = point_name(r);
        if (n && !n->empty() && std::find(points.begin(), points.end(), *n) != points.end()) out.push_back(&r);
    }
    return out;
}

// A parameter text as a JSON integer when it is a signed 64-bit decimal, else as text.
nlohmann::json integer_or_text(const std::string& text) {
    // The number must fill the whole text: "1" and "+1" become the integer 1, while "S7300", "1 "
    // and "+-1" stay text.
    std::string_view v = text;
    const bool plus = v.starts_with('+');
    if (plus) v.remove_prefix(1);
    std::int64_t out = 0;
    auto r = std::from_chars(v.data(), v.data() + v.size(), out);
    if (!v.empty() && !(plus && v.starts_with('-')) && r.ec == std::errc{} && r.ptr == v.data() + v.size()) return out;
    return text;
}

nlohmann::json plc_metadata(const VarMachineDto& machine, int port, bool siemens) {
    nlohmann::json m = nlohmann::json::object();
    m["commType"] = "TcpClient";
    // Host and port go in together or not at all; a machine without an address leaves only
    // commType.
    if (!machine.hostname.empty()) {
        m["CommNetHostname"] = machine.hostname;
        m["port"] = port;
    }
    if (siemens) {
        nlohmann::json s = nlohmann::json::object();
        // Copies just the parameters the machine has, so rack "1" becomes the number 1 and cpuType
        // "S7300" stays text. If none is present, "settings" is left out.
        for (const char* key : {"cpuType", "rack", "slot"}) {
            auto it = machine.parameters.find(key);
            if (it != machine.parameters.end()) s[key] = integer_or_text(it->second);
        }
        if (!s.empty()) m["settings"] = std::move(s);
    }
    return m;
}

// The shared part of get_variables of the two PLC loaders.
template <class Record, class FetchAddresses, class Import>
Task<LoaderValue<LoadVariablesResult>> plc_variables(nlohmann::json settings, std::uint16_t port, VarMachineDto machine,
                                                     std::vector<std::string> points, FetchAddresses fetch, Import import,
                                                     std::string io_system, bool siemens) {
    // The steps depend on each other: addresses give the records, the selected records give
    // entities, the entities give owners, and owners decide whether algorithms and texts are
    // needed. The arguments are taken by value, so they stay valid in the coroutine frame across
    // each suspension.
    auto target = loader_target(settings);
    if (!target) co_return std::unexpected(target.error());
    target->port = port;
    auto plc_no = machine_plc_no(machine);
    if (!plc_no) co_return std::unexpected(plc_no.error());
    std::vector<std::int32_t> plc_nos{*plc_no};
    LoaderValue<std::vector<Record>> records = co_await fetch(target->host, target->port, plc_nos);
    if (!records) co_return std::unexpected(records.error());
    const auto selected = select(*records, points);
    std::vector<wcf::Guid> entities;
    // A record without an entity id is left out of this request but is still imported below;
    // parameters_of then yields null for it.
    for (const Record* r : selected) {
        if (r->entity_id) entities.push_back(*r->entity_id);
    }
    auto confs = co_await orbio::point_static_config(target->host, target->port, entities);
    if (!confs) co_return std::unexpected(confs.error());
    BlockContext context;
    context.add_owners(*confs);
    // Parameters are reached only through an owner, so without one the two following requests
    // could add nothing and are not sent.
    if (!context.owners.empty()) {
        std::vector<wcf::Guid> all_algorithms;  // none named: every algorithm of the I/O system
        auto algorithms =
            co_await orbio::get_block_algo_parameters_and_text(target->host, target->port, io_system, std::move(all_algorithms));
        if (!algorithms) co_return std::unexpected(algorithms.error());
        context.add_algorithms(*algorithms);
        auto texts = co_await orbio::get_all_sub_products(target->host, target->port);
        // Missing texts do not stop the load, unlike missing algorithms: the import then runs with
        // an empty text table.
        if (texts) context.texts = std::move(*texts);
    }
    LoadVariablesResult result;
    // One record can yield several variables or none, so they are gathered first and sorted by
    // address afterwards, across all points.
    for (const Record* r : selected) {
        auto vars = import(*r, context.parameters_of(r->entity_id), context.texts);
        std::move(vars.begin(), vars.end(), std::back_inserter(result.variables));
    }
    std::stable_sort(result.variables.begin(), result.variables.end(),
                     siemens ? orbio::compare_siemens_address : orbio::compare_modbus_address);
    if (result.variables.empty()) {
        co_return std::unexpected(siemens ? "selected points produced no Siemens addresses"
                                          : "selected points produced no Modbus addresses");
    }
    // The port here is the PLC's own, for the resulting connection. It is separate from
    // target->port, which was used for the requests to the server.
    result.metadata = plc_metadata(machine, siemens ? 102 : 502, siemens);
    co_return result;
}

template <class Record, class FetchAddresses>
Task<LoaderValue<std::vector<std::string>>> plc_points(nlohmann::json settings, std::optional<std::uint16_t> port,
                                                       VarMachineDto machine, FetchAddresses fetch) {
    // orb-online reads the port from its settings; the PLC loaders have theirs fixed.
    auto target = port ? loader_target(settings) : orb_loader_target(settings);
    // Without a hostname, or below without a valid plcNo, the call ends before any request is
    // sent.
    if (!target) co_return std::unexpected(target.error());
    if (port) target->port = *port;
    auto plc_no = machine_plc_no(machine);
    if (!plc_no) co_return std::unexpected(plc_no.error());
    std::vector<std::int32_t> plc_nos{*plc_no};
    LoaderValue<std::vector<Record>> records = co_await fetch(target->host, target->port, plc_nos);
    if (!records) co_return std::unexpected(records.error());
    co_return point_names(*records);
}

// fetch_sim and fetch_modicon take the same arguments, so plc_points and plc_variables can call
// either one through their `fetch` parameter.
Task<LoaderValue<std::vector<wcf::SimPointAddresses>>> fetch_sim(std::string host, std::uint16_t port, std::vector<std::int32_t> nos) {
    co_return co_await wcf::get_sim_plc_addresses(std::move(host), port, std::move(nos));
}
Task<LoaderValue<std::vector<wcf::ModiconPointAddresses>>> fetch_modicon(std::string host, std::uint16_t port,
                                                                        std::vector<std::int32_t> nos) {
    co_return co_await wcf::get_plc_addresses(std::move(host), port, std::move(nos));
}

// Machines of the Modicon PLCs; orb-online gives each the target's host instead of the PLC's own address.
Task<LoaderValue<std::vector<VarMachineDto>>> modicon_machines(LoaderTarget target, bool use_target_host) {
    auto plcs = co_await wcf::get_plc(target.host, target.port);
    if (!plcs) co_return std::unexpected(plcs.error());
    std::vector<VarMachineDto> machines;
    for (const auto& p : *plcs) {
        // A PLC without a number is dropped, since machine_plc_no would refuse it in every later
        // call.
        if (!p.plc_no) continue;
        VarMachineDto m;
        m.name = machine_name(p.designation, *p.plc_no);
        // An absent address becomes an empty hostname, which plc_metadata later leaves out.
        m.hostname = use_target_host ? target.host : p.ip_address_a.value_or("");
        m.parameters["plcNo"] = std::to_string(*p.plc_no);
        machines.push_back(std::move(m));
    }
    sort_machines(machines);
    co_return machines;
}

}  // namespace

// ---- sim-siemens-online

Task<LoaderValue<std::vector<VarMachineDto>>> SimSiemensOnlineLoader::get_machines() {
    auto target = loader_target(settings_.settings());
    if (!target) co_return std::unexpected(target.error());
    target->port = server_port_;
    auto plcs = co_await wcf::get_sim_plc(target->host, target->port);
    if (!plcs) co_return std::unexpected(plcs.error());
    std::vector<VarMachineDto> machines;
    for (const auto& p : *plcs) {
        if (!p.plc_no) continue;
        VarMachineDto m;
        m.name = machine_name(p.designation, *p.plc_no);
        for (const auto* ip : {&p.ip_address_aa, &p.ip_address_ab, &p.ip_address_ba, &p.ip_address_bb}) {
            if (!*ip) continue;
            std::string t = trim_unicode_space(**ip);
            if (!t.empty()) {
                m.hostname = std::move(t);
                break;
            }
        }
        m.parameters["plcNo"] = std::to_string(*p.plc_no);
        // Comparing the optional with true makes an absent flag count as S7400, just like false.
        // Absent rack and slot become "0". plc_metadata turns these two texts back into numbers.
        m.parameters["cpuType"] = p.s7300_plc == true ? "S7300" : "S7400";
        m.parameters["rack"] = std::to_string(p.rack.value_or(0));
        m.parameters["slot"] = std::to_string(p.slot.value_or(0));
        machines.push_back(std::move(m));
    }
    sort_machines(machines);
    co_return machines;
}

Task<LoaderValue<std::vector<std::string>>> SimSiemensOnlineLoader::get_points(VarMachineDto machine) {
    co_return co_await plc_points<wcf::SimPointAddresses>(settings_.settings(), server_port_, std::move(machine), fetch_sim);
}

Task<LoaderValue<LoadVariablesResult>> SimSiemensOnlineLoader::get_variables(VarMachineDto machine, std::vector<std::string> points) {
    // "SIM" is the I/O system named in the algorithm request; the final true selects the Siemens
    // address order, port 102 and the extra "settings" object.
    co_return co_await plc_variables<wcf::SimPointAddresses>(settings_.settings(), server_port_, std::move(machine), std::move(points), fetch_sim,
                                                             orbio::siemens_import, "SIM", true);
}

// ---- modicon-modbus-online

Task<LoaderValue<std::vector<VarMachineDto>>> ModiconModbusOnlineLoader::get_machines() {
    auto target = loader_target(settings_.settings());
    if (!target) co_return std::unexpected(target.error());
    target->port = server_port_;
    // The false keeps each PLC's own address as the machine's host, which get_variables later
    // writes into the metadata.
    co_return co_await modicon_machines(*target, false);
}

Task<LoaderValue<std::vector<std::string>>> ModiconModbusOnlineLoader::get_points(VarMachineDto machine) {
    co_return co_await plc_points<wcf::ModiconPointAddresses>(settings_.settings(), server_port_, std::move(machine), fetch_modicon);
}

Task<LoaderValue<LoadVariablesResult>> ModiconModbusOnlineLoader::get_variables(VarMachineDto machine, std::vector<std::string> points) {
    // The final false selects the Modbus address order and port 502, and leaves out the Siemens
    // "settings" object.
    co_return co_await plc_variables<wcf::ModiconPointAddresses>(settings_.settings(), server_port_, std::move(machine), std::move(points),
                                                                 fetch_modicon, orbio::modicon_import, "Modicon", false);
}

// ---- orb-online

Task<LoaderValue<std::vector<VarMachineDto>>> OrbOnlineLoader::get_machines() {
    auto target = orb_loader_target(settings_.settings());
    if (!target) co_return std::unexpected(target.error());
    co_return co_await modicon_machines(*target, true);
}

Task<LoaderValue<std::vector<std::string>>> OrbOnlineLoader::get_points(VarMachineDto machine) {
    // Passing no port makes plc_points use orb_loader_target, so the port in the settings counts.
    co_return co_await plc_points<wcf::ModiconPointAddresses>(settings_.settings(), std::nullopt, std::move(machine), fetch_modicon);
}

namespace {

// A value without a data type or code, or with a code other than 3 and 1, ends as "int".
std::string orb_type(const wcf::BlockValue& v) {
    const auto code = v.data_type ? v.data_type->code : std::nullopt;
    if (code == 3) return "string";
    if (code == 1) return "double";
    return "int";
}

}  // namespace

// Builds variables from the values the server currently reports, not from PLC addresses. Point
// codes are resolved to entities, the values are polled over one session, and the block parameters
// then supply spelling, comments and display data.
Task<LoaderValue<LoadVariablesResult>> OrbOnlineLoader::get_variables(VarMachineDto machine, std::vector<std::string> points) {
    auto target = orb_loader_target(settings_.settings());
    if (!target) co_return std::unexpected(target.error());
    auto plc_no = machine_plc_no(machine);
    if (!plc_no) co_return std::unexpected(plc_no.error());
    std::vector<std::int32_t> plc_nos{*plc_no};
    auto records = co_await wcf::get_plc_addresses(target->host, target->port, std::move(plc_nos));
    if (!records) co_return std::unexpected(records.error());

    // One map fixes what is requested, the other names the replies. Writing a key again keeps the
    // last record.
    std::map<std::string, wcf::Guid> point_to_entity;
    std::map<wcf::Guid, std::string> entity_to_point;
    for (const auto& r : *records) {
        if (!r.pointcode || !r.entity_id) continue;
        if (std::find(points.begin(), points.end(), *r.pointcode) == points.end()) continue;
        point_to_entity[*r.pointcode] = *r.entity_id;
        entity_to_point[*r.entity_id] = *r.pointcode;
    }
    std::vector<wcf::Guid> entities;
    // The map yields entities in point-code order whatever the order of the selection: choosing PB
    // and PA asks for PA's entity first.
    for (const auto& [point, entity] : point_to_entity) entities.push_back(entity);
    if (entities.empty()) co_return std::unexpected("none of the selected points resolved to an entity");

    auto opened = co_await wcf::open_reliable_session(target->host, target->port, std::string(wcf::kBlockAlgoManager.path));
    if (!opened) co_return std::unexpected(opened.error());
    std::vector<wcf::BlockAlgInValues> values;
    {
        wcf::ContractClient client(opened->via, std::string(wcf::kBlockAlgoManager.ns), opened->session);
        // The timer runs on the coroutine's own executor, so waiting suspends this task without
        // blocking the thread.
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
        // Only an empty reply is tried again, on the same session; an error ends the call at once.
        // If the third reply is the first with values, the loop waits twice and stops there.
        for (int attempt = 1; attempt <= kBlockDataAttempts; ++attempt) {
            auto reply = co_await wcf::get_block_data(client, entities);
            if (!reply) {
                // After anything but a fault the session may be out of step: nothing more is sent.
                if (reply.error().kind == wcf::WcfErrorKind::SoapFault) co_await opened->session.terminate(opened->via);
                co_return std::unexpected(wcf::operation_error("GetBlockData", reply.error()));
            }
            values = std::move(*reply);
            // One entity with values is enough to stop polling. Entities still without any simply
            // add no variables.
            const bool any = std::any_of(values.begin(), values.end(),
                                         [](const auto& v) { return v.block_in_values && !v.block_in_values->empty(); });
            if (any || attempt == kBlockDataAttempts) break;
            timer.expires_after(retry_wait_);
            co_await timer.async_wait(boost::asio::use_awaitable);
        }
        co_await opened->session.terminate(opened->via);
    }

    // These three requests only enrich the result. If one fails, its part of the context stays
    // empty and variables are still built, in the worst case with the plain key as name and
    // comment.
    BlockContext context;
    if (auto confs = co_await orbio::point_static_config(target->host, target->port, entities)) context.add_owners(*confs);
    std::vector<wcf::Guid> all_algorithms;
    if (auto algorithms =
            co_await orbio::get_block_algo_parameters_and_text(target->host, target->port, "", std::move(all_algorithms)))
        context.add_algorithms(*algorithms);
    if (auto texts = co_await orbio::get_all_sub_products(target->host, target->port)) context.texts = std::move(*texts);

    LoadVariablesResult result;
    for (const auto& record : values) {
        if (!record.entity_id || !record.block_in_values) continue;
        const std::string entity_text = wcf::guid_to_string(*record.entity_id);
        auto p = entity_to_point.find(*record.entity_id);
        // An entity that was not among the selected points goes by its GUID text.
        const std::string point = p == entity_to_point.end() ? entity_text : p->second;
        const auto* parameters = context.parameters_of(record.entity_id);
        for (const auto& entry : *record.block_in_values) {
            const std::string& key = entry.key;
            const wcf::BlockValue& value = entry.value;
            const wcf::BlockAlgoParameter* match = nullptr;
            if (parameters) {
                for (const auto& param : *parameters) {
                    // Keys are matched without regard to ASCII case and the first match wins, so a
                    // value "sp" finds the parameter "SP".
                    if (param.parameter_key && iequals_ascii(*param.parameter_key, key)) {
                        match = &param;
                        break;
                    }
                }
            }
            // The name uses the parameter's spelling, while OrbKey keeps the key exactly as the
            // server sent it: point PB with "sp" gives the name "PB.SP" and OrbKey "sp".
            const std::string display_key = match ? *match->parameter_key : key;
            VariableDef v;
            v.name = point + "." + display_key;
            v.type_name = orb_type(value);
            v.write = value.write_rights && *value.write_rights > 0;
            v.parameters = {{"OrbEntityId", entity_text}, {"OrbKey", key}, {"OrbPoint", point}};
            if (match) {
                v.custom_data = orbio::block_parameter_display(*match, context.texts);
                // end() stands for both a parameter without a text id and an id without a text. In
                // either case, or when the text is empty, the comment falls back to display_key.
                auto text = match->parameter_name_id ? context.texts.find(*match->parameter_name_id) : context.texts.end();
                v.comment = text != context.texts.end() && !text->second.empty() ? text->second : display_key;
            } else {
                v.comment = key;
            }
            result.variables.push_back(std::move(v));
        }
    }
    if (result.variables.empty()) {
        co_return std::unexpected("selected points returned no block values (values appear after a few cycles — try again)");
    }
    result.metadata = nlohmann::json::object({{"CommNetHostname", target->host}});
    co_return result;
}

}  // namespace wb::loaders::orb
