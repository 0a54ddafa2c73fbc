#pragma once

#include "lib/command_context.hpp"

namespace velmar {

// The four edge bars around the agent window's monitor.
Reply frame(CommandContext& ctx, bool on);

}  // namespace velmar
