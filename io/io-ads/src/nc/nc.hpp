#pragma once
// The NC emulation: an ADS connection plays the NC of the controller towards its PLC. The axis
// file (`ncAxes`) lists the axes; each gets its two image variables, the requests the PLC sends
// to AMS ports 501 and 511 are answered, and the "nc-axes" value source writes each axis's
// NC-to-PLC image once per cycle. The axes never move.

#include "wirebench/core/io.hpp"
#include "wirebench/io/ads/ams.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wb::io::ads {

// More axes than this in one file are refused.
inline constexpr std::size_t kNcMaxAxes = 256;
inline constexpr std::size_t kNcToPlcSize = 128;

struct NcAxis {
    std::uint32_t axis_id = 0;
    std::string symbol;
    bool modulo = false;
    double modulo_factor = 0;
    bool soft_limit_min = false;
    bool soft_limit_max = false;
    double position_area = 5;
    double target_window = 0.5;
    // Run-time state.
    double internal_position = 0;
    double position_offset = 0;
    bool controller_enable = false;
    std::uint8_t cycle_counter = 0;

    double actual_position() const { return internal_position + position_offset; }
};

// The axes of the shared list, guarded by its mutex for one call at a time.
struct NcAxes {
    std::mutex mutex;
    std::vector<NcAxis> axes;
};
using NcAxesPtr = std::shared_ptr<NcAxes>;

// Reads the axis file; failures read "ncAxes: " and the JSON reader's message.
std::expected<std::vector<NcAxis>, std::string> load_nc_axes(std::string_view text);
// Per axis: "<symbol>.PlcToNc" (bytes, 1024 bits, read) and "<symbol>.NcToPlc" (bytes, written).
std::vector<VariableDef> nc_variables(const std::vector<NcAxis>& axes);
// The 128-byte NC-to-PLC image of an axis as it stands.
std::vector<std::uint8_t> nc_to_plc_image(const NcAxis& axis);

// Answers the PLC's requests to AMS ports 501 and 511; others get no answer.
class NcRequestHandler final : public AmsRequestHandler {
public:
    explicit NcRequestHandler(NcAxesPtr axes) : axes_(std::move(axes)) {}
    std::optional<std::vector<std::uint8_t>> handle(std::span<const std::uint8_t> packet) override;

private:
    NcAxesPtr axes_;
};

class NcAxesSource final : public ValueSource {
public:
    explicit NcAxesSource(NcAxesPtr axes);
    std::vector<WriteRequest> values(const ValueSourceContext& ctx) override;
    std::string_view name() const override { return "nc-axes"; }

private:
    NcAxesPtr axes_;
    std::vector<std::pair<std::string, std::string>> names_;  // (PlcToNc, NcToPlc) per axis
};

}  // namespace wb::io::ads
