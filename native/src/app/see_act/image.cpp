#include "app/see_act/image.hpp"

#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

namespace velmar {

namespace {

// Weights are 8-bit fixed point summing to exactly 256, so a flat area stays flat and
// 255 x 256 fits the 16-bit lanes below.
constexpr int kOne = 256;

// For every output pixel of one axis: the first source pixel and `taps` weights, zero
// beyond the pixel's own window; every window lies inside the source.
struct AxisWeights {
  uint32_t taps = 0;
  std::vector<uint32_t> first;
  std::vector<uint16_t> weights;  // out x taps
};

AxisWeights axis_weights(uint32_t in, uint32_t out) {
  const double scale = static_cast<double>(in) / out;
  const double widen = std::max(scale, 1.0);
  const double support = widen;  // the triangle's radius is 1 at scale 1
  struct Window {
    int64_t lo;
    uint32_t n;
    double center;
  };
  std::vector<Window> windows(out);
  uint32_t taps = 1;
  for (uint32_t i = 0; i < out; ++i) {
    const double center = (i + 0.5) * scale;
    const auto lo = static_cast<int64_t>(std::max(std::floor(center - support + 0.5), 0.0));
    const auto hi = std::min(static_cast<int64_t>(std::floor(center + support + 0.5)),
                             static_cast<int64_t>(in));
    const auto n = static_cast<uint32_t>(std::clamp<int64_t>(hi - lo, 1, in));
    windows[i] = {std::min<int64_t>(lo, in - 1), n, center};
    taps = std::max(taps, n);
  }
  AxisWeights a;
  a.taps = taps;
  a.first.resize(out);
  a.weights.assign(static_cast<size_t>(out) * taps, 0);
  std::vector<double> w(taps);
  for (uint32_t i = 0; i < out; ++i) {
    const auto [lo, n, center] = windows[i];
    double sum = 0;
    for (uint32_t t = 0; t < n; ++t) {
      const double d = std::abs((static_cast<double>(lo + t) - center + 0.5) / widen);
      w[t] = std::max(0.0, 1.0 - d);
      sum += w[t];
    }
    if (sum <= 0) {
      w[0] = sum = 1;
    }
    // A window that would run past the end starts earlier; its weights move along.
    const auto first = static_cast<uint32_t>(std::min<int64_t>(lo, in - taps));
    const auto skip = static_cast<uint32_t>(lo - first);
    a.first[i] = first;
    uint16_t* k = &a.weights[static_cast<size_t>(i) * taps + skip];
    // Rounded along the running sum, so the weights add up to exactly kOne.
    double running = 0;
    long before = 0;
    for (uint32_t t = 0; t < n; ++t) {
      running += w[t] / sum;
      const long now = t + 1 == n ? kOne : std::lround(running * kOne);
      k[t] = static_cast<uint16_t>(now - before);
      before = now;
    }
  }
  return a;
}

// Plain vectors that map onto SSE2 (or any 128-bit unit): bytes widened to 16-bit lanes,
// multiplied and summed there, then rounded and narrowed back.
using U8x16 = uint8_t __attribute__((vector_size(16)));
using U16x8 = uint16_t __attribute__((vector_size(16)));

inline U16x8 widen_low(U8x16 b) {
  const U8x16 z = {};
  return reinterpret_cast<U16x8>(
      __builtin_shufflevector(b, z, 0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23));
}
inline U16x8 widen_high(U8x16 b) {
  const U8x16 z = {};
  return reinterpret_cast<U16x8>(
      __builtin_shufflevector(b, z, 8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31));
}
// (lo, hi) / 256, rounded, as 16 bytes.
inline U8x16 narrow(U16x8 lo, U16x8 hi) {
  lo = (lo + 128) >> 8;
  hi = (hi + 128) >> 8;
  return __builtin_shufflevector(reinterpret_cast<U8x16>(lo), reinterpret_cast<U8x16>(hi), 0, 2, 4,
                                 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
}

// One row (row_bytes, padded to a multiple of 16) as the weighted sum of the window's
// source rows; `src` rows are `stride` bytes apart and readable to a multiple of 16.
void combine_rows(const uint8_t* src, size_t stride, size_t row_bytes, const AxisWeights& w,
                  size_t y, uint8_t* __restrict out) {
  constexpr uint32_t kMaxTaps = 16;
  if (w.taps > kMaxTaps) {
    // Very strong reductions: the generic order, one source row at a time.
    std::vector<U16x8> acc(row_bytes / 8);
    for (uint32_t t = 0; t < w.taps; ++t) {
      const uint16_t kt = w.weights[y * w.taps + t];
      if (kt == 0) continue;
      const uint8_t* row = src + (static_cast<size_t>(w.first[y]) + t) * stride;
      for (size_t i = 0; i < row_bytes; i += 16) {
        U8x16 b;
        std::memcpy(&b, row + i, 16);
        acc[i / 8] += widen_low(b) * kt;
        acc[i / 8 + 1] += widen_high(b) * kt;
      }
    }
    for (size_t i = 0; i < row_bytes; i += 16) {
      const U8x16 o = narrow(acc[i / 8], acc[i / 8 + 1]);
      std::memcpy(out + i, &o, 16);
    }
    return;
  }
  // Only the rows with a weight, their weights spread over the lanes once.
  const uint8_t* rows[kMaxTaps];
  U16x8 k[kMaxTaps];
  uint32_t n = 0;
  for (uint32_t t = 0; t < w.taps; ++t) {
    const uint16_t kt = w.weights[y * w.taps + t];
    if (kt == 0) continue;
    rows[n] = src + (static_cast<size_t>(w.first[y]) + t) * stride;
    k[n] = U16x8{} + kt;
    ++n;
  }
  for (size_t i = 0; i < row_bytes; i += 16) {
    U16x8 lo = {}, hi = {};
    for (uint32_t t = 0; t < n; ++t) {
      U8x16 b;
      std::memcpy(&b, rows[t] + i, 16);
      lo += widen_low(b) * k[t];
      hi += widen_high(b) * k[t];
    }
    const U8x16 o = narrow(lo, hi);
    std::memcpy(out + i, &o, 16);
  }
}

// Per pair of output pixels, the weights spread over the lanes: for up to four taps,
// (a0 x4, a1 x4), (a2 x4, a3 x4), (b0 x4, b1 x4), (b2 x4, b3 x4) for pixels a and b;
// otherwise per tap (a_t x4, b_t x4).
std::vector<U16x8> pair_weights(const AxisWeights& w) {
  const size_t pairs = w.first.size() / 2;
  auto weight = [&](size_t pixel, uint32_t t) -> uint16_t {
    return t < w.taps ? w.weights[pixel * w.taps + t] : 0;
  };
  auto spread = [](uint16_t lo, uint16_t hi) { return U16x8{lo, lo, lo, lo, hi, hi, hi, hi}; };
  std::vector<U16x8> out;
  out.reserve(pairs * std::max(w.taps, 4u));
  for (size_t p = 0; p < pairs; ++p) {
    const size_t a = 2 * p, b = 2 * p + 1;
    if (w.taps <= 4) {
      out.push_back(spread(weight(a, 0), weight(a, 1)));
      out.push_back(spread(weight(a, 2), weight(a, 3)));
      out.push_back(spread(weight(b, 0), weight(b, 1)));
      out.push_back(spread(weight(b, 2), weight(b, 3)));
    } else {
      for (uint32_t t = 0; t < w.taps; ++t) out.push_back(spread(weight(a, t), weight(b, t)));
    }
  }
  return out;
}

using U64x2 = uint64_t __attribute__((vector_size(16)));

// Two 4-byte pixels in the low half of a vector, assembled in a register (a vector
// built in memory from two narrow stores stalls the load that follows).
inline U8x16 two_pixels(const uint8_t* a, const uint8_t* b) {
  uint32_t pa, pb;
  std::memcpy(&pa, a, 4);
  std::memcpy(&pb, b, 4);
  const U64x2 v = {pa | (static_cast<uint64_t>(pb) << 32), 0};
  return reinterpret_cast<U8x16>(v);
}

// One output row from one source row (readable 16 bytes past its end).
void resample_row(const uint8_t* __restrict row, const AxisWeights& w, const std::vector<U16x8>& pw,
                  uint8_t* __restrict o) {
  const size_t out_w = w.first.size();
  const uint32_t taps = w.taps;
  size_t x = 0;
  if (taps <= 4) {
    // Four source pixels in one load; lanes 0-3 weigh pixels 0 and 2, lanes 4-7 pixels
    // 1 and 3, and the two halves are added.
    const U16x8* k = pw.data();
    for (; x + 2 <= out_w; x += 2, k += 4, o += 8) {
      U8x16 a, b;
      std::memcpy(&a, row + static_cast<size_t>(w.first[x]) * 4, 16);
      std::memcpy(&b, row + static_cast<size_t>(w.first[x + 1]) * 4, 16);
      const U16x8 sa = widen_low(a) * k[0] + widen_high(a) * k[1];
      const U16x8 sb = widen_low(b) * k[2] + widen_high(b) * k[3];
      const U16x8 both = __builtin_shufflevector(sa, sb, 0, 1, 2, 3, 8, 9, 10, 11) +
                         __builtin_shufflevector(sa, sb, 4, 5, 6, 7, 12, 13, 14, 15);
      const uint64_t pixels = reinterpret_cast<U64x2>(narrow(both, both))[0];
      std::memcpy(o, &pixels, 8);
    }
  } else {
    const U16x8* k = pw.data();
    for (; x + 2 <= out_w; x += 2, k += taps, o += 8) {
      const uint8_t* p0 = row + static_cast<size_t>(w.first[x]) * 4;
      const uint8_t* p1 = row + static_cast<size_t>(w.first[x + 1]) * 4;
      U16x8 acc = {};
      for (uint32_t t = 0; t < taps; ++t) {
        acc += widen_low(two_pixels(p0 + t * 4, p1 + t * 4)) * k[t];
      }
      const uint64_t pixels = reinterpret_cast<U64x2>(narrow(acc, acc))[0];
      std::memcpy(o, &pixels, 8);
    }
  }
  if (x < out_w) {  // an odd last pixel
    const uint8_t* p0 = row + static_cast<size_t>(w.first[x]) * 4;
    const uint16_t* k = &w.weights[x * taps];
    U16x8 acc = {};
    for (uint32_t t = 0; t < taps; ++t) acc += widen_low(two_pixels(p0 + t * 4, p0)) * k[t];
    const auto pixel = static_cast<uint32_t>(reinterpret_cast<U64x2>(narrow(acc, acc))[0]);
    std::memcpy(o, &pixel, 4);
  }
}

struct TjDeleter {
  void operator()(void* h) const { tjDestroy(h); }
};
struct TjBufferDeleter {
  void operator()(unsigned char* b) const { tjFree(b); }
};

}  // namespace

RgbaImage resize_image(const RgbaImage& image, uint32_t width, uint32_t height, ResizeFilter) {
  width = std::max(width, 1u);
  height = std::max(height, 1u);
  RgbaImage out = {width, height, PixelBuffer(static_cast<size_t>(width) * height * 4)};
  if (image.width == 0 || image.height == 0) {
    std::fill(out.pixels.begin(), out.pixels.end(), 0);
    return out;
  }
  // Row by row: the source rows of one output row are combined into one source-wide row
  // (it stays in the cache), which is then resampled along the row.
  const auto rows = axis_weights(image.height, height);
  const auto columns = axis_weights(image.width, width);
  const auto column_pairs = pair_weights(columns);
  const size_t row_bytes = static_cast<size_t>(image.width) * 4;
  const size_t whole = row_bytes / 16 * 16;
  // The vector loop reads whole 16-byte blocks: the last block of each row, when it is
  // not whole, comes from a padded copy of the source's last columns.
  std::vector<uint8_t> tails;
  if (whole != row_bytes) {
    tails.assign(static_cast<size_t>(image.height) * 16, 0);
    for (uint32_t y = 0; y < image.height; ++y) {
      std::memcpy(&tails[static_cast<size_t>(y) * 16], &image.pixels[y * row_bytes + whole],
                  row_bytes - whole);
    }
  }
  std::vector<uint8_t> combined(whole + 32);
  for (uint32_t y = 0; y < height; ++y) {
    combine_rows(image.pixels.data(), row_bytes, whole, rows, y, combined.data());
    if (whole != row_bytes) combine_rows(tails.data(), 16, 16, rows, y, combined.data() + whole);
    resample_row(combined.data(), columns, column_pairs,
                 out.pixels.data() + static_cast<size_t>(y) * width * 4);
  }
  return out;
}

std::expected<std::vector<uint8_t>, std::string> encode_jpeg(const RgbaImage& image, int quality) {
  if (image.width == 0 || image.height == 0) {
    return std::unexpected("JPEG encoding failed: the image is empty");
  }
  std::unique_ptr<void, TjDeleter> tj(tjInitCompress());
  if (!tj) return std::unexpected(std::string("JPEG encoding failed: ") + tjGetErrorStr2(nullptr));
  unsigned char* raw = nullptr;
  unsigned long size = 0;
  const int rc =
      tjCompress2(tj.get(), image.pixels.data(), static_cast<int>(image.width), 0,
                  static_cast<int>(image.height), TJPF_RGBX, &raw, &size, TJSAMP_420, quality, 0);
  std::unique_ptr<unsigned char, TjBufferDeleter> buffer(raw);
  if (rc != 0)
    return std::unexpected(std::string("JPEG encoding failed: ") + tjGetErrorStr2(tj.get()));
  return std::vector<uint8_t>(buffer.get(), buffer.get() + size);
}

}  // namespace velmar
