#pragma once
// Google Benchmark's main with the comparison lines of ratio.hpp after the usual report: each
// comparison names two registered runs and is printed from their time per iteration as the
// library measured it (wall time for UseRealTime runs, CPU time otherwise; the median when
// repetitions are asked for).

#include <string>
#include <vector>

namespace wb::bench {

struct Comparison {
    std::string name;         // <bench>/<case> of the line
    std::string ours;         // our run's name as Google Benchmark prints it
    std::string peer;         // the peer's name in the line; empty when there is none
    std::string peer_run;     // the peer's run
    std::string unit = "ms";  // ms, us or ns per iteration
};

// Runs the registered benchmarks as BENCHMARK_MAIN does, then prints one line per comparison
// whose runs were run (a --benchmark_filter may leave some out). Returns main's exit status.
int run_benchmarks(int argc, char** argv, const std::vector<Comparison>& comparisons);

}  // namespace wb::bench
