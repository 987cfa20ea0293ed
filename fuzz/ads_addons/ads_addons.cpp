// What a controller or a file may hand the ADS add-ons: a TlsConnectInfo answer, a request to the
// NC ports, an axis file, an uploaded symbol table, a .tpy document, and a controller's stream
// answering a symbol upload.
//
// Input: mode, then its bytes.
#include "fuzz.hpp"

#include "nc/nc.hpp"
#include "wirebench/io/ads/secure.hpp"
#include "wirebench/loaders/ads/online.hpp"
#include "wirebench/loaders/ads/tpy.hpp"

namespace {

using namespace wb;
using namespace wb::io::ads;

void connect_info(fuzz::Input& in) {
    const bool credentials = in.flag();
    const auto arrived = in.rest();
    auto judged = tls_connect_info_judge(arrived, credentials);
    // An answer is never taken before all it announces has arrived.
    if (judged) fuzz::check(arrived.size() >= tls_connect_info_wanted(arrived), "answer accepted before it was whole");
    fuzz::check(tls_connect_info_wanted(arrived) <= kTlsConnectInfoMax, "waits for more than 512 bytes");
}

void nc_request(fuzz::Input& in) {
    auto axes = std::make_shared<NcAxes>();
    auto read = load_nc_axes(R"([{"axisId": 1, "symbol": "A"}, {"axisId": 2, "symbol": "B", "moduloFactor": 360}])");
    fuzz::check(read.has_value(), "fixed axis file");
    axes->axes = std::move(*read);
    NcRequestHandler handler(axes);
    auto answer = handler.handle(in.rest());
    if (answer) fuzz::check(answer->size() == 4 || answer->size() >= 8, "answer of a broken shape");
    for (const NcAxis& a : axes->axes) fuzz::check(nc_to_plc_image(a).size() == kNcToPlcSize, "image size");
}

void axis_file(fuzz::Input& in) {
    auto axes = load_nc_axes(in.rest_text());
    if (!axes) fuzz::check(axes.error().starts_with("ncAxes: "), "error without its prefix");
    else fuzz::check(axes->size() <= kNcMaxAxes, "more axes than allowed");
}

void symbol_table(fuzz::Input& in) {
    const auto table = in.rest();
    const auto symbols = wb::loaders::ads::parse_symbol_table(table);
    fuzz::check(symbols.size() <= table.size() / 30, "more symbols than entries fit");
    map_ads_symbols(symbols, wb::loaders::ads::ads_symbol_points());
}

void tpy(fuzz::Input& in) {
    auto parsed = wb::loaders::ads::tpy_parse(in.rest());
    (void)parsed;
}

void upload(fuzz::Input& in) {
    const std::size_t chunk = in.u8();
    auto [link, written] = fuzz::feeding_link(in.rest(), chunk);
    fuzz::run([&]() -> Task<void> {
        AmsPeer peer;
        peer.target = AmsNetId{{5, 1, 2, 3, 1, 1}};
        peer.target_port = 851;
        auto table = co_await wb::loaders::ads::upload_symbol_table(peer, *link, std::nullopt);
        if (table) fuzz::check(table->size() <= wb::loaders::ads::kAdsMaxSymbolTable, "table beyond the cap");
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    switch (in.u8() % 6) {
    case 0: connect_info(in); break;
    case 1: nc_request(in); break;
    case 2: axis_file(in); break;
    case 3: symbol_table(in); break;
    case 4: tpy(in); break;
    default: upload(in); break;
    }
    return 0;
}
