/*
 * Maps a screenshot point one axis at a time: scales and rounds in double, clamps to int32_t, then
 * adds the monitor origin.
 */
#include "lib/screen_map.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace velmar {

namespace {

// Example: v 100, image 1280, monitor 2560, origin -1920 scales to 200 and lands at -1720; a
// scaled 1.5 rounds to 2.
int32_t map_axis(int32_t v, uint32_t image, uint32_t monitor, int32_t origin) {
  const double scaled = static_cast<double>(v) * monitor / std::max<uint32_t>(image, 1);
  const double rounded = std::round(scaled);
  constexpr double lo = std::numeric_limits<int32_t>::min();
  constexpr double hi = std::numeric_limits<int32_t>::max();
  const int32_t offset = rounded <= lo   ? std::numeric_limits<int32_t>::min()
                         : rounded >= hi ? std::numeric_limits<int32_t>::max()
                                         : static_cast<int32_t>(rounded);
  // The addition runs in uint32_t, so an overflow wraps instead of being undefined, and the result
  // converts back to int32_t.
  return static_cast<int32_t>(static_cast<uint32_t>(origin) + static_cast<uint32_t>(offset));
}

}  // namespace

std::pair<int32_t, int32_t> map_to_screen(int32_t x, int32_t y, const CaptureGeometry& g) {
  return {map_axis(x, g.image_width, g.monitor_width, g.monitor_x),
          map_axis(y, g.image_height, g.monitor_height, g.monitor_y)};
}

}  // namespace velmar
