#include "app/host/dispatch.hpp"

#include <functional>
#include <memory>

#include "app/commands/addresses.hpp"
#include "app/commands/agent_bridge.hpp"
#include "app/commands/credentials.hpp"
#include "app/commands/downloads.hpp"
#include "app/commands/overlay.hpp"
#include "app/config/context.hpp"
#include "app/host/json_reader.hpp"
#include "app/host/lifecycle.hpp"
#include "app/host/state.hpp"
#include "app/see_act/capture.hpp"
#include "app/see_act/input_actions.hpp"
#include "app/see_act/inspect.hpp"
#include "app/see_act/watcher.hpp"

namespace velmar {

const std::array<CommandInfo, 21> kCommands{{
    {"agent_start", CommandKind::sync},
    {"agent_stop", CommandKind::sync},
    {"report", CommandKind::sync},
    {"watch", CommandKind::sync},
    {"key_get", CommandKind::sync},
    {"key_set", CommandKind::sync},
    {"key_clear", CommandKind::sync},
    {"open_url", CommandKind::sync},
    {"app_version", CommandKind::sync},
    {"platform_name", CommandKind::sync},
    {"perms", CommandKind::sync},
    {"relaunch", CommandKind::sync},
    {"set_mode", CommandKind::async},
    {"frame", CommandKind::async},
    {"request_perm", CommandKind::async},
    {"save_download", CommandKind::async},
    {"capture", CommandKind::async_blocking},
    {"perform", CommandKind::async_blocking},
    {"inspect", CommandKind::async_blocking},
    {"remember_front", CommandKind::async_blocking},
    {"restore_front", CommandKind::async_blocking},
}};

namespace {

// Takes the arguments in the table's order; the first refusal ends the call.
Reply run_body(std::string_view name, CommandContext& ctx, const CommandArgs& a) {
  if (name == "agent_start") {
    auto goal = a.string("goal");
    if (!goal) return std::unexpected(goal.error());
    auto key = a.string("key");
    if (!key) return std::unexpected(key.error());
    return agent_start(ctx, *goal, *key);
  }
  if (name == "agent_stop") return agent_stop(ctx);
  if (name == "report") {
    auto detail = a.any("detail");
    if (!detail) return std::unexpected(detail.error());
    return report(ctx, *detail);
  }
  if (name == "watch") {
    auto on = a.boolean("on");
    if (!on) return std::unexpected(on.error());
    return watch(ctx, *on);
  }
  if (name == "key_get") return key_get(ctx);
  if (name == "key_set") {
    auto key = a.string("key");
    if (!key) return std::unexpected(key.error());
    return key_set(ctx, *key);
  }
  if (name == "key_clear") return key_clear(ctx);
  if (name == "open_url") {
    auto url = a.string("url");
    if (!url) return std::unexpected(url.error());
    return open_url(ctx, *url);
  }
  if (name == "app_version") return app_version();
  if (name == "platform_name") return Json("windows");
  if (name == "perms") return Json{{"screen", true}, {"accessibility", true}};
  if (name == "relaunch") relaunch(ctx);
  if (name == "set_mode") {
    auto mode = a.string("mode");
    if (!mode) return std::unexpected(mode.error());
    return set_mode(ctx, *mode);
  }
  if (name == "frame") {
    auto on = a.boolean("on");
    if (!on) return std::unexpected(on.error());
    return frame(ctx, *on);
  }
  if (name == "request_perm") {
    auto kind = a.string("kind");
    if (!kind) return std::unexpected(kind.error());
    return request_perm(ctx, *kind);
  }
  if (name == "save_download") {
    auto file = a.string("name");
    if (!file) return std::unexpected(file.error());
    auto data = a.string_view("data");  // the payload outlives the body
    if (!data) return std::unexpected(data.error());
    return save_download(ctx, *file, *data);
  }
  if (name == "capture") return capture(ctx);
  if (name == "perform") {
    auto action = a.read<Action>("action", read_action);
    if (!action) return std::unexpected(action.error());
    return perform(ctx, *action);
  }
  if (name == "inspect") {
    auto x = a.i32("x");
    if (!x) return std::unexpected(x.error());
    auto y = a.i32("y");
    if (!y) return std::unexpected(y.error());
    return inspect(ctx, *x, *y);
  }
  if (name == "remember_front") return remember_front(ctx);
  return restore_front(ctx);
}

}  // namespace

bool dispatch_command(shell::App& app, shell::InvokeCall& call) {
  const CommandInfo* info = nullptr;
  for (const auto& c : kCommands) {
    if (c.name == call.command) info = &c;
  }
  if (!info) return false;
  // Every body and the task copy the arguments: a payload too deep for that never gets
  // further. The window framework refuses it before this, but not every caller is it.
  if (const auto* args = std::get_if<JsonIn>(&call.payload);
      args && nested_deeper_than(*args, kMaxArgumentDepth)) {
    call.responder.reject(too_deep_text());
    return true;
  }

  CommandContext ctx{app, app.state<AppState>(), app.state<Platform>(),
                     app.state<shell::TaskPools>(), call.window};
  if (info->kind == CommandKind::sync) {
    CommandArgs args(info->name, call.payload);
    call.responder.answer(run_body(info->name, ctx, args));
    return true;
  }

  // The whole call moves into the task; the responder is shared with the panic path.
  auto responder = std::make_shared<shell::Responder>(std::move(call.responder));
  auto payload = std::make_shared<shell::Payload>(std::move(call.payload));
  ctx.pools.spawn(
      [ctx, name = info->name, payload, responder]() mutable {
        CommandArgs args(name, *payload);
        responder->answer(run_body(name, ctx, args));
      },
      [responder](std::string text) { responder->reject(std::move(text)); });
  return true;
}

}  // namespace velmar
