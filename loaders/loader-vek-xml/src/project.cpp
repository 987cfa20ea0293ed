// Reading projects: loose documents, in-memory files and zip archives, and the queries the two
// variable builders ask of them.

#include "wirebench/loaders/vek/project.hpp"

#include "wirebench/core/ascii.hpp"
#include "wirebench/core/settings.hpp"
#include "wirebench/core/utf8.hpp"
#include "wirebench/loaders/vek/builtin.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <unordered_set>

namespace wb::loaders::vek {
namespace {

// A section is named by the local name of a document's root element, the key add_document files it
// under. The match is exact, case included, so a root differing only in case is stored but not
// found by the queries using these constants.
constexpr std::string_view kPntSection = "Tav.Orb.Pnt.Config";
constexpr std::string_view kSimSection = "Tav.Orb.Sim.Config";
constexpr std::string_view kModiconSection = "Tav.Orb.Modicon.Config";

struct Placeholder {
    std::string_view text;
    std::string_view value;
};
// Only archive entries carry these; loose files and in-memory documents are taken as they are.
constexpr std::array<Placeholder, 3> kArchivePlaceholders{{
    {"{%Alarm department%}", "000"},
    {"{%Equipment sequence no%}", "01"},
    {"{%Friendly name%}", "Machine"},
}};

// Drops the namespace prefix, so "a:Point" and "Point" both compare as "Point". The view points
// into the document's own memory and is valid only while that document lives.
std::string_view local_name(pugi::xml_node node) {
    std::string_view name = node.name();
    const auto colon = name.rfind(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// Accepts any ASCII casing, so "plant.XML" counts. For archives this picks the entries to read;
// for files on disk it decides between parsing and unzipping.
bool ends_with_xml(std::string_view name) {
    return name.size() >= 4 && iequals_ascii(name.substr(name.size() - 4), ".xml");
}

// A dropped document is not an error for the caller, but the user should learn why a section
// came out empty.
void report_dropped(std::string_view what, std::string_view reason) {
    fmt::print(stderr, "project reader: dropped {}: {}\n", what, reason);
}

// Parses one document and files it under its root's local name, after those already stored there.
// Malformed XML is reported and dropped while the load goes on, so a successful load can still
// give a project with no sections.
void add_document(VekProject& project, const void* data, std::size_t size, std::string_view label) {
    auto doc = std::make_unique<pugi::xml_document>();
    // load_buffer parses a private copy, so the caller may free or reuse its buffer once this
    // returns.
    const pugi::xml_parse_result parsed = doc->load_buffer(data, size);
    if (!parsed) {
        report_dropped(label, fmt::format("{} at offset {}", parsed.description(), parsed.offset));
        return;
    }
    const pugi::xml_node root = doc->document_element();
    if (!root) {
        report_dropped(label, "no root element");
        return;
    }
    auto& docs = project.sections[std::string(local_name(root))];
    // Documents are held by pointer because node handles refer into them: growing or merging the
    // vectors moves the pointers, not the parsed trees.
    docs.push_back(std::move(doc));
}

// Builds the result in a single left-to-right pass, so inserted text is not searched again. An
// empty search string must not be passed: every search would then hit at the same position and the
// loop would not end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    for (std::size_t hit; (hit = text.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
        out.append(text, pos, hit - pos);
        out.append(to);
    }
    out.append(text, pos);
    text = std::move(out);
}

// Works on the raw text before parsing, so placeholders are filled in attributes as well as in
// element content. For example "{%Alarm department%}7" becomes "0007".
void apply_placeholders(std::string& text) {
    bool any = false;
    for (const auto& p : kArchivePlaceholders) any = any || text.find(p.text) != std::string::npos;
    // The cheap search comes first, so entries without placeholders skip the UTF-8 check. Text
    // that is not valid UTF-8 is left exactly as it was, placeholders included.
    if (!any || !is_valid_utf8(text)) return;
    for (const auto& p : kArchivePlaceholders) replace_all(text, p.text, p.value);
}

std::string label_of(std::string_view name, std::string_view fallback) {
    return name.empty() ? std::string(fallback) : std::string(name);
}

// Looks for the "PK" signature followed by 3, 5 or 7. The size test comes first because the bytes
// are indexed directly; shorter input is treated as XML.
bool is_archive(std::span<const std::uint8_t> bytes) {
    return bytes.size() >= 4 && bytes[0] == 0x50 && bytes[1] == 0x4B &&
           (bytes[2] == 3 || bytes[2] == 5 || bytes[2] == 7);
}

// One deleter serves both handle types; unique_ptr picks the overload from the pointer. The
// archive is discarded rather than closed, as nothing is ever written back.
struct ZipCloser {
    void operator()(zip_t* z) const { zip_discard(z); }
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};

std::expected<std::string, std::string> read_file(const std::string& path) {
    // Non-blocking, so that a FIFO given as a project cannot hang the load before it is refused.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::unexpected(fmt::format("read {}: {}", path, std::strerror(errno)));
    // Closes the descriptor on each of the return paths below.
    struct Fd {
        int fd;
        ~Fd() { ::close(fd); }
    } guard{fd};
    struct stat st {};
    // Asks about the open descriptor rather than the path, so the checks apply to the very file
    // that is read, even if the path is replaced meanwhile.
    if (::fstat(fd, &st) != 0) return std::unexpected(fmt::format("read {}: {}", path, std::strerror(errno)));
    if (!S_ISREG(st.st_mode)) return std::unexpected(fmt::format("read {}: not a regular file", path));
    if (static_cast<std::uint64_t>(st.st_size) > kMaxProjectFileBytes)
        return std::unexpected(fmt::format("read {}: file larger than {} bytes", path, kMaxProjectFileBytes));
    std::string bytes;
    bytes.resize(static_cast<std::size_t>(st.st_size));
    // Counts the bytes actually read. The buffer is usually larger than this, and only the first
    // "got" bytes mean anything until the final resize.
    std::size_t got = 0;
    for (;;) {
        if (got == bytes.size()) {
            // The file may have grown since fstat: read on, within the cap.
            if (bytes.size() >= kMaxProjectFileBytes)
                return std::unexpected(fmt::format("read {}: file larger than {} bytes", path, kMaxProjectFileBytes));
            // There must be room before each read: a read of zero bytes returns 0, which the loop
            // below would take for the end of the file. This also covers files whose reported size
            // is 0.
            bytes.resize(std::min<std::size_t>(kMaxProjectFileBytes + 1, bytes.size() + 65536));
        }
        const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0) {
            // A signal interrupted the call before any data arrived; nothing is lost by asking
            // again.
            if (errno == EINTR) continue;
            return std::unexpected(fmt::format("read {}: {}", path, std::strerror(errno)));
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got > kMaxProjectFileBytes)
        return std::unexpected(fmt::format("read {}: file larger than {} bytes", path, kMaxProjectFileBytes));
    // Cuts off the unread tail, which would otherwise reach the parser as zero bytes.
    bytes.resize(got);
    return bytes;
}

// A view, not a copy: the string must stay alive and unchanged while the span is in use.
std::span<const std::uint8_t> as_bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

// ---- loading ----------------------------------------------------------------------------------

ProjectResult read_project_archive(std::span<const std::uint8_t> bytes, std::string_view name) {
    // Returns an error when the archive or an entry cannot be opened or a size limit is passed. An
    // entry that fails while inflating, or that is not well-formed XML, is only dropped, and the
    // others are kept.
    zip_error_t error;
    zip_error_init(&error);
    // The 0 tells libzip not to free the buffer. It reads straight from the caller's bytes, which
    // must outlive the archive handle; the project returned holds no reference to them.
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    std::unique_ptr<zip_t, ZipCloser> archive;
    if (source) {
        archive.reset(zip_open_from_source(source, ZIP_RDONLY, &error));
        // A successful open hands the source over to the archive; after a failed one it still
        // belongs to us and has to be freed here.
        if (!archive) zip_source_free(source);
    }
    if (!archive) {
        // The message belongs to the error object, so it is copied into a string before
        // zip_error_fini releases it.
        std::string reason = zip_error_strerror(&error);
        zip_error_fini(&error);
        return std::unexpected("zip open: " + reason);
    }
    zip_error_fini(&error);

    VekProject project;
    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    // Running total over all entries, kept next to the per-entry limit because many entries of
    // modest size can still add up to too much memory. Bytes of an entry that later fails stay
    // counted.
    std::uint64_t inflated = 0;
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        // Declared inside the loop, and after the archive, so that each entry is closed before the
        // next is opened and before the archive itself goes away.
        std::unique_ptr<zip_file_t, ZipCloser> file(zip_fopen_index(archive.get(), index, 0));
        if (!file) return std::unexpected(fmt::format("zip entry {}: {}", i, zip_strerror(archive.get())));
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(archive.get(), index, 0, &st) != 0)
            return std::unexpected(fmt::format("zip entry {}: {}", i, zip_strerror(archive.get())));
        // The name is owned by the archive and stays readable as long as the archive is open. A
        // missing name becomes empty, which the suffix test then skips.
        const std::string_view entry_name = (st.valid & ZIP_STAT_NAME) && st.name ? st.name : "";
        const std::uint64_t declared = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
        // Directories, empty entries and other file types are skipped without a report.
        if (declared == 0 || !ends_with_xml(entry_name)) continue;

