/*
 * Tests the capture command and the helpers it relies on: choosing a monitor, reducing wide
 * pictures to 1280 columns, blanking the program's own windows, resizing with a triangle filter,
 * and JPEG encoding. CaptureTest wires a fake screen, accessibility source and foreground source
 * into a FakeApp, calls capture through the dispatcher, and reads back both the reply and the
 * capture geometry kept in app state. decode turns the reply's base64 JPEG back into RGB so pixel
 * values can be checked. The remaining tests call blank_windows, reduced_height, resize_image and
 * encode_jpeg directly on small images whose results can be worked out by hand.
 */
#include "app/see_act/capture.hpp"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <atomic>
#include <memory>
#include <thread>

#include "app/see_act/image.hpp"
#include "base/base64.hpp"
#include "fakes/fake_accessibility.hpp"
#include "fakes/fake_app.hpp"
#include "fakes/fake_foreground_capture.hpp"
#include "fakes/fake_screen.hpp"

namespace velmar {
namespace {

// Decoded pixels stored row by row, three bytes each with no row padding, as tjDecompress2 writes
// them when given TJPF_RGB and a pitch of 0.
struct Decoded {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgb;
  // The index is (y*width+x)*3, computed in size_t; there is no bounds check, so x and y must lie
  // inside the picture.
  std::array<int, 3> at(int x, int y) const {
    const uint8_t* p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
    return {p[0], p[1], p[2]};
  }
};

// Reports problems through EXPECT rather than ASSERT because ASSERT only works in functions that
// return void.
Decoded decode(const std::string& base64) {
  auto bytes = decode_base64(base64);
  EXPECT_TRUE(bytes.has_value());
  // The unique_ptr with tjDestroy as its deleter frees the decompressor on every return path.
  std::unique_ptr<void, int (*)(tjhandle)> tj(tjInitDecompress(), tjDestroy);
  Decoded d;
  int sub = 0, space = 0;
  // The header is read first to learn the size, so the buffer can be sized before decompressing.
  EXPECT_EQ(tjDecompressHeader3(tj.get(), bytes->data(), bytes->size(), &d.width, &d.height, &sub,
                                &space),
            0);
  // width*height*3 bytes; for 1280x720 that is 2,764,800.
  d.rgb.resize(static_cast<size_t>(d.width) * d.height * 3);
  EXPECT_EQ(tjDecompress2(tj.get(), bytes->data(), bytes->size(), d.rgb.data(), d.width, 0,
                          d.height, TJPF_RGB, 0),
            0);
  return d;
}

class CaptureTest : public ::testing::Test {
 protected:
  // The platform shares the fixture's pointers, so a test can change fake state after construction
  // and the next capture sees the change.
  CaptureTest() {
    app.platform().screen = screen;
    app.platform().accessibility = a11y;
    app.platform().foreground = front;
    // The calling window; hidden so it blanks nothing unless a test shows it.
    app.add_window("agent");
  }
  // capture takes no arguments; an empty object satisfies the dispatcher.
  shell::Result<Json> capture() { return fake::call(app, "capture", JsonIn::object()); }
  // Returns what the last successful capture stored; the failure test uses it to show that a
  // failed capture leaves it alone.
  std::optional<CaptureGeometry> geometry() { return app.app_state().capture_geometry.get(); }

