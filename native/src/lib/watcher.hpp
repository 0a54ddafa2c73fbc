#pragma once

#include "lib/command_context.hpp"

namespace velmar {

// The watcher's switch.
Reply watch(CommandContext& ctx, bool on);

}  // namespace velmar

namespace velmar {

// The watcher thread's loop; runs for the rest of the process.
[[noreturn]] void watch_input_loop(shell::App& app);

}  // namespace velmar
