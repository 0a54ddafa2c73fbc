/*
 * Tests the conversion of screenshot coordinates to desktop coordinates and the inspect and
 * request_perm commands, run through a fake app. map_to_screen is checked on its own: it scales a
 * point from the picture's size to the monitor's size, rounds, and adds the monitor's origin. The
 * inspect tests first let a capture succeed, or set a capture geometry directly. They then check
 * that the mapped point reaches the fake accessibility service and that the element it returns
 * comes back as JSON.
 */
#include "app/see_act/inspect.hpp"

#include <gtest/gtest.h>

#include "app/see_act/screen_map.hpp"
#include "fakes/fake_accessibility.hpp"
#include "fakes/fake_app.hpp"
#include "fakes/fake_foreground_capture.hpp"
#include "fakes/fake_screen.hpp"

namespace velmar {
namespace {

TEST(MapToScreen, ScalesRoundsHalfAwayAndWraps) {
  // The fields are the picture's width and height, the monitor's origin, then the monitor's width
  // and height, so each axis scales by 1920/1280 = 1.5.
  const CaptureGeometry g{1280, 720, 0, 0, 1920, 1080};
  struct Case {
    int32_t x, y;
    ScreenPoint expected;
  };
  // Traced: 1279 * 1.5 = 1918.5 rounds away from zero to 1919, and -1 * 1.5 = -1.5 rounds to -2,
  // not -1.
  const Case cases[] = {{640, 360, {960, 540}},
                        {3, 3, {5, 5}},  // 4.5 -> 5
                        {1279, 719, {1919, 1079}},
                        {-1, -1, {-2, -2}},  // -1.5 -> -2
                        {0, 0, {0, 0}}};
  for (const auto& c : cases) {
    EXPECT_EQ(map_to_screen(g, c.x, c.y), c.expected) << c.x << "," << c.y;
  }
  // The monitor's origin is added; a picture size of 0 counts as 1.
  EXPECT_EQ(map_to_screen({1280, 720, -1920, 100, 1920, 1080}, 640, 360), (ScreenPoint{-960, 640}));
  // With the zero width and height taken as 1, the scale is the full monitor size: 2 * 1920 + 10 =
  // 3850 and 3 * 1080 + 20 = 3260.
  EXPECT_EQ(map_to_screen({0, 0, 10, 20, 1920, 1080}, 2, 3), (ScreenPoint{3850, 3260}));
  // Saturation first, then the addition wraps in 32 bits.
  EXPECT_EQ(map_to_screen({1, 1, 100, -100, 1000, 1000}, INT32_MAX, INT32_MIN),
            (ScreenPoint{INT32_MIN + 99, INT32_MAX - 99}));
}

class InspectTest : public ::testing::Test {
 protected:
  // Gives the app one primary 1920x1080 monitor at the origin, so capture has something to grab
  // and inspect's points land on the fake accessibility service.
  InspectTest() {
    app.platform().screen = screen;
    app.platform().accessibility = a11y;
    app.platform().foreground = std::make_shared<fake::FakeForegroundCapture>();
    screen->monitors = {fake::monitor(0, 0, 1920, 1080, true)};
  }
  shell::Result<Json> inspect(const JsonIn& args) { return fake::call(app, "inspect", args); }

  fake::FakeApp app;
  std::shared_ptr<fake::FakeScreen> screen = std::make_shared<fake::FakeScreen>();
  std::shared_ptr<fake::FakeAccessibility> a11y = std::make_shared<fake::FakeAccessibility>();
};

TEST_F(InspectTest, RefusesBeforeTheFirstScreenshot) {
  auto r = inspect({{"x", 1}, {"y", 2}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "هنوز عکسی از صفحه گرفته نشده");
  // A refused call must not reach the accessibility service at all.
  EXPECT_TRUE(a11y->points().empty());
}

TEST_F(InspectTest, InspectsTheMappedPointOfTheLastGoodScreenshot) {
  ASSERT_TRUE(fake::call(app, "capture", JsonIn::object()).has_value());
  // A failed capture later leaves the geometry of the good one.
  screen->monitors.clear();
  // With no monitors the second capture fails, but the geometry stored by the first stays in use.
  ASSERT_FALSE(fake::call(app, "capture", JsonIn::object()).has_value());

  a11y->element = {"ذخیره", "push button", false};
  auto r = inspect({{"x", 640}, {"y", 360}});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->dump(), R"({"name":"ذخیره","role":"push button","password":false})");

  // Points outside the picture are mapped and inspected like any other.
  ASSERT_TRUE(inspect({{"x", -5}, {"y", 5000}}).has_value());
  // The first point shows the stored scale of 1.5. Outside the picture, -5 becomes -7.5, which
  // rounds to -8, and 5000 becomes 7500.
  EXPECT_EQ(a11y->points(), (std::vector<ScreenPoint>{{960, 540}, {-8, 7500}}));
}

TEST_F(InspectTest, NoElementIsTheEmptyElementInfo) {
  // Sets the geometry directly, so the test needs no capture.
  app.app_state().capture_geometry.set(CaptureGeometry{1280, 720, 0, 0, 1920, 1080});
  auto r = inspect({{"x", 1}, {"y", 1}});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->dump(), R"({"name":"","role":"","password":false})");
}

TEST_F(InspectTest, ArgumentsMustBeSigned32BitIntegers) {
  app.app_state().capture_geometry.set(CaptureGeometry{1280, 720, 0, 0, 1920, 1080});
  // Rejected in turn: a fraction, a whole number written as a float, a string, one past INT32_MAX,
  // and a missing y.
  for (const JsonIn& args :
       {JsonIn{{"x", 10.5}, {"y", 1}}, JsonIn{{"x", 1e3}, {"y", 1}}, JsonIn{{"x", "1"}, {"y", 1}},
        JsonIn{{"x", 2147483648LL}, {"y", 1}}, JsonIn{{"x", 1}}}) {
    auto r = inspect(args);
    ASSERT_FALSE(r.has_value()) << args.dump();
    EXPECT_TRUE(r.error().starts_with("invalid args `")) << r.error();
  }
  EXPECT_TRUE(a11y->points().empty());
}

TEST(RequestPerm, AnswersTrueForAnyText) {
  fake::FakeApp app;
  for (const char* kind : {"screen", "accessibility", "camera", ""}) {
    auto r = fake::call(app, "request_perm", {{"kind", kind}}, "main");
    ASSERT_TRUE(r.has_value()) << kind;
    EXPECT_EQ(*r, true);
  }
  // A kind that is not a string is refused.
  EXPECT_FALSE(fake::call(app, "request_perm", {{"kind", 1}}).has_value());
}

}  // namespace
}  // namespace velmar
