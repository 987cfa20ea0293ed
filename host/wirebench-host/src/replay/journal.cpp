// The recording journal: its record framing, its reader, its writer, and the fold at opening.

#include "wirebench/host/recording_journal.hpp"

#include "replay/journal_file.hpp"
#include "stores/store_files.hpp"
#include "wirebench/core/bytes.hpp"
#include "wirebench/core/json/record.hpp"
#include "wirebench/core/json/write.hpp"
#include "wirebench/host/replay/replay.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>
#include <functional>
#include <optional>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wb::host {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kJournalExtension = ".journal";
// A journal being made has this name until it is locked and holds its start record.
constexpr std::string_view kMakingExtension = ".journal-making";
// A journal that can never be stored is renamed so, once, and kept for whoever wants to look.
constexpr std::string_view kSetAsideExtension = ".journal-set-aside";
// Length, kind and checksum around every payload.
constexpr std::size_t kRecordOverhead = 4 + 1 + 4;

struct JournalStart {
    std::string id;
    std::string name;
    std::int64_t started_ms = 0;
};

const json::Record& json_record(json::Tag<JournalStart>) {
    static const json::Record r("JournalStart", {
        json::required<&JournalStart::id>("id"),
        json::required<&JournalStart::name>("name"),
        json::required<&JournalStart::started_ms>("startedMs"),
    });
    return r;
}

constexpr std::array<std::uint32_t, 256> make_crc_table() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t n = 0; n < 256; ++n) {
        std::uint32_t c = n;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    return table;
}

constexpr auto kCrcTable = make_crc_table();

std::uint32_t crc_update(std::uint32_t crc, std::span<const std::uint8_t> bytes) {
    for (const std::uint8_t b : bytes) crc = kCrcTable[(crc ^ b) & 0xFFu] ^ (crc >> 8);
    return crc;
}

std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

void append_record(std::vector<std::uint8_t>& out, JournalKind kind, std::string_view payload) {
    ByteWriter w(kRecordOverhead + payload.size());
    const auto k = static_cast<std::uint8_t>(kind);
    w.u32le(static_cast<std::uint32_t>(payload.size())).u8(k).text(payload);
    std::uint32_t crc = crc_update(0xFFFFFFFFu, std::span<const std::uint8_t>(&k, 1));
    crc = crc_update(crc, as_bytes(payload)) ^ 0xFFFFFFFFu;
    w.u32le(crc);
    const auto& bytes = w.data();
    out.insert(out.end(), bytes.begin(), bytes.end());
}

std::string system_failure(const fs::path& path, int err) {
    return fmt::format("{}: {}", path.string(), std::error_code(err, std::generic_category()).message());
}

bool write_all(int fd, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

// An open descriptor, closed with its owner.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd& operator=(Fd&&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// One framed record taken from the front of the input; none at a torn or corrupt record.
struct Framed {
    JournalKind kind;
    std::string_view payload;
};

std::optional<Framed> next_record(ByteReader& r) {
    const std::uint32_t length = r.u32le();
    const std::uint8_t kind = r.u8();
    if (!r.ok() || length > kMaxJournalRecordBytes) return std::nullopt;
    const auto payload = r.bytes(length);
    const std::uint32_t stored_crc = r.u32le();
    if (!r.ok()) return std::nullopt;
    std::uint32_t crc = crc_update(0xFFFFFFFFu, std::span<const std::uint8_t>(&kind, 1));
    crc = crc_update(crc, payload) ^ 0xFFFFFFFFu;
    if (crc != stored_crc) return std::nullopt;
    return Framed{static_cast<JournalKind>(kind),
                  std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size())};
}

}  // namespace

fs::path recording_journal_dir(const fs::path& store_dir) { return store_dir / "recording-journals"; }

std::string recovered_recording_name(std::int64_t started_ms) {
    // UTC, so that the name does not depend on the zone of the machine that folds the journal.
    const std::time_t seconds = static_cast<std::time_t>(started_ms / 1000);
    return fmt::format("Recovered recording started {:%Y-%m-%d %H:%M:%S} UTC", fmt::gmtime(seconds));
}

std::uint32_t journal_crc32(std::span<const std::uint8_t> bytes) {
    return crc_update(0xFFFFFFFFu, bytes) ^ 0xFFFFFFFFu;
}

