// The broker topic scan over whatever a broker sends: the scan's own session (CONNECT, SUBSCRIBE
// to "#", then every PUBLISH heard) over a link that brings the broker's bytes, and the rows the
// loader makes of the topics and payloads it heard, in each payload format.
//
// - The scan ends (the link closes when the bytes run out) and keeps at most its caps of topics
//   and bytes, one newest payload per topic, in topic order.
// - Rows come in topic order, at most the leaf cap per topic, each sample a short preview.
//
// Input: the protocol version (first byte, modulo 3); the link's read size (second byte, 0: all
// at once); then the broker's bytes.
#include "fuzz.hpp"

#include "wirebench/core/utf8.hpp"
#include "wirebench/io/mqtt/mqtt_session.hpp"
#include "wirebench/loaders/mqtt/broker_loader.hpp"

namespace {

using namespace wb;
using namespace wb::io::mqtt;
using wb::fuzz::check;

constexpr const char* kVersions[] = {"3.1", "3.1.1", "5"};
constexpr std::size_t kMaxLeaves = 200;
// A text preview keeps 40 characters; a binary sample shows 16 bytes in hex and an ellipsis.
constexpr std::size_t kMaxTextSample = 40;
constexpr std::size_t kMaxBinarySample = 16 * 3 - 1 + 2;

std::size_t code_points(std::string_view text) {
    std::size_t n = 0;
    for (unsigned char c : text) n += (c & 0xC0) != 0x80;
    return n;
}

void check_rows(const std::vector<SeenTopic>& seen, PayloadFormat format) {
    const auto rows = loaders::mqtt::rows_for_topics(seen, format);
    std::size_t at = 0;
    for (const SeenTopic& topic : seen) {
        std::size_t of_topic = 0;
        while (at < rows.size() && rows[at].topic == topic.topic) {
            ++of_topic;
            ++at;
        }
        check(of_topic >= 1 && of_topic <= kMaxLeaves, "a topic without rows or with more than the leaf cap");
    }
    check(at == rows.size(), "rows out of topic order");
    const std::size_t max_sample = format == PayloadFormat::Binary ? kMaxBinarySample : kMaxTextSample;
    for (const auto& row : rows) {
        check(code_points(row.sample) <= max_sample, "a sample longer than its preview");
        check(is_valid_utf8(loaders::mqtt::point_label(row)), "a label that is not UTF-8");
    }
}

int one_input(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    const char* version = kVersions[in.u8() % 3];
    const std::size_t chunk = in.u8();
    auto [link, written] = fuzz::feeding_link(in.rest(), chunk);
    std::optional<SessionResult<std::vector<SeenTopic>>> scanned;
    fuzz::run([&]() -> Task<void> {
        nlohmann::json protocol;
        protocol["protocolVersion"] = version;
        scanned = co_await browse_topics(std::move(link), std::move(protocol), nlohmann::json::object(), CommType::TcpClient,
                                         "#", std::chrono::hours(1));
    });
    check(scanned.has_value(), "the scan did not end");
    if (!*scanned) return 0;
    const std::vector<SeenTopic>& seen = **scanned;
    check(seen.size() <= TopicRecorder::kMaxTopics, "more topics than the cap");
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        bytes += seen[i].payload.size();
        check(i == 0 || seen[i - 1].topic < seen[i].topic, "topics out of order or twice");
    }
    check(bytes <= TopicRecorder::kMaxBytes, "more payload bytes than the cap");
    for (auto format : {PayloadFormat::Json, PayloadFormat::Text, PayloadFormat::Binary}) check_rows(seen, format);
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { return one_input(data, size); }
