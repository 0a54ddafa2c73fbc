// The screenshots the program sends, as the service sees them: decoded from their Base64
// JPEG, read pixel by pixel, and kept as PNG pictures in out/screens/.
#pragma once

#include <cairo.h>
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/base64.hpp"

namespace velmar::engine {

using Rgb = std::array<int, 3>;

// The blank colour of the program's own windows in a capture.
inline constexpr Rgb kBlanked{24, 24, 28};

inline bool near(const Rgb& c, const Rgb& want, int tolerance = 10) {
  for (int i = 0; i < 3; ++i) {
    if (std::abs(c[i] - want[i]) > tolerance) return false;
  }
  return true;
}

struct Picture {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;  // empty when the picture did not decode

  Rgb at(int x, int y) const {
    if (x < 0 || y < 0 || x >= width || y >= height) return {-1, -1, -1};
    const uint8_t* p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
    return {p[0], p[1], p[2]};
  }
  bool near(int x, int y, const Rgb& want, int tolerance = 10) const {
    return engine::near(at(x, y), want, tolerance);
  }
  // Mean of a square around a point; -1 when it is outside.
  Rgb mean(int cx, int cy, int half = 6) const {
    long sum[3] = {0, 0, 0};
    long n = 0;
    for (int y = std::max(0, cy - half); y <= std::min(height - 1, cy + half); ++y) {
      for (int x = std::max(0, cx - half); x <= std::min(width - 1, cx + half); ++x) {
        for (int c = 0; c < 3; ++c) sum[c] += rgb[(size_t(y) * width + x) * 3 + c];
        ++n;
      }
    }
    if (!n) return {-1, -1, -1};
    return {int(sum[0] / n), int(sum[1] / n), int(sum[2] / n)};
  }
};

// An empty picture when the text is no Base64 JPEG.
inline Picture decode_jpeg(const std::string& base64) {
  Picture p;
  auto bytes = decode_base64(base64);
  if (!bytes) return p;
  tjhandle tj = tjInitDecompress();
  int sub = 0, space = 0;
  bool ok =
      tjDecompressHeader3(tj, bytes->data(), bytes->size(), &p.width, &p.height, &sub, &space) == 0;
  if (ok) {
    p.rgb.resize(size_t(p.width) * p.height * 3);
    ok = tjDecompress2(tj, bytes->data(), bytes->size(), p.rgb.data(), p.width, 0, p.height,
                       TJPF_RGB, 0) == 0;
  }
  tjDestroy(tj);
  if (!ok) return Picture{};
  return p;
}

inline void save_png(const Picture& picture, const std::string& name) {
  if (picture.rgb.empty()) return;
  cairo_surface_t* surface =
      cairo_image_surface_create(CAIRO_FORMAT_RGB24, picture.width, picture.height);
  const int stride = cairo_image_surface_get_stride(surface);
  uint8_t* data = cairo_image_surface_get_data(surface);
  for (int y = 0; y < picture.height; ++y) {
    for (int x = 0; x < picture.width; ++x) {
      const auto [r, g, b] = picture.at(x, y);
      auto* px = reinterpret_cast<uint32_t*>(data + static_cast<size_t>(y) * stride) + x;
      *px = (uint32_t(r) << 16) | (uint32_t(g) << 8) | uint32_t(b);
    }
  }
  cairo_surface_mark_dirty(surface);
  const auto dir = std::filesystem::path(VELMAR_SOURCE_DIR) / "out" / "screens";
  std::filesystem::create_directories(dir);
  EXPECT_EQ(cairo_surface_write_to_png(surface, (dir / (name + ".png")).c_str()),
            CAIRO_STATUS_SUCCESS);
  cairo_surface_destroy(surface);
}

}  // namespace velmar::engine