  fake::FakeApp app;
  std::shared_ptr<fake::FakeScreen> screen = std::make_shared<fake::FakeScreen>();
  std::shared_ptr<fake::FakeAccessibility> a11y = std::make_shared<fake::FakeAccessibility>();
  std::shared_ptr<fake::FakeForegroundCapture> front =
      std::make_shared<fake::FakeForegroundCapture>();
};

// The sent width is min(width, 1280) and the height comes from reduced_height; for 3440x1440,
// 1440*1280/3440 = 535.8 rounds to 536, and 1281x720 gives 719.4, so 719. The geometry records the
// sent size, the monitor origin and the monitor size, which map_to_screen later uses to turn
// picture points into screen points.
TEST_F(CaptureTest, ReducesWidePicturesTo1280Wide) {
  struct Case {
    uint32_t w, h, sent_w, sent_h;
  };
  const Case cases[] = {{1920, 1080, 1280, 720}, {1366, 768, 1280, 720}, {3440, 1440, 1280, 536},
                        {1281, 1, 1280, 1},      {1281, 720, 1280, 719}, {1280, 1024, 1280, 1024},
                        {800, 600, 800, 600}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    screen->monitors = {fake::monitor(0, 0, c.w, c.h, true)};
    auto r = capture();
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ((*r)["width"], c.sent_w);
    EXPECT_EQ((*r)["height"], c.sent_h);
    const auto d = decode((*r)["jpeg"].get<std::string>());
    EXPECT_EQ(d.width, static_cast<int>(c.sent_w));
    EXPECT_EQ(d.height, static_cast<int>(c.sent_h));
    EXPECT_EQ(geometry(), (CaptureGeometry{c.sent_w, c.sent_h, 0, 0, c.w, c.h}));
  }
}

TEST_F(CaptureTest, ReplyKeysInOrderWithTheForegroundWindow) {
  screen->monitors = {fake::monitor(0, 0, 640, 480)};
  front->window = 42;
  front->app = "firefox-esr";
  front->window_title = "Inbox — Mail";
  a11y->focused_password = true;
  auto r = capture();
  ASSERT_TRUE(r.has_value()) << r.error();
  std::vector<std::string> keys;
  // items() walks the reply in its stored order, so the comparison below checks key order and not
  // just presence.
  for (const auto& [k, v] : r->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"jpeg", "width", "height", "app", "title",
                                            "password_focused"}));
  EXPECT_EQ((*r)["app"], "firefox-esr");
  EXPECT_EQ((*r)["title"], "Inbox — Mail");
  EXPECT_EQ((*r)["password_focused"], true);
  // The reply must be standard padded base64: a length divisible by four, using only the 64-letter
  // alphabet and =.
  const std::string jpeg = (*r)["jpeg"];
  EXPECT_EQ(jpeg.size() % 4, 0u);
  EXPECT_EQ(
      jpeg.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
      std::string::npos);

  // No foreground window: empty texts, the focused element still counts.
  front->window.reset();
  // With no window, app and title come back as empty strings rather than being left out, while
  // password_focused still comes from accessibility.
  r = capture();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)["app"], "");
  EXPECT_EQ((*r)["title"], "");
  EXPECT_EQ((*r)["password_focused"], true);
}

// With no primary monitor the first one listed is taken (x -1280). Once the second is primary it
// wins even though it comes later, and a primary whose query fails is passed over in favour of the
// next primary.
TEST_F(CaptureTest, ChoosesTheFirstPrimaryElseTheFirstMonitor) {
  const auto left = fake::monitor(-1280, 0, 1280, 1024);
  const auto right = fake::monitor(0, 0, 1024, 768);
  screen->monitors = {left, right};
  ASSERT_TRUE(capture().has_value());
  EXPECT_EQ(geometry()->monitor_x, -1280);

  screen->monitors[1].primary = true;
  ASSERT_TRUE(capture().has_value());
  EXPECT_EQ(geometry(), (CaptureGeometry{1024, 768, 0, 0, 1024, 768}));

  // A failing primary query counts as not primary.
  screen->monitors[0].primary = true;
  screen->monitors[0].fail_primary = "bad monitor";
  ASSERT_TRUE(capture().has_value());
  EXPECT_EQ(geometry()->monitor_x, 0);
}

