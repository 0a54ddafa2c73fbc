#pragma once
// The lifecycle handlers of the running application: second starts, links, the main
// window's close, relaunch. All run on the event-loop thread.

#include <string>
#include <vector>

#include "app/host/command_context.hpp"
#include "shell/shell.hpp"

namespace velmar {

// A later start's hand-over: links of the scheme are emitted, then the main window comes
// forward. The working folder is not used.
void on_second_instance(shell::App& app, const std::vector<std::string>& args,
                        const std::string& cwd);
// Listener of "deep-link://new-url": a payload that reads as a list of URLs brings the
// main window forward.
void on_deep_link(shell::App& app, const std::string& payload);
// Unminimises, shows and focuses "main", each whatever the one before answered.
void show_main_window(shell::App& app);
// The main window's close request ends the program with 0.
void on_main_window_event(shell::App& app, shell::WindowEvent event);
// The agent page lost with its process (it is loading again) leaves its task in hand, if
// any (sent and not closed, its window shown, the watcher on or the frame up), ended as
// stopped: the watcher off (an input action under way lets its keys go), the frame and the
// window hidden, the main window back with the closing record, which is also held for a
// main page loaded again with it.
void on_agent_window_event(shell::App& app, shell::WindowEvent event);

// Starts this executable again with the same arguments and ends the process with 0.
[[noreturn]] void relaunch(CommandContext& ctx);

}  // namespace velmar
