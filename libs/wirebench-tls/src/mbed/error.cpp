/*
 * Builds the engine's error values and turns them into text or into the link layer's CommError.
 * Each factory fills only the fields its kind uses, and to_string reads just those.
 */
#include "wirebench/tls/mbed/engine.hpp"

#include "wirebench/core/utf8.hpp"

#include <mbedtls/error.h>
#include <fmt/format.h>

#include <array>

namespace wb::tls {

std::string mbed_error_text(int code) {
    // Zero-filled, so the text below ends at a NUL even if mbedtls_strerror writes nothing.
    std::array<char, 200> buf{};
    mbedtls_strerror(code, buf.data(), buf.size());
    std::string_view text(buf.data());  // up to the first NUL
    return to_valid_utf8(text);
}

MbedError MbedError::from_comm(CommError e) {
    MbedError out;
    out.kind = Kind::Comm;
    out.comm = std::move(e);
    return out;
}

MbedError MbedError::closed() {
    MbedError out;
    out.kind = Kind::Closed;
    return out;
}

MbedError MbedError::call(std::string operation, int code) {
    MbedError out;
    out.kind = Kind::Call;
    out.name = std::move(operation);
    out.code = code;
    out.text = mbed_error_text(code);
    return out;
}

MbedError MbedError::invalid(std::string subject, std::string text) {
    MbedError out;
    out.kind = Kind::Invalid;
    out.name = std::move(subject);
    out.text = std::move(text);
    return out;
}

std::string to_string(const MbedError& e) {
    switch (e.kind) {
        case MbedError::Kind::Comm:
            return fmt::format("comm error: {}", to_string(e.comm));
        case MbedError::Kind::Closed:
            return "connection closed";
        case MbedError::Kind::Call:
            // mbedTLS codes are negative, and the cast prints their 32-bit pattern: -0x7200
            // appears as 0xffff8e00.
            return fmt::format("mbedtls: {} failed: {} (0x{:x})", e.name, e.text, static_cast<std::uint32_t>(e.code));
        case MbedError::Kind::Invalid:
            return fmt::format("invalid {}: {}", e.name, e.text);
    }
    return "connection closed";
}

CommError comm_error_from_mbed(const MbedError& e) {
    // An error that came from the inner link is returned as it was, keeping its own kind; the
    // others become I/O errors carrying their text.
    if (e.kind == MbedError::Kind::Comm) return e.comm;
    return CommError::io(to_string(e));
}

}  // namespace wb::tls
