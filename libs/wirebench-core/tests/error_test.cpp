/*
 * Fixes the texts and numeric codes of the transport and session errors, together with the helpers
 * that create them from system errors, rejected writes and exceptions. A transport error converts
 * into a session error that keeps its code, while the session's own kinds use further codes. The
 * tests compare whole strings, so a change of wording or punctuation fails here.
 */
#include "wirebench/core/error.hpp"

#include "wirebench/core/variable.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace wb {
namespace {

TEST(CommErrorTest, DisplaysEachKindThroughItsTemplate) {
    struct Case {
        CommError error;
        std::string text;
        std::uint8_t code;
    };
    // Codes 0 to 4 belong to the transport kinds. The last kind adds no prefix, so its text
    // appears as given.
    const Case cases[] = {
        {CommError::connection_failed("refused"), "connection failed: refused", 0},
        {CommError::invalid_setting("'port' is required"), "missing or invalid setting: 'port' is required", 1},
        {CommError::io("broken pipe"), "i/o error: broken pipe", 2},
        {CommError::timeout(1500), "no reply within 1500 ms", 3},
        {CommError::other("as is"), "as is", 4},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_string(c.error), c.text);
        EXPECT_EQ(c.error.code(), c.code);
        // A transport error becomes a session error with the same code and a prefix.
        SessionError s = c.error;
        EXPECT_EQ(s.code(), c.code);
        EXPECT_EQ(to_string(s), "comm error: " + c.text);
    }
}

TEST(SessionErrorTest, MultipleJoinsNamesAndFailures) {
    // Names within one failure are joined with ", " and separate failures with "; ".
    auto e = SessionError::multiple({WriteFailure({"a", "b"}, WriteErrorClass::Retry, "x"),
                                     WriteFailure({"c"}, WriteErrorClass::GiveUp, "y")});
    EXPECT_EQ(e.code(), 5);
    EXPECT_EQ(to_string(e), "a, b: x; c: y");
}

TEST(SessionErrorTest, FailureWithoutNamesShowsOnlyItsMessage) {
    auto e = SessionError::multiple({WriteFailure({}, WriteErrorClass::GiveUp, "nothing")});
    // The colon stays even when there are no names to put before it.
    EXPECT_EQ(to_string(e), ": nothing");
}

TEST(SessionErrorTest, MessageIsShownAsIs) {
    auto e = SessionError::message("protocol has no server");
    EXPECT_EQ(e.code(), 6);
    EXPECT_EQ(to_string(e), "protocol has no server");
}

TEST(SessionErrorTest, NewWriteFailureHasNoCode) {
    WriteFailure f({"A"}, WriteErrorClass::LinkFault, "m");
    EXPECT_FALSE(f.code.has_value());
}

TEST(CommErrorTest, IoErrorCarriesTheSystemText) {
    auto ec = std::make_error_code(std::errc::connection_reset);
    auto e = comm_error_from_io(ec);
    EXPECT_EQ(e.kind, CommError::Kind::Io);
    // The expected text comes from ec itself, since its wording differs between platforms.
    EXPECT_EQ(to_string(e), "i/o error: " + ec.message());
}

TEST(RejectAllWritesTest, EmptyBatchSucceedsOtherwiseOneGiveUpNamesEveryWrite) {
    // With nothing to write there is nothing to reject, so an empty batch is a success.
    EXPECT_TRUE(reject_all_writes({}, "read only").has_value());

    std::vector<WriteRequest> writes(2);
    writes[0].name = "A";
    writes[0].value = 1;
    writes[1].name = "B";
    auto r = reject_all_writes(writes, "read only");
    // Has to stop the test on success, because error() may only be read when there is no value.
    ASSERT_FALSE(r.has_value());
    // failures() returns a pointer, so it is checked before the dereference below.
    ASSERT_NE(r.error().failures(), nullptr);
    const auto& failures = r.error().failures()->failures;
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].names, (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(failures[0].error_class, WriteErrorClass::GiveUp);
    EXPECT_EQ(to_string(r.error()), "A, B: read only");
}

TEST(ExceptionMessageTest, OnlyStandardExceptionsHaveATextToShow) {
    EXPECT_EQ(exception_message(std::make_exception_ptr(std::runtime_error("disk full"))), "disk full");
    // An int can be thrown but is no std::exception, so there is no what() to read.
    EXPECT_EQ(exception_message(std::make_exception_ptr(42)), std::nullopt);
    // A null exception_ptr must be caught beforehand, as rethrowing it is not allowed.
    EXPECT_EQ(exception_message(nullptr), std::nullopt);
}

}  // namespace
}  // namespace wb
