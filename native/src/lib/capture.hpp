#pragma once

#include "lib/command_context.hpp"

namespace velmar {

// The screenshot command.
Reply capture(CommandContext& ctx);

}  // namespace velmar
