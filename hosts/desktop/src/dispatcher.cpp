// The dispatcher: name lookup, the argument readers and the two ways a command runs.

#include "wirebench/desktop/dispatcher.hpp"

#include "wirebench/core/json/variable.hpp"
#include "wirebench/desktop/commands.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>

namespace wb::desktop {

// ---------------------------------------------------------------------------------------------
// Argument readers

std::string CommandArgs::invalid(std::string_view key, std::string_view reason) const {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason);
}

std::string CommandArgs::Style::missing(std::string_view key) const {
    // The reason names the command and key again inside the text that invalid builds, so both
    // appear twice in the finished message.
    return args_.invalid(key, fmt::format("command {} missing required key {}", args_.command_, key));
}

std::string CommandArgs::Style::invalid(std::string_view key, std::string_view message) const {
    return args_.invalid(key, message);
}

const nlohmann::json& CommandArgs::json_body() const {
    // Static, so that a reference can be returned when the body is not JSON.
    static const nlohmann::json kNull;
    const auto* value = std::get_if<nlohmann::json>(&body_);
    return value ? *value : kNull;
}

const nlohmann::json* CommandArgs::find(std::string_view key) const {
    const auto* value = std::get_if<nlohmann::json>(&body_);
    // A bytes body, a JSON body that is no object and an absent key all give null here; lookup is
    // the one that tells the bytes case apart. The pointer leads into body_ and lives no longer
    // than it.
    if (!value || !value->is_object()) return nullptr;
    auto it = value->find(key);
    return it == value->end() ? nullptr : &*it;
}

ArgResult<const nlohmann::json*> CommandArgs::lookup(std::string_view key) const {
    if (!std::holds_alternative<nlohmann::json>(body_)) {
        return std::unexpected(invalid(
            key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command_, key)));
    }
    const nlohmann::json* found = find(key);
    if (!found) return std::unexpected(style().missing(key));
    return found;
}

template <class T>
ArgResult<T> CommandArgs::read(std::string_view key) const {
    // The typed readers below differ only in T; conversion rests with record.
    return record<T>(key);
}

ArgResult<std::string> CommandArgs::text(std::string_view key) const { return read<std::string>(key); }

ArgResult<std::optional<std::string>> CommandArgs::optional_text(std::string_view key) const {
    // A bytes payload is an error even for an optional argument. lookup is called just for its
    // message: with a body that is not JSON it fails at its first test, so error() is there to
    // take.
    if (!std::holds_alternative<nlohmann::json>(body_)) {
        auto failed = lookup(key);
        return std::unexpected(std::move(failed.error()));
    }
    const nlohmann::json* found = find(key);
    // An absent key and an explicit null both mean "not given". A value of the wrong type goes on
    // to read and is not treated as absent.
    if (!found || found->is_null()) return std::optional<std::string>();
    return read<std::optional<std::string>>(key);
}

ArgResult<std::uint64_t> CommandArgs::integer(std::string_view key) const { return read<std::uint64_t>(key); }

ArgResult<std::optional<std::uint64_t>> CommandArgs::optional_integer(std::string_view key) const {
    // Same rules as optional_text: bytes payload fails, absent or null is empty.
    if (!std::holds_alternative<nlohmann::json>(body_)) {
        auto failed = lookup(key);
        return std::unexpected(std::move(failed.error()));
    }
    const nlohmann::json* found = find(key);
    if (!found || found->is_null()) return std::optional<std::uint64_t>();
    return read<std::optional<std::uint64_t>>(key);
}

ArgResult<std::int64_t> CommandArgs::signed_integer(std::string_view key) const { return read<std::int64_t>(key); }
ArgResult<std::uint32_t> CommandArgs::id_number(std::string_view key) const { return read<std::uint32_t>(key); }
ArgResult<double> CommandArgs::number(std::string_view key) const { return read<double>(key); }
ArgResult<bool> CommandArgs::boolean(std::string_view key) const { return read<bool>(key); }
ArgResult<nlohmann::json> CommandArgs::value(std::string_view key) const { return read<nlohmann::json>(key); }

ArgResult<nlohmann::json> CommandArgs::object(std::string_view key) const {
    auto found = lookup(key);
    if (!found) return std::unexpected(std::move(found.error()));
    // lookup only proves the key exists; a list or a string under it is turned down here.
    if (!(*found)->is_object()) return std::unexpected(invalid(key, json::invalid_type(json::found(**found), "a map")));
    return **found;
}