        // The declared size only sizes the first buffer: the count that matters is what inflates.
        std::string content;
        // The extra byte leaves room for the read that finds the end. An entry declared as 1000
        // bytes gets 1001: after 1000 bytes one is still free, the next read returns 0, and the
        // buffer never has to grow.
        content.resize(static_cast<std::size_t>(std::min(declared, kMaxArchiveEntryBytes) + 1));
        std::size_t got = 0;
        bool failed = false;
        for (;;) {
            if (got == content.size()) {
                if (content.size() > kMaxArchiveEntryBytes)
                    return std::unexpected(fmt::format("zip entry {}: {} inflates to more than {} bytes", i,
                                                       entry_name, kMaxArchiveEntryBytes));
                // Doubling handles entries that inflate beyond their declared size. The buffer
                // stops at one byte over the limit, just enough to notice that the limit was
                // passed.
                content.resize(std::min<std::size_t>(kMaxArchiveEntryBytes + 1, content.size() * 2));
            }
            const zip_int64_t n = zip_fread(file.get(), content.data() + got, content.size() - got);
            if (n < 0) {
                report_dropped(fmt::format("{} entry {}", label_of(name, "archive"), entry_name),
                               zip_file_strerror(file.get()));
                failed = true;
                break;
            }
            if (n == 0) break;
            got += static_cast<std::size_t>(n);
            inflated += static_cast<std::uint64_t>(n);
            // Checked after each read, so an oversized entry stops the load as soon as it passes
            // the limit instead of being inflated to its end.
            if (got > kMaxArchiveEntryBytes)
                return std::unexpected(fmt::format("zip entry {}: {} inflates to more than {} bytes", i, entry_name,
                                                   kMaxArchiveEntryBytes));
            if (inflated > kMaxArchiveBytes)
                return std::unexpected(fmt::format("zip entry {}: the archive inflates to more than {} bytes", i,
                                                   kMaxArchiveBytes));
        }
        if (failed) continue;
        content.resize(got);
        // Must come before parsing, since the replacement works on text and not on nodes.
        apply_placeholders(content);
        add_document(project, content.data(), content.size(),
                     fmt::format("{} entry {}", label_of(name, "archive"), entry_name));
    }
    return project;
}

