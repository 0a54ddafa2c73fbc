#pragma once
// What a command body receives besides its JSON arguments: never from the page.

#include <expected>
#include <string>

#include "platform/platform.hpp"
#include "shell/json.hpp"
#include "shell/shell.hpp"
#include "shell/task_pool.hpp"

namespace velmar {

struct AppState;

// A body answers one JSON value or one error text.
using Reply = std::expected<Json, std::string>;

struct CommandContext {
  shell::App& app;
  AppState& state;
  Platform& platform;
  shell::TaskPools& pools;
  shell::WindowPtr calling_window;
  // The watcher's switch as the loop saw it when it took the call: in the order of the
  // page's messages, which the pools' threads do not keep.
  bool watching = false;
};

// The answer of a body whose facility is not built yet.
inline std::string not_available(std::string_view command) {
  return std::string(command) + " is not available yet";
}

}  // namespace velmar
