#pragma once

#include "app/host/command_context.hpp"

namespace velmar {

// The four edge bars around the agent window's monitor.
Reply frame(CommandContext& ctx, bool on);
// Whether any of the edge bars is up.
bool frame_shown(shell::App& app);

// The settings of one bar window, in logical pixels.
shell::WindowConfig bar_config(std::string_view label, double x, double y, double width,
                               double height);

}  // namespace velmar