ArgResult<std::vector<std::uint8_t>> CommandArgs::bytes(std::string_view key) const {
    return read<std::vector<std::uint8_t>>(key);
}

ArgResult<std::vector<std::string>> CommandArgs::text_list(std::string_view key) const {
    return read<std::vector<std::string>>(key);
}

ArgResult<CommType> CommandArgs::comm_type(std::string_view key) const { return read<CommType>(key); }

template <class P>
ArgResult<P> CommandArgs::managed(const P& object, std::string_view key) const {
    // Individual services may be null in the state, and a command that asks for one then gets an
    // error text instead of a null pointer. The key serves the message only. On success the caller
    // gets its own copy of the handle.
    if (!object) {
        return std::unexpected(fmt::format(
            "state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command", key,
            command_));
    }
    return object;
}

ArgResult<host::HostPtr> CommandArgs::host(std::string_view key) const { return managed(state_.host, key); }
ArgResult<host::ConnectionStorePtr> CommandArgs::store(std::string_view key) const { return managed(state_.store, key); }
ArgResult<host::RuntimeStorePtr> CommandArgs::runtime(std::string_view key) const { return managed(state_.runtime, key); }
ArgResult<host::LoaderTablePtr> CommandArgs::loaders(std::string_view key) const { return managed(state_.loaders, key); }
ArgResult<std::shared_ptr<CaptureSlot>> CommandArgs::capture(std::string_view key) const {
    return managed(state_.capture, key);
}

// ---------------------------------------------------------------------------------------------
// Dispatching

const CommandEntry* find_command(std::string_view name) {
    const auto table = command_table();
    // The search gives the first entry not less than the name, so "conn" would land on an entry
    // that merely sorts after it. The equality test below turns that into null.
    auto it = std::lower_bound(table.begin(), table.end(), name,
                               [](const CommandEntry& e, std::string_view n) { return e.name < n; });
    if (it == table.end() || it->name != name) return nullptr;
    return &*it;
}

namespace {

// Consumes the result and uses exactly one side of the channel.
void answer(const AnswerChannel& channel, CommandResult result) {
    if (result) {
        channel.resolve(std::move(*result));
    } else {
        channel.reject(std::move(result.error()));
    }
}

// A body that throws (a reader's failure escaping, an allocation failure) still answers once.
std::string failure_text(const std::exception_ptr& e) { return exception_message(e).value_or("command failed"); }

}  // namespace

// The state pointer itself must not be null, since dispatch dereferences it; single services
// inside it may be.
Dispatcher::Dispatcher(std::shared_ptr<const ManagedState> state, Executor executor)
    : state_(std::move(state)), executor_(std::move(executor)) {}

// False means the name is unknown and nothing was answered, so the caller still has to reply. True
// means the answer has been given or is left to the spawned task.
bool Dispatcher::dispatch(CommandCall call) const {
    const CommandEntry* entry = find_command(call.name);
    if (!entry) return false;
    if (entry->sync) {
        CommandResult result;
        try {
            // Built inside the try, so a throw from here also becomes a rejection.
            CommandArgs args(entry->name, call.body, *state_);
            result = entry->sync(args);
        } catch (...) {
            result = std::unexpected(failure_text(std::current_exception()));
        }
        answer(call.answer, std::move(result));
        return true;
    }
    // The task owns the call; nobody waits for it and nothing cancels it when the page goes away.
    std::function<Task<void>()> body = [call = std::move(call), state = state_, entry]() -> Task<void> {
        CommandResult result;
        std::exception_ptr failed;
        try {
            CommandArgs args(entry->name, call.body, *state);
            result = co_await entry->async(args);
        } catch (...) {
            // Only kept here; the answer goes out after the handler, so success and failure share
            // one exit.
            failed = std::current_exception();
        }
        if (failed) result = std::unexpected(failure_text(failed));
        answer(call.answer, std::move(result));
    };
    // The captures live in the function object, not in the coroutine frame, so the object is
    // handed over with the task that uses them. The shared state in it keeps the services
    // reachable even if the Dispatcher is gone.
    TaskHandle::spawn(executor_, std::move(body));
    return true;
}

}  // namespace wb::desktop