// Chooses by content, whereas load_project_file chooses by name. Here the name serves only as a
// label in messages, so an archive is recognised even if it is called "x.xml".
ProjectResult load_project_bytes(std::span<const std::uint8_t> bytes, std::string_view name) {
    if (is_archive(bytes)) return read_project_archive(bytes, name);
    VekProject project;
    add_document(project, bytes.data(), bytes.size(), label_of(name, "in-memory document"));
    return project;
}

ProjectResult load_project_file(const std::string& path) {
    auto bytes = read_file(path);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    // The suffix alone decides: anything not ending in ".xml" is opened as an archive, and loose
    // XML under another name fails with a zip error.
    if (ends_with_xml(path)) {
        VekProject project;
        add_document(project, bytes->data(), bytes->size(), path);
        return project;
    }
    // The span refers to the local buffer, which lives until this call has returned; by then the
    // parsed documents have their own copies.
    return read_project_archive(as_bytes(*bytes), path);
}

// Appends the documents of each section after those already there and keeps their order. Only
// pointers move, so node handles taken earlier stay valid. Afterwards the source project holds
// null documents and must not be queried.
void merge_project(VekProject& into, VekProject&& from) {
    for (auto& [section, docs] : from.sections) {
        auto& target = into.sections[section];
        for (auto& doc : docs) target.push_back(std::move(doc));
    }
}

