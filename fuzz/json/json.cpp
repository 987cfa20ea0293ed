// The JSON parser and the record readers over arbitrary text.
//
// - json::parse and a record read from the same text agree: what the parser refuses no record
//   reads (a record skips unknown members, and skipping must refuse what parsing refuses).
// - A record read from text equals the one read from the parsed value, and both fail together.
// - A record written reads back equal and writes the same text again, in both styles.
// - A parsed value written as text parses back equal.
#include "fuzz.hpp"

#include "wirebench/core/json/read.hpp"
#include "wirebench/core/json/record.hpp"
#include "wirebench/core/json/variable.hpp"
#include "wirebench/core/json/write.hpp"

#include <array>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace wb::fuzz {
namespace {

enum class Shade : std::uint8_t { Red, Green, Blue };

struct Leaf {
    std::string id;
    bool on = false;
    std::optional<std::int32_t> level;
    friend bool operator==(const Leaf&, const Leaf&) = default;
};

// Every codec the record kit has, so that each member reader is reached.
struct Sample {
    std::string name;
    std::uint32_t count = 0;
    std::uint8_t small = 0;
    std::uint16_t word = 0;
    std::uint64_t big = 0;
    std::int8_t tiny = 0;
    std::int16_t shorty = 0;
    std::int64_t offset = 0;
    double ratio = 0.5;
    std::optional<std::string> note;
    std::vector<Leaf> leaves;
    Shade shade = Shade::Red;
    std::map<std::string, std::string> tags;
    nlohmann::json extra;
    std::array<double, 2> point{};
    nlohmann::json settings = nlohmann::json::object();
    friend bool operator==(const Sample&, const Sample&) = default;
};

}  // namespace
}  // namespace wb::fuzz

namespace wb::fuzz {
namespace {

const json::Enum& json_enum(json::Tag<Shade>) {
    static const json::Enum e{"Red", "Green", "Blue"};
    return e;
}

const json::Record& json_record(json::Tag<Leaf>) {
    static const json::Record r("Leaf", {
        json::required<&Leaf::id>("id"),
        json::defaulted<&Leaf::on>("on"),
        json::defaulted<&Leaf::level>("level"),
    });
    return r;
}

const json::Record& json_record(json::Tag<Sample>) {
    static const json::Record r("Sample", {
        json::required<&Sample::name>("name"),
        json::required<&Sample::count>("count"),
        json::defaulted<&Sample::small>("small"),
        json::defaulted<&Sample::word>("word"),
        json::defaulted<&Sample::big>("big"),
        json::defaulted<&Sample::tiny>("tiny"),
        json::defaulted<&Sample::shorty>("shorty"),
        json::defaulted<&Sample::offset>("offset"),
        json::defaulted<&Sample::ratio>("ratio"),
        json::defaulted<&Sample::note>("note"),
        json::defaulted<&Sample::leaves>("leaves"),
        json::defaulted<&Sample::shade>("shade"),
        json::defaulted<&Sample::tags>("tags"),
        json::defaulted<&Sample::extra>("extra"),
        json::defaulted<&Sample::point>("point"),
        json::defaulted<&Sample::settings>("settings", json::object_codec()),
    });
    return r;
}

// Whether some object of the text repeats a key. A parsed value keeps only the last of repeated
// keys while the text reader meets every one in turn, so the two readers may rightly differ there.
class DuplicateKeys final : public nlohmann::json::json_sax_t {
public:
    bool found = false;
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override {
        keys_.emplace_back();
        return true;
    }
    bool key(string_t& k) override {
        if (!keys_.back().insert(k).second) found = true;
        return !found;
    }
    bool end_object() override {
        keys_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    std::vector<std::set<std::string>> keys_;
};

bool has_duplicate_keys(std::string_view text) {
    DuplicateKeys sax;
    nlohmann::json::sax_parse(text, &sax);
    return sax.found;
}

template <class T>
void check_record(std::string_view text, const std::expected<nlohmann::json, json::ReadError>& parsed) {
    auto from_text = json::from_text<T>(text);
    if (!parsed) {
        check(!from_text, "a record was read from text that json::parse refuses");
        return;
    }
    if (!has_duplicate_keys(text)) {
        auto from_value = json::from_value<T>(*parsed);
        check(from_text.has_value() == from_value.has_value(), "text and value readers disagree on success");
        if (from_text) check(*from_text == *from_value, "text and value readers read different records");
    }
    if (!from_text) return;

    for (json::Style style : {json::Style::Compact, json::Style::Pretty}) {
        const std::string written = json::to_text(*from_text, style);
        auto again = json::from_text<T>(written);
        check(again.has_value(), "a written record does not read back");
        check(*again == *from_text, "a written record reads back different");
        check(json::to_text(*again, style) == written, "a record read back writes different text");
    }
    auto as_value = json::from_value<T>(json::to_value(*from_text));
    check(as_value && *as_value == *from_text, "a record's JSON value reads back different");
}

}  // namespace
}  // namespace wb::fuzz

namespace {

// The body lives outside the extern "C" function: g++ 12 gives lambdas (and their coroutine
// frames) inside such a function clashing assembler names.
int one_input(const std::uint8_t* data, std::size_t size) {
    using namespace wb;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = json::parse(text);
    if (parsed) {
        for (json::Style style : {json::Style::Compact, json::Style::Pretty}) {
            auto again = json::parse(json::dump(*parsed, style));
            fuzz::check(again && *again == *parsed, "a parsed value written as text parses back different");
        }
    }
    fuzz::check_record<fuzz::Sample>(text, parsed);
    fuzz::check_record<std::vector<VariableDef>>(text, parsed);
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { return one_input(data, size); }
