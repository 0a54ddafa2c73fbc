#pragma once

#include "lib/command_context.hpp"

namespace velmar {

// Starts this executable again with the same arguments and ends the process with 0.
[[noreturn]] void relaunch(CommandContext& ctx);

}  // namespace velmar
