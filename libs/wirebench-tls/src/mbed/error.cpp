#include "wirebench/tls/mbed/engine.hpp"

#include <mbedtls/error.h>
#include <fmt/format.h>

#include <array>

namespace wb::tls {

namespace {

// Text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string valid_utf8(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    std::size_t i = 0;
    while (i < in.size()) {
        const auto c = static_cast<unsigned char>(in[i]);
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        bool ok = len > 0 && i + len <= in.size();
        for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(in[i + k]) >> 6) == 0x2;
        if (ok && len == 2) ok = c >= 0xC2;
        if (ok && len == 3) {
            const auto c1 = static_cast<unsigned char>(in[i + 1]);
            ok = !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 >= 0xA0);
        }
        if (ok && len == 4) {
            const auto c1 = static_cast<unsigned char>(in[i + 1]);
            ok = c <= 0xF4 && !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 >= 0x90);
        }
        if (ok) {
            out.append(in.substr(i, len));
            i += len;
        } else {
            out.append("\xEF\xBF\xBD");
            ++i;
        }
    }
    return out;
}

}  // namespace

std::string mbed_error_text(int code) {
    std::array<char, 200> buf{};
    mbedtls_strerror(code, buf.data(), buf.size());
    std::string_view text(buf.data());  // up to the first NUL
    return valid_utf8(text);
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
            return fmt::format("mbedtls: {} failed: {} (0x{:x})", e.name, e.text, static_cast<std::uint32_t>(e.code));
        case MbedError::Kind::Invalid:
            return fmt::format("invalid {}: {}", e.name, e.text);
    }
    return "connection closed";
}

CommError comm_error_from_mbed(const MbedError& e) {
    if (e.kind == MbedError::Kind::Comm) return e.comm;
    return CommError::io(to_string(e));
}

}  // namespace wb::tls
