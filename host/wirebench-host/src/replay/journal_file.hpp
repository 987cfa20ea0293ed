#pragma once
// How a recording journal's file is made, apart from RecordingJournal so that a test can run
// what a second process sharing the data directory does (its start-up fold) at the moment the
// file is being made.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace wb::host {

// Makes the journal "<dir>/<id>.journal", locked (flock, exclusive) and holding `start`, and
// answers its open descriptor, which the caller closes. `meanwhile` runs once the file exists and
// before it is locked. Errors: "<path>: <system text>".
std::expected<int, std::string> create_journal_file(const std::filesystem::path& dir, std::string_view id,
                                                    std::span<const std::uint8_t> start,
                                                    const std::function<void()>& meanwhile);

}  // namespace wb::host