// All or nothing: the first path that cannot be loaded ends the call with its error, and what was
// read before it is discarded. Path order matters, because where elements share a name the queries
// prefer the first or the last one read.
ProjectResult load_project_files(std::span<const std::string> paths) {
    VekProject project;
    for (const auto& path : paths) {
        auto one = load_project_file(path);
        if (!one) return one;
        merge_project(project, std::move(*one));
    }
    return project;
}

// Same rules as load_project_files: buffers are merged in the order given, and the first error
// ends the call.
ProjectResult load_project_buffers(std::span<const NamedBuffer> buffers) {
    VekProject project;
    for (const auto& buffer : buffers) {
        auto one = load_project_bytes(buffer.bytes, buffer.name);
        if (!one) return one;
        merge_project(project, std::move(*one));
    }
    return project;
}

// ---- queries ----------------------------------------------------------------------------------

std::vector<pugi::xml_node> section_elements(const VekProject& project, std::string_view section,
                                             std::string_view element) {
    // Collects the matching direct children of each root, document by document in load order;
    // deeper elements are not visited. The nodes are handles into the project, which has to
    // outlive them.
    std::vector<pugi::xml_node> out;
    const auto it = project.sections.find(section);
    if (it == project.sections.end()) return out;
    for (const auto& doc : it->second) {
        for (pugi::xml_node child : doc->document_element().children()) {
            if (child.type() == pugi::node_element && local_name(child) == element) out.push_back(child);
        }
    }
    return out;
}

// Like section_elements, but below a single element. It returns the matches in document order, or
// an empty vector when there are none or the element is null.
std::vector<pugi::xml_node> children_named(pugi::xml_node element, std::string_view name) {
    std::vector<pugi::xml_node> out;
    for (pugi::xml_node child : element.children())
        if (child.type() == pugi::node_element && local_name(child) == name) out.push_back(child);
    return out;
}

// Only the first child of that name counts, even if it is empty and a later one is not. A missing
// child and an empty one both give an empty string, so callers cannot tell them apart.
std::string child_text(pugi::xml_node element, std::string_view name) {
    for (pugi::xml_node child : element.children()) {
        if (child.type() != pugi::node_element || local_name(child) != name) continue;
        std::string text;
        // Text may be split into several nodes around comments or CDATA, so the pieces are joined
        // before trimming: "A" followed by a CDATA "1" reads as "A1". Text inside nested elements
        // is left out.
        for (pugi::xml_node part : child.children())
            if (part.type() == pugi::node_pcdata || part.type() == pugi::node_cdata) text += part.value();
        return trim_unicode_space(text);
    }
    return {};
}

