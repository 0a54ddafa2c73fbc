#pragma once

#include "lib/action.hpp"
#include "lib/command_context.hpp"

namespace velmar {

// Carries out one action in screenshot coordinates; answers the result sentence.
Reply perform(CommandContext& ctx, const Action& action);

}  // namespace velmar
