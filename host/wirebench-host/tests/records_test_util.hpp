#pragma once
// Reading one document as a record from text and from its parsed value, for tables of cases.

#include "wirebench/core/json/record.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace wb::host::test {

// "ok", or the message. from_text keeps the position suffix apart so that a case can name the
// message once for both readers.
struct Outcome {
    std::string text;        // message without " at line L column C"
    std::string position;    // "line L column C", empty when the read succeeded
    std::string value;       // from the parsed value ("-" when the text does not parse)
};

template <class T>
Outcome read_both(const std::string& text) {
    Outcome o;
    auto t = wb::json::from_text<T>(text);
    if (t) {
        o.text = "ok";
    } else {
        o.text = t.error().message;
        o.position = "line " + std::to_string(t.error().line) + " column " + std::to_string(t.error().column);
        EXPECT_GT(t.error().line, 0u) << "a message from text without a position: " << o.text;
    }
    auto parsed = wb::json::parse(text);
    if (!parsed) {
        o.value = "-";
    } else {
        auto v = wb::json::from_value<T>(*parsed);
        o.value = v ? "ok" : v.error().text();
    }
    return o;
}

}  // namespace wb::host::test
