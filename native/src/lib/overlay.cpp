/*
 * The edge-bar frame command answers the not_available text whether on or off.
 */
#include "lib/overlay.hpp"

namespace velmar {

Reply frame(CommandContext&, bool) {
  return std::unexpected(not_available("frame"));
}

}  // namespace velmar
