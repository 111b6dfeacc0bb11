/*
 * Checks the table of compressed page files against the folders on disk, then how a request path
 * is turned into a file, how its content type is chosen, and what happens when an entry is damaged
 * or the start page is missing. Most checks go through serve_asset, which takes the table as an
 * argument; the last test can therefore pass small tables of its own, built from the bytes of a
 * real entry. The tests share no changing state and can run in any order.
 */
#include "shell/assets.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using oi::shell::Asset;
using oi::shell::asset_table;
using oi::shell::content_type_for;
using oi::shell::serve_asset;

// The eight-byte PNG signature. It contains no zero byte, so building the string from a literal
// keeps all of it.
const std::string kPng = "\x89PNG\r\n\x1A\n";

// What the table should hold: every file of the page folder under its place in the folder, and the
// bridge module added from outside it.
std::map<std::string, std::string> files_on_disk() {
    // The map sorts by path, byte by byte, which gives the order the table is compared with:
    // "/about.html" comes before "/assets/app.js" because "b" sorts before "s".
    std::map<std::string, std::string> files;
    const fs::path page_dir = OI_ASSET_PAGE_DIR;
    for (const auto& entry : fs::recursive_directory_iterator(page_dir))
        if (entry.is_regular_file())
            files["/" + fs::relative(entry.path(), page_dir).generic_string()] = oi::test::read_file(entry.path());
    // Added after the walk, so this copy would replace a bridge.js lying directly in the page
    // folder.
    files["/bridge.js"] = oi::test::read_file(fs::path(OI_ASSET_EXTRA_DIR) / "bridge.js");
    return files;
}

TEST(AssetTable, HoldsEveryPageFileInPathOrderByteForByte) {
    const auto files = files_on_disk();
    std::vector<std::string> paths;
    for (const Asset& asset : asset_table()) paths.emplace_back(asset.path);
    std::vector<std::string> expected;
    for (const auto& [path, content] : files) expected.push_back(path);
    // Comparing whole lists catches a missing, extra, doubled or misplaced entry at once. It stops
    // the test, since checking contents makes little sense with the wrong set of files.
    ASSERT_EQ(paths, expected);

    for (const auto& [path, content] : files) {
        auto served = serve_asset(asset_table(), path);
        ASSERT_TRUE(served) << path << ": " << served.error().message;
        EXPECT_EQ(served->path, path);
        EXPECT_EQ(served->body, content) << path;
    }
    // These two checks are on the files themselves: they make sure the comparison above has
    // covered text outside ASCII and an empty file. Without such files it could pass and prove
    // less.
    EXPECT_NE(files.at("/index.html").find("Pr\xC3\xA9paration"), std::string::npos);
    EXPECT_TRUE(files.at("/assets/empty.css").empty());
}

TEST(AssetTable, RequestPathsFindTheirFile) {
    struct Case {
        std::string request;
        std::string path;
        std::string content_type;
    };
    // The rows cover an exact match, a missing leading slash, an added ".html", a folder's
    // index.html and percent escapes, where %2F counts as a folder separator. Names are
    // case-sensitive, so "/About" misses about.html and gets the start page, while the type of
    // "/docs/NOTES.TXT" is still found from its capital extension.
    const std::vector<Case> cases = {
        {"/index.html", "/index.html", "text/html; charset=utf-8"},
        {"", "/index.html", "text/html; charset=utf-8"},
        {"/", "/index.html", "text/html; charset=utf-8"},
        {"about.html", "/about.html", "text/html; charset=utf-8"},
        {"/about", "/about.html", "text/html; charset=utf-8"},
        {"/docs/guide/", "/docs/guide/index.html", "text/html; charset=utf-8"},
        {"/assets/app.js", "/assets/app.js", "text/javascript; charset=utf-8"},
        {"/assets/style.css", "/assets/style.css", "text/css; charset=utf-8"},
        {"/assets/empty.css", "/assets/empty.css", "text/css; charset=utf-8"},
        {"/assets/logo.png", "/assets/logo.png", "image/png"},
        {"/assets/icon", "/assets/icon", "image/png"},
        {"/docs/NOTES.TXT", "/docs/NOTES.TXT", "text/plain; charset=utf-8"},
        {"/bridge.js", "/bridge.js", "text/javascript; charset=utf-8"},
        {"/assets/hello%20world.txt", "/assets/hello world.txt", "text/plain; charset=utf-8"},
        {"/docs/caf%C3%A9.txt", "/docs/caf\xC3\xA9.txt", "text/plain; charset=utf-8"},
        {"/docs/caf%c3%a9.txt", "/docs/caf\xC3\xA9.txt", "text/plain; charset=utf-8"},
        {"/assets%2Fapp.js", "/assets/app.js", "text/javascript; charset=utf-8"},
        // Whatever the page's router owns ends up at the start page, as do broken escapes.
        {"/install/progress", "/index.html", "text/html; charset=utf-8"},
        {"/assets/", "/index.html", "text/html; charset=utf-8"},
        {"/About", "/index.html", "text/html; charset=utf-8"},
        {"/%zz", "/index.html", "text/html; charset=utf-8"},
        {"/assets/app.js%", "/index.html", "text/html; charset=utf-8"},
    };
    for (const auto& c : cases) {
        auto served = serve_asset(asset_table(), c.request);
        ASSERT_TRUE(served) << c.request << ": " << served.error().message;
        // The path shows which file was chosen. Without it, a request that wrongly fell back to
        // the start page could pass as another HTML page by its type alone.
        EXPECT_EQ(served->path, c.path) << c.request;
        EXPECT_EQ(served->content_type, c.content_type) << c.request;
    }
}

