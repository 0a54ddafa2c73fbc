#pragma once

#include "lib/command_context.hpp"

namespace velmar {

// The watcher's switch.
Reply watch(CommandContext& ctx, bool on);

}  // namespace velmar
