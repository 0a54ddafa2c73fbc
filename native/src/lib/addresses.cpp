/*
 * open_url refuses every address with the not_available text for its name.
 */
#include "lib/addresses.hpp"

namespace velmar {

Reply open_url(CommandContext&, const std::string&) {
  return std::unexpected(not_available("open_url"));
}

}  // namespace velmar