std::vector<std::uint8_t> encode_journal_record(JournalKind kind, std::string_view payload) {
    std::vector<std::uint8_t> out;
    append_record(out, kind, payload);
    return out;
}

std::vector<std::uint8_t> encode_journal_start(std::string_view id, std::string_view name, std::int64_t started_ms) {
    std::vector<std::uint8_t> out(kJournalMagic.begin(), kJournalMagic.end());
    const JournalStart start{std::string(id), std::string(name), started_ms};
    append_record(out, JournalKind::Start, json::to_text(start));
    return out;
}

std::vector<std::uint8_t> encode_journal_item(const ReplayItem& item) {
    return encode_journal_record(JournalKind::Item, json::to_text(item));
}

std::expected<JournalContents, std::string> read_recording_journal(std::span<const std::uint8_t> bytes,
                                                                   std::size_t max_items) {
    JournalContents out;
    const std::size_t magic = kJournalMagic.size();
    const std::size_t head = std::min(bytes.size(), magic);
    if (!std::equal(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(head), kJournalMagic.begin())) {
        return std::unexpected(std::string("not a recording journal"));
    }
    if (bytes.size() > kMaxJournalBytes) {
        out.dropped_bytes = bytes.size() - kMaxJournalBytes;
        bytes = bytes.first(kMaxJournalBytes);
    }
    if (bytes.size() <= magic) return out;

    ByteReader r(bytes.subspan(magic));
    auto first = next_record(r);
    if (!first) {
        // A start record cut short by the crash that left the journal behind: nothing to keep.
        out.dropped_bytes += bytes.size() - magic;
        return out;
    }
    std::expected<JournalStart, json::ReadError> start = std::unexpected(json::ReadError{});
    if (first->kind == JournalKind::Start) start = json::from_text<JournalStart>(first->payload);
    if (!start) return std::unexpected(std::string("the journal does not begin with its start record"));
    out.has_start = true;
    out.id = std::move(start->id);
    out.name = std::move(start->name);
    out.started_ms = start->started_ms;

    for (;;) {
        const std::size_t at = r.pos();
        if (r.at_end()) break;
        auto record = next_record(r);
        bool keep = record.has_value();
        if (keep && record->kind == JournalKind::Item) {
            auto item = json::from_text<ReplayItem>(record->payload);
            keep = item.has_value() && out.items.size() < max_items;
            if (keep) out.items.push_back(std::move(*item));
        } else if (keep && record->kind == JournalKind::Connection) {
            out.connection_id = std::string(record->payload);
        } else if (keep && record->kind == JournalKind::Start) {
            keep = false;  // a second start means the bytes are not what we wrote
        }
        if (!keep) {
            out.dropped_bytes += bytes.size() - magic - at;
            break;
        }
    }
    return out;
}

// ---------------------------------------------------------------------------------------------

RecordingJournal::RecordingJournal(int fd, fs::path path, std::string id, std::string name)
    : fd_(fd), path_(std::move(path)), id_(std::move(id)), name_(std::move(name)) {}

RecordingJournal::~RecordingJournal() {
    if (fd_ >= 0) ::close(fd_);
}

