#pragma once
// A scripted PLC for the session tests: COTP confirm, TLS-start reply, then TLS on the TLS
// library's server side, answering CreateObject, the session-version write, reads and writes
// from a table of values. Every request it receives is kept for the tests to examine.

#include "wirebench/io/siemens_plus/s7p.hpp"
#include "wirebench/io/siemens_plus/transport.hpp"

#include "wirebench/core/comm.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace wb::io::siemens_plus::test {

Bytes hex(std::string_view text);

struct FakeRequest {
    std::uint8_t version = 0;
    std::uint16_t function = 0;
    std::uint16_t sequence = 0;
    std::uint32_t session = 0;
    std::uint32_t object = 0;  // the u32 after the header: the session object for its version write
    std::vector<ItemAddress> items;
    std::vector<Bytes> values;  // writes: each item's value bytes
    std::optional<std::uint32_t> integrity;
};

struct FakePlc {
    using Key = std::pair<std::uint32_t, std::vector<std::uint32_t>>;  // area, LIDs

    std::uint32_t session_id = 0x3C;
    Bytes session_version = hex("00 04 82 2C");
    bool omit_session_version = false;
    std::uint64_t create_return = 0;
    std::uint64_t version_write_return = 0;
    bool disconnect_instead_of_confirm = false;
    std::map<Key, Bytes> values;             // PValue bytes per address
    std::map<Key, std::uint64_t> item_errors;
    // Item writes: (request index among item writes, item number) → error code; return values.
    std::map<std::pair<std::size_t, std::uint32_t>, std::uint64_t> write_errors;
    std::map<std::size_t, std::uint64_t> write_returns;
    std::size_t pieces = 1;  // each reply goes out in this many writes (records)
    // Closes the link instead of answering the n-th request (0-based), when set.
    std::optional<std::size_t> close_at;

    bool keep_requests = true;

    std::vector<FakeRequest> requests;
    std::size_t item_writes = 0;
    bool tls_done = false;

    // Serves one link until it closes. `server_tls` is a tls::ServerTls.
    Task<void> serve(CommPtr link, const void* server_tls);
    // Answers S7p frames on a link that is already open (no COTP, no TLS).
    Task<void> serve_frames(Comm& link);
};

}  // namespace wb::io::siemens_plus::test
