// The capture pipeline on one core, side by side with Pillow doing the same steps and
// with the floor (JPEG encoding of the already reduced picture plus Base64):
// a 1920x1080 frame, six windows blanked, reduced to 1280 wide, JPEG 72, Base64.
//   bench_capture [iterations]

#include <fmt/format.h>
#include <sched.h>
#include <turbojpeg.h>
#include <unistd.h>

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

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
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
  double same_steps = -1;  // RGBA reduced, then RGB, as the pipeline does
  double rgb_first = -1;   // Pillow's quickest order: RGB first (alpha is 255 anyway)
};

// Pillow's medians in milliseconds, measured inside Python; negative when it cannot run.
PillowTimes pillow_ms(const RgbaImage& frame, int iterations) {
  const auto dir =
      std::filesystem::temp_directory_path() / fmt::format("bench_capture_{}", getpid());
  std::filesystem::create_directories(dir);
  const auto raw = dir / "frame.rgba";
  const auto script = dir / "pillow.py";
  std::ofstream(raw, std::ios::binary)
      .write(reinterpret_cast<const char*>(frame.pixels.data()),
             static_cast<std::streamsize>(frame.pixels.size()));
  std::string rects;
  for (const auto& r : kWindows) {
    rects += fmt::format("({},{},{},{}),", r.x, r.y, r.x + static_cast<int>(r.width),
                         r.y + static_cast<int>(r.height));
  }
  std::ofstream(script) << fmt::format(R"(import base64, io, sys, time
from PIL import Image
data = open(sys.argv[1], 'rb').read()
base = Image.frombuffer('RGBA', (1920, 1080), data, 'raw', 'RGBA', 0, 1).copy()
rects = [{}]
def run(rgb_first):
    times = []
    for _ in range({}):
        im = base.copy()
        t0 = time.perf_counter()
        for r in rects:
            im.paste((24, 24, 28, 255), r)
        if rgb_first:
            im = im.convert('RGB').resize((1280, 720), Image.BILINEAR)
        else:
            im = im.resize((1280, 720), Image.BILINEAR).convert('RGB')
        buf = io.BytesIO()
        im.save(buf, 'JPEG', quality=72)
        text = base64.b64encode(buf.getvalue())
        times.append((time.perf_counter() - t0) * 1000)
    times.sort()
    return times[len(times) // 2]
print(run(False), run(True))
)",
                                       rects, iterations);
  const std::string cmd = fmt::format("/usr/bin/python3 '{}' '{}'", script.string(), raw.string());
  PillowTimes t;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    if (std::fscanf(p, "%lf %lf", &t.same_steps, &t.rgb_first) != 2) t = {};
    pclose(p);
  }
  std::filesystem::remove_all(dir);
  return t;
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
  RgbaImage reduced = frame;
  blank_windows(reduced, 0, 0, 1920, kWindows);
  reduced = resize_image(reduced, 1280, 720, ResizeFilter::triangle);
  std::vector<uint8_t> reduced_rgb;
  for (size_t i = 0; i < reduced.pixels.size(); i += 4) {
    reduced_rgb.insert(reduced_rgb.end(), &reduced.pixels[i], &reduced.pixels[i] + 3);
  }

  std::vector<double> pipeline, floor, blank, resize, jpeg, base64;
  for (int i = 0; i < iterations + 3; ++i) {
    RgbaImage copy = frame;
    const bool warm = i >= 3;
    double t = time_ms([&] { sink += pipeline_once(std::move(copy)).size(); });
    if (warm) pipeline.push_back(t);
    t = time_ms([&] { sink += encode_base64(encode_rgb(reduced_rgb, 1280, 720)).size(); });
    if (warm) floor.push_back(t);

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
  const double ours = median(pipeline), bottom = median(floor);
  const PillowTimes pil = pillow_ms(frame, std::max(10, iterations / 2));

  fmt::print("capture pipeline, 1920x1080 -> 1280x720, six windows blanked, JPEG 72, Base64\n");
  fmt::print("one core (cpu {}), medians of {} runs\n\n", sched_getcpu(), iterations);
  fmt::print("{:<36}{:>10}\n", "", "ms");
  fmt::print("{:<36}{:>10.2f}\n", "velmar pipeline", ours);
  if (pil.same_steps > 0) {
    fmt::print("{:<36}{:>10.2f}   ({:.1f}x velmar; target >= 10x)\n", "Pillow, same steps",
               pil.same_steps, pil.same_steps / ours);
    fmt::print("{:<36}{:>10.2f}   ({:.1f}x velmar)\n", "Pillow, RGB before the reduction",
               pil.rgb_first, pil.rgb_first / ours);
  } else {
    fmt::print("{:<36}{:>10}\n", "Pillow", "n/a (python3-pil missing)");
  }
  fmt::print("{:<36}{:>10.2f}   (velmar is {:.2f}x the floor; target <= 2x)\n",
             "floor: JPEG of reduced + Base64", bottom, ours / bottom);
  fmt::print("\nsteps: blank {:.2f}, resize {:.2f}, jpeg (from RGBA) {:.2f}, base64 {:.2f}\n",
             median(blank), median(resize), median(jpeg), median(base64));

  // With a display, the picture itself: shared-memory capture and the RGBA conversion.
  if (std::getenv("DISPLAY")) {
    Platform desktop = make_linux_platform();
    auto ids = desktop.screen->list_monitors();
    if (ids && !ids->empty()) {
      std::vector<double> grab;
      for (int i = 0; i < iterations + 3; ++i) {
        const double t = time_ms([&] {
          auto img = desktop.screen->capture_monitor(ids->front());
          sink += img ? img->pixels.size() : 0;
        });
        if (i >= 3) grab.push_back(t);
      }
      auto size = desktop.screen->monitor_size(ids->front());
      fmt::print("X11 capture_monitor ({}x{}, MIT-SHM + RGBA): {:.2f} ms\n", size ? size->width : 0,
                 size ? size->height : 0, median(grab));
    }
  }
  return sink == 0;
}
