/*
 * Formats and prints the RATIO lines. The print functions build their text with the matching line
 * function and hand it to emit. The overload that takes a Better works out the ratio and passes it
 * to the one that takes a ratio, so the format stands in one place, and figure() turns each
 * missing value into a dash.
 */
#include "ratio.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdio>

namespace wb::bench {

namespace {

// Three significant digits at least and no exponent, so the lines read alike: 0.0123, 1.23,
// 12.3, 123456.
std::string figure(std::optional<double> v) {
    if (!v || !std::isfinite(*v)) return "-";
    const double a = std::fabs(*v);
    // Zero is caught here because the logarithm further down has no finite value for it.
    if (a >= 100 || a == 0) return fmt::format("{:.0f}", *v);
    if (a >= 10) return fmt::format("{:.1f}", *v);
    if (a >= 1) return fmt::format("{:.2f}", *v);
    // For 0.0123 the logarithm is about -1.91, its floor -2, so 4 decimals are kept: 0.0123. For
    // 0.5 the floor is -1, which gives 0.500.
    const int decimals = 2 - static_cast<int>(std::floor(std::log10(a)));
    return fmt::format("{:.{}f}", *v, decimals);
}

void emit(const std::string& line) {
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

}  // namespace

std::string ratio_line(std::string_view name, std::optional<double> ours, std::string_view peer,
                       std::optional<double> theirs, std::string_view unit, std::optional<double> ratio) {
    // The ratio with the figures' precision, so that one far below 1 still reads as a number.
    const bool taken = ours && theirs && ratio;
    return fmt::format("RATIO {}: ours {} {}, {} {} {}, ratio {}", name, figure(ours), unit, peer, figure(theirs), unit,
                       figure(taken ? ratio : std::nullopt));
}

std::string ratio_line(std::string_view name, std::optional<double> ours, std::string_view peer,
                       std::optional<double> theirs, std::string_view unit, Better better) {
    std::optional<double> ratio;
    // Above 1 means ours is faster either way: rates of 200 against 100 give 2, and so do times of
    // 2 ms against 4 ms. A zero or negative figure leaves the ratio empty.
    if (ours && theirs && *ours > 0 && *theirs > 0) ratio = better == Better::Higher ? *ours / *theirs : *theirs / *ours;
    return ratio_line(name, ours, peer, theirs, unit, ratio);
}

std::string no_peer_line(std::string_view name, std::optional<double> ours, std::string_view unit) {
    return fmt::format("RATIO {}: ours {} {}, no peer, ratio -", name, figure(ours), unit);
}

void print_ratio(std::string_view name, std::optional<double> ours, std::string_view peer,
                 std::optional<double> theirs, std::string_view unit, Better better) {
    emit(ratio_line(name, ours, peer, theirs, unit, better));
}

void print_ratio(std::string_view name, std::optional<double> ours, std::string_view peer,
                 std::optional<double> theirs, std::string_view unit, std::optional<double> ratio) {
    emit(ratio_line(name, ours, peer, theirs, unit, ratio));
}

void print_no_peer(std::string_view name, std::optional<double> ours, std::string_view unit) {
    emit(no_peer_line(name, ours, unit));
}

}  // namespace wb::bench
