// The browser's data types: the variables a browse finds carry their DataType and ValueRank, so
// that the page adds a picked variable with a type that matches the server's.

#include "wirebench/comm/tcp.hpp"
#include "wirebench/io/opcua/browse.hpp"
#include "wirebench/io/opcua/node_id.hpp"
#include "node_server.hpp"

#include "wirebench/testing/peer.hpp"
#include "wirebench/testing/runtime.hpp"
#include "wirebench/testing/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <map>
#include <optional>
#include <tuple>

using namespace wb;
using namespace wb::io::opcua;
using nlohmann::json;
namespace test = wb::testing;
using wb::io::opcua::live::kNotInstalled;
using wb::io::opcua::live::node_opcua_installed;
using wb::io::opcua::live::NodeServer;

namespace {

// Checks the type names a browse reports, first on fixed data and then against a running
// node-opcua server. The offline tests parse node ids, map them to names, and compare the JSON of
// hand-filled entries character by character. The live tests share browse_plant, which starts a
// server and a runtime for one browse and returns the entries keyed by node id. They look at
// node_opcua_installed first, because browse_plant needs that server to start.
TEST(OpcUaBrowseTypes, DataTypeNodesAreNamedByTheTypeTheyTravelAs) {
    // A subtype is named by the built-in type that carries it, so i=290 gives Double. An id with
    // no such mapping comes back as its own text: i=884 stays i=884, while i=22 is itself a
    // built-in type and gets a name.
    const std::pair<const char*, const char*> rows[] = {
        {"i=1", "Boolean"},   {"i=6", "Int32"},     {"i=11", "Double"},   {"i=12", "String"},
        {"i=13", "DateTime"}, {"i=15", "ByteString"}, {"i=290", "Double"},  // Duration
        {"i=294", "DateTime"},                                              // UtcTime
        {"i=289", "UInt32"},                                                // Counter
        {"i=29", "Int32"},                                                  // Enumeration
        {"i=12877", "String"},                                              // NormalizedString
        // Types of the server's own stay named by their node id; the page reads them as sent.
        {"ns=2;i=3001", "ns=2;i=3001"}, {"ns=1;s=Recipe", "ns=1;s=Recipe"}, {"i=22", "ExtensionObject"},
        {"i=884", "i=884"},
    };
    for (const auto& [id, name] : rows) {
        auto node = opcua_parse_node_id(id);
        ASSERT_TRUE(node) << id;
        EXPECT_EQ(opcua_data_type_name(*node), name) << id;
    }
}

TEST(OpcUaBrowseTypes, AVariableEntryCarriesItsTypeInItsJson) {
    BrowseEntry folder;
    folder.node_id = "ns=1;s=Plant";
    folder.display_name = folder.browse_name = "Plant";
    folder.node_class = 1;
    // The folder's JSON has no dataType or valueRank key at all, rather than null values.
    // Comparing the whole string also pins the order of the keys.
    EXPECT_EQ(browse_entry_json(folder),
              R"({"nodeId":"ns=1;s=Plant","displayName":"Plant","browseName":"Plant","nodeClass":1,"isVariable":false})");
    BrowseEntry array = folder;
    array.node_id = "ns=1;s=Int32Array";
    array.display_name = array.browse_name = "Int32Array";
    array.node_class = 2;
    array.is_variable = true;
    array.data_type = "Int32";
    array.value_rank = 1;
    EXPECT_EQ(browse_entry_json(array),
              R"({"nodeId":"ns=1;s=Int32Array","displayName":"Int32Array","browseName":"Int32Array","nodeClass":2,"isVariable":true,"dataType":"Int32","valueRank":1})");
}

// Browses the Plant folder of a test server started with `options`.
std::map<std::string, BrowseEntry> browse_plant(const std::vector<std::string>& options) {
    // Declared before the runtime and the server, so it is destroyed after both.
    test::TempDir dir;
    ::setenv("WIREBENCH_DATA_DIR", dir.path().c_str(), 1);
    test::Runtime rt;
    NodeServer server("None", "None", options);
    // An EXPECT, since gtest's ASSERT macros return without a value and do not compile in a
    // function that returns a map. A failure here still lets the function reach its cleanup.
    EXPECT_FALSE(server.url.empty()) << "node-opcua server did not start";
    const std::vector<const CommFactory*> factories{&tcp_client_factory()};
    const json connection{{"hostname", "127.0.0.1"}, {"port", server.port}};
    auto browsed = rt.run(browse_opc_ua_server(factories, connection, json::object(), CommType::TcpClient,
                                               std::string("ns=1;s=Plant")));
    std::map<std::string, BrowseEntry> out;
    EXPECT_TRUE(browsed) << (browsed ? "" : browsed.error());
    if (browsed) {
        // If a node id turns up twice, the later entry replaces the earlier one. A failed browse
        // leaves the map empty, and the callers' contains checks then end their tests.
        for (const auto& e : *browsed) out[e.node_id] = e;
    }
    ::unsetenv("WIREBENCH_DATA_DIR");
    return out;
}

TEST(OpcUaBrowseTypesLive, VariablesComeWithTheirDataTypeAndValueRank) {
    if (!node_opcua_installed()) WB_MISSING_PEER(kNotInstalled);
    const auto found = browse_plant({});
    // The test server declares no ValueRank for its arrays; only their element type is checked.
    constexpr std::optional<int> kUndeclared;
    const std::tuple<const char*, const char*, std::optional<int>> rows[] = {
        {"ns=1;s=Boolean", "Boolean", -1}, {"ns=1;s=Int16", "Int16", -1},   {"ns=1;s=UInt64", "UInt64", -1},
        {"ns=1;s=Float", "Float", -1},     {"ns=1;s=String", "String", -1}, {"ns=1;s=DateTime", "DateTime", -1},
        {"ns=1;s=Int32Array", "Int32", kUndeclared}, {"ns=1;s=DoubleArray", "Double", kUndeclared},
    };
    for (const auto& [id, type, rank] : rows) {
        ASSERT_TRUE(found.contains(id)) << id;
        const BrowseEntry& e = found.at(id);
        EXPECT_TRUE(e.is_variable) << id;
        EXPECT_EQ(e.data_type, type) << id;
        // Scalars must report exactly -1. The two array rows hold no rank and skip this
        // comparison.
        if (rank) EXPECT_EQ(e.value_rank, *rank) << id;
    }
}

TEST(OpcUaBrowseTypesLive, ServerLimitsSplitTheReadsAndEveryVariableGetsItsType) {
    if (!node_opcua_installed()) WB_MISSING_PEER(kNotInstalled);
    // "limits": at most 100 nodes per Read, and 1,000 more Int32 variables in the folder.
    const auto found = browse_plant({"limits"});
    ASSERT_TRUE(found.contains("ns=1;s=V999"));
    std::size_t typed = 0;
    for (const auto& [id, e] : found) {
        // The folder also holds the ordinary variables, so the prefix picks out the added ones.
        if (id.starts_with("ns=1;s=V")) {
            EXPECT_EQ(e.data_type, "Int32") << id;
            ++typed;
        }
    }
    // With 100 nodes per Read, 1,000 variables need at least ten requests. The count catches
    // entries that went missing, and the check in the loop catches entries that arrived without
    // their type.
    EXPECT_EQ(typed, 1000u);
}

}  // namespace
