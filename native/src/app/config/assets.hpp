#pragma once
// The pages, scripts, style sheets, fonts and icon compiled into the program, one
// Brotli stream each, and how a request path of the app origin is answered.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmar {

struct AssetFile {
  std::string_view key;  // "/" + path inside the page folder
  std::span<const uint8_t> stored;
};

enum class HashKind { script, style };
struct PolicyHash {
  HashKind kind;
  std::string_view source;  // "'sha256-…'"
};

struct PageHashes {
  std::string_view key;
  std::span<const PolicyHash> hashes;
};

struct AssetTable {
  std::span<const AssetFile> files;  // sorted by key
  std::span<const PolicyHash> script_hashes;
  std::span<const PageHashes> page_hashes;

  std::optional<std::vector<uint8_t>> read_asset(std::string_view key) const;
  std::vector<std::pair<std::string_view, std::span<const uint8_t>>> list_assets() const;
  std::vector<PolicyHash> policy_hashes(std::string_view page_key) const;
};

// The table generated from the page folder when the program is built.
AssetTable embedded_assets();
// The bridge's own scripts, embedded the same way; run in every page first.
std::vector<std::string> embedded_bridge_scripts();

struct AssetResponse {
  std::vector<uint8_t> body;
  std::string key;  // the file that answered
  std::string content_type;
  std::optional<std::string> content_security_policy;  // HTML pages only
};

// Decompresses one stream; nothing when it does not decode.
std::optional<std::vector<uint8_t>> brotli_decode(std::span<const uint8_t> stored);

// Percent-decodes a path; invalid UTF-8 becomes U+FFFD.
std::string percent_decode_path(std::string_view path);

// Answers a request path of the app origin; nothing only when not even the main page
// decodes. `policy` is the configured policy text, without hashes.
std::optional<AssetResponse> serve_asset(const AssetTable& table, std::string_view path,
                                         std::string_view policy);

}  // namespace velmar
