// The Comm conformance suite run over the in-memory pair the tests use as a stand-in link, and
// checked against a transport that breaks the contract on purpose: the suite must catch it.

#include "wirebench/testing/comm_conformance.hpp"
#include "wirebench/testing/scripted_comm.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace wb {
namespace {

using testing::CommConformance;
using testing::CommPair;
using testing::ConformanceLink;

ConformanceLink memory_link() {
    ConformanceLink link;
    link.name = "in-memory pair";
    link.make = []() -> Task<CommPair> {
        auto [a, b] = testing::memory_comm_pair();
        CommPair p;
        p.a = std::move(a);
        p.b = std::move(b);
        co_return p;
    };
    return link;
}

INSTANTIATE_TEST_SUITE_P(MemoryPair, CommConformance, testing::conformance(memory_link()));

// Forwards to a good link, except that a write after close claims success: the fault the serial
// and UDP links used to have.
class WriteAfterCloseSucceeds final : public Comm {
public:
    explicit WriteAfterCloseSucceeds(CommPtr inner) : inner_(std::move(inner)) {}
    Task<CommResult<std::size_t>> read(std::span<std::uint8_t> buf) override { return inner_->read(buf); }
    Task<CommResult<void>> write(std::span<const std::uint8_t> bytes) override {
        if (!inner_->is_connected()) co_return CommResult<void>{};
        co_return co_await inner_->write(bytes);
    }
    bool is_connected() const override { return inner_->is_connected(); }
    void close() override { inner_->close(); }

private:
    CommPtr inner_;
};

ConformanceLink broken_link() {
    ConformanceLink link = memory_link();
    link.name = "broken link";
    link.make = []() -> Task<CommPair> {
        auto [a, b] = testing::memory_comm_pair();
        CommPair p;
        p.a = std::make_unique<WriteAfterCloseSucceeds>(std::move(a));
        p.b = std::move(b);
        co_return p;
    };
    return link;
}

TEST(CommConformanceSuite, CatchesAWriteAfterCloseThatSucceeds) {
    EXPECT_NONFATAL_FAILURE(testing::conformance_own_close(broken_link()),
                            "a write after close succeeded instead of failing");
}

TEST(CommConformanceSuite, TheBrokenLinkPassesTheOtherCases) {
    // The fault is only in writes after close; the other cases find nothing to complain about,
    // so the failure above is the suite's doing and not the fake's.
    testing::conformance_round_trip(broken_link());
    testing::conformance_discard_and_drain(broken_link());
}

}  // namespace
}  // namespace wb
