// The capture road on one core, side by side with its floor and with Pillow doing the
// same steps: a 1920x1080 desktop, six windows blanked, reduced to 1280 wide, JPEG 72,
// Base64. With a display (scripts/with-desktop) the desktop frame is shown full-screen, the
// grab is part of the road and of the floor (grab, JPEG of the already reduced picture,
// Base64), and the shipped capture_screen (with its foreground and element queries) is
// timed against the same floor. Processing and grab are also told apart.
//   bench_capture [iterations]

#include <fcntl.h>
#include <fmt/format.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <turbojpeg.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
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

extern char** environ;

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

// Pillow doing the same steps, in a Python process kept for the whole run so each of its
// rounds is timed right beside the matching round of ours (one core for both, so one
// moment of the machine weighs on both sides of a pair). It times each round inside
// Python and answers in milliseconds, negative for a round it cannot do.
class PillowPeer {
 public:
  explicit PillowPeer(const RgbaImage& frame) {
    dir_ = std::filesystem::temp_directory_path() / fmt::format("bench_capture_{}", getpid());
    std::filesystem::create_directories(dir_);
    const auto raw = dir_ / "frame.rgba";
    const auto script = dir_ / "pillow.py";
    std::ofstream(raw, std::ios::binary)
        .write(reinterpret_cast<const char*>(frame.pixels.data()),
               static_cast<std::streamsize>(frame.pixels.size()));
    std::string rects;
    for (const auto& r : kWindows) {
      rects += fmt::format("({},{},{},{}),", r.x, r.y, r.x + static_cast<int>(r.width),
                           r.y + static_cast<int>(r.height));
    }
    // "rgb": from an RGB frame, as Pillow's own grab gives it. "rgba": from the RGBA frame
    // ours starts from, made RGB first (Pillow writes no RGBA JPEG, and resizing four
    // channels is its slow path). "grab": ImageGrab.grab(), already RGB, and the steps.
    std::ofstream(script) << fmt::format(R"(import base64, io, os, sys, time
from PIL import Image
data = open(sys.argv[1], 'rb').read()
rgba = Image.frombuffer('RGBA', ({}, {}), data, 'raw', 'RGBA', 0, 1).copy()
rgb = rgba.convert('RGB')
rects = [{}]
def steps(im):
    for r in rects:
        im.paste((24, 24, 28), r)
    im = im.resize(({}, {}), Image.BILINEAR)
    buf = io.BytesIO()
    im.save(buf, 'JPEG', quality={})
    return base64.b64encode(buf.getvalue())
def from_rgb():
    im = rgb.copy()
    t0 = time.perf_counter()
    steps(im)
    return time.perf_counter() - t0
def from_rgba():
    im = rgba.copy()
    t0 = time.perf_counter()
    steps(im.convert('RGB'))
    return time.perf_counter() - t0
def grab():
    from PIL import ImageGrab
    t0 = time.perf_counter()
    steps(ImageGrab.grab(xdisplay=os.environ.get('DISPLAY')))
    return time.perf_counter() - t0
rounds = {{'rgb': from_rgb, 'rgba': from_rgba, 'grab': grab}}
print('ready', flush=True)
for line in sys.stdin:
    try:
        ms = rounds[line.strip()]() * 1000
    except Exception:
        ms = -1
    print(ms, flush=True)
)",
                                         frame.width, frame.height, rects, kWidestUnreduced,
                                         reduced_height(frame.width, frame.height), kJpegQuality);
    int to[2], from[2];
    if (pipe(to) != 0) return;
    if (pipe(from) != 0) {
      close(to[0]);
      close(to[1]);
      return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, to[0], 0);
    posix_spawn_file_actions_adddup2(&fa, from[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&fa, to[1]);
    posix_spawn_file_actions_addclose(&fa, from[0]);
    std::vector<std::string> args{"/usr/bin/python3", script.string(), raw.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const bool spawned =
        posix_spawn(&pid_, args[0].c_str(), &fa, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&fa);
    close(to[0]);
    close(from[1]);
    to_.reset(fdopen(to[1], "w"));
    from_.reset(fdopen(from[0], "r"));
    if (!spawned) pid_ = -1;
    char word[16] = {};
    ready_ = pid_ > 0 && to_ && from_ && std::fscanf(from_.get(), "%15s", word) == 1 &&
             std::string(word) == "ready";
  }
  ~PillowPeer() {
    to_.reset();  // its input ends, so it does
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  PillowPeer(const PillowPeer&) = delete;
  PillowPeer& operator=(const PillowPeer&) = delete;

  bool ready() const { return ready_; }
  // One round: "rgb", "rgba" or "grab"; its milliseconds, negative when it failed.
  double round(const char* what) {
    double ms = -1;
    if (!ready_ || std::fprintf(to_.get(), "%s\n", what) < 0 || std::fflush(to_.get()) != 0 ||
        std::fscanf(from_.get(), "%lf", &ms) != 1) {
      ready_ = false;
      return -1;
    }
    return ms;
  }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  struct Close {
    void operator()(FILE* f) const { std::fclose(f); }
  };
  std::unique_ptr<FILE, Close> to_, from_;
  bool ready_ = false;
};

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
// Round i of `v` against round i of `anchor`: the ratio is taken pair by pair.
void row(const char* what, const std::vector<double>& v, const std::vector<double>& anchor = {},
         const char* of = "the floor") {
  const Spread s = spread(v);
  std::vector<double> ratio;
  for (size_t i = 0; i < v.size() && i < anchor.size(); ++i) {
    if (v[i] > 0 && anchor[i] > 0) ratio.push_back(v[i] / anchor[i]);
  }
  if (!ratio.empty()) {
    const Spread r = spread(ratio);
    fmt::print("{:<44}{:>8.2f}{:>8.2f}{:>8.2f}   {:.2f}/{:.2f}/{:.2f}x {}\n", what, s.min, s.median,
               s.max, r.min, r.median, r.max, of);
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
  PillowPeer pillow(frame);

  // Without a display: processing only, each round beside Pillow's from RGB and from RGBA.
  std::vector<double> processing, floor_enc, blank, resize, jpeg, base64, pil_rgb, pil_rgba;
  for (int i = 0; i < iterations + 3; ++i) {
    RgbaImage copy = frame;
    const bool warm = i >= 3;
    double t = time_ms([&] { sink += pipeline_once(std::move(copy)).size(); });
    if (warm) processing.push_back(t);
    t = time_ms([&] { sink += encode_base64(encode_rgb(reduced_rgb, 1280, 720)).size(); });
    if (warm) floor_enc.push_back(t);
    if (pillow.ready()) {
      const double rgb = pillow.round("rgb");
      const double rgba = pillow.round("rgba");
      if (warm) {
        pil_rgb.push_back(rgb);
        pil_rgba.push_back(rgba);
      }
    }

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
  std::vector<double> grab, road, floor_grab, shipped, faults, pil_road;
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
        const double tpil = pillow.ready() ? pillow.round("grab") : -1;
        if (warm) {
          if (tpil > 0) pil_road.push_back(tpil);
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
  fmt::print("capture road, 1920x1080 -> 1280x720, six windows blanked, JPEG 72, Base64\n");
  fmt::print("one core (cpu {}), {} runs; ms\n\n", sched_getcpu(), iterations);
  fmt::print("{:<44}{:>8}{:>8}{:>8}\n", "", "min", "median", "max");
  if (!grab.empty()) {
    row("floor: grab + JPEG of reduced + Base64", floor_grab);
    row("road: grab + processing", road, floor_grab);
    row("capture_screen (+ foreground, focused elem.)", shipped, floor_grab);
    row("  grab (MIT-SHM + RGBA)", grab);
    const Spread f = spread(faults);
    fmt::print("{:<44}{:>8.0f}{:>8.0f}{:>8.0f}   (page faults per call)\n",
               "  capture_screen's fresh page faults", f.min, f.median, f.max);
  } else {
    fmt::print("grab: {}\n", grab_note.empty() ? "n/a (no display)" : grab_note);
  }
  row("floor without the grab: JPEG + Base64", floor_enc);
  row("processing (no grab)", processing, floor_enc);
  row("  blank", blank);
  row("  resize", resize);
  row("  jpeg (from RGBA)", jpeg);
  row("  base64", base64);
  // Pillow's rounds, each against the round of ours it ran beside: the ratio is Pillow's.
  if (pil_rgb.size() == processing.size() && !pil_rgb.empty()) {
    row("Pillow processing, from an RGB frame", pil_rgb, processing, "ours");
    row("Pillow processing, from the RGBA frame", pil_rgba, processing, "ours");
  } else {
    fmt::print("{:<44}{:>16}\n", "Pillow", "n/a (python3-pil missing)");
  }
  if (pil_road.size() == road.size() && !road.empty()) {
    row("Pillow ImageGrab + processing", pil_road, road, "our road");
  }
  fmt::print("targets: road <= 2x, capture_screen <= 2.5x the floor with the grab\n");
  return sink == 0;
}
