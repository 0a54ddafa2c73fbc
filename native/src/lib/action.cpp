/*
 * Reads no action: every input is refused with the same text.
 */
#include "lib/action.hpp"

namespace velmar {

std::expected<Action, std::string> read_action(const JsonIn&) {
  return std::unexpected(std::string("perform is not available yet"));
}

}  // namespace velmar
