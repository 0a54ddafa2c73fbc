// The capture road on one core, side by side with its floor and with Pillow doing the
// same steps: a 1920x1080 desktop, six windows blanked, reduced to 1280 wide, JPEG 72,
// Base64. With a display (scripts/with-desktop) the desktop frame is shown full-screen, the
// grab is part of the road and of the floor (grab, JPEG of the already reduced picture,
// Base64), and the shipped capture_screen (with its foreground and element queries) is
// timed against the same floor. Processing and grab are also told apart.
//   bench_capture [iterations]

#include <fmt/format.h>
#include <sched.h>
#include <sys/resource.h>
#include <turbojpeg.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "app/see_act/capture.hpp"
#include "app/see_act/image.hpp"
#include "base/base64.hpp"
#include "platform/linux/x11_handles.hpp"
#include "platform/platform.hpp"
#include "platform/screen_capture.hpp"

using namespace velmar;

namespace {

// Something like a desktop: a light background, coloured panels, lines of "text".
RgbaImage desktop_frame() {
  const uint32_t w = 1920, h = 1080;
  RgbaImage img{w, h, PixelBuffer(size_t{w} * h * 4)};
  std::mt19937 rng(7);
  auto px = [&](uint32_t x, uint32_t y) { return &img.pixels[(size_t{y} * w + x) * 4]; };
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = px(x, y);
      p[0] = static_cast<uint8_t>(230 + x * 20 / w);
      p[1] = static_cast<uint8_t>(232 + y * 16 / h);
      p[2] = 240;
      p[3] = 255;
    }
  }
  for (int panel = 0; panel < 12; ++panel) {
    const uint32_t x0 = rng() % 1600, y0 = rng() % 800, pw = 200 + rng() % 400,
                   ph = 100 + rng() % 300;
    const uint8_t c[3] = {static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng()),
                          static_cast<uint8_t>(rng())};
    for (uint32_t y = y0; y < std::min(h, y0 + ph); ++y) {
      for (uint32_t x = x0; x < std::min(w, x0 + pw); ++x) std::copy_n(c, 3, px(x, y));
    }
  }
  for (uint32_t line = 20; line + 10 < h; line += 18) {
    for (uint32_t y = line; y < line + 9; ++y) {
      for (uint32_t x = 40; x < w - 40; ++x) {
        if (rng() % 3 == 0) std::fill_n(px(x, y), 3, static_cast<uint8_t>(rng() % 90));
      }
    }
  }
  return img;
}

const std::vector<WindowRect> kWindows = {{700, 12, 520, 60}, {0, 0, 1920, 4},
                                          {0, 1076, 1920, 4}, {0, 0, 4, 1080},
                                          {1916, 0, 4, 1080}, {400, 300, 900, 560}};

// The floor's encoding: TurboJPEG straight from a packed RGB buffer, same settings.
std::vector<uint8_t> encode_rgb(const std::vector<uint8_t>& rgb, int w, int h) {
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  tjCompress2(tj, rgb.data(), w, 0, h, TJPF_RGB, &out, &size, TJSAMP_420, kJpegQuality, 0);
  std::vector<uint8_t> file(out, out + size);
  tjFree(out);
  tjDestroy(tj);
  return file;
}

