// GDI capture of the primary monitor, checked on a window of this test drawn in known
// colours; and the monitor geometry against the system's own metrics.

#include <gtest/gtest.h>

#include "platform/screen_capture.hpp"
#include "platform/windows/windows_backends.hpp"
#include "test_window.hpp"

namespace velmar {
namespace {

using wintest::TestWindow;

struct Rgba {
  uint8_t r, g, b, a;
  bool operator==(const Rgba&) const = default;
};

Rgba pixel(const RgbaImage& image, uint32_t x, uint32_t y) {
  const uint8_t* p = image.pixels.data() + (size_t{y} * image.width + x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

std::optional<MonitorId> primary(ScreenCapture& screen) {
  auto monitors = screen.list_monitors();
  if (!monitors) return std::nullopt;
  for (MonitorId m : *monitors) {
    if (screen.monitor_is_primary(m).value_or(false)) return m;
  }
  return std::nullopt;
}

TEST(GdiCapture, ThePrimaryMonitorsGeometry) {
  auto screen = make_gdi_screen_capture();
  auto monitors = screen->list_monitors();
  ASSERT_TRUE(monitors) << monitors.error();
  ASSERT_FALSE(monitors->empty());
  auto m = primary(*screen);
  ASSERT_TRUE(m) << "no monitor reports itself primary";
  auto pos = screen->monitor_position(*m);
  auto size = screen->monitor_size(*m);
  ASSERT_TRUE(pos && size);
  EXPECT_EQ(pos->x, 0);
  EXPECT_EQ(pos->y, 0);
  EXPECT_EQ(size->width, static_cast<uint32_t>(GetSystemMetrics(SM_CXSCREEN)));
  EXPECT_EQ(size->height, static_cast<uint32_t>(GetSystemMetrics(SM_CYSCREEN)));
  // An id beyond the last list names no monitor.
  EXPECT_FALSE(screen->monitor_size(static_cast<MonitorId>(monitors->size())));
}

TEST(GdiCapture, AWindowInKnownColoursIsInThePicture) {
  TestWindow window({.title = L"colours",
                     .x = 50,
                     .y = 60,
                     .width = 200,
                     .height = 100,
                     .top = RGB(250, 10, 20),
                     .bottom = RGB(10, 200, 30)});
  ASSERT_TRUE(window.bring_forward());
  ASSERT_TRUE(window.wait_painted());
  auto screen = make_gdi_screen_capture();
  auto m = primary(*screen);
  ASSERT_TRUE(m);
  auto size = screen->monitor_size(*m);
  ASSERT_TRUE(size);

  // The window may need a moment to reach the screen after its first paint.
  std::optional<RgbaImage> image;
  ASSERT_TRUE(wintest::eventually([&] {
    auto shot = screen->capture_monitor(*m);
    if (!shot) return false;
    image = std::move(*shot);
    return pixel(*image, 60, 70) == Rgba{250, 10, 20, 255} &&
           pixel(*image, 240, 150) == Rgba{10, 200, 30, 255};
  })) << "the window's colours did not appear where it is";
  EXPECT_EQ(image->width, size->width);
  EXPECT_EQ(image->height, size->height);
  EXPECT_EQ(image->pixels.size(), size_t{image->width} * image->height * 4);
  // The window's edges: its corners inside, the pixels beside it outside.
  EXPECT_EQ(pixel(*image, 50, 60), (Rgba{250, 10, 20, 255}));
  EXPECT_EQ(pixel(*image, 249, 159), (Rgba{10, 200, 30, 255}));
  EXPECT_NE(pixel(*image, 49, 60), (Rgba{250, 10, 20, 255}));
  EXPECT_NE(pixel(*image, 250, 159), (Rgba{10, 200, 30, 255}));
  for (uint32_t y = 0; y < image->height; y += 97) {
    for (uint32_t x = 0; x < image->width; x += 89) EXPECT_EQ(pixel(*image, x, y).a, 255);
  }
}

}  // namespace
}  // namespace velmar
