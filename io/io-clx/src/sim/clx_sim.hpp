#pragma once
// The simulated controller's tag store and the answer to one CIP request, plain functions shared
// by every link the simulator serves and by the host's reads and writes.

#include "wirebench/io/clx/clx_cip.hpp"
#include "wirebench/io/clx/server.hpp"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace wb::io::clx {

// What an unconnected reply may carry (the connection size of unconnected messaging).
inline constexpr std::size_t kSimUnconnectedSize = 504;

struct SimTag {
    std::string name;  // as the variable named it
    Bytes path;        // the path clients address it by
    CipType type{0xC4, std::nullopt};
    Bytes value;       // grown only through ClxTagStore::grow, which counts it
};

// Tags keyed by the name their path decodes to (clx_decode_epath_name), so that two spellings
// of one path ("Grid[1,2]", "Grid[ 1 , 2 ]") reach the same tag. Only the connection's variables
// make tags; clients read and write the tags that exist.
class ClxTagStore {
public:
    // `max_memory`: the bytes all values may hold together (tests use a small one).
    explicit ClxTagStore(std::size_t max_memory = kSimMaxMemory) : max_memory_(max_memory) {}

    std::mutex mutex;

    SimTag* find_path(ByteView path);
    // The tag whose path decodes to `name` (clx_decode_epath_name).
    SimTag* find_name(const std::string& name);
    // The tag made from a variable's base text.
    SimTag* find_base(const std::string& base);
    // Adds a tag made from a variable (none once the store is full or the base is no tag path).
    SimTag* add_base(const std::string& base);
    // Whether `tag` (none: a new tag) may hold `size` bytes within the memory cap.
    bool fits(const SimTag* tag, std::size_t size) const;
    // Lengthens the tag's value to `size` bytes, zero-filled (never shortens it); false, with
    // nothing changed, when the values would pass the memory cap.
    bool grow(SimTag& tag, std::size_t size);
    std::size_t size() const { return tags_.size(); }
    // The bytes all values hold.
    std::size_t bytes() const { return bytes_; }

private:
    std::unordered_map<std::string, SimTag> tags_;
    std::size_t bytes_ = 0;
    std::size_t max_memory_;
};

// The store's bytes as the core poller reads and writes them (the caller does not hold the
// store's lock: these take it).
std::expected<Bytes, ClxError> clx_sim_read_block(ClxTagStore& store, const std::string& base, std::uint64_t start,
                                                  std::uint64_t length);
std::expected<void, ClxError> clx_sim_write_block(ClxTagStore& store, const std::string& base, std::uint64_t start,
                                                  ByteView bytes);

using ClxRecords = std::vector<std::expected<ClxAddressRecord, std::string>>;

// Fills the store from the connection's variables. Returns the records with those that found no
// room (beyond the tag, tag-count or memory cap) turned into their error texts, so that the host
// sees why and keeps no image of them.
ClxRecords clx_sim_fill_store(ClxTagStore& store, ClxRecords records);

// What one dispatch may answer and what it changed on the link.
struct DispatchContext {
    std::size_t max_reply = kSimUnconnectedSize;  // bytes of the CIP reply
    bool nested = false;                          // inside a Multiple Service Packet
    bool routed = false;                          // inside an Unconnected Send
    std::optional<std::size_t> opened_size;       // a Forward Open set this connection size
};

// The fixed identity the identity object answers with.
Bytes clx_sim_identity();

// One CIP request to its reply; the caller holds the store's lock.
Bytes clx_sim_dispatch(ClxTagStore& store, ByteView request, DispatchContext& ctx);

}  // namespace wb::io::clx
