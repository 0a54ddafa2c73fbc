#pragma once

#include "lib/command_context.hpp"

namespace velmar {

// The api-key in the system credential store.
Reply key_get(CommandContext& ctx);
Reply key_set(CommandContext& ctx, const std::string& key);
Reply key_clear(CommandContext& ctx);

}  // namespace velmar
