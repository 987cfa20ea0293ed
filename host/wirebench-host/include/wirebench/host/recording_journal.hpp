#pragma once
// The journal of a recording in progress: every recorded item reaches a file as it is recorded,
// so that a process killed during a recording loses none of what it had recorded. The next host
// that opens the runtime store folds every journal left behind into a normal recording of the
// connection it was recorded from, and removes it.
//
// Where: "<runtime store dir>/recording-journals/<recording id>.journal", one file per recording
// in progress (0600, directory 0700). The recording process holds an exclusive flock on its
// journal for as long as it writes it, so a second process sharing the data directory never
// folds a journal that is still being written. A journal is made as "<id>.journal-making" and
// linked under its own name only once it is locked and holds its start record, so that no fold
// ever finds it unlocked or empty; a "-making" file left by a writer that died is removed by the
// next fold. A journal that no start can store (its bytes are not a journal, or it has items but
// no connection) is renamed "<id>.journal-set-aside" by the fold that finds it, and left alone.
//
// Layout: the magic "WBRJNL1\n", then records, each
//   u32 LE payload length | u8 kind | payload | u32 LE CRC-32 (IEEE) of kind and payload
// Kinds: 1 start (must come first; compact JSON {"id","name","startedMs"}), 2 connection (the
// UTF-8 connection id the items that follow belong to), 3 item (a ReplayItem as compact JSON).
// Unknown kinds with a good checksum are skipped. A record whose length is above
// kMaxJournalRecordBytes, whose checksum fails, or that ends early marks a torn tail: it and
// everything after it are dropped.
//
// Durability: each batch of items is handed to the kernel with one write(2) before the recorder
// lets go of it, and never forced to the disk. A killed or crashed process loses nothing the
// kernel has; only a power loss can cut the tail, which the checksums then detect. Forcing every
// batch to the disk would stall the polling cycle on each one (milliseconds on a real disk).

#include "wirebench/host/recording.hpp"
#include "wirebench/host/replay_store.hpp"
#include "wirebench/host/runtime_store.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wb::host {

inline constexpr std::string_view kJournalMagic = "WBRJNL1\n";
// A single record larger than this is taken for a torn length field.
inline constexpr std::uint32_t kMaxJournalRecordBytes = 16u * 1024 * 1024;
// A journal is read up to this many bytes; the rest counts as a torn tail.
inline constexpr std::uint64_t kMaxJournalBytes = kMaxRuntimeFileBytes;

enum class JournalKind : std::uint8_t { Start = 1, Connection = 2, Item = 3 };

// The folder of the journals of a runtime store's directory.
std::filesystem::path recording_journal_dir(const std::filesystem::path& store_dir);

// The name a recovered recording carries: "Recovered recording started YYYY-MM-DD HH:MM:SS UTC".
std::string recovered_recording_name(std::int64_t started_ms);

// CRC-32 (IEEE 802.3, reflected, as zlib computes it).
std::uint32_t journal_crc32(std::span<const std::uint8_t> bytes);

// One record, framed as above.
std::vector<std::uint8_t> encode_journal_record(JournalKind kind, std::string_view payload);
// The magic and the start record: the first bytes of every journal.
std::vector<std::uint8_t> encode_journal_start(std::string_view id, std::string_view name, std::int64_t started_ms);
std::vector<std::uint8_t> encode_journal_item(const ReplayItem& item);

// What a journal holds.
struct JournalContents {
    bool has_start = false;        // false: the start record itself is torn; nothing else is kept
    std::string id;
    std::string name;
    std::int64_t started_ms = 0;
    std::string connection_id;     // the last connection record; empty when none
    std::vector<ReplayItem> items;  // at most max_items
    std::uint64_t dropped_bytes = 0;  // of a torn tail, of records past max_items, of bytes past the cap
};

// Reads a journal's bytes. Fails only when they do not begin with the magic ("not a recording
// journal") or the first whole record is not a readable start record ("the journal does not
// begin with its start record"); an input that is a prefix of the magic or of the start record
// reads as has_start = false.
std::expected<JournalContents, std::string> read_recording_journal(std::span<const std::uint8_t> bytes,
                                                                   std::size_t max_items);

// The writing end of one journal. Not thread-safe: the recorder slot's lock guards it.
class RecordingJournal {
public:
    // Creates the journal of recording `id` in `dir` (made 0700 when missing, but never its
    // parent: that is the store's directory, which must exist), locks it and
    // writes its start record. Errors: "<path>: <system text>".
    static std::expected<std::shared_ptr<RecordingJournal>, std::string> create(const std::filesystem::path& dir,
                                                                               std::string_view id,
                                                                               std::string_view name,
                                                                               std::int64_t started_ms);
    ~RecordingJournal();  // closes; the file stays for the next start to fold
    RecordingJournal(const RecordingJournal&) = delete;
    RecordingJournal& operator=(const RecordingJournal&) = delete;

    const std::string& id() const { return id_; }
    const std::string& name() const { return name_; }
    const std::filesystem::path& path() const { return path_; }
    // False once a write failed: from then on nothing more is written (a half-written record
    // would hide every later one), and one warning line says so.
    bool healthy() const { return fd_ >= 0 && !failed_; }

    // Appends a connection record when `connection_id` differs from the last one written, then
    // the items, all in one write.
    void append(std::string_view connection_id, std::span<const ReplayItem> items);
    // Unlinks the file and closes it. Best effort: a failure is one warning line.
    void remove();

private:
    RecordingJournal(int fd, std::filesystem::path path, std::string id, std::string name);

    int fd_ = -1;
    bool failed_ = false;
    std::filesystem::path path_;
    std::string id_;
    std::string name_;
    std::string connection_;  // last connection record written
};

// The outcome of folding the journals found at opening.
struct JournalFold {
    std::vector<ReplayHeader> stored;  // one per recording put into the store
    std::vector<std::string> set_aside;  // one text per journal set aside: "<path>: <why>; kept as <path>"
    std::vector<std::string> problems;  // one text per journal left where it is
};

// Folds every journal of the store's directory that no process holds: its items become a new
// recording (the journal's id, name and start time) in front of its connection's list, and the
// journal is removed once stored. A journal whose recording is already stored (a stop that ended
// just before it could remove the journal) or that holds no item is removed without storing
// anything. A journal that is not one ("not a recording journal", "the journal does not begin
// with its start record") or has items but no connection to store them under is set aside (see
// above) and named in `set_aside`, once. A journal that cannot be opened, read or stored now is
// left as it is and named in `problems`, to be tried again at the next start.
JournalFold fold_recording_journals(RuntimeStore& store);

}  // namespace wb::host
