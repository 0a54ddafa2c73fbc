#pragma once
// commands/: the bridge command bodies besides the see-and-act road: agent bridge,
// credentials, addresses, downloads, overlay. This header: the agent bridge.

#include <cstddef>

#include "app/host/command_context.hpp"

namespace velmar {

// How many characters a goal may have once trimmed.
inline constexpr size_t kGoalMin = 3;
inline constexpr size_t kGoalMax = 2000;

// Bodies of the commands that join the main and agent windows.
Reply agent_start(CommandContext& ctx, const std::string& goal, const std::string& key);
Reply agent_stop(CommandContext& ctx);
Reply report(CommandContext& ctx, const JsonIn& detail);
Reply set_mode(CommandContext& ctx, const std::string& mode);
Reply remember_front(CommandContext& ctx);
Reply restore_front(CommandContext& ctx);

// A monitor's origin and size in logical pixels (physical divided by its scale factor);
// the agent window's faces and the edge bars are placed in these.
struct LogicalRect {
  double x = 0, y = 0, width = 0, height = 0;
};
LogicalRect logical_rect(const shell::Monitor& monitor);

}  // namespace velmar