std::expected<int, std::string> create_journal_file(const fs::path& dir, std::string_view id,
                                                    std::span<const std::uint8_t> start,
                                                    const std::function<void()>& meanwhile) {
    // A process starting on the same data directory folds every journal it can lock, taking it for
    // one whose writer died. So the journal is made under a name the fold never takes for a
    // journal, locked, given its start record, and only then linked under its own name: under
    // that name it is never without its lock or its start record.
    const fs::path path = dir / fmt::format("{}{}", id, kJournalExtension);
    const fs::path making = dir / fmt::format("{}{}", id, kMakingExtension);
    for (int attempt = 0; attempt < 3; ++attempt) {
        Fd fd(::open(making.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (fd.get() < 0) return std::unexpected(system_failure(making, errno));
        if (meanwhile) meanwhile();
        // Held until the journal is closed (also by the kernel when the process dies), so that no
        // other process folds it while it is written. A fold holds it only for a moment.
        if (::flock(fd.get(), LOCK_EX) != 0) {
            const int err = errno;
            ::unlink(making.c_str());
            return std::unexpected(system_failure(making, err));
        }
        // A fold that came before the lock took the file for the leftover of a writer that died
        // and removed it: start again.
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) return std::unexpected(system_failure(making, errno));
        if (st.st_nlink == 0) continue;
        // link() rather than rename(): it never replaces a journal that is there already.
        if (!write_all(fd.get(), start) || ::link(making.c_str(), path.c_str()) != 0) {
            const int err = errno;
            ::unlink(making.c_str());
            return std::unexpected(system_failure(path, err));
        }
        ::unlink(making.c_str());
        return fd.release();
    }
    return std::unexpected(fmt::format("{}: removed by another process each time it was made", making.string()));
}

std::expected<std::shared_ptr<RecordingJournal>, std::string> RecordingJournal::create(const fs::path& dir,
                                                                                      std::string_view id,
                                                                                      std::string_view name,
                                                                                      std::int64_t started_ms) {
    // Only the journals' own folder is made: a store whose directory is missing cannot store the
    // recording either, and must not get a directory as a side effect of recording.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(system_failure(dir, errno));
    const std::function<void()> nothing;
    auto fd = create_journal_file(dir, id, encode_journal_start(id, name, started_ms), nothing);
    if (!fd) return std::unexpected(std::move(fd.error()));
    fs::path path = dir / fmt::format("{}{}", id, kJournalExtension);
    std::shared_ptr<RecordingJournal> journal(new RecordingJournal(*fd, path, std::string(id), std::string(name)));
    // The entry itself is forced once, so that the journal is there to be found after a power
    // loss too; its items are not (see the header).
    store_files::sync_dir(dir);
    return journal;
}

void RecordingJournal::append(std::string_view connection_id, std::span<const ReplayItem> items) {
    if (!healthy()) return;
    const bool new_connection = !connection_id.empty() && connection_id != connection_;
    if (!new_connection && items.empty()) return;
    std::vector<std::uint8_t> bytes;
    if (new_connection) append_record(bytes, JournalKind::Connection, connection_id);
    for (const auto& item : items) append_record(bytes, JournalKind::Item, json::to_text(item));
    if (!write_all(fd_, bytes)) {
        failed_ = true;
        store_files::warn(fmt::format("recording journal: {}; the recording goes on in memory only",
                                      system_failure(path_, errno)));
        return;
    }
    if (new_connection) connection_ = std::string(connection_id);
}

void RecordingJournal::remove() {
    if (fd_ < 0) return;
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
        store_files::warn(fmt::format("recording journal: {}", system_failure(path_, errno)));
    }
    ::close(fd_);
    fd_ = -1;
}

// ---------------------------------------------------------------------------------------------

namespace {

// Reads at most `cap` bytes of an open file.
std::expected<std::vector<std::uint8_t>, std::string> read_capped(int fd, const fs::path& path, std::uint64_t cap) {
    std::vector<std::uint8_t> out;
    std::array<std::uint8_t, 65536> buf{};
    while (out.size() < cap) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), cap - out.size()));
        const ssize_t n = ::read(fd, buf.data(), want);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(system_failure(path, errno));
        }
        if (n == 0) break;
        out.insert(out.end(), buf.begin(), buf.begin() + n);
    }
    return out;
}

enum class Folded : std::uint8_t { Stored, Removed, SetAside, Busy };

// True while `path` still names the file open as `fd`: a journal removed or renamed after it was
// opened here is somebody else's business now.
bool still_named(int fd, const fs::path& path) {
    struct stat open_file {};
    struct stat named {};
    if (::fstat(fd, &open_file) != 0 || ::stat(path.c_str(), &named) != 0) return false;
    return open_file.st_nlink > 0 && open_file.st_dev == named.st_dev && open_file.st_ino == named.st_ino;
}

// Opens and locks a file of the journals' folder; none when another process holds it or it is
// gone.
std::expected<std::optional<Fd>, std::string> lock_file(const fs::path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno == ENOENT) return std::nullopt;
        return std::unexpected(system_failure(path, errno));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(system_failure(path, errno));
    if (!S_ISREG(st.st_mode)) return std::unexpected(fmt::format("{}: not a regular file", path.string()));
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return std::nullopt;
        return std::unexpected(system_failure(path, errno));
    }
    if (!still_named(fd.get(), path)) return std::nullopt;
    return std::optional<Fd>(std::in_place, fd.release());
}

