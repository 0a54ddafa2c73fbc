#pragma once
// The command dispatcher: routes the command names of the table to their bodies.

#include "app/host/command_table.hpp"
#include "shell/shell.hpp"

namespace velmar {

// Answers false, without answering the page, for a name outside the table; otherwise
// true once the page is answered (sync) or the body is started on the task pool.
// The host bridge has refused arguments nested too deep before (shell::check_depth).
// Needs AppState, Platform and TaskPools registered on the app.
bool dispatch_command(shell::App& app, shell::InvokeCall& call);

}  // namespace velmar
