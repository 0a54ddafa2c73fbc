/*
 * Simulates a desktop of monitors behind the screen-capture interface, with every query reading
 * the public `monitors` vector under one mutex. A monitor's id is its index in that vector. A
 * failure text set on a monitor makes the matching query answer that text instead of a value, and
 * `fail_list` does the same for the listing. A capture fills an RGBA picture by asking `paint` for
 * each pixel at desktop coordinates (monitor origin plus pixel offset), so side-by-side monitors
 * show adjoining parts of one picture. `captures` counts only the captures that succeeded.
 */
#pragma once
// An in-memory desktop of monitors whose pictures follow a paint function.

#include <array>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/screen_capture.hpp"

namespace velmar::fake {

struct FakeMonitor {
  int32_t x = 0;
  int32_t y = 0;
  uint32_t width = 1920;
  uint32_t height = 1080;
  bool primary = false;
  // A failure text makes that query fail.
  std::optional<std::string> fail_primary, fail_position, fail_size, fail_capture;
};

// Builds a monitor with no failure texts set; `primary` is false unless asked for.
inline FakeMonitor monitor(int32_t x, int32_t y, uint32_t width, uint32_t height,
                           bool primary = false) {
  FakeMonitor m;
  m.x = x;
  m.y = y;
  m.width = width;
  m.height = height;
  m.primary = primary;
  return m;
}

class FakeScreen : public ScreenCapture {
 public:
  using Paint = std::function<std::array<uint8_t, 3>(int32_t x, int32_t y)>;

  std::vector<FakeMonitor> monitors;
  std::optional<std::string> fail_list;
  // The desktop's colour at a desktop point; a gentle gradient unless a test sets one.
  Paint paint;
  int captures = 0;

  std::expected<std::vector<MonitorId>, std::string> list_monitors() override {
    std::lock_guard lock(mu_);
    if (fail_list) return std::unexpected(*fail_list);
    std::vector<MonitorId> ids;
    // Ids are the indices 0 to size-1, so an id stays meaningful only while the vector is
    // unchanged; the `at` calls below throw std::out_of_range for any other id.
    for (MonitorId i = 0; i < monitors.size(); ++i) ids.push_back(i);
    return ids;
  }
  std::expected<bool, std::string> monitor_is_primary(MonitorId m) override {
    std::lock_guard lock(mu_);
    if (auto f = monitors.at(m).fail_primary) return std::unexpected(*f);
    return monitors.at(m).primary;
  }
  std::expected<MonitorPoint, std::string> monitor_position(MonitorId m) override {
    std::lock_guard lock(mu_);
    if (auto f = monitors.at(m).fail_position) return std::unexpected(*f);
    return MonitorPoint{monitors.at(m).x, monitors.at(m).y};
  }
  std::expected<MonitorSize, std::string> monitor_size(MonitorId m) override {
    std::lock_guard lock(mu_);
    if (auto f = monitors.at(m).fail_size) return std::unexpected(*f);
    return MonitorSize{monitors.at(m).width, monitors.at(m).height};
  }
  std::expected<RgbaImage, std::string> capture_monitor(MonitorId m) override {
    std::lock_guard lock(mu_);
    const FakeMonitor& mon = monitors.at(m);
    if (mon.fail_capture) return std::unexpected(*mon.fail_capture);
    ++captures;
    // Four bytes per pixel, row after row; widening to size_t before multiplying keeps large sizes
    // exact, e.g. 1920x1080 gives 8,294,400 bytes.
    RgbaImage img{mon.width, mon.height, std::vector<uint8_t>(size_t{mon.width} * mon.height * 4)};
    uint8_t* p = img.pixels.data();
    for (uint32_t y = 0; y < mon.height; ++y) {
      for (uint32_t x = 0; x < mon.width; ++x, p += 4) {
        const int32_t dx = mon.x + static_cast<int32_t>(x), dy = mon.y + static_cast<int32_t>(y);
        // Without a paint function, red and green step once per 8 desktop pixels and wrap through
        // the uint8_t cast: point (1000, 16) gives red 125, green 2, blue 200, and x = -1920 gives
        // -240, stored as red 16.
        const auto c = paint ? paint(dx, dy)
                             : std::array<uint8_t, 3>{static_cast<uint8_t>(dx / 8),
                                                      static_cast<uint8_t>(dy / 8), 200};
        p[0] = c[0];
        p[1] = c[1];
        p[2] = c[2];
        // Alpha is always fully opaque, whatever the paint function answers.
        p[3] = 255;
      }
    }
    return img;
  }

 private:
  std::mutex mu_;
};

}  // namespace velmar::fake
