/*
 * Checks the page assets built into the program with embedded_assets(). Each file under
 * VELMAR_PAGES_DIR must be stored and must decode back to its exact bytes. The table carries
 * script hashes for the content security policy, and brotli_decode must refuse damaged streams.
 * serve_asset maps request paths to keys, content types and policy headers. kPolicy is the base
 * policy for the service origin, which serve_asset completes with the hashes on HTML answers.
 */
#include "app/config/assets.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/config/context.hpp"

namespace velmar {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as raw bytes through stream iterators, with no text conversion.
std::vector<uint8_t> file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

const std::string kPolicy = content_security_policy("https://velmar.ai");

TEST(Assets, EveryFileOfThePageFolderIsStoredAndDecodesToItsBytes) {
  const auto table = embedded_assets();
  size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(VELMAR_PAGES_DIR)) {
    if (!e.is_regular_file()) continue;
    ++files;
    // A key is "/" plus the path relative to the folder with forward slashes, for example
    // "/fonts/YekanBakh-Bold.woff2". read_asset needs the leading slash, as the refusal of
    // "index.html" below shows.
    const auto key = "/" + fs::relative(e.path(), VELMAR_PAGES_DIR).generic_string();
    auto data = table.read_asset(key);
    ASSERT_TRUE(data) << key;
    EXPECT_EQ(*data, file_bytes(e.path())) << key;
  }
  // Equal counts mean the table holds no entry beyond the folder's files.
  EXPECT_EQ(table.list_assets().size(), files);
  for (auto key : {"/index.html", "/app.js", "/app.css", "/agent.html", "/agent.js", "/style.css",
                   "/frame.html", "/fonts/YekanBakh-Regular.woff2", "/fonts/YekanBakh-Bold.woff2",
                   "/icon.png"}) {
    EXPECT_TRUE(table.read_asset(key)) << key;
  }
  EXPECT_FALSE(table.read_asset("/missing.js"));
  EXPECT_FALSE(table.read_asset("index.html"));
}

TEST(Assets, PolicyHashesAreTheTwoScriptsThenThePagesOwn) {
  const auto table = embedded_assets();
  ASSERT_EQ(table.script_hashes.size(), 2u);
  for (const auto& h : table.script_hashes) {
    EXPECT_EQ(h.kind, HashKind::script);
    // 53 characters = "'sha256-" (8) + 44 base64 characters of a 32-byte digest, the last of them
    // '=' + the closing quote (1).
    EXPECT_EQ(h.source.size(), 53u);
    EXPECT_TRUE(h.source.starts_with("'sha256-"));
    EXPECT_TRUE(h.source.ends_with("='"));
  }
  ASSERT_EQ(table.page_hashes.size(), 3u);
  // None of the three pages adds hashes of its own, so policy_hashes answers just the two script
  // hashes for an HTML or a script key alike.
  for (const auto& p : table.page_hashes) EXPECT_TRUE(p.hashes.empty());
  EXPECT_EQ(table.policy_hashes("/index.html").size(), 2u);
  EXPECT_EQ(table.policy_hashes("/app.js").size(), 2u);
}

// Decoding must consume exactly one whole stream. Garbage, empty input, the first half of a stored
// file and a file with one extra byte all answer nothing.
TEST(Assets, BrokenStreamsDecodeToNothing) {
  const uint8_t garbage[] = {0xff, 0x00, 0x13, 0x37};
  EXPECT_FALSE(brotli_decode(garbage));
  EXPECT_FALSE(brotli_decode({}));
  const auto table = embedded_assets();
  const auto stored = table.files.front().stored;
  EXPECT_FALSE(brotli_decode(stored.first(stored.size() / 2))) << "a cut stream";
  std::vector<uint8_t> trailing(stored.begin(), stored.end());
  trailing.push_back(0);
  EXPECT_FALSE(brotli_decode(trailing)) << "bytes after the stream";
}

