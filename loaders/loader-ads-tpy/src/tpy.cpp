/*
 * Turns a TwinCAT project information document into ADS variables. The setters just remember the
 * latest source, a path or shared bytes, under the mutex. load_variables copies that choice, reads
 * the file when it is a path, parses the XML with tpy_parse and hands the symbols with the chosen
 * points to map_ads_symbols. get_variables wraps the same work in a task, and failures travel back
 * as error text.
 */
#include "wirebench/loaders/ads/tpy.hpp"

#include "wirebench/core/settings.hpp"

#include <pugixml.hpp>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fmt/format.h>
#include <fstream>
#include <sys/stat.h>

namespace wb::loaders::ads {

namespace {

// Drops a namespace prefix, so "t:Symbol" matches "Symbol". The view points into the node's own
// name and lives no longer than the document.
std::string_view local_name(const char* name) {
    std::string_view n(name);
    const std::size_t colon = n.rfind(':');
    return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

// Looks at direct children and returns the first match in document order. An empty parent has no
// children, so a lookup on a missing node gives an empty node again.
pugi::xml_node tpy_find_child(pugi::xml_node parent, std::string_view name) {
    for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling())
        if (c.type() == pugi::node_element && local_name(c.name()) == name) return c;
    return {};
}

// A missing child, an empty one and one holding just white space all give "", so callers can't
// tell them apart.
std::string tpy_child_text(pugi::xml_node parent, std::string_view name) {
    const pugi::xml_node c = tpy_find_child(parent, name);
    if (!c) return {};
    return trim_unicode_space(c.text().get());
}

// Decimal with an optional "+"; anything else (hex, a sign, overflow) is 0.
std::uint32_t tpy_number(pugi::xml_node parent, std::string_view name) {
    std::string text = tpy_child_text(parent, name);
    std::string_view t(text);
    // std::from_chars takes no "+", so one is removed here; a second one still fails below and
    // gives 0.
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    if (t.empty()) return 0;
    std::uint32_t v = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v, 10);
    // The end check rejects partly read text: "0x4040" stops at the "x" after reading 0, and "12
    // a" stops after 12. 4294967296 fails with a range error instead.
    if (ec != std::errc() || end != t.data() + t.size()) return 0;
    return v;
}

LoaderValue<std::vector<std::uint8_t>> read_tpy_file(const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(fmt::format("read {}: {}", path, std::strerror(errno)));
    // Checked from the file's metadata, before a buffer of that size is allocated.
    if (static_cast<std::uint64_t>(st.st_size) > kTpyMaxBytes)
        return std::unexpected(fmt::format("read {}: the file has {} bytes, more than the {} bytes a TPY file may have",
                                           path, st.st_size, kTpyMaxBytes));
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(fmt::format("read {}: {}", path, std::strerror(errno)));
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size));
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (in.bad()) return std::unexpected(fmt::format("read {}: {}", path, std::strerror(errno)));
    // The file may have shrunk since stat; keeping just the bytes read leaves no zero padding
    // behind the document. If it grew, the part beyond the stat size is not read.
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
}

}  // namespace

LoaderValue<std::vector<TpySymbol>> tpy_parse(std::span<const std::uint8_t> bytes) {
    pugi::xml_document doc;
    // The default options: no DOCTYPE node is kept, so no declaration in it ever takes effect.
    const pugi::xml_parse_result parsed = doc.load_buffer(bytes.data(), bytes.size(), pugi::parse_default);
    if (!parsed) return std::unexpected(fmt::format("{} at offset {}", parsed.description(), parsed.offset));

    std::vector<TpySymbol> out;
    const pugi::xml_node root = doc.document_element();
    // PlcProjectInfo may be a child of the root. Otherwise the root itself is searched, whatever
    // its name. Once the child exists there is no fallback to Symbols directly under the root.
    const pugi::xml_node info = tpy_find_child(root, "PlcProjectInfo");
    const pugi::xml_node symbols = tpy_find_child(info ? info : root, "Symbols");
    // A well-formed document without Symbols is an empty list, not an error.
    if (!symbols) return out;
    for (pugi::xml_node s = symbols.first_child(); s; s = s.next_sibling()) {
        if (s.type() != pugi::node_element || local_name(s.name()) != "Symbol") continue;
        std::string name = tpy_child_text(s, "Name");
        // The name is the one required field; other missing fields stay empty or 0.
        if (name.empty()) continue;
        TpySymbol sym;
        sym.name = std::move(name);
        sym.type = tpy_child_text(s, "Type");
        sym.comment = tpy_child_text(s, "Comment");
        sym.index_group = tpy_number(s, "IGroup");
        sym.index_offset = tpy_number(s, "IOffset");
        sym.bit_size = tpy_number(s, "BitSize");
        out.push_back(std::move(sym));
    }
    return out;
}

