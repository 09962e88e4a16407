/*
 * Checks how a request path becomes an asset response, and pins the application's configuration.
 * The lookup cases build small tables in memory and pass them to serve_asset, so they run without
 * a built front end; only the embedded table depends on NIMBOLANE_HAS_EMBEDDED_ASSETS. Table
 * entries hold Brotli data with the original size, which the collision case unpacks itself, while
 * serve_asset hands back plain bytes.
 */
#include "host/assets.hpp"

#include <gtest/gtest.h>

#include "host/config.hpp"

namespace nimbolane::host {
namespace {

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }
std::string text(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

// Opens with the PNG signature, because /img/pixel has no extension and its image type can only
// come from the content.
const std::vector<std::uint8_t> kPng = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13};

// /docs.html and /guide/index.html are here so that /docs, /guide and /guide/ have something to
// reach without an exact key of their own.
OwnedAssetTable fixture() {
  return OwnedAssetTable({
      {"/index.html", bytes("<!doctype html><title>index</title>")},
      {"/assets/index-bi7M6vCE.js", bytes("console.log(1)")},
      {"/assets/jsQR-DsXopmT1.js", bytes("export{}")},
      {"/assets/index-Gz5YnQGO.css", bytes("body{}")},
      {"/firebase-messaging-sw.js", bytes("self.x=1")},
      {"/assets/gb-wls-1a2b3c4d.svg", bytes("<svg/>")},
      {"/logo.png", kPng},
      {"/img/pixel", kPng},
      {"/docs.html", bytes("<p>docs</p>")},
      {"/guide/index.html", bytes("<p>guide</p>")},
  });
}

struct ServeCase {
  const char* path;
  const char* type;
  const char* body_start;
};

class Serving : public ::testing::TestWithParam<ServeCase> {};

TEST_P(Serving, LookupOrderAndContentType) {
  // Built on the first case and shared by the rest that run in this process; it is const, so no
  // case can disturb the next.
  static const OwnedAssetTable table = fixture();
  const ServeCase& c = GetParam();
  AssetResponse r = serve_asset(table.table(), c.path);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, c.type) << c.path;
  // rfind with position 0 can only match at the very start, so this is a prefix test: 0 on a
  // match, npos otherwise.
  EXPECT_EQ(text(r.body).rfind(c.body_start, 0), 0u) << c.path << ": " << text(r.body);
}

// An exact key wins, then the path with .html, then the index.html of that folder. What matches
// none of these gets the root index with status 200, even a missing script, so that client-side
// routes such as /servers load the application.
INSTANTIATE_TEST_SUITE_P(
    Table, Serving,
    ::testing::Values(ServeCase{"/", "text/html", "<!doctype html><title>index"},
                      ServeCase{"/index.html", "text/html", "<!doctype"},
                      ServeCase{"/servers", "text/html", "<!doctype"},
                      ServeCase{"/settings", "text/html", "<!doctype"},
                      ServeCase{"/assets/missing-00000000.js", "text/html", "<!doctype"},
                      ServeCase{"/docs", "text/html", "<p>docs"},
                      ServeCase{"/guide", "text/html", "<p>guide"},
                      ServeCase{"/guide/", "text/html", "<p>guide"},
                      ServeCase{"/assets/index-bi7M6vCE.js", "text/javascript", "console"},
                      ServeCase{"/assets/jsQR-DsXopmT1.js", "text/javascript", "export"},
                      ServeCase{"/firebase-messaging-sw.js", "text/javascript", "self"},
                      ServeCase{"/assets/index-Gz5YnQGO.css", "text/css", "body"},
                      ServeCase{"/assets/gb-wls-1a2b3c4d.svg", "image/svg+xml", "<svg"},
                      ServeCase{"/logo.png", "image/png", "\x89PNG"},
                      ServeCase{"/img/pixel", "image/png", "\x89PNG"}));

// Without /index.html there is nothing to fall back to, so the same kind of miss becomes a
// plain-text 500 that names the requested path.
TEST(AssetServing, MissingIndexAnswers500WithThePath) {
  OwnedAssetTable table({{"/a.js", bytes("x")}});
  AssetResponse r = serve_asset(table.table(), "/nowhere");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.content_type, "text/plain");
  EXPECT_EQ(text(r.body), "asset not found: /nowhere");
}