// Renames a journal that no start will ever store, so that it is named once and then left alone;
// the text says why and where it went.
std::expected<Folded, std::string> set_aside(const fs::path& path, std::string_view why, JournalFold& fold) {
    fs::path aside = path;
    aside.replace_extension(kSetAsideExtension);
    if (::rename(path.c_str(), aside.c_str()) != 0) {
        return std::unexpected(fmt::format("{}: {}; it could not be set aside: {}", path.string(), why,
                                           std::error_code(errno, std::generic_category()).message()));
    }
    store_files::sync_dir(path.parent_path());
    fold.set_aside.push_back(fmt::format("{}: {}; kept as {}", path.string(), why, aside.string()));
    return Folded::SetAside;
}

// Folds one journal; the text of a problem leaves it where it is.
std::expected<Folded, std::string> fold_one(RuntimeStore& store, const fs::path& path, JournalFold& fold) {
    auto locked = lock_file(path);
    if (!locked) return std::unexpected(std::move(locked.error()));
    if (!*locked) return Folded::Busy;
    const Fd& fd = **locked;
    // One byte past the cap tells the reader that there was more.
    auto bytes = read_capped(fd.get(), path, kMaxJournalBytes + 1);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    auto contents = read_recording_journal(*bytes, kRecorderMaxItems);
    if (!contents) return set_aside(path, contents.error(), fold);

    auto unlink_journal = [&path]() -> std::expected<Folded, std::string> {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(system_failure(path, errno));
        store_files::sync_dir(path.parent_path());
        return Folded::Removed;
    };
    if (contents->items.empty()) return unlink_journal();
    if (contents->connection_id.empty()) {
        return set_aside(
            path, fmt::format("{} recorded items but no connection to store them under", contents->items.size()),
            fold);
    }

    ReplayRecord record;
    record.id = std::move(contents->id);
    record.name = std::move(contents->name);
    record.created_at_ms = contents->started_ms;
    record.items = std::move(contents->items);
    bool already = false;
    ReplayChange change = [&record, &already](std::vector<ReplayRecord>& list) -> std::expected<void, std::string> {
        already = std::any_of(list.begin(), list.end(), [&](const ReplayRecord& r) { return r.id == record.id; });
        // Refused only so that nothing is rewritten; the journal goes all the same.
        if (already) return std::unexpected(std::string());
        list.insert(list.begin(), record);
        return {};
    };
    auto stored = update_replays(store, contents->connection_id, change);
    if (!stored && !already) return std::unexpected(fmt::format("{}: {}", path.string(), stored.error()));
    if (!already) fold.stored.push_back(replay_header(record));
    auto removed = unlink_journal();
    if (!removed) return removed;
    return already ? Folded::Removed : Folded::Stored;
}

// A journal whose writer died while making it holds its start record at most (see
// create_journal_file): its name goes. One that is being made now is locked, or gone by the time
// it is looked at.
std::expected<void, std::string> remove_unfinished(const fs::path& path) {
    auto locked = lock_file(path);
    if (!locked) return std::unexpected(std::move(locked.error()));
    if (!*locked) return {};
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(system_failure(path, errno));
    return {};
}

}  // namespace

JournalFold fold_recording_journals(RuntimeStore& store) {
    JournalFold fold;
    const fs::path dir = recording_journal_dir(store.dir());
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return fold;
    std::vector<fs::path> journals;
    std::vector<fs::path> unfinished;
    for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path extension = it->path().extension();
        if (extension == kJournalExtension) journals.push_back(it->path());
        if (extension == kMakingExtension) unfinished.push_back(it->path());
    }
    if (ec) {
        fold.problems.push_back(fmt::format("{}: {}", dir.string(), ec.message()));
        return fold;
    }
    // Oldest recording first, so that the newest ends up in front, as if they had been stopped.
    std::sort(journals.begin(), journals.end(), [](const fs::path& a, const fs::path& b) {
        std::error_code ea;
        std::error_code eb;
        return fs::last_write_time(a, ea) < fs::last_write_time(b, eb);
    });
    for (const auto& path : journals) {
        auto done = fold_one(store, path, fold);
        if (!done) fold.problems.push_back(std::move(done.error()));
    }
    for (const auto& path : unfinished) {
        auto done = remove_unfinished(path);
        if (!done) fold.problems.push_back(std::move(done.error()));
    }
    return fold;
}

}  // namespace wb::host
