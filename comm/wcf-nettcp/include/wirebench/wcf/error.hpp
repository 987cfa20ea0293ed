#pragma once
// The error value of the whole net.tcp client stack (framing, binary XML, reliable session,
// contract calls). Its display text is built only by to_string.

#include <string>

namespace wb::wcf {

enum class WcfErrorKind {
    IoError,               // the TCP stream failed, ended or timed out
    FramingError,          // the peer broke the record framing or the session header
    XmlError,              // a binary XML record could not be read
    ReliableSessionError,  // the WS-RM sequence is missing or the service answered out of rule
    SoapFault,             // the service answered with a SOAP fault: its reason text
};

// What an IoError stands for, so callers can tell a timeout or a closed peer apart.
enum class IoErrorKind {
    Other,
    TimedOut,
    UnexpectedEof,
    WriteZero,
};

struct WcfError {
    WcfErrorKind kind = WcfErrorKind::IoError;
    std::string text;
    IoErrorKind io = IoErrorKind::Other;

    static WcfError io_error(std::string text, IoErrorKind io = IoErrorKind::Other) {
        return {WcfErrorKind::IoError, std::move(text), io};
    }
    static WcfError framing(std::string text) { return {WcfErrorKind::FramingError, std::move(text), {}}; }
    static WcfError xml(std::string text) { return {WcfErrorKind::XmlError, std::move(text), {}}; }
    static WcfError reliable(std::string text) { return {WcfErrorKind::ReliableSessionError, std::move(text), {}}; }
    static WcfError soap_fault(std::string reason) { return {WcfErrorKind::SoapFault, std::move(reason), {}}; }

    bool operator==(const WcfError&) const = default;
};

// "IO Error: ...", "Framing Error: ...", "XML Error: ...", "Reliable Session Error: ...",
// "SOAP Fault: ...".
std::string to_string(const WcfError& error);

}  // namespace wb::wcf
