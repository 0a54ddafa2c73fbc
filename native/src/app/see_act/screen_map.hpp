#pragma once
// Screenshot pixels to desktop pixels, and the rounding both sides of the mapping share.

#include <cstdint>

#include "app/host/state.hpp"

namespace velmar {

struct ScreenPoint {
  int32_t x = 0;
  int32_t y = 0;
  bool operator==(const ScreenPoint&) const = default;
};

// Rounded half away from zero, saturated to the signed 32-bit range; not-a-number is 0.
int32_t round_to_i32(double v);
// Rounded half away from zero, saturated to the unsigned 32-bit range; not-a-number is 0.
uint32_t round_to_u32(double v);

// The desktop point of a point of the last screenshot; the addition of the monitor's
// origin wraps in 32 bits.
ScreenPoint map_to_screen(const CaptureGeometry& geometry, int32_t x, int32_t y);

}  // namespace velmar
