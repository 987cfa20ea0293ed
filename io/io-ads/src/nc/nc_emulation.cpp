/*
 * Answers ADS requests about NC axes and builds the status image that each axis shows the PLC.
 * NcRequestHandler::handle() picks its answer by target port, command, index group and offset;
 * NcAxesSource::values() takes the enable bit from the PLC's image, advances the cycle counter and
 * returns the image of nc_to_plc_image() as a write. Both work on the one shared axis list under
 * its mutex, so an offset written by a request shows up complete in the next image.
 */
#include "nc/nc.hpp"

#include "wirebench/core/bytes.hpp"

#include <bit>
#include <cmath>
#include <limits>

namespace wb::io::ads {

namespace {

constexpr std::uint32_t kNoCommand = 0x701;
constexpr std::uint32_t kBadGroup = 0x702;
constexpr std::uint32_t kBadOffset = 0x703;
constexpr std::uint32_t kBadSize = 0x705;

// A buffer too short for the field reads as 0, so a request without parameters ends up with group
// 0, which axis_of_group() turns down.
std::uint32_t u32_or_zero(std::span<const std::uint8_t> b, std::size_t at) {
    if (b.size() < at + 4) return 0;
    return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
           static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

std::vector<std::uint8_t> result_only(std::uint32_t code) {
    ByteWriter w(4);
    w.u32le(code);
    return w.take();
}

std::vector<std::uint8_t> read_answer(std::uint32_t code, std::span<const std::uint8_t> data = {}) {
    ByteWriter w(8 + data.size());
    w.u32le(code).u32le(static_cast<std::uint32_t>(data.size())).bytes(data);
    return w.take();
}

void f64le(ByteWriter& w, double v) { w.u64le(std::bit_cast<std::uint64_t>(v)); }
void i32le(ByteWriter& w, std::int32_t v) { w.u32le(static_cast<std::uint32_t>(v)); }

// Group 0x5003 names axis 3. The first axis with the id wins, and the pointer goes into the shared
// list, so use it only under the lock.
NcAxis* axis_of_group(std::vector<NcAxis>& axes, std::uint32_t group) {
    if (group < 0x5001 || group > 0x5FFF) return nullptr;
    for (NcAxis& a : axes)
        if (a.axis_id == group - 0x5000) return &a;
    return nullptr;
}

// The PLC-to-NC image of a value: an array of integers 0..255 written without fraction.
std::optional<std::vector<std::uint8_t>> image_bytes(const nlohmann::json& value) {
    if (!value.is_array()) return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(value.size());
    for (const auto& e : value) {
        if (!e.is_number_integer()) return std::nullopt;
        // Values stored as unsigned are compared as such, because one above the signed range would
        // turn negative in the other branch.
        if (e.is_number_unsigned() ? e.get<std::uint64_t>() > 255 : (e.get<std::int64_t>() < 0 || e.get<std::int64_t>() > 255))
            return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(e.get<std::int64_t>()));
    }
    return out;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> NcRequestHandler::handle(std::span<const std::uint8_t> packet) {
    if (packet.size() < 8) return std::nullopt;
    const std::uint16_t port = static_cast<std::uint16_t>(packet[6] | packet[7] << 8);
    if (port == 501) return result_only(kNoCommand);
    if (port != 511) return std::nullopt;
    if (packet.size() < 18) return result_only(kNoCommand);
    const std::uint16_t command = ams_command(packet);
    const auto data = packet.size() > kAmsHeaderSize ? packet.subspan(kAmsHeaderSize) : std::span<const std::uint8_t>{};
    const std::uint32_t group = u32_or_zero(data, 0);
    const std::uint32_t offset = u32_or_zero(data, 4);
    const std::uint32_t length = u32_or_zero(data, 8);

    std::lock_guard lock(axes_->mutex);
    if (command == kAdsRead) {
        NcAxis* axis = axis_of_group(axes_->axes, group);
        if (!axis) return read_answer(kBadGroup);
        ByteWriter w(8);
        if (offset == 1) {
            if (length != 4) return read_answer(kBadSize);
            w.u32le(axis->axis_id);
        } else if (offset == 7) {
            if (length != 8) return read_answer(kBadSize);
            f64le(w, axis->position_offset);
        } else {
            return read_answer(kBadOffset);
        }
        return read_answer(0, w.take());
    }
    if (command == kAdsWrite) {
        NcAxis* axis = axis_of_group(axes_->axes, group);
        if (!axis) return result_only(kBadGroup);
        if (offset != 7) return result_only(kBadOffset);
        // Group, offset and length take 12 bytes and the double 8. The length is only the sender's
        // claim, so the real size is checked too.
        if (length != 8 || data.size() < 20) return result_only(kBadSize);
        std::uint64_t raw = 0;
        for (int i = 7; i >= 0; --i) raw = raw << 8 | data[12 + static_cast<std::size_t>(i)];
        const double next = std::bit_cast<double>(raw);
        // The actual position stays where it was: only its split into internal and offset moves.
        axis->internal_position = axis->internal_position + axis->position_offset - next;
        // With internal 10, offset 0 and a new offset of 4, internal has become 6 and the sum is
        // still 10. The old offset goes into that sum, so it may be replaced only now.
        axis->position_offset = next;
        return result_only(0);
    }
    return result_only(kNoCommand);
}

std::vector<std::uint8_t> nc_to_plc_image(const NcAxis& axis) {
    const double actual = axis.actual_position();
    const double set = actual;
    double modulo_position = actual;
    std::int32_t turns = 0;
    if (axis.modulo) {
        modulo_position = std::fmod(actual, axis.modulo_factor);
        // fmod keeps the sign of the position: -30 with factor 360 gives -30, lifted here to 330.
        // The floor below gives -1 turn, and -1 * 360 + 330 is -30 again.
        if (modulo_position < 0) modulo_position += axis.modulo_factor;
        const double t = std::floor(actual / axis.modulo_factor);
        if (std::isnan(t)) turns = 0;
        else if (t <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) turns = std::numeric_limits<std::int32_t>::min();
        else if (t >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) turns = std::numeric_limits<std::int32_t>::max();
        else turns = static_cast<std::int32_t>(t);
    }
    // Zero for a finite position, as set equals actual. A NaN or infinite position makes it NaN,
    // which fails both comparisons and sets 0x40000.
    const double distance = std::fabs(actual - set);
    std::uint32_t status = 0x4 | 0x80 | 0x2000000;
    if (axis.controller_enable) status |= 0x1 | 0x100000;
    if (distance <= axis.position_area) status |= 0x8;
    if (distance <= axis.target_window) status |= 0x10;
    else status |= 0x40000;
    std::uint32_t info = 3;
    if (axis.modulo) info |= 0x80;
    if (axis.soft_limit_min) info |= 1u << 18;
    if (axis.soft_limit_max) info |= 1u << 19;
    info |= static_cast<std::uint32_t>(axis.cycle_counter) << 24;

    // The fields add up to 128 bytes, and their order is the layout: the axis id starts at byte
    // 32, the actual position at 44.
    ByteWriter w(kNcToPlcSize);
    w.u32le(status).u32le(0);
    for (int i = 0; i < 6; ++i) w.u32le(0);
    w.u32le(axis.axis_id).u32le(info).u16le(0).u16le(0);
    f64le(w, actual);
    f64le(w, modulo_position);
    i32le(w, turns);
    f64le(w, 0.0);
    f64le(w, 0.0);
    f64le(w, actual);
    f64le(w, 0.0);
    f64le(w, 0.0);
    f64le(w, set);
    f64le(w, modulo_position);
    i32le(w, turns);
    w.u16le(1).u16le(0);
    return w.take();
}

// Entry i of names_ belongs to axis i, so the list must keep its order afterwards. The lock goes
// through axes_ because the parameter has been moved from.
NcAxesSource::NcAxesSource(NcAxesPtr axes) : axes_(std::move(axes)) {
    std::lock_guard lock(axes_->mutex);
    for (const NcAxis& a : axes_->axes) names_.emplace_back(a.symbol + ".PlcToNc", a.symbol + ".NcToPlc");
}

std::vector<WriteRequest> NcAxesSource::values(const ValueSourceContext& ctx) {
    std::vector<WriteRequest> out;
    std::lock_guard lock(axes_->mutex);
    for (std::size_t i = 0; i < axes_->axes.size() && i < names_.size(); ++i) {
        NcAxis& axis = axes_->axes[i];
        for (const ValueUpdate& v : ctx.values) {
            if (v.name != names_[i].first || !v.ok) continue;
            // Bit 0 of the first four bytes is the enable: [1,0,0,0] switches it on, [2,0,0,0] or
            // an array under four bytes switches it off. An unusable value, or no good update at
            // all, leaves the last state.
            if (auto bytes = image_bytes(v.value)) axis.controller_enable = (u32_or_zero(*bytes, 0) & 1) != 0;
            break;
        }
        // A call without elapsed time repeats the counter; 255 wraps to 0.
        if (ctx.dt > 0) axis.cycle_counter = static_cast<std::uint8_t>(axis.cycle_counter + 1);
        nlohmann::json image = nlohmann::json::array();
        for (std::uint8_t b : nc_to_plc_image(axis)) image.push_back(b);
        WriteRequest w;
        w.name = names_[i].second;
        w.value = std::move(image);
        out.push_back(std::move(w));
    }
    return out;
}

}  // namespace wb::io::ads
