/*
 * Turns the bytes a link delivers into variable values, one poll at a time. A poll reads once,
 * decodes the bytes to text, lets the cutter take out the finished messages, and runs each through
 * parser and grabbers in order of arrival. What the grabbers pick is merged into a map that
 * outlives the message, so a variable keeps its last captured value until a later message replaces
 * it. Regular expressions are compiled before the session is built, and the cutter holds a pointer
 * to one of them.
 */
#include "capture_session.hpp"

#include "wirebench/core/async.hpp"
#include "wirebench/core/settings.hpp"

#include <fmt/format.h>

namespace wb::io::capture {

std::vector<CaptureBinding> make_bindings(const std::vector<VariableDef>& variables) {
    std::vector<CaptureBinding> out;
    out.reserve(variables.size());
    for (const auto& v : variables) {
        CaptureBinding b;
        b.name = v.name;
        // Two variables may end up with the same key; both then show the same captured value.
        b.key = json_get_trimmed(v.parameters, "CaptureKey").value_or(v.name);
        out.push_back(std::move(b));
    }
    return out;
}

namespace {

// The error quotes the place and the pattern, for example: invalid regular expression in endRegex
// "[": followed by the compiler's reason.
SessionResult<Regex> compile_setting(std::string_view where, const std::string& pattern) {
    auto re = Regex::compile(pattern);
    if (!re) return fail_message(fmt::format("invalid regular expression in {} \"{}\": {}", where, pattern, re.error()));
    return std::move(*re);
}

}  // namespace

SessionResult<CapturePatterns> compile_patterns(const CaptureSettings& settings) {
    CapturePatterns out;
    if (settings.stream && !settings.end_regex.empty()) {
        auto re = compile_setting("endRegex", settings.end_regex);
        if (!re) return std::unexpected(std::move(re.error()));
        out.end = std::move(*re);
    }
    if (settings.format == CaptureFormat::RegExSplit) {
        auto re = compile_setting("splitRegex", settings.split_regex);
        if (!re) return std::unexpected(std::move(re.error()));
        out.split = std::move(*re);
    }
    const auto& items = settings.grid_data.items;
    // Sized to the item list, with gaps for items that need no pattern, so that process_message
    // can use one index for both lists.
    out.items.resize(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (!grabber_uses_pattern(items[i].grabber)) continue;
        // Items are counted from 1 in the message: a bad pattern in items[0] is reported as
        // grabber item 1.
        auto re = compile_setting(fmt::format("grabber item {} ({})", i + 1, items[i].grabber), items[i].value);
        if (!re) return std::unexpected(std::move(re.error()));
        out.items[i] = std::move(*re);
    }
    return out;
}

// ---------------------------------------------------------------------------------------------

void MessageCutter::emit(std::string_view message, bool keep_empty, std::vector<std::string>& out) {
    // Tested before the empty check: if the tail of a dropped message is just its line feed, that
    // empty line must use up the flag, or the next good message would be lost.
    if (skip_next_) {
        skip_next_ = false;
        return;
    }
    if (message.empty() && !keep_empty) return;
    out.emplace_back(message);
}

std::vector<std::string> MessageCutter::push(std::string_view text) {
    buffer_ += text;
    std::vector<std::string> out;
    if (!stream_) {
        if (!buffer_.empty()) out.push_back(std::exchange(buffer_, {}));
        return out;
    }
    std::size_t consumed = 0;
    if (end_) {
        // Text between two matches is a message even when empty, while the line feed branch drops
        // empty lines. With ";" as the pattern, "a;;b" gives "a" and "", and "b" stays buffered.
        for (const TextSpan& m : end_->find_all(buffer_)) {
            emit(std::string_view(buffer_).substr(consumed, m.begin - consumed), true, out);
            consumed = m.end;
        }
    } else {
        std::size_t lf = 0;
        while ((lf = buffer_.find('\n', consumed)) != std::string::npos) {
            std::string_view line = std::string_view(buffer_).substr(consumed, lf - consumed);
            while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
            emit(line, false, out);
            consumed = lf + 1;
        }
    }
    // Erased only now because the views handed to emit point into the buffer.
    buffer_.erase(0, consumed);
    // Only the unfinished rest is measured here. Clearing it loses the start of a message, so the
    // flag makes emit discard the remainder once its end arrives.
    if (buffer_.size() > max_bytes_) {
        buffer_.clear();
        skip_next_ = true;
    }
    return out;
}

// ---------------------------------------------------------------------------------------------

CaptureSession::CaptureSession(CommPtr comm, CaptureSettings settings, CapturePatterns patterns,
                               std::vector<CaptureBinding> bindings)
    : comm_(std::move(comm)),
      settings_(std::move(settings)),
      patterns_(std::move(patterns)),
      bindings_(std::move(bindings)),
      cutter_(settings_.stream, patterns_.end ? &*patterns_.end : nullptr) {
    // A set, so keys shared by several variables are held once.
    for (const auto& b : bindings_) bound_keys_.insert(b.key);
}

namespace {

std::int64_t unix_ms_now() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch()).count();
    return ms < 0 ? 0 : ms;
}

}  // namespace