template <class F>
double time_ms(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

size_t sink = 0;

std::string pipeline_once(RgbaImage image) {
  blank_windows(image, 0, 0, 1920, kWindows);
  image = resize_image(image, kWidestUnreduced, reduced_height(image.width, image.height),
                       ResizeFilter::triangle);
  auto jpeg = encode_jpeg(image, kJpegQuality);
  return encode_base64(*jpeg);
}

struct PillowTimes {
  double processing = -1;  // from an RGB frame (as Pillow's own grab gives it)
  double road = -1;        // ImageGrab.grab() and the same steps; negative without XCB
};

// Pillow's medians in milliseconds, measured inside Python; negative when it cannot run.
PillowTimes pillow_ms(const RgbaImage& frame, int iterations) {
  const auto dir =
      std::filesystem::temp_directory_path() / fmt::format("bench_capture_{}", getpid());
  std::filesystem::create_directories(dir);
  const auto raw = dir / "frame.rgb";
  const auto script = dir / "pillow.py";
  std::vector<uint8_t> rgb;
  rgb.reserve(frame.pixels.size() / 4 * 3);
  for (size_t i = 0; i < frame.pixels.size(); i += 4) {
    rgb.insert(rgb.end(), &frame.pixels[i], &frame.pixels[i] + 3);
  }
  std::ofstream(raw, std::ios::binary)
      .write(reinterpret_cast<const char*>(rgb.data()), static_cast<std::streamsize>(rgb.size()));
  std::string rects;
  for (const auto& r : kWindows) {
    rects += fmt::format("({},{},{},{}),", r.x, r.y, r.x + static_cast<int>(r.width),
                         r.y + static_cast<int>(r.height));
  }
  std::ofstream(script) << fmt::format(R"(import base64, io, os, sys, time
from PIL import Image
data = open(sys.argv[1], 'rb').read()
base = Image.frombuffer('RGB', (1920, 1080), data, 'raw', 'RGB', 0, 1).copy()
rects = [{}]
def steps(im):
    for r in rects:
        im.paste((24, 24, 28), r)
    im = im.resize((1280, 720), Image.BILINEAR)
    buf = io.BytesIO()
    im.save(buf, 'JPEG', quality=72)
    return base64.b64encode(buf.getvalue())
def median(f):
    times = []
    for _ in range({}):
        t = f()
        if t is None:
            return -1
        times.append(t)
    times.sort()
    return times[len(times) // 2]
def processing():
    im = base.copy()
    t0 = time.perf_counter()
    steps(im)
    return (time.perf_counter() - t0) * 1000
def road():
    try:
        from PIL import ImageGrab
        t0 = time.perf_counter()
        im = ImageGrab.grab(xdisplay=os.environ.get('DISPLAY'))
        steps(im.convert('RGB'))
        return (time.perf_counter() - t0) * 1000
    except Exception:
        return None
print(median(processing), median(road) if os.environ.get('DISPLAY') else -1)
)",
                                       rects, iterations);
  const std::string cmd =
      fmt::format("/usr/bin/python3 '{}' '{}' 2>/dev/null", script.string(), raw.string());
  PillowTimes t;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    if (std::fscanf(p, "%lf %lf", &t.processing, &t.road) != 2) t = {};
    pclose(p);
  }
  std::filesystem::remove_all(dir);
  return t;
}

// The desktop frame shown full-screen at the desktop's origin, so the grab reads it.
class ShownFrame {
 public:
  explicit ShownFrame(const RgbaImage& frame) {
    auto d = x11::Display::open();
    if (!d) return;
    display_ = std::move(d);
    auto* c = display_->conn.get();
    window_ = xcb_generate_id(c);
    const uint32_t values[] = {1};  // override-redirect: no frame, no placement
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window_, display_->root(), 0, 0,
                      static_cast<uint16_t>(frame.width), static_cast<uint16_t>(frame.height), 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, display_->screen->root_visual,
                      XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(c, window_);
    const xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, window_, 0, nullptr);
    // B, G, R, X rows, a strip at a time to stay under the request size.
    const uint32_t rows = 64;
    std::vector<uint8_t> strip(size_t{frame.width} * rows * 4);
    for (uint32_t y = 0; y < frame.height; y += rows) {
      const uint32_t n = std::min(rows, frame.height - y);
      for (size_t i = 0; i < size_t{frame.width} * n; ++i) {
        const uint8_t* p = &frame.pixels[(size_t{y} * frame.width) * 4 + i * 4];
        strip[i * 4] = p[2];
        strip[i * 4 + 1] = p[1];
        strip[i * 4 + 2] = p[0];
        strip[i * 4 + 3] = 0;
      }
      xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, window_, gc, static_cast<uint16_t>(frame.width),
                    static_cast<uint16_t>(n), 0, static_cast<int16_t>(y), 0,
                    display_->screen->root_depth, static_cast<uint32_t>(frame.width * n * 4),
                    strip.data());
    }
    xcb_free_gc(c, gc);
    x11::Reply<xcb_get_input_focus_reply_t> sync(
        xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  }
  ~ShownFrame() {
    if (display_) {
      xcb_destroy_window(display_->conn.get(), window_);
      xcb_flush(display_->conn.get());
    }
  }
  ShownFrame(const ShownFrame&) = delete;
  ShownFrame& operator=(const ShownFrame&) = delete;

 private:
  std::optional<x11::Display> display_;
  xcb_window_t window_ = 0;
};

