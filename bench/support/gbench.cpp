#include "gbench.hpp"

#include "ratio.hpp"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <map>
#include <optional>

namespace wb::bench {

namespace {

// The console report as usual, keeping each run's seconds per iteration on the side.
class Recording final : public benchmark::ConsoleReporter {
public:
    // Colours only on a terminal, as the library's own default reporter does.
    Recording() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            if (run.error_occurred) continue;
            const std::string key = run.run_name.str();
            // The time the library itself went by: wall time for the runs that asked for it
            // (UseRealTime), CPU time otherwise, which a busy machine disturbs less. Per
            // iteration, turned back from the run's unit to seconds.
            const bool real = !run.run_name.time_type.empty();
            const double seconds = (real ? run.GetAdjustedRealTime() : run.GetAdjustedCPUTime()) /
                                   benchmark::GetTimeUnitMultiplier(run.time_unit);
            if (run.run_type == Run::RT_Aggregate) {
                if (run.aggregate_name != "median") continue;
                seconds_[key] = seconds;
                medians_[key] = true;
            } else if (!medians_[key]) {
                seconds_[key] = seconds;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    std::optional<double> seconds(const std::string& name) const {
        auto it = seconds_.find(name);
        if (it == seconds_.end()) return std::nullopt;
        return it->second;
    }

private:
    std::map<std::string, double> seconds_;
    std::map<std::string, bool> medians_;
};

double scale(const std::string& unit) {
    if (unit == "ns") return 1e9;
    if (unit == "us") return 1e6;
    return 1e3;
}

}  // namespace

int run_benchmarks(int argc, char** argv, const std::vector<Comparison>& comparisons) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    Recording reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    for (const auto& c : comparisons) {
        const auto ours = reporter.seconds(c.ours);
        if (!ours) continue;
        const double k = scale(c.unit);
        if (c.peer.empty()) {
            print_no_peer(c.name, *ours * k, c.unit);
            continue;
        }
        const auto theirs = reporter.seconds(c.peer_run);
        print_ratio(c.name, *ours * k, c.peer, theirs ? std::optional<double>(*theirs * k) : std::nullopt, c.unit,
                    Better::Lower);
    }
    return 0;
}

}  // namespace wb::bench
