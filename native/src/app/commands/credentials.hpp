#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "app/host/command_context.hpp"

namespace velmar {

// The accepted starts of an api-key: settings, not secrets.
inline constexpr std::array<std::string_view, 2> API_KEY_PREFIXES = {"vlm_live", "vlm_test"};
// A key's length with its prefix: the prefix, then hexadecimal digits.
inline constexpr size_t API_KEY_LENGTH = 48;

// The user name of the credential-store entry that holds the api-key; its service is
// the application identifier.
inline constexpr std::string_view kCredentialUser = "api-key";

// The form test of an api-key: one of the prefixes, then 40 hexadecimal digits.
bool is_valid_api_key(std::string_view key);

// The api-key in the system credential store. The key is never logged or shown.
Reply key_get(CommandContext& ctx);
Reply key_set(CommandContext& ctx, const std::string& key);
Reply key_clear(CommandContext& ctx);

}  // namespace velmar
