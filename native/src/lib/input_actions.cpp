/*
 * perform refuses every action with the not_available text for perform.
 */
#include "lib/input_actions.hpp"

namespace velmar {

Reply perform(CommandContext&, const Action&) {
  return std::unexpected(not_available("perform"));
}

}  // namespace velmar
