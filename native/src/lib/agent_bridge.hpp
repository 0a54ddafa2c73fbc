#pragma once

#include "lib/command_context.hpp"

namespace velmar {

// Bodies of the commands that join the main and agent windows.
Reply agent_start(CommandContext& ctx, const std::string& goal, const std::string& key);
Reply agent_stop(CommandContext& ctx);
Reply report(CommandContext& ctx, const JsonIn& detail);
Reply set_mode(CommandContext& ctx, const std::string& mode);
Reply remember_front(CommandContext& ctx);
Reply restore_front(CommandContext& ctx);

}  // namespace velmar
