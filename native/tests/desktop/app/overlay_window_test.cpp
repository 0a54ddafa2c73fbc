// The overlay bars of the real program: the agent page turns the frame on and off, the
// bars are checked on the real X server, and a real click on a bar reaches the window
// below it.

#include "desktop/engine_support.hpp"
// XTest after X11's base headers.
#include <X11/extensions/XTest.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <string>

namespace velmar {
namespace {

using namespace engine;

// The web processes this process started (their command name is cut to 15 characters).
int web_processes() {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::string comm = line.substr(open + 1, close - open - 1);
    char state = 0;
    int ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    if (ppid == getpid() && comm.starts_with("WebKitWebProces")) ++n;
  }
  return n;
}

class OverlayWindows : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home_ = std::make_unique<TestHome>("velmar-overlay");
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
    app_ = start_program("http://127.0.0.1:9");
    ASSERT_TRUE(app_) << "the program did not start";
  }
  static void TearDownTestSuite() {
    stop_program(app_);
    home_.reset();
  }

  static inline std::unique_ptr<TestHome> home_;
  static inline std::unique_ptr<GtkApp> app_;
};

TEST_F(OverlayWindows, TheFrameSurroundsTheAgentMonitorAndLetsClicksThrough) {
  auto& main = window(*app_, "main");
  ASSERT_TRUE(main.set_focus());
  ASSERT_TRUE(pump_until([&] { return active_window() == xid(main); }));
  ASSERT_EQ(invoke(*app_, "agent", "set_mode", "{mode: 'bar'}"), (JsonIn{{"ok", nullptr}}));
  ASSERT_TRUE(pump_until([&] { return viewable(xid(window(*app_, "agent"))); }));

  // A plain window under the left bar, to be clicked through it.
  PressCounter below(0, 500, 300, 300);
  const ::Window bx = below.xid();
  ASSERT_TRUE(pump_until([&] {
    return absolute_geometry(bx) == XRect{0, 500, 300, 300};
  })) << absolute_geometry(bx);
  ASSERT_TRUE(main.set_focus());
  ASSERT_TRUE(pump_until([&] { return active_window() == xid(main); }));

  const int processes = web_processes();
  EXPECT_GE(processes, 1);
  ASSERT_EQ(invoke(*app_, "agent", "frame", "{on: true}"), (JsonIn{{"ok", nullptr}}));

  struct Bar {
    const char* label;
    XRect rect;
  };
  const std::array<Bar, 4> bars = {{
      {"frame-t", {0, 0, 1920, 4}},
      {"frame-b", {0, 1076, 1920, 4}},
      {"frame-l", {0, 0, 4, 1080}},
      {"frame-r", {1916, 0, 4, 1080}},
  }};
  for (const auto& bar : bars) {
    ASSERT_TRUE(pump_until([&] { return page_ready(*app_, bar.label); })) << bar.label;
    const ::Window w = xid(window(*app_, bar.label));
    EXPECT_TRUE(pump_until([&] { return viewable(w) && absolute_geometry(w) == bar.rect; }))
        << bar.label << " is " << absolute_geometry(w);
    EXPECT_TRUE(has_atom(w, "_NET_WM_STATE", "_NET_WM_STATE_ABOVE")) << bar.label;
    EXPECT_TRUE(has_atom(w, "_NET_WM_STATE", "_NET_WM_STATE_SKIP_TASKBAR")) << bar.label;
    EXPECT_EQ(run_js(*app_, bar.label, "return getComputedStyle(document.body).backgroundColor;"),
              "rgb(242, 106, 27)")
        << bar.label;
  }
  // The bars share the agent page's web process and took no focus.
  EXPECT_EQ(web_processes(), processes);
  EXPECT_EQ(active_window(), xid(main));

  // A real click on the left bar lands in the window below.
  XTestFakeMotionEvent(xdisplay(), -1, 2, 650, CurrentTime);
  XTestFakeButtonEvent(xdisplay(), 1, True, CurrentTime);
  XTestFakeButtonEvent(xdisplay(), 1, False, CurrentTime);
  XFlush(xdisplay());
  EXPECT_TRUE(pump_until([&] { return below.presses() == 1; }));
  for (const auto& bar : bars) EXPECT_NE(active_window(), xid(window(*app_, bar.label)));

  // Turning it on again replaces the bars; off closes them.
  ASSERT_EQ(invoke(*app_, "agent", "frame", "{on: true}"), (JsonIn{{"ok", nullptr}}));
  ASSERT_TRUE(pump_until([&] { return page_ready(*app_, "frame-r"); }));
  EXPECT_EQ(web_processes(), processes);
  ASSERT_EQ(invoke(*app_, "agent", "frame", "{on: false}"), (JsonIn{{"ok", nullptr}}));
  ASSERT_TRUE(pump_until([&] {
    for (const auto& bar : bars) {
      if (app_->find_window(bar.label)) return false;
    }
    return true;
  }));

  ASSERT_EQ(invoke(*app_, "agent", "set_mode", "{mode: 'hidden'}"), (JsonIn{{"ok", nullptr}}));
}

}  // namespace
}  // namespace velmar
