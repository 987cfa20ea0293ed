/*
 * Speaks CIP to a controller over one link, wrapping requests in encapsulation frames and
 * unwrapping the answers. The tag services build a request from an encoded path and hand it to
 * send_cip, which adds the connected or unconnected items; request then writes the frame and waits
 * for the reply. start must succeed before the tag services are used, since it supplies the
 * session handle and, in connected mode, the connection id their frames carry. Types that reads
 * report are kept by tag, and write_tag looks there for structures.
 */
#include "clx_client.hpp"

#include "wirebench/core/bytes.hpp"

#include <fmt/format.h>

#include <random>

namespace wb::io::clx {

namespace {

constexpr std::size_t kMaxBatchTags = 20;
constexpr std::size_t kMaxBatchEstimate = 400;
constexpr std::size_t kPerTagOverhead = 12;

// A fresh connection serial for each Forward Open: a controller that still holds an earlier
// connection of ours (a link lost without Forward Close) would refuse the same triad again.
std::uint16_t random_serial() {
    // Seeded once per thread; each thread has its own generator, so no lock is needed.
    static thread_local std::mt19937 gen(std::random_device{}());
    std::uniform_int_distribution<unsigned> dist(1, 0xFFFF);
    return static_cast<std::uint16_t>(dist(gen));
}

Cpf two_items(std::uint16_t address_type, Bytes address, std::uint16_t data_type, Bytes data) {
    Cpf cpf;
    cpf.items.push_back({address_type, std::move(address)});
    cpf.items.push_back({data_type, std::move(data)});
    return cpf;
}

}  // namespace

// Greedy and order-preserving: a batch is closed just before the tag that would break a limit.
// Paths of 10 bytes weigh 22 each, so 18 of them make 396 and the 19th, at 418, starts a new
// batch. A path of 500 bytes weighs 512 and still goes out, alone, because the limits are tested
// only once the batch holds a tag.
std::vector<std::size_t> clx_plan_batches(std::span<const std::size_t> path_lengths) {
    std::vector<std::size_t> out;
    std::size_t tags = 0;
    std::size_t estimate = 0;
    for (std::size_t len : path_lengths) {
        const std::size_t w = len + kPerTagOverhead;
        if (tags > 0 && (tags >= kMaxBatchTags || estimate + w > kMaxBatchEstimate)) {
            out.push_back(tags);
            tags = 0;
            estimate = 0;
        }
        ++tags;
        estimate += w;
    }
    if (tags > 0) out.push_back(tags);
    return out;
}

ClxClient::ClxClient(CommPtr link, Bytes route, bool connected)
    : link_(std::move(link)), route_(std::move(route)), connected_(connected) {}

Task<ClxResult<EnipFrame>> ClxClient::request(std::uint16_t command, ByteView data) {
    // The encapsulation header has a 16-bit length field. Refusing here, before anything is
    // written, leaves the stream in step.
    if (data.size() > 0xFFFF) co_return std::unexpected(ClxError::other("request does not fit one frame"));
    EnipFrame f;
    f.command = command;
    // No handle exists until RegisterSession is answered, so that command goes out with 0.
    f.session = command == kEnipRegisterSession ? 0 : session_;
    f.data.assign(data.begin(), data.end());
    const Bytes out = enip_encode(f);
    ++requests_sent_;
    auto sent = co_await link_->write(out);
    if (!sent) co_return std::unexpected(ClxError::from_comm(std::move(sent.error())));

    auto reply = co_await read_frame(*link_, receive_, enip_cut, kEnipMaxFrame);
    if (reply) co_return enip_parse(*reply);
    // The encapsulation cutter never finds a stream broken and no frame passes the cap: what
    // is left is a failed read or the end of the stream.
    if (reply.error().kind == FrameReadError::Kind::Comm) co_return std::unexpected(ClxError::from_comm(reply.error().comm));
    co_return std::unexpected(ClxError::closed());
}

Task<ClxResult<Bytes>> ClxClient::send_cip(ByteView cip) {
    Cpf cpf;
    std::uint16_t command = kEnipSendRRData;
    std::uint16_t want = kCpfUnconnectedData;
    if (connected_) {
        ++sequence_;  // wraps from 65535 to 0
        // In connected mode the data item starts with the 2-byte sequence count, then the CIP
        // bytes: a 10-byte request makes a 12-byte item. The count is raised before use, so the
        // first message carries 1.
        ByteWriter d(2 + cip.size());
        d.u16le(sequence_).bytes(cip);
        cpf = two_items(kCpfConnectedAddress, Bytes(connection_id_.begin(), connection_id_.end()), kCpfConnectedData,
                        d.take());
        command = kEnipSendUnitData;
        want = kCpfConnectedData;
    } else {
        cpf = two_items(kCpfNull, {}, kCpfUnconnectedData, Bytes(cip.begin(), cip.end()));
    }
    const Bytes body = cpf_encode(cpf);
    auto reply = co_await request(command, body);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    const Cpf got = cpf_parse(reply->data);
    const CpfItem* item = cpf_find_item(got, want);
    if (!item) co_return std::unexpected(ClxError::protocol("reply has no data item"));
    if (!connected_) co_return item->data;
    // Drops the sequence count the controller put in front. An item too short to hold one becomes
    // empty CIP bytes, which the callers pass on to cip_parse_reply.
    if (item->data.size() < 2) co_return Bytes{};
    co_return Bytes(item->data.begin() + 2, item->data.end());
}

Task<ClxResult<void>> ClxClient::start() {
    const std::array<std::uint8_t, 4> reg{0x01, 0x00, 0x00, 0x00};
    auto registered = co_await request(kEnipRegisterSession, reg);
    if (!registered) co_return std::unexpected(std::move(registered.error()));
    // request reports link failures but does not look at the encapsulation status, so a refusal
    // has to be caught here.
    if (registered->status != 0)
        co_return std::unexpected(ClxError::protocol(
            fmt::format("RegisterSession refused with encapsulation status 0x{:x}", registered->status)));
    // Must be stored before the Forward Open below, because request stamps this handle on every
    // later frame.
    session_ = registered->session;
    if (!connected_) co_return ClxResult<void>{};

    // Kept in the member, not a local, because close builds the Forward Close from the same
    // parameters and the serial has to match.
    params_.connection_serial = random_serial();
    auto fo = cip_large_forward_open(route_, params_);
    if (!fo) co_return std::unexpected(std::move(fo.error()));
    // Goes straight through request as unconnected data: send_cip in connected mode would address
    // a connection that does not exist yet.
    const Bytes body = cpf_encode(two_items(kCpfNull, {}, kCpfUnconnectedData, std::move(*fo)));
    auto reply = co_await request(kEnipSendRRData, body);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    const Cpf got = cpf_parse(reply->data);
    const CpfItem* item = cpf_find_item(got, kCpfUnconnectedData);
    if (!item) co_return std::unexpected(ClxError::protocol("Forward Open reply has no data item"));
    auto cip = cip_parse_reply(item->data);
    if (!cip) co_return std::unexpected(std::move(cip.error()));
    if (cip->status != 0) co_return std::unexpected(ClxError::cip(cip->status));
    if (cip->data.size() < 4)
        co_return std::unexpected(ClxError::protocol("Forward Open reply missing O->T connection id"));
    // Copied as raw bytes and sent back the same way in the connected address item, so no byte
    // order conversion is involved.
    std::copy_n(cip->data.begin(), 4, connection_id_.begin());
    // Set last, so a start that failed earlier leaves it false and close sends no Forward Close.
    open_ = true;
    co_return ClxResult<void>{};
}

Task<void> ClxClient::close() {
    if (open_ && is_connected()) {
        // Cleared before the exchange is awaited, so a second close does not send another Forward
        // Close.
        open_ = false;
        auto fc = cip_forward_close(route_, params_);
        if (fc) {
            const Bytes body = cpf_encode(two_items(kCpfNull, {}, kCpfUnconnectedData, std::move(*fc)));
            // What the controller answers changes nothing: the link is closed either way.
            auto reply = co_await request(kEnipSendRRData, body);
            (void)reply;
        }
    }
    if (link_) link_->close();
}

ClxResult<Bytes> ClxClient::encode_path(const std::string& tag) {
    // Hands out a copy, so a caller may move from the result without emptying the cache entry.
    if (auto it = path_cache_.find(tag); it != path_cache_.end()) return it->second;
    auto path = clx_parse_tag_path(tag);
    // A path names a whole tag, so a text that selects a bit is refused. Failures are not cached
    // and are parsed again on the next call.
    if (!path || path->bit) return std::unexpected(ClxError::protocol(fmt::format("bad tag path '{}'", tag)));
    Bytes encoded = clx_encode_epath(path->segments);
    path_cache_.emplace(tag, encoded);
    return encoded;
}

void ClxClient::note_type(const std::string& tag, const CipType& type) { read_types_[tag] = type; }

// The view owns nothing: the caller must keep the path bytes alive until the task has finished.
Task<ClxResult<ClxReadValue>> ClxClient::read_one(ByteView path, std::uint16_t elements) {
    const Bytes req = cip_read_fragmented_request(path, elements);
    auto reply = co_await send_cip(req);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    auto cip = cip_parse_reply(*reply);
    if (!cip) co_return std::unexpected(std::move(cip.error()));
    co_return clx_decode_read_reply(*cip);
}

// The tag is taken by value so that the coroutine owns it across the read and can still use it to
// note the type.
Task<ClxResult<ClxReadValue>> ClxClient::read_span(std::string tag) {
    auto path = encode_path(tag);
    if (!path) co_return std::unexpected(std::move(path.error()));
    auto value = co_await read_one(*path, 1);
    if (value) note_type(tag, value->type);
    co_return value;
}

Task<std::vector<ClxResult<ClxReadValue>>> ClxClient::multi_read(std::span<const Bytes> paths) {
    std::vector<ClxResult<ClxReadValue>> out;
    if (paths.empty()) co_return out;
    if (paths.size() == 1) {
        auto one = co_await read_one(paths[0], 1);
        out.push_back(std::move(one));
        co_return out;
    }
    // Gives every path the same error, so the result count still matches the paths. The error is
    // rebuilt as a protocol error, with the original surviving as text.
    auto fail_all = [&](const ClxError& e) {
        out.assign(paths.size(), std::unexpected(ClxError::protocol(to_string(e))));
        return out;
    };
    std::vector<Bytes> reqs;
    reqs.reserve(paths.size());
    for (const auto& p : paths) reqs.push_back(cip_read_fragmented_request(p, 1));
    const Bytes msp = cip_multiple_request(reqs);
    auto reply = co_await send_cip(msp);
    if (!reply) co_return fail_all(reply.error());
    auto cip = cip_parse_reply(*reply);
    if (!cip) co_return fail_all(cip.error());
    // 0x1E and 0x06 only say that some embedded reply failed or was cut: each reply tells its own.
    if (cip->status != 0 && cip->status != 0x06 && cip->status != 0x1E) co_return fail_all(ClxError::cip(cip->status));
    auto replies = cip_split_multiple_reply(cip->data);
    if (!replies) co_return fail_all(replies.error());
    // Replies are matched to paths by position alone, so with a differing count none can be
    // assigned: 3 paths and 2 replies give 3 errors.
    if (replies->size() != paths.size()) {
        out.assign(paths.size(), std::unexpected(ClxError::protocol(
                                     fmt::format("multi-service reply count {} != {}", replies->size(), paths.size()))));
        co_return out;
    }
    out.reserve(paths.size());
    for (const auto& r : *replies) out.push_back(clx_decode_read_reply(r));
    co_return out;
}

Task<ClxResult<void>> ClxClient::write_tag(std::string tag, std::optional<std::uint16_t> type, ByteView value) {
    CipType t;
    // A structure is written with its handle, which the 16-bit `type` cannot carry, so a
    // remembered structure wins over the argument. A remembered elementary type is not used: a tag
    // read as 0xC4 and written with `type` 0xC3 goes out as 0xC3, and without `type` the write
    // fails before anything is sent.
    if (auto it = read_types_.find(tag); it != read_types_.end() && it->second.code == kCipStructure) {
        t = it->second;
    } else if (type) {
        t.code = *type;
    } else {
        co_return std::unexpected(ClxError::other(fmt::format("no CIP type known for tag '{}'", tag)));
    }
    auto path = encode_path(tag);
    if (!path) co_return std::unexpected(std::move(path.error()));
    const Bytes req = cip_write_request(*path, t, 1, value);
    auto reply = co_await send_cip(req);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    auto cip = cip_parse_reply(*reply);
    if (!cip) co_return std::unexpected(std::move(cip.error()));
    // A write reply has no value to decode, so its status is checked here, where reads leave that
    // to clx_decode_read_reply.
    if (cip->status != 0) co_return std::unexpected(ClxError::cip(cip->status));
    co_return ClxResult<void>{};
}

}  // namespace wb::io::clx
