#pragma once
// see_act/: the see-and-act road: capture and image, screen mapping, the action model and
// key names, input actions, the watcher and inspection. This header: the capture step.

#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "app/host/command_context.hpp"
#include "app/host/state.hpp"
#include "app/host/texts.hpp"
#include "platform/screen_capture.hpp"

namespace velmar {

// The outer rectangle of one visible window of the program.
struct WindowRect {
  int32_t x = 0;
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
};

// What is known about the foreground window; every field empty when unreadable.
struct ForegroundInfo {
  std::string app;
  std::string title;
  bool password_focused = false;
};

struct CaptureReply {
  std::string jpeg;  // Base64 of the JPEG file
  uint32_t width = 0;
  uint32_t height = 0;
  std::string app;
  std::string title;
  bool password_focused = false;
};

inline constexpr uint32_t kWidestUnreduced = 1280;
inline constexpr int kJpegQuality = 72;

// The screenshot command.
Reply capture(CommandContext& ctx);

// Every visible window of the program; a window whose query fails is left out.
std::vector<WindowRect> visible_window_rects(shell::App& app);

// The whole capture on the calling (blocking) thread.
std::expected<std::pair<CaptureReply, CaptureGeometry>, std::string> capture_screen(
    Platform& platform, const std::vector<WindowRect>& rects);

// Paints the rectangles (desktop coordinates) over the full-size picture of the monitor
// at (monitor_x, monitor_y) that is monitor_width wide.
void blank_windows(RgbaImage& image, int32_t monitor_x, int32_t monitor_y, uint32_t monitor_width,
                   const std::vector<WindowRect>& rects);

// The height after reduction to kWidestUnreduced pixels wide (only for wider pictures).
uint32_t reduced_height(uint32_t width, uint32_t height);

ForegroundInfo foreground_info(Platform& platform);

// Takes the reply by value: the Base64 text moves into the answer instead of being copied.
Json serialize_capture_reply(CaptureReply reply);

}  // namespace velmar
