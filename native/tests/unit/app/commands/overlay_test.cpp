/*
 * Tests the frame command, which surrounds the agent window's monitor with four thin always-on-top
 * bars. The bars are created in the order top, bottom, left, right and are 4 logical pixels thick.
 * Their length follows the monitor's physical size divided by its scale, offset by the monitor's
 * position. Each bar is a frame.html window that ignores the cursor. Turning the frame on first
 * closes any bars already present under their labels, and turning it off only closes them. A
 * missing agent window, an unknown monitor or a failed monitor lookup builds no bars, and a failed
 * creation stops the build at that bar.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes/fake_app.hpp"

namespace velmar {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Labels in creation order; several tests compare created windows against this order.
const std::vector<std::string> kLabels = {"frame-t", "frame-b", "frame-l", "frame-r"};

struct Rect {
  double x, y, width, height;
  bool operator==(const Rect&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Rect& r) {
  return os << r.width << "x" << r.height << " at (" << r.x << ", " << r.y << ")";
}

Rect rect_of(const shell::WindowConfig& c) {
  // Dereferences x and y, so it is only used on configs that set a position.
  return {*c.x, *c.y, c.width, c.height};
}

std::vector<std::string> labels_of(const std::vector<shell::WindowConfig>& configs) {
  std::vector<std::string> out;
  for (const auto& c : configs) out.push_back(c.label);
  return out;
}

// Sends the command from the given window label, agent by default.
shell::Result<Json> frame(fake::FakeApp& app, bool on, const std::string& window = "agent") {
  return fake::call(app, "frame", {{"on", on}}, window);
}

TEST(Frame, BarsCoverTheAgentWindowsMonitor) {
  struct Case {
    std::string name;
    shell::Monitor monitor;
    std::vector<Rect> bars;  // t, b, l, r in logical pixels
  };
  // Logical size is physical size over scale, so 2880x1620 at 1.5 gives 1920x1080. The bottom bar
  // sits at height minus 4 and the right bar at width minus 4, both shifted by the monitor's
  // position.
  const std::vector<Case> cases = {
      {"1920x1080 at scale 1",
       {"m", {0, 0}, {1920, 1080}, 1.0},
       {{0, 0, 1920, 4}, {0, 1076, 1920, 4}, {0, 0, 4, 1080}, {1916, 0, 4, 1080}}},
      {"2880x1620 at scale 1.5",
       {"m", {0, 0}, {2880, 1620}, 1.5},
       {{0, 0, 1920, 4}, {0, 1076, 1920, 4}, {0, 0, 4, 1080}, {1916, 0, 4, 1080}}},
      {"1920x1080 at scale 1.25",
       {"m", {0, 0}, {1920, 1080}, 1.25},
       {{0, 0, 1536, 4}, {0, 860, 1536, 4}, {0, 0, 4, 864}, {1532, 0, 4, 864}}},
      {"second monitor at (1920, 0)",
       {"m", {1920, 0}, {1920, 1080}, 1.0},
       {{1920, 0, 1920, 4}, {1920, 1076, 1920, 4}, {1920, 0, 4, 1080}, {3836, 0, 4, 1080}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake::FakeApp app;
    app.add_window("agent")->monitor = c.monitor;
    app.primary = shell::Monitor{"p", {0, 0}, {800, 600}, 1.0};  // never used here
    ASSERT_EQ(frame(app, true), Json(nullptr));
    ASSERT_EQ(labels_of(app.created), kLabels);
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(rect_of(app.created[i]), c.bars[i]) << kLabels[i];
  }
}

TEST(Frame, PhysicalThicknessFollowsTheScale) {
  // What the framework makes of the logical bars (value x factor, half away from zero).
  EXPECT_EQ(shell::to_physical_length(4, 1.5), 6u);
  // 1076 times 1.5 is exactly 1614, so the 6-pixel bottom bar ends at the physical edge of 1620.
  EXPECT_EQ(shell::to_physical_coord(1076, 1.5), 1614);
  EXPECT_EQ(shell::to_physical_length(4, 1.25), 5u);
  // At 1.25 the bar is 5 pixels and starts at 1075, and 1075 plus 5 is 1080, so the bars still
  // reach the edge.
  EXPECT_EQ(shell::to_physical_coord(860, 1.25), 1075);
}

TEST(Frame, EveryBarIsAQuietClickThroughWindow) {
  fake::FakeApp app;
  app.add_window("agent")->monitor = shell::Monitor{"m", {0, 0}, {1920, 1080}, 1.0};
  ASSERT_EQ(frame(app, true), Json(nullptr));
  ASSERT_EQ(app.created.size(), 4u);
  for (const auto& c : app.created) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.url, "frame.html");
    EXPECT_EQ(c.title, "ولمار");
    EXPECT_TRUE(c.skip_taskbar);
    EXPECT_FALSE(c.shadow);
    EXPECT_FALSE(c.resizable);
    EXPECT_FALSE(c.decorations);
    EXPECT_TRUE(c.always_on_top);
    EXPECT_FALSE(c.focus);
    EXPECT_TRUE(c.visible);
    EXPECT_FALSE(c.transparent);
    EXPECT_FALSE(c.center);
    auto bar = app.window(c.label);
    ASSERT_TRUE(bar);
    // The cursor is ignored once, straight after creation, so clicks pass through to whatever lies
    // beneath.
    EXPECT_THAT(bar->ops(), ElementsAre("ignore_cursor 1"));
  }
}

TEST(Frame, OffClosesTheBarsAndOnRebuildsThem) {
  fake::FakeApp app;
  app.add_window("agent")->monitor = shell::Monitor{"m", {0, 0}, {1920, 1080}, 1.0};
  ASSERT_EQ(frame(app, true), Json(nullptr));
  std::vector<std::shared_ptr<fake::FakeWindow>> first;
  for (const auto& l : kLabels) first.push_back(app.window(l));

  // A second on closes each of the first four bars and builds four new ones, eight creations in
  // all.
  ASSERT_EQ(frame(app, true), Json(nullptr));
  EXPECT_EQ(app.created.size(), 8u);
  for (const auto& w : first) EXPECT_THAT(w->ops(), ElementsAre("ignore_cursor 1", "close"));

  // Off closes the bars without creating any, and no window with a bar label remains.
  ASSERT_EQ(frame(app, false), Json(nullptr));
  EXPECT_EQ(app.created.size(), 8u);
  for (const auto& l : kLabels) EXPECT_EQ(app.window(l), nullptr) << l;
}

TEST(Frame, OffWithoutBarsChangesNothing) {
  fake::FakeApp app;
  // With no bars and no agent window, off still succeeds and the app's single window stays the
  // only one.
  EXPECT_EQ(frame(app, false, "main"), Json(nullptr));
  EXPECT_THAT(app.created, IsEmpty());
  EXPECT_EQ(app.windows().size(), 1u);
}

TEST(Frame, WithoutAgentWindowClosesOldBarsFirst) {
  fake::FakeApp app;
  std::vector<std::shared_ptr<fake::FakeWindow>> old;
  for (const auto& l : kLabels) old.push_back(app.add_window(l));
  // The old bars are closed even though the missing agent window ends the call with an error.
  EXPECT_EQ(frame(app, true, "main"), std::unexpected(std::string("no agent window")));
  for (const auto& w : old) EXPECT_TRUE(w->closed) << w->label();
  EXPECT_THAT(app.created, IsEmpty());
}

TEST(Frame, MonitorProblemsBuildNoBar) {
  struct Case {
    std::string name;
    std::optional<std::string> lookup_failure;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no monitor known, even with a primary one", std::nullopt, "no monitor"},
      {"lookup fails", "lookup failed", "lookup failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake::FakeApp app;
    auto old = app.add_window("frame-r");
    auto agent = app.add_window("agent");
    // The lookup's failure text becomes the command's error.
    if (c.lookup_failure) agent->fail_op["current_monitor"] = *c.lookup_failure;
    // A primary monitor is present, to show that it is not used in place of the agent window's
    // monitor.
    app.primary = shell::Monitor{"p", {0, 0}, {1920, 1080}, 1.0};
    EXPECT_EQ(frame(app, true), std::unexpected(c.error));
    // In both cases the old bar is closed, although no new bar is built.
    EXPECT_TRUE(old->closed);
    EXPECT_THAT(app.created, IsEmpty());
  }
}

TEST(Frame, FailedBuildKeepsTheEarlierBarsAndSkipsTheRest) {
  fake::FakeApp app;
  app.add_window("agent")->monitor = shell::Monitor{"m", {0, 0}, {1920, 1080}, 1.0};
  // Creation fails for the third bar, the left one.
  app.fail_create_for["frame-l"] = "could not build the web view";
  EXPECT_EQ(frame(app, true), std::unexpected(std::string("could not build the web view")));
  // Bars built before the failure stay open with their cursor setting, and the right bar is never
  // attempted.
  EXPECT_THAT(labels_of(app.created), ElementsAre("frame-t", "frame-b"));
  EXPECT_THAT(app.window("frame-t")->ops(), ElementsAre("ignore_cursor 1"));
  EXPECT_THAT(app.window("frame-b")->ops(), ElementsAre("ignore_cursor 1"));
  EXPECT_EQ(app.window("frame-r"), nullptr);
}

}  // namespace
}  // namespace velmar
