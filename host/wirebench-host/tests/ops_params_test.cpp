#include "wirebench/host/ops/log.hpp"
#include "wirebench/host/ops/params.hpp"
#include "wirebench/host/ops/stores.hpp"

#include <gtest/gtest.h>

namespace wb::host::ops {
namespace {

using nlohmann::json;

// A road that refuses missing keys and reads every optional value strictly, worded so that a
// test sees which hook made the text.
class StrictStyle final : public ParamStyle {
public:
    std::string missing(std::string_view key) const override { return "missing " + std::string(key); }
    std::string invalid(std::string_view key, std::string_view message) const override {
        return "bad " + std::string(key) + ": " + std::string(message);
    }
    bool skips_unreadable_optional() const override { return false; }
};

template <class P>
std::string failure(const json& params, const ParamStyle& style) {
    auto r = read_params<P>(params, style);
    return r ? std::string("(read)") : r.error();
}

TEST(OpsParams, EachRoadWordsTheFirstFailingKeyInDeclaredOrder) {
    const StrictStyle strict;
    const ParamStyle& router = router_param_style();
    struct Case {
        json params;
        std::string router;
        std::string strict;
    };
    const Case cases[] = {
        // A missing key: the router reads it as null, the strict road refuses it by name.
        {json::object(), "bad argument 'connId': invalid type: null, expected a string", "missing connId"},
        // Parameters that are no object count as an object without keys.
        {json::array({"c", "i", "n"}), "bad argument 'connId': invalid type: null, expected a string",
         "missing connId"},
        // A null that is given is read, and fails, on both roads.
        {json{{"connId", nullptr}, {"id", "i"}, {"name", "n"}},
         "bad argument 'connId': invalid type: null, expected a string",
         "bad connId: invalid type: null, expected a string"},
        // Keys fail in declared order, not in the order the call wrote them.
        {json{{"name", 1}, {"id", 2}, {"connId", "c"}}, "bad argument 'id': invalid type: integer `2`, expected a string",
         "bad id: invalid type: integer `2`, expected a string"},
        {json{{"connId", "c"}, {"id", "i"}}, "bad argument 'name': invalid type: null, expected a string",
         "missing name"},
        {json{{"connId", "c"}, {"id", "i"}, {"name", "n"}, {"extra", 1}}, "(read)", "(read)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(failure<RenameItemParams>(c.params, router), c.router) << c.params;
        EXPECT_EQ(failure<RenameItemParams>(c.params, strict), c.strict) << c.params;
    }
    auto read = read_params<RenameItemParams>(json{{"connId", "c"}, {"id", "i"}, {"name", "n"}}, router);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->conn_id, "c");
    EXPECT_EQ(read->id, "i");
    EXPECT_EQ(read->name, "n");
}

TEST(OpsParams, OptionalValuesAreSkippedOnlyByTheRouterAndOnlyWhenTheRecordAllowsIt) {
    const StrictStyle strict;
    const ParamStyle& router = router_param_style();

    // Absent and null are none on both roads.
    for (const json& p : {json{{"connId", "c"}}, json{{"connId", "c"}, {"id", nullptr}}}) {
        EXPECT_EQ(read_params<ExportItemsParams>(p, router).value().id, std::nullopt) << p;
        EXPECT_EQ(read_params<ExportItemsParams>(p, strict).value().id, std::nullopt) << p;
    }
    // A value that does not read: none over the router (and nothing of the failed read stays),
    // an error on the strict road.
    const json wrong{{"connId", "c"}, {"id", 5}};
    EXPECT_EQ(read_params<ExportItemsParams>(wrong, router).value().id, std::nullopt);
    EXPECT_EQ(failure<ExportItemsParams>(wrong, strict), "bad id: invalid type: integer `5`, expected a string");
    EXPECT_EQ(read_params<LogTableParams>(json{{"requests", json::array()}, {"limit", -3}}, router).value().limit,
              std::nullopt);
    EXPECT_EQ(read_params<ExportItemsParams>(json{{"connId", "c"}, {"id", "x"}}, router).value().id, "x");

    // A mark that names no level is an error on both roads; none clears.
    const json bad_mark{{"sourceId", 1}, {"entryId", 2}, {"mark", "loud"}};
    EXPECT_EQ(failure<LogMarkParams>(bad_mark, router).substr(0, 41), "bad argument 'mark': unknown variant `lou");
    EXPECT_EQ(failure<LogMarkParams>(bad_mark, strict).substr(0, 25), "bad mark: unknown variant");
    auto cleared = read_params<LogMarkParams>(json{{"sourceId", 1}, {"entryId", 2}, {"mark", nullptr}}, router);
    ASSERT_TRUE(cleared.has_value());
    EXPECT_EQ(cleared->mark, std::nullopt);
    auto set = read_params<LogMarkParams>(json{{"sourceId", 1}, {"entryId", 2}, {"mark", "warning"}}, strict);
    ASSERT_TRUE(set.has_value());
    EXPECT_EQ(set->mark, log::LogMarkLevel::Warning);
}

TEST(OpsParams, AnyValueParametersTakeNullOverTheRouterWhenLeftOut) {
    const StrictStyle strict;
    auto read = read_params<RuntimeSetParams>(json{{"connId", "c"}, {"key", "k"}}, router_param_style());
    ASSERT_TRUE(read.has_value());
    EXPECT_TRUE(read->value.is_null());
    EXPECT_EQ(failure<RuntimeSetParams>(json{{"connId", "c"}, {"key", "k"}}, strict), "missing value");
    auto given = read_params<RuntimeSetParams>(json{{"connId", "c"}, {"key", "k"}, {"value", nullptr}}, strict);
    ASSERT_TRUE(given.has_value());
    EXPECT_TRUE(given->value.is_null());
}

TEST(OpsParams, FirstKeyOfARecord) {
    EXPECT_EQ(first_param_key<RenameItemParams>(), "connId");
    EXPECT_EQ(first_param_key<LogMarkParams>(), "sourceId");
}

}  // namespace
}  // namespace wb::host::ops
