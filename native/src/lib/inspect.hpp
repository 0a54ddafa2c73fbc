#pragma once

#include "lib/command_context.hpp"

namespace velmar {

// The element under a screenshot point, and the permission request.
Reply inspect(CommandContext& ctx, int32_t x, int32_t y);
Reply request_perm(CommandContext& ctx, const std::string& kind);

}  // namespace velmar
