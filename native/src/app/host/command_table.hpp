#pragma once
// The bridge commands, one row each: the dispatcher, the manifests' own commands, the
// window grants, the tests and the page tests' fake host all read this table.

#include <cstdint>
#include <span>
#include <string_view>

#include "app/host/command_context.hpp"
#include "app/host/json_reader.hpp"

namespace velmar {

// sync: on the event-loop thread inside the dispatcher; async: on the task pool;
// async_blocking: on the task pool, handing its system work to the blocking pool.
enum class CommandKind { sync, async, async_blocking };

// The windows a command is granted to.
enum class Granted : uint8_t { main = 1, agent = 2, both = 3 };

constexpr bool granted_to(Granted row, Granted window) {
  return (static_cast<uint8_t>(row) & static_cast<uint8_t>(window)) != 0;
}

struct Command {
  std::string_view name;
  CommandKind kind;
  Granted windows;
  // Takes the named arguments in order into the body's parameters, then runs the body;
  // the first refused argument ends the call.
  Reply (*run)(CommandContext& ctx, const CommandArgs& args);
};

// In the order the program lists them.
extern const std::span<const Command> kCommands;

// The row named exactly `name` (whole, byte by byte), or none.
const Command* find_command(std::string_view name);

}  // namespace velmar
