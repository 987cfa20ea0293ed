#pragma once
// The one line every comparison of a benchmark ends with, so that `scripts/bench --compare` can
// gather them from any benchmark's output:
//
//   RATIO <bench>/<case>: ours <x> <unit>, <peer> <y> <unit>, ratio <r>
//
// r > 1 means ours is faster (more per second, or less time). A figure that could not be taken
// reads "-", and so does r then; a measurement with nothing to compare it with says "no peer" in
// place of the peer's part. Names and units are single words; a peer's name may have spaces but
// no comma.

#include <optional>
#include <string>
#include <string_view>

namespace wb::bench {

// Whether a larger figure is the faster one (rates) or the slower one (times).
enum class Better { Higher, Lower };

// The line of one comparison; the ratio follows from `better`.
std::string ratio_line(std::string_view name, std::optional<double> ours, std::string_view peer,
                       std::optional<double> theirs, std::string_view unit, Better better);
// The same with the ratio given, for the benchmarks that take it run by run before the median.
std::string ratio_line(std::string_view name, std::optional<double> ours, std::string_view peer,
                       std::optional<double> theirs, std::string_view unit, std::optional<double> ratio);
// A figure of ours with nothing to compare it with.
std::string no_peer_line(std::string_view name, std::optional<double> ours, std::string_view unit);

// Those lines, printed to standard output and flushed.
void print_ratio(std::string_view name, std::optional<double> ours, std::string_view peer,
                 std::optional<double> theirs, std::string_view unit, Better better);
void print_ratio(std::string_view name, std::optional<double> ours, std::string_view peer,
                 std::optional<double> theirs, std::string_view unit, std::optional<double> ratio);
void print_no_peer(std::string_view name, std::optional<double> ours, std::string_view unit);

}  // namespace wb::bench
