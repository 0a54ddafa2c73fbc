// Monitors from EnumDisplayMonitors, pictures by BitBlt from the screen into a top-down
// 32-bit DIB section. Every call runs per-monitor DPI aware on its thread, so positions,
// sizes and pixels are physical whatever the process was set to.

#include <windows.h>

#include <fmt/format.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "platform/monitor_table.hpp"
#include "platform/screen_capture.hpp"
#include "platform/windows/wide_text.hpp"
#include "platform/windows/win_handles.hpp"
#include "platform/windows/windows_backends.hpp"

namespace velmar {

namespace {

// The calling thread's DPI awareness for the scope; Windows before 10 1607 has no
// per-thread setting, and the process's own one then holds.
class PhysicalPixels {
 public:
  PhysicalPixels()
      : old_(SetThreadDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2)) {
    if (!old_) old_ = SetThreadDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE);
  }
  ~PhysicalPixels() {
    if (old_) SetThreadDpiAwarenessContext(old_);
  }
  PhysicalPixels(const PhysicalPixels&) = delete;
  PhysicalPixels& operator=(const PhysicalPixels&) = delete;

 private:
  DPI_AWARENESS_CONTEXT old_;
};

std::string failed(std::string_view what) {
  return fmt::format("{} failed: {}", what, win::system_error_text(GetLastError()));
}

BOOL CALLBACK collect_monitor(HMONITOR monitor, HDC, LPRECT, LPARAM data) {
  reinterpret_cast<std::vector<HMONITOR>*>(data)->push_back(monitor);
  return TRUE;
}

class GdiScreenCapture final : public ListedScreenCapture {
 public:
  std::expected<std::vector<MonitorId>, std::string> list_monitors() override {
    std::lock_guard lock(mu_);
    PhysicalPixels physical;
    std::vector<HMONITOR> handles;
    if (!EnumDisplayMonitors(nullptr, nullptr, collect_monitor,
                             reinterpret_cast<LPARAM>(&handles))) {
      return std::unexpected(failed("listing the monitors"));
    }
    std::vector<MonitorRect> found;
    for (HMONITOR h : handles) {
      MONITORINFO info{};
      info.cbSize = sizeof info;
      if (!GetMonitorInfoW(h, &info)) return std::unexpected(failed("reading a monitor"));
      const RECT& r = info.rcMonitor;
      found.push_back({r.left, r.top, static_cast<uint32_t>(std::max<LONG>(r.right - r.left, 0)),
                       static_cast<uint32_t>(std::max<LONG>(r.bottom - r.top, 0)),
                       (info.dwFlags & MONITORINFOF_PRIMARY) != 0});
    }
    return monitors_.replace(std::move(found));
  }

  std::expected<RgbaImage, std::string> capture_monitor(MonitorId m) override {
    std::lock_guard lock(mu_);
    auto rect = monitors_.find(m);
    if (!rect) return std::unexpected(rect.error());
    if (rect->width == 0 || rect->height == 0 || rect->width > INT32_MAX ||
        rect->height > INT32_MAX) {
      return std::unexpected("the monitor has no pixels");
    }
    PhysicalPixels physical;
    const int w = static_cast<int>(rect->width);
    const int h = static_cast<int>(rect->height);
    win::ScreenDc screen(GetDC(nullptr));
    if (!screen) return std::unexpected(failed("opening the screen"));
    win::MemoryDc memory(CreateCompatibleDC(screen.get()));
    if (!memory) return std::unexpected(failed("preparing the picture"));
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = w;
    info.bmiHeader.biHeight = -h;  // rows from the top
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    win::Bitmap bitmap(CreateDIBSection(screen.get(), &info, DIB_RGB_COLORS, &bits, nullptr, 0));
    if (!bitmap || !bits) return std::unexpected(failed("preparing the picture"));
    const HGDIOBJ previous = SelectObject(memory.get(), bitmap.get());
    const BOOL copied =
        BitBlt(memory.get(), 0, 0, w, h, screen.get(), rect->x, rect->y, SRCCOPY | CAPTUREBLT);
    const DWORD copy_error = GetLastError();
    GdiFlush();
    SelectObject(memory.get(), previous);
    if (!copied) {
      return std::unexpected(
          fmt::format("capturing the screen failed: {}", win::system_error_text(copy_error)));
    }
    const size_t pixels = size_t{rect->width} * rect->height;
    RgbaImage image{rect->width, rect->height, PixelBuffer(pixels * 4)};
    to_rgba(static_cast<const uint8_t*>(bits), image.pixels.data(), pixels);
    return image;
  }

 private:
  // B, G, R, X -> R, G, B, 255; GDI leaves the fourth byte undefined.
  static void to_rgba(const uint8_t* src, uint8_t* dst, size_t pixels) {
    for (size_t i = 0; i < pixels; ++i) {
      uint32_t v;
      std::memcpy(&v, src + i * 4, 4);
      v = ((v >> 16) & 0xffu) | (v & 0xff00u) | ((v & 0xffu) << 16) | 0xff000000u;
      std::memcpy(dst + i * 4, &v, 4);
    }
  }
};

}  // namespace

std::shared_ptr<ScreenCapture> make_gdi_screen_capture() {
  return std::make_shared<GdiScreenCapture>();
}

namespace win {

void make_process_dpi_aware() {
  if (SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2)) return;
  if (GetLastError() == ERROR_ACCESS_DENIED) return;  // set already, by a manifest or a call
  if (SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE)) return;
  SetProcessDPIAware();
}

}  // namespace win

}  // namespace velmar
