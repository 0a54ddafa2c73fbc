/*
 * Carries out the screenshot command: the program's own visible windows are listed on the app
 * loop, then on a blocking pool the primary monitor is captured and those windows are painted
 * over. A picture wider than kWidestUnreduced is scaled down and JPEG-encoded with what is known
 * of the foreground window. The sent size and the monitor's position and size go to the shared
 * capture_geometry, only after a capture succeeds.
 */
#include "app/see_act/capture.hpp"

#include <algorithm>
#include <cstring>

#include "app/see_act/image.hpp"
#include "app/see_act/screen_map.hpp"
#include "base/base64.hpp"
#include "platform/accessibility.hpp"
#include "platform/foreground.hpp"

namespace velmar {

namespace {

// The four RGBA bytes written into every blanked pixel.
constexpr uint8_t kBlank[4] = {24, 24, 28, 255};

// Adds modulo 2^32, so an offset past the int32 range wraps instead of overflowing: INT32_MAX plus
// 1 gives INT32_MIN.
int32_t wrapping_add(int32_t a, int64_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

}  // namespace

std::vector<WindowRect> visible_window_rects(shell::App& app) {
  std::vector<WindowRect> rects;
  for (const auto& window : app.windows()) {
    auto visible = window->is_visible();
    if (!visible || !*visible) continue;
    auto position = window->outer_position();
    if (!position) continue;
    auto size = window->outer_size();
    if (!size) continue;
    rects.push_back({position->x, position->y, size->width, size->height});
  }
  return rects;
}

void blank_windows(RgbaImage& image, int32_t monitor_x, int32_t monitor_y, uint32_t monitor_width,
                   const std::vector<WindowRect>& rects) {
  // Picture pixels per desktop pixel, applied to the monitor's origin; a zero monitor width
  // divides by 1. A 2560-wide picture of a 2560-wide monitor at (1920, 0) gives r 1, so a window
  // at x 2000 starts at column 80.
  const double r = static_cast<double>(image.width) / std::max(monitor_width, 1u);
  const int32_t ox = round_to_i32(monitor_x * r);
  const int32_t oy = round_to_i32(monitor_y * r);
  const auto iw = static_cast<int64_t>(image.width);
  const auto ih = static_cast<int64_t>(image.height);
  for (const auto& rect : rects) {
    const int32_t y0 = wrapping_add(rect.y, -static_cast<int64_t>(oy));
    const int64_t top = std::max<int64_t>(y0, 0);
    const int64_t bottom = std::min<int64_t>(wrapping_add(y0, rect.height), ih);
    // Each rectangle is clipped to the picture; one that is empty or wholly outside is skipped.
    if (top >= bottom) continue;
    const int32_t x0 = wrapping_add(rect.x, -static_cast<int64_t>(ox));
    const int64_t left = std::max<int64_t>(x0, 0);
    const int64_t right = std::min<int64_t>(wrapping_add(x0, rect.width), iw);
    if (left >= right) continue;
    // One row painted pixel by pixel, the others copied from it.
    const size_t bytes = static_cast<size_t>(right - left) * 4;
    // Relies on pixels holding width x height x 4 bytes, which capture_screen checks before
    // calling.
    uint8_t* first = image.pixels.data() + (static_cast<size_t>(top) * image.width + left) * 4;
    for (size_t i = 0; i < bytes; i += 4) std::memcpy(first + i, kBlank, 4);
    for (int64_t y = top + 1; y < bottom; ++y) {
      std::memcpy(first + static_cast<size_t>(y - top) * image.width * 4, first, bytes);
    }
  }
}

uint32_t reduced_height(uint32_t width, uint32_t height) {
  // 2560 x 1440 gives 1440 x 1280 / 2560 = 720, and never less than 1; called only for widths
  // above kWidestUnreduced, so width is not zero.
  const double h = static_cast<double>(height) * static_cast<double>(kWidestUnreduced) / width;
  return std::max(round_to_u32(h), 1u);
}

ForegroundInfo foreground_info(Platform& platform) {
  ForegroundInfo info;
  const auto window = platform.foreground->foreground_window();
  info.password_focused = platform.accessibility->focused_is_password();
  if (window) {
    info.app = platform.foreground->executable_name(*window);
    info.title = platform.foreground->title(*window);
  }
  return info;
}

std::expected<std::pair<CaptureReply, CaptureGeometry>, std::string> capture_screen(
    Platform& platform, const std::vector<WindowRect>& rects) {
  ScreenCapture& screen = *platform.screen;
  auto monitors = screen.list_monitors();
  if (!monitors) return std::unexpected(monitors.error());
  if (monitors->empty()) return std::unexpected(kNoMonitorText);

  // The first monitor that reports itself primary, else the first listed; a failed primary query
  // counts as not primary.
  MonitorId chosen = monitors->front();
  for (MonitorId m : *monitors) {
    auto primary = screen.monitor_is_primary(m);
    if (primary && *primary) {
      chosen = m;
      break;
    }
  }
  auto position = screen.monitor_position(chosen);
  if (!position) return std::unexpected(position.error());
  auto size = screen.monitor_size(chosen);
  if (!size) return std::unexpected(size.error());
  auto picture = screen.capture_monitor(chosen);
  if (!picture) return std::unexpected(picture.error());

  RgbaImage image = std::move(*picture);
  if (image.pixels.size() != static_cast<size_t>(image.width) * image.height * 4) {
    return std::unexpected("the captured picture does not match its size");
  }
  // Blanking comes before the reduction, so the painted areas are also what the JPEG shows.
  blank_windows(image, position->x, position->y, size->width, rects);
  if (image.width > kWidestUnreduced) {
    image = resize_image(image, kWidestUnreduced, reduced_height(image.width, image.height),
                         ResizeFilter::triangle);
  }
  auto jpeg = encode_jpeg(image, kJpegQuality);
  if (!jpeg) return std::unexpected(jpeg.error());

  ForegroundInfo front = foreground_info(platform);
  CaptureReply reply{encode_base64(*jpeg),   image.width,
                     image.height,           std::move(front.app),
                     std::move(front.title), front.password_focused};
  // The picture size as sent, after any reduction, beside the monitor's desktop position and size.
  CaptureGeometry geometry{image.width, image.height, position->x,
                           position->y, size->width,  size->height};
  return std::pair{std::move(reply), geometry};
}

Json serialize_capture_reply(CaptureReply reply) {
  Json j = Json::object();
  j["jpeg"] = std::move(reply.jpeg);
  j["width"] = reply.width;
  j["height"] = reply.height;
  j["app"] = std::move(reply.app);
  j["title"] = std::move(reply.title);
  j["password_focused"] = reply.password_focused;
  return j;
}

Reply capture(CommandContext& ctx) {
  // The queries of every window in one trip to the loop; a loop that no longer takes work
  // fails each of them, which leaves the list empty as well.
  std::vector<WindowRect> rects;
  (void)ctx.app.run_on_loop([&] { rects = visible_window_rects(ctx.app); });
  Platform& platform = ctx.platform;
  // The outer expected carries a failure of the pool, the inner one the capture's own.
  auto done = ctx.pools.run_blocking(
      [&platform, rects = std::move(rects)] { return capture_screen(platform, rects); });
  if (!done) return std::unexpected(done.error());
  if (!*done) return std::unexpected(done->error());
  auto& [reply, geometry] = **done;
  // Stored only on success, so a failed capture leaves the previous geometry in place.
  ctx.state.capture_geometry.set(geometry);
  return serialize_capture_reply(std::move(reply));
}

}  // namespace velmar
