// The MQTT packet decoder and the payload routing over arbitrary bytes.
//
// - Decoding the front of a buffer either waits for more, fails without consuming, or takes a
//   whole packet within the buffer.
// - Under 5.0 every decoded packet that can be written reads back equal to itself.
// - Every PUBLISH is routed to a few bindings in each payload format without failing.
//
// Input: the protocol version (first byte, modulo 3); then the broker's bytes.
#include "fuzz.hpp"

#include "wirebench/io/mqtt/mqtt_browse.hpp"
#include "wirebench/io/mqtt/mqtt_packet.hpp"

namespace {

using namespace wb;
using namespace wb::io::mqtt;
using wb::fuzz::check;

const TopicIndex& index() {
    static const TopicIndex idx([] {
        std::vector<TopicBinding> b(4);
        b[0] = {"a", "a/b", "", "Int32", 32, false};
        b[1] = {"b", "a/+", "x.y", "Double", 64, false};
        b[2] = {"c", "#", "/x/0", "Bool", 1, false};
        b[3] = {"d", "+/b/#", "", "Int16 BigEndian", 16, false};
        return b;
    }());
    return idx;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const auto version = static_cast<MqttVersion>(data[0] % 3);
    std::span<const std::uint8_t> rest(data + 1, size - 1);
    std::vector<std::pair<std::string, nlohmann::json>> out;
    while (!rest.empty()) {
        auto d = MqttPacket::decode(rest, version, 1 << 16);
        if (!d || !*d) break;
        check((*d)->consumed > 0 && (*d)->consumed <= rest.size(), "a packet lies within the input");
        const MqttPacket& p = (*d)->packet;
        if (version == MqttVersion::V5 && !p.get<Connect>()) {
            if (auto bytes = MqttPacket::encode(p, version)) {
                auto again = MqttPacket::decode(*bytes, version, 1 << 20);
                check(again && *again && (*again)->packet == p, "a written packet reads back");
            }
        }
        if (const auto* pub = p.get<Publish>()) {
            for (auto format : {PayloadFormat::Json, PayloadFormat::Text, PayloadFormat::Binary}) {
                out.clear();
                values_for_publish(index(), format, pub->topic, pub->payload, out);
            }
        }
        rest = rest.subspan((*d)->consumed);
    }
    return 0;
}
