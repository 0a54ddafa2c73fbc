/*
 * Checks an api-key's form and reads, writes or removes it in the platform credential store,
 * always under the entry for kIdentifier and kCredentialUser. key_set refuses a malformed key
 * before touching the store, while key_get and key_clear answer null whatever the store does.
 */
#include "app/commands/credentials.hpp"

#include <algorithm>

#include "app/config/context.hpp"
#include "app/host/texts.hpp"
#include "platform/credential_store.hpp"

namespace velmar {

namespace {
// One prefix length serves both prefixes, which the assertion below keeps equal.
constexpr size_t kPrefixLength = API_KEY_PREFIXES[0].size();
static_assert(API_KEY_PREFIXES[1].size() == kPrefixLength);

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
}  // namespace

bool is_valid_api_key(std::string_view key) {
  // With 48 characters and an 8-character prefix, exactly 40 characters are left for the hex test.
  if (key.size() != API_KEY_LENGTH) return false;
  const auto prefix = key.substr(0, kPrefixLength);
  if (std::ranges::find(API_KEY_PREFIXES, prefix) == API_KEY_PREFIXES.end()) return false;
  return std::ranges::all_of(key.substr(kPrefixLength), is_hex_digit);
}

Reply key_get(CommandContext& ctx) {
  auto entry = ctx.platform.credentials->open_entry(kIdentifier, kCredentialUser);
  // An entry that cannot be opened reads as no key stored.
  if (!entry) return Json(nullptr);
  auto secret = ctx.platform.credentials->read(*entry);
  // Whatever the reason, nothing readable is stored: the page signs in again.
  if (!secret) return Json(nullptr);
  return Json(std::move(*secret));
}

Reply key_set(CommandContext& ctx, const std::string& key) {
  if (!is_valid_api_key(key)) return std::unexpected(kKeyText);
  auto entry = ctx.platform.credentials->open_entry(kIdentifier, kCredentialUser);
  // Unlike key_get, a failure to open the entry is reported here.
  if (!entry) return std::unexpected(std::move(entry.error()));
  if (auto written = ctx.platform.credentials->write(*entry, key); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return Json(nullptr);
}

Reply key_clear(CommandContext& ctx) {
  // Nothing stored is as good as removed, and a failing store cannot be helped here.
  if (auto entry = ctx.platform.credentials->open_entry(kIdentifier, kCredentialUser)) {
    (void)ctx.platform.credentials->remove(*entry);
  }
  return Json(nullptr);
}

}  // namespace velmar