// The whole text has to be one decimal number within range; otherwise the result is 0, the same as
// for a missing child. "+12" gives 12 and "-5" gives -5, while "+-5", "12a" and "2147483648" all
// give 0.
std::int32_t child_i32(pugi::xml_node element, std::string_view name) {
    const std::string text = child_text(element, name);
    std::string_view digits = text;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    // from_chars takes a "-" itself but no "+", and no second sign after ours.
    if (digits.empty() || (digits.front() == '-' && text.front() == '+')) return 0;
    std::int32_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 10);
    // from_chars stops quietly at the first character it cannot use, so the end position has to be
    // checked too, or "12a" would pass as 12.
    if (ec != std::errc{} || end != digits.data() + digits.size()) return 0;
    return value;
}

// Follows child_i32 in giving 0 for whatever it cannot read in full. ".5" gives 0.5 and "+1.5e3"
// gives 1500, while "1,5" and "1e999" give 0. The decimal point is a dot whatever the locale.
double child_f64(pugi::xml_node element, std::string_view name) {
    const std::string text = child_text(element, name);
    std::string_view s = text;
    std::string_view body = s;
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) body.remove_prefix(1);
    // Decimal notation only: from_chars would also take "inf", "nan" and hexadecimal forms.
    const bool starts_decimal = !body.empty() && ((body.front() >= '0' && body.front() <= '9') ||
                                                  (body.front() == '.' && body.size() > 1 && body[1] >= '0' &&
                                                   body[1] <= '9'));
    if (!starts_decimal) return 0.0;
    // The plus sign is dropped because from_chars rejects it; a minus is left for from_chars to
    // apply.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    double value = 0.0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
    if (ec != std::errc{} || end != s.data() + s.size()) return 0.0;
    return value;
}

namespace {

// Calls f(element, designation) for each `element` of `section` whose "Designation" is one of the
// selected ones, in element order. The selection is looked up in a set: selecting every point of
// a large project stays linear.
template <class F>
void for_each_selected(const VekProject& project, std::string_view section, std::string_view element,
                       std::span<const std::string> selected, F&& f) {
    // The set holds views of the caller's strings, which stay in place during the call. A
    // designation selected twice still matches once per element, and one that matches nothing is
    // passed over silently.
    const std::unordered_set<std::string_view> wanted(selected.begin(), selected.end());
    for (pugi::xml_node e : section_elements(project, section, element)) {
        std::string designation = child_text(e, "Designation");
        // The test must come before the move, as it looks at the string that is then handed to f.
        if (wanted.contains(std::string_view(designation))) f(e, std::move(designation));
    }
}

}  // namespace

// Records follow the order of the elements in the project, not that of the selection, and two
// points sharing a selected designation both appear. Numbers that are missing or malformed are
// read as 0.
std::vector<SimPointRecord> read_sim_points(const VekProject& project, std::span<const std::string> selected) {
    std::vector<SimPointRecord> out;
    for_each_selected(project, kSimSection, "Point", selected, [&](pugi::xml_node e, std::string designation) {
        SimPointRecord r;
        r.designation = std::move(designation);
        r.plc = child_text(e, "PLC");
        r.input_type = child_text(e, "InputType");
        r.input_block = child_i32(e, "InputBlock");
        r.input_word = child_i32(e, "InputWord");
        r.input_bit = child_i32(e, "InputBit");
        r.output_type1 = child_text(e, "OutputType1");
        r.output_block1 = child_i32(e, "OutputBlock1");
        r.output_word1 = child_i32(e, "OutputWord1");
        r.output_bit1 = child_i32(e, "OutputBit1");
        r.output_type2 = child_text(e, "OutputType2");
        r.output_block2 = child_i32(e, "OutputBlock2");
        r.output_word2 = child_i32(e, "OutputWord2");
        r.output_bit2 = child_i32(e, "OutputBit2");
        r.parameter_type = child_text(e, "ParameterType");
        r.parameter_block = child_i32(e, "ParameterBlock");
        r.parameter_word = child_i32(e, "ParameterWord");
        out.push_back(std::move(r));
    });
    return out;
}

