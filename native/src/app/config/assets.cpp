/*
 * Keeps the embedded page assets as Brotli streams in a key-sorted table and answers request paths
 * of the app origin from it. serve_asset percent-decodes the request, tries a fixed list of
 * candidate files, normalises each to a key with key_of, and decodes the first one read_asset
 * finds. For an HTML answer it rebuilds the configured policy text, adding to every script-src
 * directive the script hashes shared by all pages plus those listed for that page. Any stream that
 * fails to decode counts as a missing file, so the next candidate is tried.
 */
#include "app/config/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

#include "base/utf8.hpp"

namespace velmar {

// The whole input is handed over at once, so the decoder asking for more input means the stream is
// cut short.
std::optional<std::vector<uint8_t>> brotli_decode(std::span<const uint8_t> stored) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> st(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  if (!st) return std::nullopt;
  std::vector<uint8_t> out;
  // Reserving the stored size is only a first guess; compressed text usually grows, and the vector
  // then grows as usual.
  out.reserve(stored.size());
  size_t avail_in = stored.size();
  const uint8_t* next_in = stored.data();
  uint8_t buf[16384];
  for (;;) {
    size_t avail_out = sizeof buf;
    uint8_t* next_out = buf;
    const auto r = BrotliDecoderDecompressStream(st.get(), &avail_in, &next_in, &avail_out,
                                                 &next_out, nullptr);
    // Output from each round is copied out of the 16 KiB buffer before the next round reuses it.
    out.insert(out.end(), buf, next_out);
    if (r == BROTLI_DECODER_RESULT_SUCCESS) {
      // Bytes left after a complete stream mean the stored data was not exactly one stream, and
      // the result is refused.
      if (avail_in != 0) return std::nullopt;  // trailing bytes: not one stream
      return out;
    }
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    return std::nullopt;  // error, or the stream ends early
  }
}

std::optional<std::vector<uint8_t>> AssetTable::read_asset(std::string_view key) const {
  // The binary search is only correct while `files` stays sorted by key; a key that sorts in but
  // differs gives nothing.
  auto it = std::ranges::lower_bound(files, key, {}, &AssetFile::key);
  if (it == files.end() || it->key != key) return std::nullopt;
  return brotli_decode(it->stored);
}

// Pairs each key with its still-compressed bytes; nothing is decoded here.
std::vector<std::pair<std::string_view, std::span<const uint8_t>>> AssetTable::list_assets() const {
  std::vector<std::pair<std::string_view, std::span<const uint8_t>>> out;
  for (const auto& f : files) out.emplace_back(f.key, f.stored);
  return out;
}

std::vector<PolicyHash> AssetTable::policy_hashes(std::string_view page_key) const {
  // The script hashes shared by every page come first, followed by all hashes, of both kinds,
  // listed for this page.
  std::vector<PolicyHash> out(script_hashes.begin(), script_hashes.end());
  for (const auto& p : page_hashes) {
    if (p.key == page_key) out.insert(out.end(), p.hashes.begin(), p.hashes.end());
  }
  return out;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Splits on both slash kinds and drops empty and "." parts, so "a//b\.\c" becomes "/a/b/c"; a path
// with no parts left becomes "/".
std::string key_of(std::string_view path) {
  std::string key;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    const auto part = path.substr(start, end - start);
    if (!part.empty() && part != ".") {
      key += '/';
      key += part;
    }
    start = end + 1;
  }
  return key.empty() ? "/" : key;
}

std::string content_type_of(std::string_view key) {
  // The extension is taken after the key's last dot, so "/a.b/c" yields "b/c" and falls to the
  // octet-stream type.
  const auto dot = key.rfind('.');
  const auto ext = dot == std::string_view::npos ? std::string_view() : key.substr(dot + 1);
  if (ext == "html") return "text/html";
  if (ext == "js") return "text/javascript";
  if (ext == "css") return "text/css";
  if (ext == "woff2") return "font/woff2";
  if (ext == "png") return "image/png";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "json") return "application/json";
  return "application/octet-stream";
}

// Rebuilds the policy directive by directive: each piece between semicolons loses its leading
// spaces, script hashes are appended to any piece starting with "script-src", empty pieces are
// dropped, and the rest are joined with "; ".
std::string policy_with_hashes(std::string_view policy, const std::vector<PolicyHash>& hashes) {
  std::string out;
  size_t start = 0;
  bool first = true;
  while (start <= policy.size()) {
    size_t end = policy.find(';', start);
    if (end == std::string_view::npos) end = policy.size();
    std::string directive(policy.substr(start, end - start));
    while (!directive.empty() && directive.front() == ' ') directive.erase(0, 1);
    if (directive.starts_with("script-src")) {
      for (const auto& h : hashes) {
        if (h.kind == HashKind::script) {
          directive += ' ';
          directive += h.source;
        }
      }
    }
    if (!directive.empty()) {
      if (!first) out += "; ";
      out += directive;
      first = false;
    }
    start = end + 1;
  }
  return out;
}

}  // namespace

std::string percent_decode_path(std::string_view path) {
  std::string raw;
  for (size_t i = 0; i < path.size(); ++i) {
    // A '%' needs two hex digits after it; otherwise the '%' is copied as it is, as with "%4" at
    // the end or "%zz".
    if (path[i] == '%' && i + 2 < path.size()) {
      const int hi = hex_value(path[i + 1]);
      const int lo = hex_value(path[i + 2]);
      if (hi >= 0 && lo >= 0) {
        raw += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    raw += path[i];
  }
  // Decoded bytes may form any sequence, so the result is made valid UTF-8 before being used as a
  // key.
  return to_valid_utf8(raw);
}

std::optional<AssetResponse> serve_asset(const AssetTable& table, std::string_view request,
                                         std::string_view policy) {
  std::string_view p = request;
  // Only one trailing slash is removed, so "docs/" is looked up as "docs".
  if (p.ends_with('/')) p.remove_suffix(1);
  std::string path = percent_decode_path(p);
  if (path.empty()) {
    path = "index.html";
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }
  // For "docs" the keys tried are "/docs", "/docs.html", "/docs/index.html" and finally
  // "/index.html", so an unknown path gets the main page.
  for (const auto& candidate :
       {path, path + ".html", path + "/index.html", std::string("index.html")}) {
    const auto key = key_of(candidate);
    auto body = table.read_asset(key);
    if (!body) continue;
    AssetResponse r{std::move(*body), key, content_type_of(key), std::nullopt};
    if (key.ends_with(".html") && !policy.empty()) {
      r.content_security_policy = policy_with_hashes(policy, table.policy_hashes(key));
    }
    return r;
  }
  return std::nullopt;
}

}  // namespace velmar
