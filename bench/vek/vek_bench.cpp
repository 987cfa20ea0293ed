// Loading a project archive beside the floor, and resolving block parameters.
//
//   wb_bench_vek [runs]
//
// 1. A zip archive of about 20 MB (deflated XML section documents) is loaded with
//    load_project_bytes, alternating with the floor: libzip extracting the same entries and
//    pugixml parsing each, with nothing else. Median and best of the runs, and the ratio.
// 2. collect_block_parameters for 1,000 selected points of a project with 1,000 entities, their
//    point types and block algorithms (20 parameters each) and 2,000 language texts.

#include "wirebench/loaders/vek/project.hpp"

#include "ratio.hpp"

#include <fmt/format.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Appends entity and language pairs until the text reaches target_bytes, so the document
// overshoots by up to one pair plus the closing tag. The same index and size give the same bytes,
// which keeps runs comparable.
std::string section_document(int index, std::size_t target_bytes) {
    std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Tav.Orb.Pnt.Config>\n";
    for (int i = 0; xml.size() < target_bytes; ++i) {
        // The numbers vary from pair to pair, so deflate can't collapse the text into pure
        // repetition. For index 0 and i = 1 the cabinet is 7919 % 997 = 940. The unsigned products
        // wrap by definition, and the hash multiplies before it applies the xor with the shifted
        // index.
        xml += fmt::format(
            "  <Entity><Designation>D{0}-{1}</Designation><PointTypeId>PointType.Veksys.Common.Motor.RemHMI8.1"
            "</PointTypeId><Comment>Conveyor {1} drive, line {0}, cabinet {2}</Comment></Entity>\n"
            "  <Language><Designation>Text.{0}.{1}</Designation><LanguageText>Label {1} of block {0} ({3:x})"
            "</LanguageText><Hash>{4:016x}</Hash></Language>\n",
            index, i, (i * 7919) % 997, static_cast<unsigned>(i) * 2654435761u,
            (static_cast<std::uint64_t>(i) + 1) * 0x9E3779B97F4A7C15ull ^ (static_cast<std::uint64_t>(index) << 29));
    }
    xml += "</Tav.Orb.Pnt.Config>\n";
    return xml;
}

// An archive made in memory by libzip.
std::vector<std::uint8_t> make_archive(int entries, std::size_t bytes_each, std::size_t& xml_bytes) {
    // Builds the archive in a libzip memory buffer and copies it out; xml_bytes returns the total
    // uncompressed size, the basis for the MB/s figure in main.
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* target = zip_source_buffer_create(nullptr, 0, 0, &error);
    // The opened archive takes over one reference to the buffer and zip_close releases it. This
    // extra reference keeps the finished bytes readable afterwards, and zip_source_free at the end
    // drops it.
    zip_source_keep(target);
    zip_t* archive = zip_open_from_source(target, ZIP_TRUNCATE, &error);
    if (!archive) throw std::runtime_error("zip open failed");
    std::vector<std::string> docs;
    // The sources created below point into these strings without copying, and libzip reads them in
    // zip_close. The strings must therefore live and stay put until then; reserving stops the
    // vector from moving them as it grows.
    docs.reserve(static_cast<std::size_t>(entries));
    xml_bytes = 0;
    for (int i = 0; i < entries; ++i) {
        docs.push_back(section_document(i, bytes_each));
        xml_bytes += docs.back().size();
        zip_source_t* s = zip_source_buffer(archive, docs.back().data(), docs.back().size(), 0);
        zip_file_add(archive, fmt::format("Sections/Section{:03}.xml", i).c_str(), s, ZIP_FL_ENC_UTF_8);
    }
    // Compression and writing happen here, not in zip_file_add. Success also frees the archive
    // handle.
    if (zip_close(archive) != 0) throw std::runtime_error("zip close failed");
    zip_source_open(target);
    // The size is found by seeking to the end, and the position must go back to 0 before reading.
    zip_source_seek(target, 0, SEEK_END);
    const auto size = static_cast<std::size_t>(zip_source_tell(target));
    zip_source_seek(target, 0, SEEK_SET);
    std::vector<std::uint8_t> out(size);
    zip_source_read(target, out.data(), size);
    zip_source_close(target);
    zip_source_free(target);
    return out;
}

// The floor: what any reader of these archives has to do.
std::size_t floor_load(const std::vector<std::uint8_t>& bytes) {
    // Returns how many entries parsed, for main to compare with ours_load. The archive borrows the
    // caller's bytes, so they must outlive zip_discard.
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    zip_t* archive = zip_open_from_source(src, ZIP_RDONLY, &error);
    std::size_t roots = 0;
    // Holding the parsed trees until return puts their memory use and destruction inside the
    // measured time, as ours_load does with its project.
    std::vector<pugi::xml_document> docs(static_cast<std::size_t>(zip_get_num_entries(archive, 0)));
    for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
        zip_stat_t st;
        zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &st);
        zip_file_t* f = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
        std::string content(st.size, '\0');
        zip_fread(f, content.data(), st.size);
        zip_fclose(f);
        // load_buffer parses a copy, so content may go at the end of the iteration. A failed parse
        // adds 0 instead of 1.
        roots += static_cast<bool>(docs[static_cast<std::size_t>(i)].load_buffer(content.data(), content.size()));
    }
    zip_discard(archive);
    return roots;
}

// Counts the documents over the project's sections, the figure that must equal floor_load's. The
// project is destroyed before returning, so its teardown is timed too.
std::size_t ours_load(const std::vector<std::uint8_t>& bytes) {
    auto project = wb::loaders::vek::load_project_bytes(bytes);
    if (!project) throw std::runtime_error(project.error());
    std::size_t roots = 0;
    for (const auto& [name, docs] : project->sections) roots += docs.size();
    return roots;
}

