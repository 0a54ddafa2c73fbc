#include "app/see_act/screen_map.hpp"

#include <algorithm>
#include <cmath>

namespace velmar {

int32_t round_to_i32(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  if (r <= -2147483648.0) return INT32_MIN;
  if (r >= 2147483647.0) return INT32_MAX;
  return static_cast<int32_t>(r);
}

uint32_t round_to_u32(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  if (r <= 0) return 0;
  if (r >= 4294967295.0) return UINT32_MAX;
  return static_cast<uint32_t>(r);
}

namespace {

int32_t map_axis(int32_t v, uint32_t image_len, uint32_t monitor_len, int32_t origin) {
  const double scaled = static_cast<double>(v) * static_cast<double>(monitor_len) /
                        static_cast<double>(std::max(image_len, 1u));
  const auto offset = static_cast<uint32_t>(round_to_i32(scaled));
  return static_cast<int32_t>(static_cast<uint32_t>(origin) + offset);
}

}  // namespace

ScreenPoint map_to_screen(const CaptureGeometry& g, int32_t x, int32_t y) {
  return {map_axis(x, g.image_width, g.monitor_width, g.monitor_x),
          map_axis(y, g.image_height, g.monitor_height, g.monitor_y)};
}

}  // namespace velmar
