// The application context and the embedded front end.

#include "wirebench/desktop/context.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <string>

namespace wb::desktop {
namespace {

std::string text_of(const ServedAsset& a) { return {a.bytes.begin(), a.bytes.end()}; }

std::vector<std::uint8_t> brotli(std::string_view data) {
    // size goes in as the room available and comes back as the number of bytes written, which is
    // why the buffer is cut to it at the end.
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(data.size()) + 16);
    std::size_t size = out.size();
    // EXPECT and not ASSERT, because the fatal macros can stand only in functions that return
    // void.
    EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                                      reinterpret_cast<const std::uint8_t*>(data.data()), &size, out.data()));
    out.resize(size);
    return out;
}

// Title and size are the same values as the defaults of ShellConfig, so a change to one of them
// concerns both places.
TEST(Context, FixedDescriptionOfTheProgram) {
    const AppContext c = generate_context(embedded_assets());
    EXPECT_EQ(c.product_name, "WireBench");
    EXPECT_EQ(c.version, "3.3.0");
    EXPECT_EQ(c.main_window.label, "main");
    EXPECT_EQ(c.main_window.title, "WireBench");
    EXPECT_EQ(c.main_window.width, 1100);
    EXPECT_EQ(c.main_window.height, 720);
    EXPECT_TRUE(c.main_window.file_drop);
    EXPECT_FALSE(c.main_window.zoom_hotkeys);
    // Own origin only, WebAssembly allowed, nothing inline for scripts.
    EXPECT_NE(c.content_security_policy.find("default-src 'self'"), std::string_view::npos);
    EXPECT_NE(c.content_security_policy.find("script-src 'self' 'wasm-unsafe-eval';"), std::string_view::npos);
    // The quotes belong to the search text: 'wasm-unsafe-eval' has no quote directly before
    // unsafe-eval, so the allowed WebAssembly source does not match here.
    EXPECT_EQ(c.content_security_policy.find("'unsafe-eval'"), std::string_view::npos);
}

TEST(Context, EmbeddedPageIsServedDecompressedUnderItsPath) {
    const AppContext c = generate_context(embedded_assets());
    ASSERT_FALSE(c.assets.empty());
    // Strictly ascending means sorted and free of duplicates. An empty table would pass this loop
    // unnoticed, hence the assertion before it.
    for (std::size_t i = 1; i < c.assets.size(); ++i) EXPECT_LT(c.assets[i - 1].path, c.assets[i].path);
    // The root and the empty path both mean the index page, and a query or fragment does not take
    // part in the lookup.
    for (std::string_view path : {"/", "", "/index.html", "/index.html?token=abc", "/#x"}) {
        auto page = c.asset(path);
        ASSERT_TRUE(page) << path;
        EXPECT_EQ(page->content_type, "text/html; charset=utf-8");
        EXPECT_NE(text_of(*page).find("id=\"app\""), std::string::npos);
    }
    // Every entry decompresses to its recorded size, through the lookup the LAN share gets too.
    const AssetLookup lookup = c.asset_lookup();
    for (const auto& a : c.assets) {
        auto served = lookup(a.path);
        ASSERT_TRUE(served) << a.path;
        EXPECT_EQ(served->bytes.size(), a.size);
    }
    // A miss does not fall back to the index page. Paths are case-sensitive and need their leading
    // slash, the empty path above being the exception.
    EXPECT_FALSE(c.asset("/missing.js"));
    EXPECT_FALSE(c.asset("/INDEX.HTML"));
    EXPECT_FALSE(c.asset("index.html"));
}

TEST(Context, LookupOfAHandMadeTable) {
    const auto page = brotli("<html>hello</html>");
    const auto empty = brotli("");
    auto broken = brotli("some script text that is long enough");
    // Half a compressed stream cannot be decoded to the end, so this entry is in the table but
    // must be answered as absent.
    broken.resize(broken.size() / 2);
    // The rows are in path order, like the embedded table. The numbers are the uncompressed
    // lengths: <html>hello</html> has 6 + 5 + 7 = 18 characters.
    const std::vector<EmbeddedAsset> table{
        {"/a/b.wasm", empty, 0},
        {"/broken.js", broken, 36},
        {"/index.html", page, 18},
    };
    auto a = find_asset(table, "/index.html");
    ASSERT_TRUE(a);
    EXPECT_EQ(text_of(*a), "<html>hello</html>");
    auto e = find_asset(table, "/a/b.wasm");
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->bytes.empty());
    EXPECT_EQ(e->content_type, "application/wasm");
    EXPECT_FALSE(find_asset(table, "/broken.js"));
    // The start of a stored path is no match.
    EXPECT_FALSE(find_asset(table, "/a"));
}

TEST(Context, ContentTypesByExtension) {
    const std::vector<std::pair<std::string_view, std::string_view>> cases{
        {"/assets/index-Tm8egWsA.js", "text/javascript; charset=utf-8"},
        {"/assets/index.css", "text/css; charset=utf-8"},
        {"/assets/x_bg.wasm", "application/wasm"},
        {"/favicon.ico", "image/x-icon"},
        {"/assets/codicon.ttf", "font/ttf"},
        {"/assets.d/noext", "application/octet-stream"},
        {"/file.unknown", "application/octet-stream"},
    };
    // The dot in /assets.d/noext belongs to the directory, so that file counts as having no
    // extension and gets the same general type as an unknown one.
    for (auto [path, type] : cases) EXPECT_EQ(content_type_for(path), type) << path;
}

}  // namespace
}  // namespace wb::desktop
