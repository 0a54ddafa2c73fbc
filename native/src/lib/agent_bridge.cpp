/*
 * Six command bodies for the main and agent windows; each ignores its arguments and answers the
 * unexpected not_available text for its own command name, so every caller gets a refusal.
 */
#include "lib/agent_bridge.hpp"

namespace velmar {

Reply agent_start(CommandContext&, const std::string&, const std::string&) {
  return std::unexpected(not_available("agent_start"));
}
Reply agent_stop(CommandContext&) {
  return std::unexpected(not_available("agent_stop"));
}
Reply report(CommandContext&, const JsonIn&) {
  return std::unexpected(not_available("report"));
}
Reply set_mode(CommandContext&, const std::string&) {
  return std::unexpected(not_available("set_mode"));
}
Reply remember_front(CommandContext&) {
  return std::unexpected(not_available("remember_front"));
}
Reply restore_front(CommandContext&) {
  return std::unexpected(not_available("restore_front"));
}

}  // namespace velmar