TEST(AssetTable, ContentTypeByExtensionInAnyCaseElseByContent) {
    struct Case {
        std::string path;
        std::string body;
        std::string content_type;
    };
    const std::string html = "text/html; charset=utf-8";
    // A known extension decides alone, so "/a.txt" holding "<html>" stays plain text. An unknown
    // or missing one leaves it to the content: the full PNG signature, or an HTML opening after an
    // optional byte order mark and white space. The tag name has to end there, so "<htmlish>" does
    // not count, nor do seven of the eight signature bytes.
    const std::vector<Case> cases = {
        {"/a.html", "", html},
        {"/a.HTM", "", html},
        {"/a.js", kPng, "text/javascript; charset=utf-8"},  // the extension wins over the content
        {"/a.min.MJS", "", "text/javascript; charset=utf-8"},
        {"/a.Css", "", "text/css; charset=utf-8"},
        {"/a.json", "", "application/json"},
        {"/a.png", "", "image/png"},
        {"/a.jpg", "", "image/jpeg"},
        {"/a.JPEG", "", "image/jpeg"},
        {"/a.svg", "", "image/svg+xml"},
        {"/a.gif", "", "image/gif"},
        {"/a.webp", "", "image/webp"},
        {"/favicon.ico", "", "image/x-icon"},
        {"/f.ttf", "", "font/ttf"},
        {"/f.otf", "", "font/otf"},
        {"/f.woff", "", "font/woff"},
        {"/f.WOFF2", "", "font/woff2"},
        {"/m.wasm", "", "application/wasm"},
        {"/a.txt", "<html>", "text/plain; charset=utf-8"},
        {"/picture", kPng + "rest", "image/png"},
        {"/picture.dat", kPng, "image/png"},
        {"/page", "<!DOCTYPE HTML>\n<html>", html},
        {"/page", "\xEF\xBB\xBF \r\n\t<!doctype html>", html},
        {"/page", "<HTML lang=\"en\">", html},
        {"/page", "<html>", html},
        {"/v1.2/page", "<html>", html},  // a dot in a folder name is no extension
        {"/.page", "<html>", html},
        {"/page", "<htmlish>", "application/octet-stream"},
        {"/page", "x<html>", "application/octet-stream"},
        {"/page", kPng.substr(0, 7), "application/octet-stream"},
        {"/page", "", "application/octet-stream"},
        {"/a.", "", "application/octet-stream"},
    };
    // PrintToString escapes unprintable bytes, so a failing PNG or byte order mark row stays
    // readable.
    for (const auto& c : cases)
        EXPECT_EQ(content_type_for(c.path, c.body), c.content_type) << c.path << " " << testing::PrintToString(c.body);
}

TEST(AssetTable, DamagedEntriesAndAMissingStartPageAreErrors) {
    const auto index = serve_asset(asset_table(), "/index.html");
    ASSERT_TRUE(index);
    const Asset* real = nullptr;
    for (const Asset& asset : asset_table())
        if (asset.path == "/index.html") real = &asset;
    ASSERT_NE(real, nullptr);
    const auto bytes = real->compressed;
    // As long as the real data, so only the content is wrong. The vector must outlive cases,
    // because an Asset only refers to its compressed bytes.
    const std::vector<std::uint8_t> garbage(bytes.size(), 0xA5);

    struct Case {
        std::string name;
        Asset asset;
    };
    // Each row spoils one thing and keeps the rest of the real entry. The stored size has to match
    // exactly: one byte less, one byte more and zero are all errors, not a shortened or padded
    // page.
    const std::vector<Case> cases = {
        {"size one short", {"/index.html", bytes, real->size - 1}},
        {"size one over", {"/index.html", bytes, real->size + 1}},
        {"size zero", {"/index.html", bytes, 0}},
        {"cut off", {"/index.html", bytes.first(bytes.size() / 2), real->size}},
        {"no bytes", {"/index.html", {}, real->size}},
        {"not brotli", {"/index.html", garbage, real->size}},
    };
    for (const auto& c : cases) {
        const Asset table[] = {c.asset};
        // The second request has no file of its own and falls back to the damaged start page, so
        // the error names /index.html in both cases.
        for (const char* request : {"/index.html", "/elsewhere"}) {
            const auto served = serve_asset(table, request);
            ASSERT_FALSE(served) << c.name << " " << request;
            EXPECT_EQ(served.error().message, "page file /index.html cannot be decompressed") << c.name;
        }
    }

    // Sound start page data under another name: "/about" finds it and returns the start page's
    // body, which shows that the later failure comes only from the missing /index.html.
    const Asset without_start_page[] = {{"/about.html", bytes, real->size}};
    EXPECT_EQ(serve_asset(without_start_page, "/about")->body, index->body);
    const auto missing = serve_asset(without_start_page, "/elsewhere");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "no page file for \"/elsewhere\" and no /index.html to serve instead");
    // An empty table has to give an error as well, even for the start page itself.
    EXPECT_FALSE(serve_asset({}, "/"));
}

}  // namespace
