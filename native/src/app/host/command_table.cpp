#include "app/host/command_table.hpp"

#include <algorithm>
#include <cstddef>
#include <expected>
#include <string>
#include <type_traits>

#include "app/commands/addresses.hpp"
#include "app/commands/agent_bridge.hpp"
#include "app/commands/credentials.hpp"
#include "app/commands/downloads.hpp"
#include "app/commands/overlay.hpp"
#include "app/config/context.hpp"
#include "app/host/lifecycle.hpp"
#include "app/see_act/capture.hpp"
#include "app/see_act/input_actions.hpp"
#include "app/see_act/inspect.hpp"
#include "app/see_act/watcher.hpp"

namespace velmar {

namespace {

// An argument's key as a template argument.
template <size_t N>
struct Key {
  char text[N];
  constexpr Key(const char (&s)[N]) { std::copy_n(s, N, text); }
  constexpr std::string_view view() const { return {text, N - 1}; }
};

// One named argument and the reader of its type (json_reader.hpp, action.hpp). A string
// read in place (read_string_view) stays valid while the payload lives, which outlives
// the body: a long text is not copied.
template <Key K, auto Read>
struct Arg {
  using Value = typename std::invoke_result_t<decltype(Read), const JsonIn&>::value_type;
  static std::expected<Value, std::string> take(const CommandArgs& a) {
    return a.read<Value>(K.view(), Read);
  }
};

// Takes the arguments in order into the body's parameters after the context: the first
// refusal ends the call, and the later arguments are not read.
template <auto Body, class... Args>
struct Binder {
  template <class... Taken>
  static Reply run(CommandContext& ctx, const CommandArgs&, Taken&... taken) {
    return Body(ctx, taken...);
  }
};
template <auto Body, class First, class... Rest>
struct Binder<Body, First, Rest...> {
  template <class... Taken>
  static Reply run(CommandContext& ctx, const CommandArgs& a, Taken&... taken) {
    auto v = First::take(a);
    if (!v) return std::unexpected(v.error());
    return Binder<Body, Rest...>::run(ctx, a, taken..., *v);
  }
};

template <auto Body, class... Args>
Reply bound(CommandContext& ctx, const CommandArgs& a) {
  return Binder<Body, Args...>::run(ctx, a);
}

template <auto Body, class... Args>
constexpr Command row(std::string_view name, CommandKind kind, Granted windows) {
  return {name, kind, windows, &bound<Body, Args...>};
}

// The bodies whose answer is a constant, and those that take no context.
Reply platform_name(CommandContext&) {
  return Json("windows");
}
Reply perms(CommandContext&) {
  return Json{{"screen", true}, {"accessibility", true}};
}
Reply version(CommandContext&) {
  return app_version();
}
Reply restart(CommandContext& ctx) {
  relaunch(ctx);
}

using enum CommandKind;
using enum Granted;

constexpr Command kTable[] = {
    row<agent_start, Arg<"goal", read_string>, Arg<"key", read_string>>("agent_start", sync, both),
    row<agent_stop>("agent_stop", sync, main),
    row<report, Arg<"detail", read_any>>("report", sync, agent),
    row<watch, Arg<"on", read_bool>>("watch", sync, agent),
    row<key_get>("key_get", sync, main),
    row<key_set, Arg<"key", read_string>>("key_set", sync, main),
    row<key_clear>("key_clear", sync, main),
    row<open_url, Arg<"url", read_string>>("open_url", sync, main),
    row<version>("app_version", sync, both),
    row<platform_name>("platform_name", sync, both),
    row<perms>("perms", sync, both),
    row<restart>("relaunch", sync, both),
    row<set_mode, Arg<"mode", read_string>>("set_mode", async, agent),
    row<frame, Arg<"on", read_bool>>("frame", async, agent),
    row<request_perm, Arg<"kind", read_string>>("request_perm", async, both),
    row<save_download, Arg<"name", read_string>, Arg<"data", read_string_view>>("save_download",
                                                                                async, main),
    row<capture>("capture", async_blocking, agent),
    row<perform, Arg<"action", read_action>>("perform", async_blocking, agent),
    row<inspect, Arg<"x", read_i32>, Arg<"y", read_i32>>("inspect", async_blocking, agent),
    row<remember_front>("remember_front", async_blocking, agent),
    row<restore_front>("restore_front", async_blocking, agent),
};

}  // namespace

const std::span<const Command> kCommands{kTable};

const Command* find_command(std::string_view name) {
  const auto it = std::ranges::find(kTable, name, &Command::name);
  return it == std::ranges::end(kTable) ? nullptr : &*it;
}

}  // namespace velmar