TEST(AssetTable, FindsEveryKeyAndNothingElseAcrossCollisions) {
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> files;
  // Each body is the number in its own key, so a lookup that lands on a neighbour shows up as
  // wrong text: /assets/f42.svg must unpack to "42".
  for (int i = 0; i < 300; ++i) files.push_back({"/assets/f" + std::to_string(i) + ".svg", bytes(std::to_string(i))});
  OwnedAssetTable owned(std::move(files), 1);
  const AssetTable& t = owned.table();
  for (int i = 0; i < 300; ++i) {
    const AssetEntry* e = t.find("/assets/f" + std::to_string(i) + ".svg");
    ASSERT_NE(e, nullptr) << i;
    EXPECT_EQ(text(brotli_decompress(e->data, e->size, e->original_size)), std::to_string(i));
  }
  // The first number not added: it differs from stored keys only in its digits, so a lookup that
  // skipped the full key comparison could answer it.
  EXPECT_EQ(t.find("/assets/f300.svg"), nullptr);
  EXPECT_EQ(t.find(""), nullptr);
}

TEST(AssetTable, DuplicatePathsAreABuildError) {
  // One path with two bodies would leave it open which is served, so building throws instead of
  // picking one.
  EXPECT_THROW(build_slots({"/a", "/b", "/a"}), std::invalid_argument);
}

TEST(AssetTable, CorruptDataIsReportedNotServed) {
  const std::uint8_t junk[] = {0xff, 0xff, 0xff, 0xff};
  EXPECT_THROW(brotli_decompress(junk, sizeof junk, 0), std::runtime_error);
}

TEST(EmbeddedAssets, TheBuiltFrontEndIsServed) {
#ifndef NIMBOLANE_HAS_EMBEDDED_ASSETS
  GTEST_SKIP() << "this build has no shell (NIMBOLANE_BUILD_SHELL=OFF), so no front end is embedded";
#else
  const AssetTable& t = embedded_assets();
  ASSERT_NE(t.find("/index.html"), nullptr);
  AssetResponse r = serve_asset(t, "/");
  EXPECT_EQ(r.content_type, "text/html");
  std::string html = text(r.body);
  // Every script the index page names must be in the table under that exact name.
  size_t pos = html.find("/assets/index-");
  ASSERT_NE(pos, std::string::npos);
  // Takes the name from its leading slash up to the closing quote of the attribute, hash and
  // extension included.
  std::string script = html.substr(pos, html.find('"', pos) - pos);
  // The status alone would not show a missing script, since serve_asset answers an unknown path
  // with the index page and 200. Hence the direct lookup here and the content type check below.
  ASSERT_NE(t.find(script), nullptr) << script;
  EXPECT_EQ(serve_asset(t, script).content_type, "text/javascript");
  EXPECT_EQ(serve_asset(t, "/favicon.png").content_type, "image/png");
#endif
}

TEST(AppConfig, IdentityWindowAndUpdater) {
  const AppConfig& c = app_config();
  EXPECT_EQ(c.product_name, "Nimbolane");
  EXPECT_EQ(c.version, "0.6.7");
  EXPECT_EQ(c.identifier, "com.nimbolane.client");
  EXPECT_EQ(c.window.label, "main");
  EXPECT_EQ(c.window.width, 900);
  EXPECT_EQ(c.window.height, 600);
  EXPECT_EQ(c.window.min_width, 700);
  EXPECT_EQ(c.window.min_height, 500);
  EXPECT_FALSE(c.window.decorations);
  EXPECT_TRUE(c.window.center);
  // The endpoint is a template from the updater's settings; filling it in must put the platform,
  // architecture and running version into the query.
  std::string endpoint = c.plugins["updater"]["endpoints"][0];
  std::string url = update_check_url(endpoint, "windows", "x86_64", c.version);
  EXPECT_NE(url.find("/api/v1/update/check?target=windows&arch=x86_64&current_version=0.6.7"), std::string::npos)
      << url;
  EXPECT_EQ(c.plugins["updater"]["pubkey"].get<std::string>().size(), 152u);
  EXPECT_EQ(default_icon_rgba().size(), 4096u);
}

}  // namespace
}  // namespace nimbolane::host
