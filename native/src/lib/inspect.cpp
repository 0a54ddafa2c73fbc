/*
 * Element inspection and permission requests each answer the not_available text for their own
 * command name.
 */
#include "lib/inspect.hpp"

namespace velmar {

Reply inspect(CommandContext&, int32_t, int32_t) {
  return std::unexpected(not_available("inspect"));
}
Reply request_perm(CommandContext&, const std::string&) {
  return std::unexpected(not_available("request_perm"));
}

}  // namespace velmar
