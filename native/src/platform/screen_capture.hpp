#pragma once
// The desktop's monitors and their pictures. Any thread may call it; every call blocks
// (a round trip to the display server, a capture a few milliseconds), so the program
// uses it from the blocking pool. Calls are serialised inside the backend.
// Every error is the display text that the capture command passes on.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace velmar {

// Bytes that a new buffer leaves uninitialised: a picture is written whole right after
// it is allocated, so zeroing megabytes first would only cost time.
template <class T>
struct UninitializedAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitializedAllocator<U>;
  };
  using std::allocator<T>::allocator;
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
using PixelBuffer = std::vector<uint8_t, UninitializedAllocator<uint8_t>>;

// Four bytes a pixel in the order red, green, blue, alpha, rows from the top, no padding.
struct RgbaImage {
  uint32_t width = 0;
  uint32_t height = 0;
  PixelBuffer pixels;  // width * height * 4 bytes
};

// Identifies one monitor of the latest `list_monitors`; an id from an older list may
// name another monitor or none (then the queries answer an error).
using MonitorId = uint32_t;

struct MonitorPoint {
  int32_t x = 0;
  int32_t y = 0;
};
struct MonitorSize {
  uint32_t width = 0;
  uint32_t height = 0;
};

class ScreenCapture {
 public:
  virtual ~ScreenCapture() = default;
  // All monitors in the desktop's order; an empty list when the desktop reports none.
  virtual std::expected<std::vector<MonitorId>, std::string> list_monitors() = 0;
  virtual std::expected<bool, std::string> monitor_is_primary(MonitorId monitor) = 0;
  // Top-left corner in desktop coordinates, physical pixels.
  virtual std::expected<MonitorPoint, std::string> monitor_position(MonitorId monitor) = 0;
  virtual std::expected<MonitorSize, std::string> monitor_size(MonitorId monitor) = 0;
  // The whole monitor, exactly its size, alpha 255 everywhere.
  virtual std::expected<RgbaImage, std::string> capture_monitor(MonitorId monitor) = 0;
};

}  // namespace velmar
