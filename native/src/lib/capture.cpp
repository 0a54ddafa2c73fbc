/*
 * The screenshot command answers the not_available text for every call.
 */
#include "lib/capture.hpp"

namespace velmar {

Reply capture(CommandContext&) {
  return std::unexpected(not_available("capture"));
}

}  // namespace velmar