// Wall time in seconds on a monotonic clock; callers scale by 1e3 for milliseconds.
double seconds(const std::function<void()>& f) {
    const auto t0 = Clock::now();
    f();
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Builds a chain of references by name: P123 has point type PT23 (123 % 50), which names block
// algorithm Algo23.1, whose parameters name their texts N.0, N.1 and so on.
std::string parameter_project(int entities, int params) {
    std::string xml = "<Tav.Orb.Pnt.Config>\n";
    for (int e = 0; e < entities; ++e)
        xml += fmt::format("<Entity><Designation>P{0}</Designation><PointTypeId>PT{1}</PointTypeId></Entity>\n", e,
                           e % 50);
    for (int t = 0; t < 50; ++t)
        xml += fmt::format("<PointType><Designation>PT{0}</Designation><BlockAlgId>Algo{0}.1</BlockAlgId></PointType>\n",
                           t);
    for (int t = 0; t < 50; ++t) {
        // The version text carries its own dot, so name and version joined spell the identifier
        // used above: Algo7 and .1 give Algo7.1.
        xml += fmt::format("<BlockAlgo><Name>Algo{}</Name><Version>.1</Version>\n", t);
        for (int p = 0; p < params; ++p)
            xml += fmt::format(
                "<BlockAlgoParameter><ParameterKey>k{0}</ParameterKey><ParameterNameId>N.{0}</ParameterNameId>"
                "<UnitId>Veksys.Common.Unit.ms</UnitId><GroupingText>Status</GroupingText><Type>3</Type>"
                "<Size>16</Size><WriteAccess>1</WriteAccess><Format>2</Format><SortOrderNo>{0}</SortOrderNo>"
                "<MinWriteValue>0</MinWriteValue><MaxWriteValue>100000</MaxWriteValue>"
                "<BlockAlgoAddress><IoSystem>SIM</IoSystem><ReadOffset>{0}</ReadOffset></BlockAlgoAddress>"
                "<BlockAlgoAddress><IoSystem>Modicon</IoSystem><ReadOffset>{0}</ReadOffset><ReadBitNo>1</ReadBitNo>"
                "</BlockAlgoAddress></BlockAlgoParameter>\n",
                p);
        xml += "</BlockAlgo>\n";
    }
    // With 20 parameters per block, N.0 to N.19 are referenced; the remaining texts just enlarge
    // the table.
    for (int i = 0; i < 2000; ++i)
        xml += fmt::format("<Language><Designation>N.{0}</Designation><LanguageText>Name {0}</LanguageText></Language>\n",
                           i);
    xml += "</Tav.Orb.Pnt.Config>\n";
    return xml;
}

}  // namespace

int main(int argc, char** argv) {
    // Text that isn't a number reads as 0 and becomes 1, so the medians below have at least one
    // sample.
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;

    std::size_t xml_bytes = 0;
    // 32 documents of 6 MiB each make about 201 MB of XML before compression.
    const auto archive = make_archive(32, 6u << 20, xml_bytes);
    fmt::print("archive: {:.1f} MB holding {:.1f} MB of XML in 32 entries\n", archive.size() / 1e6, xml_bytes / 1e6);
    std::vector<double> ours, floor;
    // Taking both timings in each round spreads slow drift of the machine over the two sides.
    for (int r = 0; r < runs; ++r) {
        std::size_t a = 0, b = 0;
        floor.push_back(seconds([&] { a = floor_load(archive); }));
        ours.push_back(seconds([&] { b = ours_load(archive); }));
        // Unequal counts mean the two sides did different work, which would make the ratio
        // meaningless.
        if (a != b) throw std::runtime_error("the two loads disagree");
    }
    std::ranges::sort(ours);
    std::ranges::sort(floor);
    // After sorting, the front is the best run. For an even number of runs this takes the upper
    // middle one: index 2 of 4.
    const double om = ours[ours.size() / 2], fm = floor[floor.size() / 2];
    fmt::print("load archive   ours: median {:7.1f} ms  best {:7.1f} ms  ({:.0f} MB/s of XML)\n", om * 1e3,
               ours.front() * 1e3, xml_bytes / 1e6 / om);
    fmt::print("               floor (libzip + pugixml): median {:7.1f} ms  best {:7.1f} ms\n", fm * 1e3,
               floor.front() * 1e3);
    // Above 1 means slower than the floor; 1.25 is a quarter more time.
    fmt::print("               ratio ours/floor: {:.2f}\n", om / fm);
    wb::bench::print_ratio("vek/load-archive", om * 1e3, "libzip + pugixml", fm * 1e3, "ms", wb::bench::Better::Lower);

    const std::string text = parameter_project(1000, 20);
    // Here the loader gets a bare XML document, not a zip. The span only views text. Loading stays
    // outside the timing below.
    auto project = wb::loaders::vek::load_project_bytes(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    std::vector<std::string> selected;
    // These names match the designations P0 to P999 that parameter_project wrote.
    for (int e = 0; e < 1000; ++e) selected.push_back(fmt::format("P{}", e));
    std::vector<double> collect;
    std::size_t count = 0;
    for (int r = 0; r < runs; ++r)
        collect.push_back(seconds([&] { count = wb::loaders::vek::collect_block_parameters(*project, "Modicon", selected)->size(); }));
    std::ranges::sort(collect);
    fmt::print("collect_block_parameters, 1000 points ({} parameters): median {:.1f} ms  best {:.1f} ms\n", count,
               collect[collect.size() / 2] * 1e3, collect.front() * 1e3);
    return 0;
}
