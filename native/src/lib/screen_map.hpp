#pragma once
// A point of the last screenshot to a point of the screen.

#include <cstdint>
#include <utility>

#include "lib/state.hpp"

namespace velmar {

// Scales by monitor size / image size (an image size of 0 counts as 1), rounds halves
// away from zero, saturates to 32 bits, then adds the monitor's origin wrapping.
std::pair<int32_t, int32_t> map_to_screen(int32_t x, int32_t y, const CaptureGeometry& g);

}  // namespace velmar