struct Spread {
  double min, median, max;
};
Spread spread(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}
void row(const char* what, const std::vector<double>& v, double anchor = 0) {
  const Spread s = spread(v);
  if (anchor > 0) {
    fmt::print("{:<44}{:>8.2f}{:>8.2f}{:>8.2f}   {:.2f}x the floor\n", what, s.min, s.median, s.max,
               s.median / anchor);
  } else {
    fmt::print("{:<44}{:>8.2f}{:>8.2f}{:>8.2f}\n", what, s.min, s.median, s.max);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int iterations = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
  // One core for everything, the Python child included.
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(sched_getcpu(), &one);
  if (sched_setaffinity(0, sizeof one, &one) != 0) std::perror("sched_setaffinity");

  const RgbaImage frame = desktop_frame();
  auto reduced_rgb_of = [](RgbaImage image) {
    blank_windows(image, 0, 0, 1920, kWindows);
    image = resize_image(image, 1280, 720, ResizeFilter::triangle);
    std::vector<uint8_t> rgb;
    rgb.reserve(image.pixels.size() / 4 * 3);
    for (size_t i = 0; i < image.pixels.size(); i += 4) {
      rgb.insert(rgb.end(), &image.pixels[i], &image.pixels[i] + 3);
    }
    return rgb;
  };
  const std::vector<uint8_t> reduced_rgb = reduced_rgb_of(frame);

  // Without a display: processing only.
  std::vector<double> processing, floor_enc, blank, resize, jpeg, base64;
  for (int i = 0; i < iterations + 3; ++i) {
    RgbaImage copy = frame;
    const bool warm = i >= 3;
    double t = time_ms([&] { sink += pipeline_once(std::move(copy)).size(); });
    if (warm) processing.push_back(t);
    t = time_ms([&] { sink += encode_base64(encode_rgb(reduced_rgb, 1280, 720)).size(); });
    if (warm) floor_enc.push_back(t);

    // The steps one by one, to see where the time goes.
    RgbaImage step = frame;
    RgbaImage small;
    std::vector<uint8_t> file;
    const double tb = time_ms([&] { blank_windows(step, 0, 0, 1920, kWindows); });
    const double tr =
        time_ms([&] { small = resize_image(step, 1280, 720, ResizeFilter::triangle); });
    const double tj = time_ms([&] { file = *encode_jpeg(small, kJpegQuality); });
    const double t64 = time_ms([&] { sink += encode_base64(file).size(); });
    if (warm) {
      blank.push_back(tb);
      resize.push_back(tr);
      jpeg.push_back(tj);
      base64.push_back(t64);
    }
  }

  // With a display: the grab, the road with it, the floor with it, and capture_screen.
  std::vector<double> grab, road, floor_grab, shipped, faults;
  std::string grab_note;
  std::optional<ShownFrame> shown;
  if (std::getenv("DISPLAY")) shown.emplace(frame);
  Platform desktop = std::getenv("DISPLAY") ? make_linux_platform() : Platform{};
  if (desktop.screen) {
    auto ids = desktop.screen->list_monitors();
    MonitorId primary = ids && !ids->empty() ? ids->front() : 0;
    for (MonitorId m : ids ? *ids : std::vector<MonitorId>{}) {
      if (auto p = desktop.screen->monitor_is_primary(m); p && *p) primary = m;
    }
    auto size = desktop.screen->monitor_size(primary);
    if (ids && !ids->empty() && size && size->width == 1920 && size->height == 1080) {
      grab_note = fmt::format("{}x{}", size->width, size->height);
      for (int i = 0; i < iterations + 3; ++i) {
        const bool warm = i >= 3;
        // The road: grab, then the steps on the grabbed picture.
        std::optional<RgbaImage> img;
        const double tg = time_ms([&] {
          auto r = desktop.screen->capture_monitor(primary);
          if (r) img = std::move(*r);
        });
        if (!img) break;
        const double tp = time_ms([&] { sink += pipeline_once(std::move(*img)).size(); });
        // The floor: grab, then the JPEG of the already reduced picture and Base64.
        const double tf = time_ms([&] {
          auto r = desktop.screen->capture_monitor(primary);
          sink += r ? r->pixels.size() : 0;
          sink += encode_base64(encode_rgb(reduced_rgb, 1280, 720)).size();
        });
        rusage before{}, after{};
        getrusage(RUSAGE_THREAD, &before);
        const double ts = time_ms([&] {
          auto r = capture_screen(desktop, kWindows);
          sink += r ? r->first.jpeg.size() : 0;
        });
        getrusage(RUSAGE_THREAD, &after);
        if (warm) {
          grab.push_back(tg);
          road.push_back(tg + tp);
          floor_grab.push_back(tf);
          shipped.push_back(ts);
          faults.push_back(static_cast<double>(after.ru_minflt - before.ru_minflt));
        }
      }
    } else {
      grab_note = "n/a (needs a 1920x1080 primary monitor)";
    }
  }
  const PillowTimes pil = pillow_ms(frame, std::max(10, iterations / 2));

  fmt::print("capture road, 1920x1080 -> 1280x720, six windows blanked, JPEG 72, Base64\n");
  fmt::print("one core (cpu {}), {} runs; ms\n\n", sched_getcpu(), iterations);
  fmt::print("{:<44}{:>8}{:>8}{:>8}\n", "", "min", "median", "max");
  if (!grab.empty()) {
    const double anchor = spread(floor_grab).median;
    row("floor: grab + JPEG of reduced + Base64", floor_grab);
    row("road: grab + processing", road, anchor);
    row("capture_screen (+ foreground, focused elem.)", shipped, anchor);
    row("  grab (MIT-SHM + RGBA)", grab);
    const Spread f = spread(faults);
    fmt::print("{:<44}{:>8.0f}{:>8.0f}{:>8.0f}   (page faults per call)\n",
               "  capture_screen's fresh page faults", f.min, f.median, f.max);
  } else {
    fmt::print("grab: {}\n", grab_note.empty() ? "n/a (no display)" : grab_note);
  }
  const double floor_median = spread(floor_enc).median;
  row("floor without the grab: JPEG + Base64", floor_enc);
  row("processing (no grab)", processing, floor_median);
  row("  blank", blank);
  row("  resize", resize);
  row("  jpeg (from RGBA)", jpeg);
  row("  base64", base64);
  if (pil.processing > 0) {
    fmt::print("{:<44}{:>16.2f}   ({:.1f}x velmar's processing)\n", "Pillow processing, RGB frame",
               pil.processing, pil.processing / spread(processing).median);
  } else {
    fmt::print("{:<44}{:>16}\n", "Pillow", "n/a (python3-pil missing)");
  }
  if (pil.road > 0 && !road.empty()) {
    fmt::print("{:<44}{:>16.2f}   ({:.1f}x velmar's road)\n", "Pillow ImageGrab + processing",
               pil.road, pil.road / spread(road).median);
  }
  fmt::print("targets: road <= 2x, capture_screen <= 2.5x the floor with the grab\n");
  return sink == 0;
}
