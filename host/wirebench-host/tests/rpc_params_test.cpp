/*
 * Pins how one named argument is read from a call's JSON parameters into a typed value, and what
 * comes back when it cannot be. Required readers give an error for a missing, null or mistyped
 * value, optional ones give none for all three, and nullable ones give none for missing or null
 * but an error for a bad value. Error texts are the quoted key followed by the type reader's own
 * message. No host or router is involved.
 */
#include "wirebench/host/records/requests.hpp"
#include "wirebench/host/rpc/loaders.hpp"
#include "wirebench/host/rpc/params.hpp"

#include <gtest/gtest.h>

namespace wb::host {
namespace {

using nlohmann::json;

// Success becomes the text "(read)", so comparing with EXPECT_NE against it means "some error"
// where the wording is not fixed.
template <class T>
std::string failure(const json& params, std::string_view key) {
    auto r = required_param<T>(params, key);
    return r ? std::string("(read)") : r.error();
}

TEST(RpcParamsTest, RequiredReadersFailWithTheKeyAndTheReadersMessage) {
    EXPECT_EQ(failure<std::string>(json{{"id", 7}}, "id"),
              "bad argument 'id': invalid type: integer `7`, expected a string");
    EXPECT_EQ(failure<std::string>(json(), "id"), "bad argument 'id': invalid type: null, expected a string");
    // An array has no keys, so the lookup gives null and the same text as null parameters.
    EXPECT_EQ(failure<std::string>(json::array({"x"}), "id"), "bad argument 'id': invalid type: null, expected a string");
    // The 34 characters reach far enough to tell "invalid value" (right type, out of range) from
    // "invalid type".
    EXPECT_EQ(failure<std::uint64_t>(json{{"index", -1}}, "index").substr(0, 34), "bad argument 'index': invalid valu");
    EXPECT_NE(failure<std::uint64_t>(json{{"index", 2.5}}, "index"), "(read)");
    EXPECT_EQ(required_param<std::uint64_t>(json{{"index", 3}}, "index").value(), 3u);
    // 4294967296 is 2^32, one past the largest 32-bit value. It must fail, not wrap to 0.
    EXPECT_NE(failure<std::uint32_t>(json{{"sourceId", 4294967296ll}}, "sourceId"), "(read)");
    EXPECT_EQ(required_param<std::uint32_t>(json{{"sourceId", 4294967295ll}}, "sourceId").value(), 4294967295u);
    EXPECT_NE(failure<bool>(json{{"cycle", 1}}, "cycle"), "(read)");
    EXPECT_NE(failure<double>(json{{"speed", "2"}}, "speed"), "(read)");
    // The integer 2 reads as a double, while the string "2" above does not.
    auto speed = required_param<double>(json{{"speed", 2}}, "speed");
    ASSERT_TRUE(speed.has_value());
    EXPECT_EQ(*speed, 2.0);
}

TEST(RpcParamsTest, ByteAndTextLists) {
    using Bytes = std::vector<std::uint8_t>;
    EXPECT_EQ(required_param<Bytes>(json{{"bytes", {0, 255}}}, "bytes").value(), (Bytes{0, 255}));
    // An empty list reads well here; refusing a write without bytes is left to the method that
    // uses the reader.
    EXPECT_EQ(required_param<Bytes>(json{{"bytes", json::array()}}, "bytes").value(), Bytes{});
    // Two values outside 0 to 255, a fraction, a string element, and a string in place of the
    // list.
    for (const json& bad : {json::array({256}), json::array({-1}), json::array({1.5}), json::array({"1"}), json("01")}) {
        EXPECT_EQ(failure<Bytes>(json{{"bytes", bad}}, "bytes").substr(0, 21), "bad argument 'bytes':") << bad;
    }
    using Texts = std::vector<std::string>;
    EXPECT_EQ(required_param<Texts>(json{{"paths", {"a", "b"}}}, "paths").value(), (Texts{"a", "b"}));
    EXPECT_NE(failure<Texts>(json{{"paths", {"a", 1}}}, "paths"), "(read)");
}

TEST(RpcParamsTest, RecordsReadThroughTheirOwnReaders) {
    auto w = required_param<std::vector<WriteRequest>>(json{{"requests", {{{"name", "a"}, {"value", nullptr}}}}},
                                                       "requests");
    ASSERT_TRUE(w.has_value());
    ASSERT_EQ(w->size(), 1u);
    // An explicit null is a value to write, unlike a missing one.
    EXPECT_TRUE((*w)[0].value.is_null());
    EXPECT_EQ(failure<WriteRequest>(json{{"request", {{"value", 1}}}}, "request"),
              "bad argument 'request': missing field `name`");

    auto m = required_param<VarMachineDto>(json{{"machine", {{"name", "m"}, {"hostname", "h"}}}}, "machine");
    ASSERT_TRUE(m.has_value());
    EXPECT_TRUE(m->parameters.empty());
    // A record may also come as a list in field order, here name then hostname, and must equal the
    // keyed form.
    auto pair = required_param<VarMachineDto>(json{{"machine", {"m", "h"}}}, "machine");
    ASSERT_TRUE(pair.has_value());
    EXPECT_EQ(*pair, *m);
    EXPECT_EQ(failure<VarMachineDto>(json{{"machine", {{"name", "m"}}}}, "machine"),
              "bad argument 'machine': missing field `hostname`");
    // Leaving parameters out gives an empty set, but an explicit null is an error.
    EXPECT_NE(failure<VarMachineDto>(json{{"machine", {{"name", "m"}, {"hostname", "h"}, {"parameters", nullptr}}}},
                                     "machine"),
              "(read)");
    EXPECT_NE(failure<VarMachineDto>(json{{"machine", {"m", "h", json::object(), 4}}}, "machine"), "(read)");
    EXPECT_NE(failure<VarMachineDto>(json{{"machine", "m"}}, "machine"), "(read)");
}

TEST(RpcParamsTest, OptionalNullableAndSettingsKinds) {
    // Optional: missing, null and a value of the wrong type are all none.
    EXPECT_EQ(optional_param<std::string>(json{{"dir", 5}}, "dir"), std::nullopt);
    EXPECT_EQ(optional_param<std::string>(json{{"dir", nullptr}}, "dir"), std::nullopt);
    EXPECT_EQ(optional_param<std::string>(json::object(), "dir"), std::nullopt);
    EXPECT_EQ(optional_param<std::string>(json{{"dir", "/x"}}, "dir"), "/x");
    // A negative number for an unsigned type is none as well, not an error.
    EXPECT_EQ(optional_param<std::uint64_t>(json{{"limit", -3}}, "limit"), std::nullopt);
    EXPECT_EQ(optional_param<std::uint64_t>(json{{"limit", 4}}, "limit"), 4u);

    // Nullable: none for missing or null, an error for a value that does not read.
    auto absent = nullable_param<std::string>(json::object(), "mark");
    ASSERT_TRUE(absent.has_value());
    EXPECT_EQ(*absent, std::nullopt);
    auto bad = nullable_param<std::uint64_t>(json{{"mark", "x"}}, "mark");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().substr(0, 20), "bad argument 'mark':");

    EXPECT_EQ(optional_object_param(json{{"settings", "x"}}, "settings"), std::nullopt);
    EXPECT_EQ(optional_object_param(json{{"settings", {{"a", 1}}}}, "settings"), (json{{"a", 1}}));
    EXPECT_TRUE(settings_param(json::object(), "settings").is_null());
    // Unlike optional_object_param, this passes a value that is not an object through unchanged.
    EXPECT_EQ(settings_param(json{{"settings", {1, 2}}}, "settings"), json::array({1, 2}));
}

}  // namespace
}  // namespace wb::host
