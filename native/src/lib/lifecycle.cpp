/*
 * Relaunch leaves everything to the app's restart; std::unreachable marks the path after it as one
 * that never runs.
 */
#include "lib/lifecycle.hpp"

#include <utility>

namespace velmar {

void relaunch(CommandContext& ctx) {
  ctx.app.restart();
  std::unreachable();
}

}  // namespace velmar
