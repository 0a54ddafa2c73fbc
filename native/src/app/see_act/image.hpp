#pragma once
// The image facility of the capture road: reduction and JPEG encoding.
// Pure functions, any thread.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "platform/screen_capture.hpp"

namespace velmar {

enum class ResizeFilter { triangle };

// Exactly width x height (both at least 1). The triangle filter widens with the reduction
// factor, so every source pixel contributes; separable, 8-bit between the passes.
RgbaImage resize_image(const RgbaImage& image, uint32_t width, uint32_t height,
                       ResizeFilter filter);

// A baseline JPEG file (4:2:0) of the picture's red, green and blue at that quality
// (1-100): the alpha byte is dropped by the encoder's colour conversion itself, which
// spares a separate RGB copy. The error is its display text.
std::expected<std::vector<uint8_t>, std::string> encode_jpeg(const RgbaImage& image, int quality);

}  // namespace velmar
