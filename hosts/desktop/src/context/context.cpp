// The application context and the lookup of the embedded front end.

#include "wirebench/desktop/context.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <utility>

namespace wb::desktop {

std::string_view content_type_for(std::string_view path) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 18> kTypes{{
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".wasm", "application/wasm"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".ico", "image/x-icon"},
        {".ttf", "font/ttf"},
        {".otf", "font/otf"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".txt", "text/plain; charset=utf-8"},
    }};
    const auto slash = path.rfind('/');
    const auto dot = path.rfind('.');
    // A dot before the last slash belongs to a directory: "/v1.2/app" has its dot at 3 and its
    // slash at 5, so it has no extension.
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
        return "application/octet-stream";
    }
    // The last dot counts, so "app.js.map" is looked up as ".map". The comparison is
    // case-sensitive, and ".PNG" gets the fallback type.
    const std::string_view ext = path.substr(dot);
    for (const auto& [e, type] : kTypes) {
        if (e == ext) return type;
    }
    return "application/octet-stream";
}

std::optional<ServedAsset> find_asset(std::span<const EmbeddedAsset> table, std::string_view path) {
    // The binary search needs the table sorted by path in plain character order.
    auto it = std::lower_bound(table.begin(), table.end(), path,
                               [](const EmbeddedAsset& a, std::string_view p) { return a.path < p; });
    if (it == table.end() || it->path != path) return std::nullopt;
    ServedAsset out;
    out.content_type = content_type_for(path);
    out.bytes.resize(it->size);
    // Goes in as the room in the buffer and comes back as the bytes written; a result shorter than
    // the recorded size counts as not found, like a failed decode.
    std::size_t size = it->size;
    const auto result = BrotliDecoderDecompress(it->compressed.size(), it->compressed.data(), &size, out.bytes.data());
    if (result != BROTLI_DECODER_RESULT_SUCCESS || size != it->size) return std::nullopt;
    return out;
}

std::optional<ServedAsset> AppContext::asset(std::string_view request_path) const {
    // Without '?' or '#' the search gives npos and the whole path is kept; "/app.js?v=2#top"
    // becomes "/app.js".
    std::string_view path = request_path.substr(0, request_path.find_first_of("?#"));
    if (path.empty() || path == "/") path = "/index.html";
    return find_asset(assets, path);
}

AssetLookup AppContext::asset_lookup() const {
    // The table is static data of the program, so the copy of the span stays valid.
    AppContext copy = *this;
    // The function holds its own copy of the context, so it may outlive this object.
    return [copy](std::string_view request_path) { return copy.asset(request_path); };
}

AppContext generate_context(std::span<const EmbeddedAsset> assets) {
    AppContext context;
    context.assets = assets;
#ifdef WB_FRONTEND_DEV_SERVER
    context.dev_server_url = WB_FRONTEND_DEV_SERVER;
#endif
    return context;
}

}  // namespace wb::desktop
