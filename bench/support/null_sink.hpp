#pragma once
// A host event sink that drops every event, for the benchmarks that run a host without a page.
// Header only: the benchmarks that include it link the host library themselves.

#include "wirebench/host/host.hpp"

namespace wb::bench {

class NullSink final : public host::HostEventSink {
public:
    void emit(host::HostEvent) override {}
};

}  // namespace wb::bench
