#pragma once

#include <string_view>

#include "lib/command_context.hpp"

namespace velmar {

// The api-key in the system credential store.
Reply key_get(CommandContext& ctx);
Reply key_set(CommandContext& ctx, const std::string& key);
Reply key_clear(CommandContext& ctx);

// The form of an api-key: a known 8-byte prefix and 40 hexadecimal digits.
bool is_valid_api_key(std::string_view key);

}  // namespace velmar
