#pragma once
// The two error values that cross every plug-in interface, and the result aliases built on them.
// A failure's user-visible text is produced in exactly one place: to_string().

#include <cstdint>
#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

namespace wb {

// Failure of a transport or link.
struct CommError {
    enum class Kind : std::uint8_t {
        ConnectionFailed = 0,  // "connection failed: {}"
        InvalidSetting = 1,    // "missing or invalid setting: {}"
        Io = 2,                // "i/o error: {}"
        Timeout = 3,           // "no reply within {} ms"
        Other = 4,             // "{}"
    };

    Kind kind = Kind::Other;
    std::string text;             // payload of every kind but Timeout
    std::uint64_t timeout_ms = 0; // payload of Timeout

    static CommError connection_failed(std::string text) { return {Kind::ConnectionFailed, std::move(text), 0}; }
    static CommError invalid_setting(std::string text) { return {Kind::InvalidSetting, std::move(text), 0}; }
    static CommError io(std::string text) { return {Kind::Io, std::move(text), 0}; }
    static CommError timeout(std::uint64_t ms) { return {Kind::Timeout, {}, ms}; }
    static CommError other(std::string text) { return {Kind::Other, std::move(text), 0}; }

    std::uint8_t code() const { return static_cast<std::uint8_t>(kind); }
    friend bool operator==(const CommError&, const CommError&) = default;
};

// An operating-system or runtime I/O error as CommError::Io with the error's own text.
CommError comm_error_from_io(const std::error_code& ec);

// What the session engine should do about a failed write.
enum class WriteErrorClass : std::uint8_t {
    LinkFault = 0,  // the link failed; may be tried again while connected
    Retry = 1,      // the device refused for a passing reason
    GiveUp = 2,     // can never succeed as asked
};

// One group of variables whose write failed for the same reason.
struct WriteFailure {
    std::vector<std::string> names;
    std::string message;
    std::optional<std::uint32_t> code;  // device status code, present exactly when the device answered with an error
    WriteErrorClass error_class = WriteErrorClass::GiveUp;

    WriteFailure() = default;
    WriteFailure(std::vector<std::string> names_, WriteErrorClass cls, std::string message_)
        : names(std::move(names_)), message(std::move(message_)), error_class(cls) {}
    friend bool operator==(const WriteFailure&, const WriteFailure&) = default;
};

// Failure of a protocol session, driver or simulator.
struct SessionError {
    struct Multiple {
        std::vector<WriteFailure> failures;
        friend bool operator==(const Multiple&, const Multiple&) = default;
    };
    struct Message {
        std::string text;
        friend bool operator==(const Message&, const Message&) = default;
    };

    // Codes 0-4 are the carried CommError's own code; 5 Multiple; 6 Message.
    std::variant<CommError, Multiple, Message> value;

    SessionError(CommError e) : value(std::move(e)) {}  // a transport error converts unchanged
    SessionError(Multiple m) : value(std::move(m)) {}
    SessionError(Message m) : value(std::move(m)) {}

    static SessionError message(std::string text) { return SessionError(Message{std::move(text)}); }
    static SessionError multiple(std::vector<WriteFailure> failures) { return SessionError(Multiple{std::move(failures)}); }

    std::uint8_t code() const;
    const CommError* comm() const { return std::get_if<CommError>(&value); }
    const Multiple* failures() const { return std::get_if<Multiple>(&value); }
    const Message* plain() const { return std::get_if<Message>(&value); }
    friend bool operator==(const SessionError&, const SessionError&) = default;
};

std::string to_string(const CommError& e);
std::string to_string(const SessionError& e);
std::string to_string(WriteErrorClass c);

// The what() text of a caught exception; none for one that is not a std::exception (or null).
std::optional<std::string> exception_message(const std::exception_ptr& e);

template <class T>
using CommResult = std::expected<T, CommError>;
template <class T>
using SessionResult = std::expected<T, SessionError>;

// Shorthands for the error side of a result.
inline std::unexpected<CommError> fail(CommError e) { return std::unexpected(std::move(e)); }
inline std::unexpected<SessionError> fail(SessionError e) { return std::unexpected(std::move(e)); }
inline std::unexpected<SessionError> fail_message(std::string text) {
    return std::unexpected(SessionError::message(std::move(text)));
}

struct WriteRequest;

// The write answer of a driver that cannot write: success for an empty batch, otherwise one
// GiveUp failure naming every requested variable with the message. Nothing reaches the device.
SessionResult<void> reject_all_writes(const std::vector<WriteRequest>& writes, std::string_view message);

}  // namespace wb