std::vector<ModiconPointRecord> read_modicon_points(const VekProject& project,
                                                    std::span<const std::string> selected) {
    // Same selection and order as read_sim_points, but the addresses are kept as text and not
    // parsed here.
    std::vector<ModiconPointRecord> out;
    for_each_selected(project, kModiconSection, "ModiconPoint", selected, [&](pugi::xml_node e,
                                                                               std::string designation) {
        ModiconPointRecord r;
        r.designation = std::move(designation);
        r.plc = child_text(e, "PLC");
        r.input_type = child_text(e, "InputType");
        r.inp_addr = child_text(e, "InpAddr");
        r.output_type1 = child_text(e, "OutputType1");
        r.out_addr1 = child_text(e, "OutAddr1");
        r.output_type2 = child_text(e, "OutputType2");
        r.out_addr2 = child_text(e, "OutAddr2");
        r.parameter_type = child_text(e, "ParameterType");
        r.prm_addr = child_text(e, "PrmAddr");
        out.push_back(std::move(r));
    });
    return out;
}

// ---- block parameters -------------------------------------------------------------------------

LanguageMap build_language_map(const VekProject& project) {
    LanguageMap map;
    // Sections in name order, so that two sections giving one key resolve the same way every run.
    for (const auto& [section, docs] : project.sections) {
        for (const auto& doc : docs) {
            for (pugi::xml_node e : doc->document_element().children()) {
                if (e.type() != pugi::node_element || local_name(e) != "Language") continue;
                std::string designation = child_text(e, "Designation");
                // Without a designation there is no key to store the text under.
                if (designation.empty()) continue;
                std::string text = child_text(e, "LanguageText");
                // Each text is stored twice: under "section::designation" and under the bare
                // designation. If sections A and B both define "N1", then "A::N1" and "B::N1" keep
                // their own texts and plain "N1" ends up with B's, as the later one overwrites.
                // This line copies both strings and so must stay ahead of the next, which moves
                // them.
                map.insert_or_assign(section + "::" + designation, text);
                map.insert_or_assign(std::move(designation), std::move(text));
            }
        }
    }
    return map;
}

// The project's own text wins over the built-in one, even when it is empty. The result is empty
// only if neither knows the key, which lets callers choose their own fallback.
std::optional<std::string> lookup_text(const LanguageMap& map, std::string_view key) {
    if (const auto it = map.find(std::string(key)); it != map.end()) return it->second;
    if (const auto text = builtin_text(key)) return std::string(*text);
    return std::nullopt;
}