// The path is not opened here, so a missing file shows up in load_variables.
LoaderResult AdsTpyLoader::set_file(const std::string& path) {
    std::lock_guard lock(mutex_);
    source_ = path;
    return {};
}

LoaderResult AdsTpyLoader::set_bytes(const std::string& /*name*/, std::vector<std::uint8_t> bytes) {
    // Refused before the lock, so the earlier source stays in place.
    if (bytes.size() > kTpyMaxBytes)
        return std::unexpected(
            fmt::format("the file has {} bytes, more than the {} bytes a TPY file may have", bytes.size(), kTpyMaxBytes));
    // Held by shared pointer, so load_variables copies a pointer under the lock and not the whole
    // document.
    auto shared = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
    std::lock_guard lock(mutex_);
    source_ = std::move(shared);
    return {};
}

LoaderResult AdsTpyLoader::set_settings(const nlohmann::json& /*settings*/) { return {}; }

Task<LoaderValue<std::vector<VarMachineDto>>> AdsTpyLoader::get_machines() {
    VarMachineDto machine;
    machine.name = "Machine";
    std::vector<VarMachineDto> machines;
    machines.push_back(std::move(machine));
    co_return machines;
}

Task<LoaderValue<std::vector<std::string>>> AdsTpyLoader::get_points(VarMachineDto /*machine*/) {
    co_return ads_symbol_points();
}

LoaderValue<std::vector<VariableDef>> AdsTpyLoader::load_variables(const std::vector<std::string>& points) const {
    // Works on a copy of the choice, so reading and parsing run without the lock and a setter
    // called meanwhile affects the next load.
    std::variant<std::monostate, std::string, Bytes> source;
    {
        std::lock_guard lock(mutex_);
        source = source_;
    }
    Bytes bytes;
    if (auto* held = std::get_if<Bytes>(&source)) {
        bytes = *held;
    } else if (auto* path = std::get_if<std::string>(&source)) {
        auto read = read_tpy_file(*path);
        if (!read) return std::unexpected(std::move(read.error()));
        bytes = std::make_shared<const std::vector<std::uint8_t>>(std::move(*read));
    } else {
        return std::unexpected(std::string("no TPY file selected"));
    }

    auto parsed = tpy_parse(*bytes);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    std::vector<AdsSymbol> symbols;
    symbols.reserve(parsed->size());
    // The strings are moved out of the parsed list, which is not used afterwards; bit_size is left
    // behind.
    for (TpySymbol& t : *parsed) {
        AdsSymbol s;
        s.name = std::move(t.name);
        s.type_name = std::move(t.type);
        s.comment = std::move(t.comment);
        s.index_group = t.index_group;
        s.index_offset = t.index_offset;
        symbols.push_back(std::move(s));
    }
    return map_ads_symbols(symbols, points);
}

Task<LoaderValue<LoadVariablesResult>> AdsTpyLoader::get_variables(VarMachineDto /*machine*/,
                                                                   std::vector<std::string> points) {
    auto loaded = load_variables(points);
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
    LoadVariablesResult result;
    result.variables = std::move(*loaded);
    co_return result;
}

}  // namespace wb::loaders::ads