void CaptureSession::process_message(std::string message) {
    const MessageTable table = parse_message(message, settings_, patterns_.split ? &*patterns_.split : nullptr);
    const CaptureGrid grid = build_grid(table);
    GrabContext ctx(grid, settings_.key_mapping);
    const auto& items = settings_.grid_data.items;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const Grabber* grabber = find_grabber(items[i].grabber);
        if (!grabber) continue;
        const Regex* pattern = i < patterns_.items.size() && patterns_.items[i] ? &*patterns_.items[i] : nullptr;
        grabber->grab(ctx, items[i], pattern);
    }
    for (const auto& v : ctx.values) {
        // A mapped name replaces the key here: a variable bound to the untranslated key does not
        // receive this value.
        const std::string& name = v.mapped_name ? *v.mapped_name : v.key;
        if (bound_keys_.contains(name)) values_[name] = v.value;
    }
    CaptureRecord record;
    // The text is moved only after parsing and grabbing have finished with it.
    record.text = std::move(message);
    record.received_at_ms = unix_ms_now();
    record.values = std::move(ctx.values);
    record.parameters = std::move(ctx.parameters);
    record.marks = std::move(ctx.marks);
    last_ = std::move(record);
}

std::vector<ValueUpdate> CaptureSession::results() const {
    std::vector<ValueUpdate> out;
    out.reserve(bindings_.size());
    for (const auto& b : bindings_) {
        ValueUpdate u;
        u.name = b.name;
        auto it = values_.find(b.key);
        if (it != values_.end()) u.value = it->second;
        out.push_back(std::move(u));
    }
    return out;
}

Task<std::vector<ValueUpdate>> CaptureSession::poll() {
    const auto start = std::chrono::steady_clock::now();
    bool good = true;
    std::string text;
    std::span<std::uint8_t> into(read_buf_);
    const Duration wait = kReadWait;
    // An empty outer result means the wait ran out. That is normal for a quiet device, so the
    // cycle still counts as good; only a failed read marks it bad.
    const auto read = co_await with_timeout(comm_->read(into), wait);
    if (read) {
        if (!*read) {
            good = false;
        } else if (**read > 0) {
            text = utf8_.decode(std::span<const std::uint8_t>(read_buf_.data(), **read));
        } else {
            text = utf8_.flush();  // the stream ended inside a character
        }
    }
    for (std::string& message : cutter_.push(text)) process_message(std::move(message));
    kpi_record_read(stats_, elapsed_ms(start), good);
    co_return results();
}

Task<SessionResult<void>> CaptureSession::write_values(std::vector<WriteRequest> writes) {
    co_return reject_all_writes(writes, "a capture connection cannot be written to");
}

}  // namespace wb::io::capture
