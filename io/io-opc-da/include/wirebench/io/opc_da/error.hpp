#pragma once
// The error value of the whole OPC DA client stack, with its fixed texts, and the stage errors
// the driver hands to the session layer.

#include "wirebench/core/error.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace wb::io::opc_da {

struct OpcDaError {
    enum class Kind : std::uint8_t {
        HResult,     // "HRESULT 0x{}{}" (8 upper-case digits, then the name suffix when known)
        RpcFault,    // "RPC fault 0x{}"
        AuthFailed,  // "authentication failed: {}"
        Decode,      // "decode error: {}"
        Io,          // "io error: {}"
        Plain,       // "{}"
    };

    Kind kind = Kind::Plain;
    std::uint32_t code = 0;  // HResult and RpcFault
    std::string text;        // every other kind

    static OpcDaError hresult(std::uint32_t c) { return {Kind::HResult, c, {}}; }
    static OpcDaError rpc_fault(std::uint32_t status) { return {Kind::RpcFault, status, {}}; }
    static OpcDaError auth_failed(std::string t) { return {Kind::AuthFailed, 0, std::move(t)}; }
    static OpcDaError decode(std::string t) { return {Kind::Decode, 0, std::move(t)}; }
    static OpcDaError io(std::string t) { return {Kind::Io, 0, std::move(t)}; }
    static OpcDaError plain(std::string t) { return {Kind::Plain, 0, std::move(t)}; }

    friend bool operator==(const OpcDaError&, const OpcDaError&) = default;
};

template <class T>
using OpcDaResult = std::expected<T, OpcDaError>;

// The symbolic name of a well-known HRESULT ("E_FAIL"), or nothing.
std::optional<std::string_view> hresult_name(std::uint32_t code);

std::string to_string(const OpcDaError& e);

// "OPC DA {stage}: {detail}" as the session layer's plain message.
SessionError opcda_stage_error(std::string_view stage, const OpcDaError& e);
SessionError opcda_stage_error(std::string_view stage, std::string detail);
SessionError opcda_stage_error(std::string_view stage, const char* detail);

// Whether this build honours the diagnostic switches OPCDA_NO_KEYEXCH, OPCDA_NO_VT and
// OPCDA_SIGN_RANGE (Debug builds). Elsewhere they are ignored, with one note on stderr each.
bool opcda_diagnostics_enabled();

// The value of a diagnostic switch when this build honours it and it is set.
std::optional<std::string> opcda_diagnostic_switch(const char* name);

// True when OPCDA_DEBUG is set (looked up at each use).
bool opcda_debug();

}  // namespace wb::io::opc_da
