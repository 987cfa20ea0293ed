/*
 * Builds the texts and codes by which errors are reported, from link failures up to rejected
 * writes. A SessionError is tested in a fixed order: a comm error first, then a plain message, and
 * what remains is a list of write failures. That last step reads the list without a check, so an
 * error must hold one of the three.
 */
#include "wirebench/core/error.hpp"

#include "wirebench/core/variable.hpp"

#include <fmt/format.h>

namespace wb {

CommError comm_error_from_io(const std::error_code& ec) { return CommError::io(ec.message()); }

std::uint8_t SessionError::code() const {
    // A comm error keeps its own code; 5 stands for a list of write failures and 6 for a plain
    // message.
    if (auto* c = comm()) return c->code();
    return failures() ? 5 : 6;
}

std::string to_string(const CommError& e) {
    switch (e.kind) {
    case CommError::Kind::ConnectionFailed: return fmt::format("connection failed: {}", e.text);
    case CommError::Kind::InvalidSetting: return fmt::format("missing or invalid setting: {}", e.text);
    case CommError::Kind::Io: return fmt::format("i/o error: {}", e.text);
    case CommError::Kind::Timeout: return fmt::format("no reply within {} ms", e.timeout_ms);
    case CommError::Kind::Other: return e.text;
    }
    return e.text;
}

std::string to_string(const SessionError& e) {
    if (auto* c = e.comm()) return fmt::format("comm error: {}", to_string(*c));
    if (auto* m = e.plain()) return m->text;
    std::string out;
    for (const auto& f : e.failures()->failures) {
        // The separator goes in before every entry but the first, giving for example "a, b:
        // refused; c: timeout".
        if (!out.empty()) out += "; ";
        out += fmt::format("{}: {}", fmt::join(f.names, ", "), f.message);
    }
    return out;
}

std::optional<std::string> exception_message(const std::exception_ptr& e) {
    // Rethrowing a null exception_ptr is undefined behaviour, so it has to be caught here.
    if (!e) return std::nullopt;
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return std::string(x.what());
    } catch (...) {
        return std::nullopt;
    }
}

std::string to_string(WriteErrorClass c) {
    switch (c) {
    case WriteErrorClass::LinkFault: return "LinkFault";
    case WriteErrorClass::Retry: return "Retry";
    case WriteErrorClass::GiveUp: return "GiveUp";
    }
    return "GiveUp";
}

SessionResult<void> reject_all_writes(const std::vector<WriteRequest>& writes, std::string_view message) {
    // With nothing to write there is nothing to refuse, so the result is success rather than a
    // failure without names.
    if (writes.empty()) return {};
    std::vector<std::string> names;
    names.reserve(writes.size());
    for (const auto& w : writes) names.push_back(w.name);
    return fail(SessionError::multiple({WriteFailure(std::move(names), WriteErrorClass::GiveUp, std::string(message))}));
}

}  // namespace wb
