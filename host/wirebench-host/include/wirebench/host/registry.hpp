#pragma once
// The registry of transports and protocol drivers as the host uses it: two lists of pointers to
// process-wide singletons. The application builds a fresh one on every call of the function the
// host is given; the lists are the caller's, the singletons live for the whole process.

#include "wirebench/core/comm.hpp"
#include "wirebench/core/io.hpp"

#include <functional>
#include <vector>

namespace wb::host {

struct Registry {
    std::vector<const CommFactory*> comm_factories;  // registry order
    std::vector<const IoSystem*> io_systems;         // registry order
};

// Called once at each session start (and by the connect gate); never fails.
using RegistryFn = std::function<Registry()>;

}  // namespace wb::host