// A first good capture stores a geometry. Each spoiled case must then fail with the fake's own
// text, or with the fixed refusal when there are no monitors, and must leave that stored geometry
// unchanged.
TEST_F(CaptureTest, FailuresAnswerTheirTextAndKeepTheLastGeometry) {
  screen->monitors = {fake::monitor(0, 0, 1920, 1080, true)};
  ASSERT_TRUE(capture().has_value());
  const auto before = geometry();

  struct Case {
    std::string name, expected;
    std::function<void(fake::FakeScreen&)> spoil;
  };
  const Case cases[] = {
      {"no monitor", "صفحه\u200cنمایشی پیدا نشد", [](auto& s) { s.monitors.clear(); }},
      {"list", "cannot list", [](auto& s) { s.fail_list = "cannot list"; }},
      {"position", "no position", [](auto& s) { s.monitors[0].fail_position = "no position"; }},
      {"size", "no size", [](auto& s) { s.monitors[0].fail_size = "no size"; }},
      {"capture", "no picture", [](auto& s) { s.monitors[0].fail_capture = "no picture"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case rebuilds a good monitor and clears fail_list, so one case's spoiling cannot carry
    // over into the next.
    screen->monitors = {fake::monitor(5, 0, 800, 600, true)};
    screen->fail_list.reset();
    c.spoil(*screen);
    auto r = capture();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.expected);
    EXPECT_EQ(geometry(), before);
  }
}

// Two captures run at the same time on separate threads; both must succeed, and the geometry left
// behind is the one either would store.
TEST_F(CaptureTest, OverlappingCapturesBothAnswer) {
  screen->monitors = {fake::monitor(0, 0, 1920, 1080, true)};
  std::vector<std::thread> callers;
  std::atomic<int> answered{0};
  for (int i = 0; i < 2; ++i) {
    callers.emplace_back([&] { answered += capture().has_value() ? 1 : 0; });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(answered, 2);
  EXPECT_EQ(geometry(), (CaptureGeometry{1280, 720, 0, 0, 1920, 1080}));
}

// Only windows that are visible, answer their queries and are not minimised get blanked, and a
// window running past the monitor's right edge is blanked up to that edge. Blank is 24,24,28; the
// tolerance of 6 per channel absorbs JPEG error.
TEST_F(CaptureTest, BlanksTheProgramsVisibleWindowsOnly) {
  // 1280 wide: sent unreduced, so the decoded picture shows the blanking directly.
  screen->monitors = {fake::monitor(0, 0, 1280, 800, true)};
  // Every screen pixel is painted light, so blanked areas stand out clearly.
  screen->paint = [](int32_t, int32_t) { return std::array<uint8_t, 3>{240, 240, 240}; };
  auto shown = app.add_window("main");
  shown->visible = true;
  shown->position = {100, 100};
  shown->size = {200, 100};
  auto hidden = app.add_window("bar-top");
  hidden->position = {500, 100};
  hidden->size = {200, 100};
  auto unreadable = app.add_window("bar-left");
  unreadable->visible = true;
  unreadable->position = {100, 500};
  unreadable->size = {200, 100};
  unreadable->fail_queries = "window is gone";
  auto over_edge = app.add_window("bar-right");
  over_edge->visible = true;
  over_edge->position = {1200, 400};
  over_edge->size = {300, 100};
  // A second agent window, visible but minimised, at a spot no other window covers.
  auto minimised = app.add_window("agent");
  minimised->visible = true;
  minimised->minimized = true;
  minimised->position = {500, 500};
  minimised->size = {200, 100};

  auto r = capture();
  ASSERT_TRUE(r.has_value()) << r.error();
  const auto d = decode((*r)["jpeg"]);
  auto near = [](std::array<int, 3> got, std::array<int, 3> want) {
    for (int i = 0; i < 3; ++i) {
      if (std::abs(got[i] - want[i]) > 6) return false;
    }
    return true;
  };
  const std::array<int, 3> blank{24, 24, 28}, white{240, 240, 240};
  // (200,150) lies inside main's columns 100..299 and rows 100..199.
  EXPECT_TRUE(near(d.at(200, 150), blank));
  // (1270,450) lies in the part of bar-right still on the monitor, columns 1200..1279.
  EXPECT_TRUE(near(d.at(1270, 450), blank));
  EXPECT_TRUE(near(d.at(600, 150), white));  // hidden
  EXPECT_TRUE(near(d.at(200, 550), white));  // its query failed
  EXPECT_TRUE(near(d.at(600, 550), white));  // minimised: not on the screen
  EXPECT_TRUE(near(d.at(50, 50), white));
}

// Every byte, alpha included, is set to v.
RgbaImage solid(uint32_t w, uint32_t h, uint8_t v) {
  return {w, h, PixelBuffer(size_t{w} * h * 4, v)};
}
// Blank means exactly 24,24,28 with alpha 255, so the zero-filled pictures below never match by
// accident.
bool blank_at(const RgbaImage& img, uint32_t x, uint32_t y) {
  const uint8_t* p = &img.pixels[(size_t{y} * img.width + x) * 4];
  return p[0] == 24 && p[1] == 24 && p[2] == 28 && p[3] == 255;
}

TEST(BlankWindows, MapsDesktopRectanglesOntoTheMonitor) {
  // The monitor at (-1920, 0): the window at (-1000, 100) 300x200 covers columns
  // 920..1219, rows 100..299.
  auto img = solid(1920, 1080, 0);
  blank_windows(img, -1920, 0, 1920, {{-1000, 100, 300, 200}});
  for (auto [x, y, expected] :
       std::vector<std::tuple<uint32_t, uint32_t, bool>>{{920, 100, true},
                                                         {1219, 299, true},
                                                         {919, 100, false},
                                                         {1220, 100, false},
                                                         {920, 99, false},
                                                         {920, 300, false}}) {
    EXPECT_EQ(blank_at(img, x, y), expected) << x << "," << y;
  }
  // Counting every pixel proves nothing outside the rectangle was touched: exactly 300*200.
  size_t count = 0;
  for (uint32_t y = 0; y < img.height; ++y) {
    for (uint32_t x = 0; x < img.width; ++x) count += blank_at(img, x, y);
  }
  EXPECT_EQ(count, 300u * 200u);
}

// Rectangles are clipped to the picture, and of these only the corner one adds pixels: columns
// 90..99 and rows -10..9 clipped to 0..9, which makes 100. The one whose right edge overflows
// int32 contributes nothing.
TEST(BlankWindows, CutsAtTheEdgesAndSkipsWhatLiesOutside) {
  auto img = solid(100, 50, 0);
  blank_windows(img, 0, 0, 100,
                {{90, -10, 50, 20},            // over the top-right corner
                 {100, 0, 10, 10},             // just right of the monitor
                 {-20, 45, 10, 10},            // left of it
                 {INT32_MAX - 5, 0, 100, 10},  // the right edge wraps below zero
                 {0, 0, 0, 0}});               // empty
  size_t count = 0;
  for (uint32_t y = 0; y < img.height; ++y) {
    for (uint32_t x = 0; x < img.width; ++x) count += blank_at(img, x, y);
  }
  EXPECT_EQ(count, 10u * 10u);
  EXPECT_TRUE(blank_at(img, 99, 9));
  EXPECT_TRUE(blank_at(img, 90, 0));
}

// Traced: the origin 100 is scaled by 50/100 to 50, so the window at 60 starts at column 10, while
// its width of 10 is kept, covering columns 10..19 and rows 0..9.
TEST(BlankWindows, ScalesOnlyTheOriginWhenThePictureDiffersFromTheMonitor) {
  // A picture half the monitor's width: the origin halves, the rectangle does not.
  auto img = solid(50, 50, 0);
  blank_windows(img, 100, 0, 100, {{60, 0, 10, 10}});
  EXPECT_TRUE(blank_at(img, 10, 0));
  EXPECT_TRUE(blank_at(img, 19, 9));
  EXPECT_FALSE(blank_at(img, 20, 0));
}

TEST(ReducedHeight, RoundsHalfAwayAndKeepsAtLeastOne) {
  EXPECT_EQ(reduced_height(1920, 1080), 720u);
  EXPECT_EQ(reduced_height(1366, 768), 720u);
  EXPECT_EQ(reduced_height(3440, 1440), 536u);
  EXPECT_EQ(reduced_height(2560, 1), 1u);  // 0.5 rounds up
  EXPECT_EQ(reduced_height(4000, 1), 1u);  // 0.32 is raised to 1
  EXPECT_EQ(reduced_height(2560, 3), 2u);  // 1.5
}

// Worked red channel: (0*3 + 70*3 + 140*1)/7 = 50 and (70*1 + 140*3 + 210*3)/7 = 160; blue 100 and
// alpha 255 are the same everywhere, so they stay unchanged.
TEST(ResizeImage, TriangleFilterValues) {
  // Four pixels to two: each output pixel weighs three source pixels 3:3:1 (or 1:3:3).
  RgbaImage row{4, 1, {0, 210, 100, 255, 70, 140, 100, 255, 140, 70, 100, 255, 210, 0, 100, 255}};
  auto out = resize_image(row, 2, 1, ResizeFilter::triangle);
  EXPECT_EQ(out.pixels, (PixelBuffer{50, 160, 100, 255, 160, 50, 100, 255}));

  // The same along the columns.
  RgbaImage column{1, 4, row.pixels};
  out = resize_image(column, 1, 2, ResizeFilter::triangle);
  EXPECT_EQ(out.pixels, (PixelBuffer{50, 160, 100, 255, 160, 50, 100, 255}));

  // Flat areas stay exactly flat, whatever the factor.
  for (auto [w, h, nw, nh] : std::vector<std::array<uint32_t, 4>>{{1920, 1080, 1280, 720},
                                                                  {3440, 1440, 1280, 536},
                                                                  {1281, 3, 1280, 3},
                                                                  {7, 5, 2, 1},
                                                                  {30000, 40, 1280, 2}}) {
    // A constant 77 must come out exactly 77 in every channel, even for extreme factors such as
    // 30000 to 1280, where rounding of the weights could drift.
    auto flat = resize_image(solid(w, h, 77), nw, nh, ResizeFilter::triangle);
    ASSERT_EQ(flat.width, nw);
    ASSERT_EQ(flat.height, nh);
    EXPECT_EQ(flat.pixels, PixelBuffer(size_t{nw} * nh * 4, 77)) << w << "x" << h;
  }

  // A sharp edge spreads over the filter's width and stays monotonic.
  RgbaImage edge = solid(12, 1, 0);
  // Columns 6..11 are set to 255 in all four channels; columns 0..5 stay 0.
  for (uint32_t x = 6; x < 12; ++x) std::fill_n(&edge.pixels[x * 4], 4, 255);
  out = resize_image(edge, 4, 1, ResizeFilter::triangle);
  std::vector<int> red;
  for (uint32_t x = 0; x < 4; ++x) red.push_back(out.pixels[x * 4]);
  EXPECT_EQ(red.front(), 0);
  EXPECT_EQ(red.back(), 255);
  EXPECT_LT(red[1], 128);
  EXPECT_GT(red[2], 128);
  EXPECT_EQ(red[1] + red[2], 255);  // the edge sits in the middle: symmetric
}

// Alpha runs through 0..255 across the 256 pixels while the colour stays fixed. The decoded colour
// must stay within 3 of 200,40,90 at every sampled point, so alpha has no effect, and an empty
// image is refused.
TEST(EncodeJpeg, EncodesColourAndIgnoresAlpha) {
  RgbaImage img{16, 16, {}};
  for (int i = 0; i < 256; ++i) {
    const uint8_t px[4] = {200, 40, 90, static_cast<uint8_t>(i)};
    img.pixels.insert(img.pixels.end(), px, px + 4);
  }
  auto jpeg = encode_jpeg(img, kJpegQuality);
  ASSERT_TRUE(jpeg.has_value()) << jpeg.error();
  const auto d = decode(encode_base64(*jpeg));
  ASSERT_EQ(d.width, 16);
  for (auto [x, y] : {std::pair{0, 0}, {15, 15}, {7, 9}}) {
    const auto c = d.at(x, y);
    EXPECT_NEAR(c[0], 200, 3);
    EXPECT_NEAR(c[1], 40, 3);
    EXPECT_NEAR(c[2], 90, 3);
  }
  EXPECT_FALSE(encode_jpeg(RgbaImage{}, kJpegQuality).has_value());
}

}  // namespace
}  // namespace velmar
