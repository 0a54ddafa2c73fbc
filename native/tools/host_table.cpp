// Writes the bridge as the pages see it, for the page tests' fake host: the command
// table (names, kinds, windows), each window's granted command keys as the grant table
// resolves them, and the rules of the bodies the fake answers like the program.
#include <fstream>
#include <iostream>

#include "app/commands/addresses.hpp"
#include "app/commands/agent_bridge.hpp"
#include "app/commands/credentials.hpp"
#include "app/config/grants.hpp"
#include "app/host/command_table.hpp"
#include "app/see_act/input_actions.hpp"

namespace velmar {
namespace {

std::string_view kind_name(CommandKind kind) {
  switch (kind) {
    case CommandKind::sync:
      return "sync";
    case CommandKind::async:
      return "async";
    case CommandKind::async_blocking:
      return "async_blocking";
  }
  return "";
}

Json host_table() {
  Json commands = Json::array();
  for (const auto& c : kCommands) {
    Json windows = Json::array();
    for (auto [flag, label] : {std::pair{Granted::agent, "agent"}, {Granted::main, "main"}}) {
      if (granted_to(c.windows, flag)) windows.push_back(label);
    }
    commands.push_back({{"name", c.name}, {"kind", kind_name(c.kind)}, {"windows", windows}});
  }
  // Every key a window may call, the framework's included, from the table the program
  // checks calls against.
  Json grants = Json::object();
  for (const auto& [key, list] : build_permission_authority().grants.allowed) {
    for (const auto& grant : list) {
      for (const auto& label : grant.window_patterns) grants[label].push_back(key);
    }
  }
  return {
      {"commands", commands},
      {"grants", grants},
      {"rules",
       {{"scroll", {{"min", MIN_SCROLL}, {"max", MAX_SCROLL}}},
        {"wait_seconds", {{"min", MIN_WAIT_S}, {"max", MAX_WAIT_S}}},
        {"api_key", {{"prefixes", API_KEY_PREFIXES}, {"length", API_KEY_LENGTH}}},
        {"goal", {{"min", kGoalMin}, {"max", kGoalMax}}},
        {"settings_url", MACOS_PRIVACY_SETTINGS_URL},
        {"max_argument_depth", kMaxArgumentDepth},
        {"too_deep", too_deep_text()}}},
  };
}

}  // namespace
}  // namespace velmar

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: host_table OUT.json\n";
    return 2;
  }
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << velmar::host_table().dump(2) << "\n";
  out.close();
  if (!out) {
    std::cerr << "host_table: cannot write " << argv[1] << "\n";
    return 1;
  }
  return 0;
}