namespace {

constexpr std::string_view kNewerRevision = "9.0";
constexpr std::string_view kBuiltinRevision = "8.1";

// "…9.0" names the same standard definition as "…8.1" in the built-in tables.
std::optional<std::string> as_builtin_revision(std::string_view id) {
    // Only the ending is exchanged: "Motor9.0" becomes "Motor8.1". Any other ending gives nothing,
    // so callers try this only after the exact id has failed.
    if (!id.ends_with(kNewerRevision)) return std::nullopt;
    std::string out(id.substr(0, id.size() - kNewerRevision.size()));
    out += kBuiltinRevision;
    return out;
}

// Gives the block algorithm id for a built-in point type. The exact name is tried first, so a
// built-in entry for the newer revision would take precedence over the older one.
std::optional<std::string> builtin_point_type_or_revision(std::string_view name) {
    if (const auto id = builtin_point_type(name)) return std::string(*id);
    if (const auto older = as_builtin_revision(name))
        if (const auto id = builtin_point_type(*older)) return std::string(*id);
    return std::nullopt;
}

// A parameter before it is resolved against the language map.
struct Parameter {
    // builtin_parameters fills this struct by position. Fields must keep their declared order,
    // because swapping two of the same type would still compile and silently mix up their values.
    std::string key, name_id, unit_id, grouping_text;
    double min_write_value = 0.0, max_write_value = 0.0;
    std::int32_t read_offset = 0, read_bit_no = 0, type = 0, size = 0, write_access = 0, format = 0,
                 sort_order_no = 0;
};

std::vector<Parameter> project_parameters(pugi::xml_node algo, std::string_view io_system) {
    std::vector<Parameter> out;
    for (pugi::xml_node e : children_named(algo, "BlockAlgoParameter")) {
        Parameter p;
        const auto addresses = children_named(e, "BlockAlgoAddress");
        // A parameter without any address element applies to every IO system and keeps offset 0
        // and bit 0. Once it has addresses, one of them must name the requested system, and the
        // first that does is used.
        if (!addresses.empty()) {
            const auto it = std::ranges::find_if(
                addresses, [&](pugi::xml_node a) { return child_text(a, "IoSystem") == io_system; });
            if (it == addresses.end()) continue;  // addressed, but not for this IO system
            p.read_offset = child_i32(*it, "ReadOffset");
            p.read_bit_no = child_i32(*it, "ReadBitNo");
        }
        p.key = child_text(e, "ParameterKey");
        p.name_id = child_text(e, "ParameterNameId");
        p.unit_id = child_text(e, "UnitId");
        p.grouping_text = child_text(e, "GroupingText");
        p.min_write_value = child_f64(e, "MinWriteValue");
        p.max_write_value = child_f64(e, "MaxWriteValue");
        p.type = child_i32(e, "Type");
        p.size = child_i32(e, "Size");
        p.write_access = child_i32(e, "WriteAccess");
        p.format = child_i32(e, "Format");
        p.sort_order_no = child_i32(e, "SortOrderNo");
        out.push_back(std::move(p));
    }
    return out;
}

std::vector<Parameter> builtin_parameters(std::span<const BuiltinParamRow> rows, std::string_view io_system) {
    std::vector<Parameter> out;
    for (const auto& row : rows) {
        if (!row.detail) continue;  // columns unknown to this build: no variable rather than a guess
        const BuiltinParamDetail& d = *row.detail;
        // Unlike a project parameter, a built-in row has exactly one address, so it is either for
        // this IO system or left out.
        if (d.address.io_system != io_system) continue;
        out.push_back({std::string(row.parameter_key), std::string(d.parameter_name_id), std::string(d.unit_id),
                       std::string(d.grouping_text), d.min_write_value, d.max_write_value, d.address.read_offset,
                       d.address.read_bit_no, d.type, d.size, d.write_access, d.format, d.sort_order_no});
    }
    return out;
}

}  // namespace

std::string too_many_variables_text() {
    return fmt::format("the selected points make more than {} variables; select fewer points", kMaxProjectVariables);
}

