/*
 * Turns OPC DA failures into readable text and decides how far the environment may steer
 * diagnostics. An OpcDaError is rendered by to_string, and the opcda_stage_error overloads put the
 * failing stage in front and wrap the text as a SessionError. The environment switches take effect
 * just in builds without NDEBUG, apart from the debug flag, which works in both.
 */
#include "wirebench/io/opc_da/error.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>

namespace wb::io::opc_da {

std::optional<std::string_view> hresult_name(std::uint32_t code) {
    switch (code) {
        case 0x80004001: return "E_NOTIMPL";
        case 0x80004005: return "E_FAIL";
        case 0x80070005: return "E_ACCESSDENIED";
        case 0x8002801D: return "TYPE_E_LIBNOTREGISTERED";
        case 0x80040154: return "REGDB_E_CLASSNOTREG";
        case 0xC0040001: return "OPC_E_INVALIDHANDLE";
        case 0xC0040004: return "OPC_E_BADTYPE";
        case 0xC0040006: return "OPC_E_BADRIGHTS";
        case 0xC0040007: return "OPC_E_UNKNOWNITEMID";
        case 0xC0040008: return "OPC_E_INVALIDITEMID";
        case 0xC004000A: return "OPC_E_UNKNOWNPATH";
        default: return std::nullopt;
    }
}

// An HRESULT gets its symbolic name when hresult_name knows it: 0x80070005 gives "HRESULT
// 0x80070005 (E_ACCESSDENIED)", an unlisted code just the eight hex digits.
std::string to_string(const OpcDaError& e) {
    using K = OpcDaError::Kind;
    switch (e.kind) {
        case K::HResult: {
            const auto name = hresult_name(e.code);
            return fmt::format("HRESULT 0x{:08X}{}", e.code, name ? fmt::format(" ({})", *name) : std::string());
        }
        case K::RpcFault: return fmt::format("RPC fault 0x{:08X}", e.code);
        case K::AuthFailed: return fmt::format("authentication failed: {}", e.text);
        case K::Decode: return fmt::format("decode error: {}", e.text);
        case K::Io: return fmt::format("io error: {}", e.text);
        case K::Plain: return e.text;
    }
    return e.text;
}

SessionError opcda_stage_error(std::string_view stage, const OpcDaError& e) {
    return opcda_stage_error(stage, to_string(e));
}

SessionError opcda_stage_error(std::string_view stage, std::string detail) {
    return SessionError::message(fmt::format("OPC DA {}: {}", stage, detail));
}

SessionError opcda_stage_error(std::string_view stage, const char* detail) {
    return opcda_stage_error(stage, std::string(detail));
}

bool opcda_diagnostics_enabled() {
#ifdef NDEBUG
    return false;
#else
    return true;
#endif
}

// An unset variable gives nullopt. One set to an empty text still gives a value, so a caller that
// tests has_value() sees it as switched on.
std::optional<std::string> opcda_diagnostic_switch(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    if (opcda_diagnostics_enabled()) return std::string(value);
    // A release build must not be talked into weaker authentication by its environment; say
    // so once, so that nobody wonders why the switch did nothing.
    static std::mutex m;
    // Shared by all threads, hence the mutex. insert() reports true just the first time, which
    // limits the notice to one per name and process.
    static std::set<std::string> noted;
    std::lock_guard lock(m);
    if (noted.insert(name).second)
        std::fprintf(stderr, "[opcda] %s is ignored: this build has no diagnostics\n", name);
    return std::nullopt;
}

bool opcda_debug() { return std::getenv("OPCDA_DEBUG") != nullptr; }

}  // namespace wb::io::opc_da
