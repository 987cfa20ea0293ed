// The in-process link against the Comm contract: the two ends of one virtual pair.

#include "wirebench/comm/virtual_link.hpp"
#include "wirebench/testing/comm_conformance.hpp"

namespace wb {
namespace {

using testing::CommConformance;
using testing::CommPair;

testing::ConformanceLink virtual_link() {
    testing::ConformanceLink link;
    link.name = "virtual";
    link.make = []() -> Task<CommPair> {
        auto [a, b] = virtual_pair();
        CommPair p;
        p.a = std::move(a);
        p.b = std::move(b);
        co_return p;
    };
    return link;
}

INSTANTIATE_TEST_SUITE_P(Virtual, CommConformance, testing::conformance(virtual_link()));

}  // namespace
}  // namespace wb
