#pragma once
// The application context: the program's fixed description that the window shells need before
// they open anything (name, version, the main window, the page's security policy) and the front
// end's files, embedded at build time.
//
// The embedded table holds every file of the built front end Brotli-compressed; a lookup by
// request path answers the decompressed bytes with their content type. The desktop window, the
// browser shell and the LAN share all serve the page from it.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wb::desktop {

// One embedded file: its key (the absolute URL path it is served under, such as "/index.html"),
// its Brotli-compressed bytes and its size once decompressed.
struct EmbeddedAsset {
    std::string_view path;
    std::span<const std::uint8_t> compressed;
    std::size_t size = 0;
};

// The table generated from the front end's dist folder when the program was built, sorted by key.
std::span<const EmbeddedAsset> embedded_assets();

// A file ready to be answered.
struct ServedAsset {
    std::vector<std::uint8_t> bytes;
    std::string_view content_type;
};

// The content type answered for a file, from its extension ("text/html; charset=utf-8",
// "text/javascript; charset=utf-8", "application/wasm", ...); "application/octet-stream" for an
// extension not known.
std::string_view content_type_for(std::string_view path);

// The file whose key equals `path` byte for byte, decompressed; none when there is no such key
// (or its bytes do not decompress to the recorded size).
std::optional<ServedAsset> find_asset(std::span<const EmbeddedAsset> table, std::string_view path);

// A lookup by request path, as every server of the page uses it: the query and fragment are
// dropped and "" or "/" names "/index.html".
using AssetLookup = std::function<std::optional<ServedAsset>(std::string_view request_path)>;

// The main window, the only window the program declares.
struct WindowSettings {
    std::string_view label = "main";
    std::string_view page = "index.html";  // loaded from the application's own origin
    std::string_view title = "WireBench";
    int width = 1100;  // inner size, logical pixels
    int height = 720;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool decorations = true;
    bool visible = true;
    bool focused = true;
    bool centered = false;
    bool fullscreen = false;
    bool maximized = false;
    bool always_on_top = false;
    bool file_drop = true;      // files dragged onto the page reach it
    bool zoom_hotkeys = false;
    bool incognito = false;
};

// The page may load and connect only to its own origin and compile WebAssembly; no inline or
// foreign scripts, styles, fonts or images. (Styles set from script through the style object are
// not inline styles and stay allowed.)
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self'; "
    "img-src 'self' data: blob:; font-src 'self' data:; connect-src 'self'; worker-src 'self' blob:; "
    "object-src 'none'; base-uri 'self'; form-action 'self'; frame-ancestors 'none'";

struct AppContext {
    std::string_view product_name = "WireBench";
    std::string_view version = "3.3.0";
    int version_major = 3;
    int version_minor = 3;
    int version_patch = 0;
    std::string_view identifier = "org.wirebench.desktop";
    std::string_view description = "WireBench: a workbench for PLC and field-device protocols";
    WindowSettings main_window;
    std::string_view content_security_policy = kContentSecurityPolicy;
    // A development build loads the page from this server instead of the embedded table.
    std::optional<std::string_view> dev_server_url;
    std::span<const EmbeddedAsset> assets;

    // The file served for a request path (see AssetLookup).
    std::optional<ServedAsset> asset(std::string_view request_path) const;
    // The same lookup as a function object that stays valid for the whole process.
    AssetLookup asset_lookup() const;
};

// The context over an asset table. Depends on no input and cannot fail.
AppContext generate_context(std::span<const EmbeddedAsset> assets);

}  // namespace wb::desktop
