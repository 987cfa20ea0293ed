// Every value-log file reader over arbitrary content: the value XML, the service host log, the
// property log, the block log and the program's own lines, each chosen by its file name as
// loading a file chooses it, and the timestamp and change parsers they share.
//
// Input: which file name; then the file's content.
#include "fuzz.hpp"

#include "wirebench/log/file_parser.hpp"
#include "wirebench/log/vendor_readers.hpp"

namespace {

constexpr const char* kNames[] = {
    "values_2024_03_05.xml",
    "Tav.Vek.Tirvane.BL.SH_2024_03_05.log",
    "Tav.Vek.Orsavelquint.BL.SH.log",
    "Plant.BL.SH.log",
    "Plant.DA.SH.log",
    "session_2024_02_29.log",
    "VekDrv_1.log",
    "other.txt",
};

}  // namespace

namespace {

// The body lives outside the extern "C" function: g++ 12 gives lambdas (and their coroutine
// frames) inside such a function clashing assembler names.
int one_input(const std::uint8_t* data, std::size_t size) {
    using namespace wb;
    using namespace wb::log;
    fuzz::Input in(data, size);
    const char* name = kNames[in.u8() % std::size(kNames)];
    const std::string_view content = in.rest_text();

    const LogFileSource source = parse_log_source(name, content, 7);
    for (const auto& e : source.entries) {
        if (e.variable) fuzz::check(source.variable_names.contains(*e.variable), "an entry's variable is not listed");
    }

    // The shared parsers, line by line.
    RollOver roll;
    const CivilDate date = date_from_file_name(name);
    std::size_t start = 0;
    while (start <= content.size()) {
        const std::size_t end = std::min(content.find('\n', start), content.size());
        const std::string_view line = content.substr(start, end - start);
        if (auto ts = parse_line_timestamp(line, date, roll)) (void)parse_change(ts->message);
        (void)parse_iso_datetime(line);
        start = end + 1;
    }
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { return one_input(data, size); }