// serve_asset never fails on these paths. Empty or "/" becomes the index, a name without an
// extension tries ".html" with or without a trailing slash, and escapes are decoded (%2D is '-').
// Backslashes become slashes, and repeated slashes and "." segments drop out. A missing file, a
// ".." that climbs above the root or a broken escape falls back to /index.html.
TEST(ServeAsset, PathsAndFallbacks) {
  const auto table = embedded_assets();
  const std::pair<const char*, const char*> cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"/agent", "/agent.html"},
      {"/agent/", "/agent.html"},
      {"agent.html", "/agent.html"},
      {"/frame.html", "/frame.html"},
      {"/nothing.js", "/index.html"},
      {"/fonts/", "/index.html"},
      {"/fonts", "/index.html"},
      {"/fonts/YekanBakh%2DBold.woff2", "/fonts/YekanBakh-Bold.woff2"},
      {"/fonts\\YekanBakh-Regular.woff2", "/fonts/YekanBakh-Regular.woff2"},
      {"//fonts//./YekanBakh-Regular.woff2", "/fonts/YekanBakh-Regular.woff2"},
      {"/../agent.html", "/index.html"},
      {"/%ff%fe", "/index.html"},
      {"/%zz", "/index.html"},
      {"/app.js", "/app.js"},
  };
  for (const auto& [path, key] : cases) {
    auto r = serve_asset(table, path, kPolicy);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->key, key) << path;
    EXPECT_EQ(r->body, *table.read_asset(key)) << path;
  }
}

// Every HTML answer carries the policy, including the index served for the unknown "/unknown.css".
// The policy starts with the base directives and ends in a script-src naming 'self' and both
// script hashes in table order.
TEST(ServeAsset, PolicyHeaderOnHtmlOnly) {
  const auto table = embedded_assets();
  const std::string expected_script = fmt::format(
      "script-src 'self' {} {}", table.script_hashes[0].source, table.script_hashes[1].source);
  for (auto path : {"/", "/agent.html", "/frame.html", "/index.html", "/unknown.css"}) {
    auto r = serve_asset(table, path, kPolicy);
    ASSERT_TRUE(r && r->content_security_policy) << path;
    EXPECT_EQ(r->content_type, "text/html");
    const auto& csp = *r->content_security_policy;
    EXPECT_TRUE(csp.ends_with("; " + expected_script)) << csp;
    EXPECT_TRUE(csp.starts_with("default-src 'self'; connect-src 'self' ipc: ")) << csp;
  }
  const std::pair<const char*, const char*> others[] = {
      {"/app.js", "text/javascript"}, {"/agent.js", "text/javascript"},
      {"/style.css", "text/css"},     {"/app.css", "text/css"},
      {"/icon.png", "image/png"},     {"/fonts/YekanBakh-Regular.woff2", "font/woff2"},
  };
  // Non-HTML answers get no policy, and their content type comes from the file's extension.
  for (const auto& [path, type] : others) {
    auto r = serve_asset(table, path, kPolicy);
    ASSERT_TRUE(r) << path;
    EXPECT_FALSE(r->content_security_policy) << path;
    EXPECT_EQ(r->content_type, type) << path;
  }
}

// Escapes are decoded to bytes, and the result is read as UTF-8 with each invalid byte becoming
// U+FFFD (EF BF BD). So %ff gives one U+FFFD and the overlong %C0%AF gives two. A "%" without two
// hex digits stays as it is.
TEST(ServeAsset, PercentDecoding) {
  EXPECT_EQ(percent_decode_path("/a%20b"), "/a b");
  EXPECT_EQ(percent_decode_path("%D8%B3"), "س");
  EXPECT_EQ(percent_decode_path("%ff"), "\xEF\xBF\xBD");
  EXPECT_EQ(percent_decode_path("%"), "%");
  EXPECT_EQ(percent_decode_path("%4"), "%4");
  EXPECT_EQ(percent_decode_path("%C0%AF"), "\xEF\xBF\xBD\xEF\xBF\xBD") << "overlong form";
}

}  // namespace
}  // namespace velmar