std::expected<std::vector<PointBlockParameter>, std::string> collect_block_parameters(
    const VekProject& project, std::string_view io_system, std::span<const std::string> selected) {
    // Works in steps: selected entities, then point type to algorithm id, then the algorithm's
    // parameters, then one copy of those per entity. Project definitions are preferred over
    // built-in ones at each lookup, and an entity whose type is unknown adds nothing.
    struct Entity {
        std::string designation, point_type_id;
    };
    std::vector<Entity> entities;
    for_each_selected(project, kPntSection, "Entity", selected, [&](pugi::xml_node e, std::string designation) {
        entities.push_back({std::move(designation), child_text(e, "PointTypeId")});
    });
    std::vector<PointBlockParameter> out;
    // Leaves before the point types, algorithms and texts of the project are indexed, which would
    // be wasted work without entities.
    if (entities.empty()) return out;

    // Point types and algorithms by name, the first of a name winning, so that a project of many
    // of each is read in linear time.
    std::unordered_set<std::string_view> used_types;
    // The set holds views into the entities' strings, so the vector must not be changed from here
    // on while the set is in use.
    for (const Entity& entity : entities) used_types.insert(entity.point_type_id);
    std::unordered_map<std::string, std::string> block_alg_of;
    for (pugi::xml_node e : section_elements(project, kPntSection, "PointType")) {
        std::string designation = child_text(e, "Designation");
        if (used_types.contains(std::string_view(designation)))
            block_alg_of.try_emplace(std::move(designation), child_text(e, "BlockAlgId"));
    }
    std::unordered_map<std::string, pugi::xml_node> algos;
    // The key is name and version joined without a separator, the form in which a BlockAlgId
    // refers to an algorithm: "Motor" and "9.0" are found as "Motor9.0".
    for (pugi::xml_node e : section_elements(project, kPntSection, "BlockAlgo"))
        algos.try_emplace(child_text(e, "Name") + child_text(e, "Version"), e);

    const LanguageMap language = build_language_map(project);
    std::unordered_map<std::string, std::vector<PointBlockParameter>> resolved;

    for (const Entity& entity : entities) {
        std::optional<std::string> algo_id;
        // A point type found in the project settles the matter even if its BlockAlgId is empty;
        // the built-in types are consulted only when the project does not define the type.
        if (const auto it = block_alg_of.find(entity.point_type_id); it != block_alg_of.end())
            algo_id = it->second;
        else
            algo_id = builtin_point_type_or_revision(entity.point_type_id);
        if (!algo_id) continue;

        // Many entities share one algorithm: each is read and resolved once per call.
        auto [cached, fresh] = resolved.try_emplace(*algo_id);
        if (fresh) {
            std::vector<Parameter> params;
            if (const auto it = algos.find(*algo_id); it != algos.end()) {
                params = project_parameters(it->second, io_system);  // the project's own replaces the built-in
            } else if (const auto rows = builtin_block_algo(*algo_id)) {
                params = builtin_parameters(*rows, io_system);
            } else if (const auto older = as_builtin_revision(*algo_id)) {
                if (const auto rows = builtin_block_algo(*older)) params = builtin_parameters(*rows, io_system);
            }
            for (Parameter& p : params) {
                PointBlockParameter r;
                // A name without a text becomes empty, whereas a unit without a text falls back to
                // its id, so a unit given directly as "bar" still shows as "bar". The designation
                // stays unset here, since the cached list is shared between entities.
                r.name = lookup_text(language, p.name_id).value_or(std::string());
                if (!p.unit_id.empty()) r.unit = lookup_text(language, p.unit_id).value_or(p.unit_id);
                r.parameter_key = std::move(p.key);
                r.grouping_text = std::move(p.grouping_text);
                r.min_write_value = p.min_write_value;
                r.max_write_value = p.max_write_value;
                r.read_offset = p.read_offset;
                r.read_bit_no = p.read_bit_no;
                r.type = p.type;
                r.size = p.size;
                r.write_access = p.write_access;
                r.format = p.format;
                r.sort_order_no = p.sort_order_no;
                cached->second.push_back(std::move(r));
            }
        }
        // Checked before copying, so the result never exceeds the limit and the subtraction cannot
        // wrap below zero. With a limit of 100 and 90 already collected, a list of 10 still fits
        // and one of 11 ends the call with an error.
        if (cached->second.size() > kMaxProjectVariables - out.size()) return std::unexpected(too_many_variables_text());
        for (const PointBlockParameter& p : cached->second) {
            // Copied rather than moved, because the next entity with the same algorithm needs the
            // cached list intact; only the copy receives the entity's designation.
            out.push_back(p);
            out.back().designation = entity.designation;
        }
    }
    return out;
}

}  // namespace wb::loaders::vek
