#pragma once
// The command dispatcher: routes the 21 command names to their bodies.

#include <array>
#include <string_view>

#include "shell/shell.hpp"

namespace velmar {

enum class CommandKind { sync, async, async_blocking };

struct CommandInfo {
  std::string_view name;
  CommandKind kind;
};

// The command table in the order the program lists it.
extern const std::array<CommandInfo, 21> kCommands;

// Answers false, without answering the page, for a name outside the table; otherwise
// true once the page is answered (sync) or the body is started on the task pool.
// Arguments nested deeper than kMaxArgumentDepth are answered with too_deep_text().
// Needs AppState, Platform and TaskPools registered on the app.
bool dispatch_command(shell::App& app, shell::InvokeCall& call);

}  // namespace velmar
