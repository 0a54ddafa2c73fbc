/*
 * Looks a call's command up in the table and runs its body with a context assembled from the app's
 * registered state. A sync body runs and answers at once on the loop thread; any other kind is
 * spawned as a task on the pools. The watcher's switch is read here, while still on the loop
 * thread.
 */
#include "app/host/dispatch.hpp"

#include <memory>

#include "app/host/state.hpp"
#include "app/see_act/watcher.hpp"

namespace velmar {

bool dispatch_command(shell::App& app, shell::InvokeCall& call) {
  const Command* command = find_command(call.command);
  if (!command) return false;

  CommandContext ctx{app,
                     app.state<AppState>(),
                     app.state<Platform>(),
                     app.state<shell::TaskPools>(),
                     call.window,
                     WATCHING};
  if (command->kind == CommandKind::sync) {
    call.responder.answer(command->run(ctx, CommandArgs(command->name, call.payload)));
    return true;
  }

  // The whole call moves into the task; the responder is shared with the panic path.
  auto responder = std::make_shared<shell::Responder>(std::move(call.responder));
  // The responder and payload are moved into shared pointers so the task and the failure callback
  // can both reach the responder, and the payload, which CommandArgs reads by reference, lives as
  // long as the task.
  auto payload = std::make_shared<shell::Payload>(std::move(call.payload));
  // The second callback rejects the call with its text when the task fails instead of answering.
  ctx.pools.spawn(
      [ctx, command, payload, responder]() mutable {
        responder->answer(command->run(ctx, CommandArgs(command->name, *payload)));
      },
      [responder](std::string text) { responder->reject(std::move(text)); });
  return true;
}

}  // namespace velmar
