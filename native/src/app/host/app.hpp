#pragma once
// host/: start-up and life, the command table and the dispatcher, the command context and
// shared state, the argument reader, error texts and the texts table.
//
// The program's life: start-up, the setup hook, second starts, deep links, the end.
// The handlers that run once the application is up are in app/host/lifecycle.hpp.

#include "shell/shell.hpp"

namespace velmar {

// The process entry; ends the process (101 after a fatal start-up error).
[[noreturn]] int app_main(int argc, char** argv);

// Assembles and runs the application; returns only through a fatal error (which ends the
// process with 101).
[[noreturn]] void run_app();

// The setup hook: registers the link scheme, listens for links, ties the program's end
// to the main window and starts the watcher thread. Loop thread, once.
shell::Result<void> setup_app(shell::App& app);

}  // namespace velmar
