/*
 * The api-key commands: reading, storing and clearing each answer the not_available text named for
 * that command.
 */
#include "lib/credentials.hpp"

namespace velmar {

Reply key_get(CommandContext&) {
  return std::unexpected(not_available("key_get"));
}
Reply key_set(CommandContext&, const std::string&) {
  return std::unexpected(not_available("key_set"));
}
Reply key_clear(CommandContext&) {
  return std::unexpected(not_available("key_clear"));
}

}  // namespace velmar
