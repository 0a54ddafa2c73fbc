// The capture road and the element inspection on a real X server (Xvfb + openbox) with a
// real accessibility bus; run under scripts/with-desktop.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <turbojpeg.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/see_act/capture.hpp"
#include "base/base64.hpp"
#include "fakes/fake_app.hpp"
#include "platform/accessibility.hpp"
#include "platform/foreground.hpp"
#include "platform/screen_capture.hpp"

extern char** environ;

namespace velmar {
namespace {

using Clock = std::chrono::steady_clock;

// Polls until `ok` holds; fails loudly at the deadline.
bool eventually(const std::function<bool()>& ok,
                std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return ok();
}

struct Rgb {
  int r, g, b;
};
bool near(Rgb a, Rgb b, int tolerance = 8) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance &&
         std::abs(a.b - b.b) <= tolerance;
}

struct Picture {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;
  Rgb at(int x, int y) const {
    const uint8_t* p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
    return {p[0], p[1], p[2]};
  }
};

Picture decode(const std::string& base64) {
  auto bytes = decode_base64(base64);
  Picture p;
  if (!bytes) return p;
  tjhandle tj = tjInitDecompress();
  int sub = 0, space = 0;
  tjDecompressHeader3(tj, bytes->data(), bytes->size(), &p.width, &p.height, &sub, &space);
  p.rgb.resize(static_cast<size_t>(p.width) * p.height * 3);
  tjDecompress2(tj, bytes->data(), bytes->size(), p.rgb.data(), p.width, 0, p.height, TJPF_RGB, 0);
  tjDestroy(tj);
  return p;
}

// A plain X window of one colour, outside the window manager's hands (override-redirect).
class ColourWindow {
 public:
  ColourWindow(int x, int y, int w, int h, uint32_t rgb, bool managed = false) {
    conn_ = xcb_connect(nullptr, nullptr);
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
    id_ = xcb_generate_id(conn_);
    const uint32_t values[] = {rgb, managed ? 0u : 1u};
    xcb_create_window(conn_, XCB_COPY_FROM_PARENT, id_, screen_->root, static_cast<int16_t>(x),
                      static_cast<int16_t>(y), static_cast<uint16_t>(w), static_cast<uint16_t>(h),
                      0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(conn_, id_);
    xcb_flush(conn_);
  }
  ~ColourWindow() {
    xcb_destroy_window(conn_, id_);
    xcb_flush(conn_);
    xcb_disconnect(conn_);
  }
  xcb_connection_t* conn() const { return conn_; }
  xcb_window_t id() const { return id_; }
  void set_property(const std::string& name, const std::string& type, int format, const void* data,
                    uint32_t count) {
    xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, id_, atom(name), atom(type),
                        static_cast<uint8_t>(format), count, data);
    xcb_flush(conn_);
  }
  xcb_atom_t atom(const std::string& name) {
    auto* r = xcb_intern_atom_reply(
        conn_, xcb_intern_atom(conn_, 0, static_cast<uint16_t>(name.size()), name.c_str()),
        nullptr);
    const xcb_atom_t a = r ? r->atom : 0;
    std::free(r);
    return a;
  }

 private:
  xcb_connection_t* conn_;
  xcb_screen_t* screen_;
  xcb_window_t id_;
};

int run(const std::string& command) {
  return std::system(command.c_str());
}

// The GTK helper as a child process; reads the widgets' rectangles it prints.
class Helper {
 public:
  explicit Helper(const std::string& focus, int more_windows = 0) {
    int out[2];
    EXPECT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    const std::string arg = "--focus=" + focus;
    const std::string windows = "--windows=" + std::to_string(more_windows);
    char* argv[] = {const_cast<char*>(VELMAR_A11Y_HELPER), const_cast<char*>(arg.c_str()),
                    const_cast<char*>(windows.c_str()), nullptr};
    // GTK registers with the accessibility bus only when nothing switched the bridge off.
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
      const std::string kv = *e;
      if (kv.starts_with("NO_AT_BRIDGE=") || kv.starts_with("GTK_A11Y=")) continue;
      env_text.push_back(kv);
    }
    std::vector<char*> env;
    for (auto& kv : env_text) env.push_back(kv.data());
    env.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, VELMAR_A11Y_HELPER, &fa, nullptr, argv, env.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    out_ = fdopen(out[0], "r");
    char line[256];
    while (out_ && std::fgets(line, sizeof line, out_)) {
      std::string s(line);
      if (s.starts_with("ready")) break;
      char what[32];
      Rect r{};
      if (std::sscanf(line, "%31s %d %d %d %d", what, &r.x, &r.y, &r.w, &r.h) == 5) rects[what] = r;
    }
  }
  ~Helper() {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    if (out_) std::fclose(out_);
  }
  struct Rect {
    int x, y, w, h;
    int cx() const { return x + w / 2; }
    int cy() const { return y + h / 2; }
  };
  std::map<std::string, Rect> rects;

 private:
  pid_t pid_ = 0;
  FILE* out_ = nullptr;
};

class DesktopCapture : public ::testing::Test {
 protected:
  DesktopCapture() {
    Platform real = make_linux_platform();
    app.platform().screen = real.screen;
    app.platform().foreground = real.foreground;
    app.platform().accessibility = real.accessibility;
  }
  Platform& platform() { return app.platform(); }
  shell::Result<Json> capture() { return fake::call(app, "capture", JsonIn::object()); }

  fake::FakeApp app;
};

TEST_F(DesktopCapture, KnownPatternWithTheProgramsWindowsBlanked) {
  ColourWindow red(210, 150, 420, 300, 0xff0000);
  ColourWindow green(900, 600, 300, 200, 0x00ff00);
  // One of "our" windows sits over the red one; a hidden one over the green one.
  auto bar = app.add_window("agent");
  bar->visible = true;
  bar->position = {330, 240};
  bar->size = {120, 90};
  auto hidden = app.add_window("main");
  hidden->position = {900, 600};
  hidden->size = {300, 200};

  Json reply;
  // Scaled by 2/3: desktop (x, y) is picture (x * 2 / 3, y * 2 / 3).
  ASSERT_TRUE(eventually([&] {
    auto r = capture();
    if (!r) return false;
    reply = *r;
    const auto p = decode((*r)["jpeg"]);
    return p.width == 1280 && near(p.at(160, 110), {255, 0, 0}) &&
           near(p.at(700, 450), {0, 255, 0});
  })) << reply.dump().substr(0, 200);
  EXPECT_EQ(reply["width"], 1280);
  EXPECT_EQ(reply["height"], 720);
  const auto p = decode(reply["jpeg"]);
  EXPECT_TRUE(near(p.at(260, 190), {24, 24, 28}));  // the visible window, blanked
  EXPECT_TRUE(near(p.at(410, 280), {255, 0, 0}));   // the rest of the red window
  EXPECT_EQ(app.app_state().capture_geometry.get(), (CaptureGeometry{1280, 720, 0, 0, 1920, 1080}));
}

TEST_F(DesktopCapture, TwoMonitorsTheSecondPrimary) {
  ASSERT_EQ(run("xrandr --setmonitor LEFT 960/254x1080/286+0+0 screen && "
                "xrandr --setmonitor '*RIGHT' 960/254x1080/286+960+0 none"),
            0);
  struct Restore {
    ~Restore() { run("xrandr --delmonitor RIGHT; xrandr --delmonitor LEFT"); }
  } restore;
  ColourWindow blue(1100, 300, 200, 200, 0x0000ff);
  auto bar = app.add_window("agent");
  bar->visible = true;
  bar->position = {1150, 350};
  bar->size = {50, 50};
  Json reply;
  ASSERT_TRUE(eventually([&] {
    auto r = capture();
    if (!r) return false;
    reply = *r;
    const auto p = decode((*r)["jpeg"]);
    return p.width == 960 && near(p.at(300, 450), {0, 0, 255});
  })) << reply.dump().substr(0, 200);
  EXPECT_EQ(reply["height"], 1080);
  const auto p = decode(reply["jpeg"]);
  EXPECT_TRUE(near(p.at(215, 375), {24, 24, 28}));
  EXPECT_EQ(app.app_state().capture_geometry.get(),
            (CaptureGeometry{960, 1080, 960, 0, 960, 1080}));
}

TEST_F(DesktopCapture, MonitorOutsideTheScreenIsAnErrorNotACrash) {
  ASSERT_EQ(run("xrandr --setmonitor '*FAR' 960/254x1080/286+1800+0 none"), 0);
  struct Restore {
    ~Restore() { run("xrandr --delmonitor FAR"); }
  } restore;
  auto r = capture();
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("capturing the screen failed"), std::string::npos) << r.error();
  // The connection is still good afterwards.
  run("xrandr --delmonitor FAR");
  EXPECT_TRUE(capture().has_value());
}

TEST_F(DesktopCapture, ForegroundWindowTitleAndExecutable) {
  ColourWindow mine(500, 500, 200, 100, 0x808080, /*managed=*/true);
  const std::string long_title = std::string(505, 'a') + "😀😀😀😀";  // 505 + 8 units
  mine.set_property("_NET_WM_NAME", "UTF8_STRING", 8, long_title.data(),
                    static_cast<uint32_t>(long_title.size()));
  const uint32_t pid = static_cast<uint32_t>(getpid());
  mine.set_property("_NET_WM_PID", "CARDINAL", 32, &pid, 1);

  Foreground& front = *platform().foreground;
  ASSERT_TRUE(eventually([&] {
    return front.set_foreground_window(mine.id()) && front.foreground_window() == mine.id();
  }));
  EXPECT_EQ(front.executable_name(mine.id()), "desktop_tests");
  // 505 + 3 emoji = 511 units; the fourth would need two more.
  EXPECT_EQ(front.title(mine.id()), std::string(505, 'a') + "😀😀😀");

  auto r = capture();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ((*r)["app"], "desktop_tests");
  EXPECT_EQ((*r)["title"], std::string(505, 'a') + "😀😀😀");

  // A window that is gone: empty answers, no crash.
  EXPECT_EQ(front.title(0x7ffffff0), "");
  EXPECT_EQ(front.executable_name(0x7ffffff0), "");
  EXPECT_FALSE(front.set_foreground_window(0x7ffffff0));
}

TEST_F(DesktopCapture, InspectReadsNameRoleAndPasswordOfAGtkWindow) {
  Helper helper("password");
  ASSERT_TRUE(helper.rects.count("button")) << "the helper did not start";
  app.app_state().capture_geometry.set(CaptureGeometry{1920, 1080, 0, 0, 1920, 1080});
  const auto button = helper.rects["button"], password = helper.rects["password"];

  Json element;
  ASSERT_TRUE(eventually([&] {
    auto r = fake::call(app, "inspect", {{"x", button.cx()}, {"y", button.cy()}});
    if (!r) return false;
    element = *r;
    return (*r)["name"] == "Press me";
  })) << element.dump();
  EXPECT_EQ(element["role"], "push button");
  EXPECT_EQ(element["password"], false);

  auto r = fake::call(app, "inspect", {{"x", password.cx()}, {"y", password.cy()}});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)["password"], true) << r->dump();
  EXPECT_EQ((*r)["role"], "password text");

  // Nothing at a point off every window.
  r = fake::call(app, "inspect", {{"x", -500}, {"y", -500}});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->dump(), R"({"name":"","role":"","password":false})");

  // The password field has the focus: the capture says so, and names the helper.
  ASSERT_TRUE(eventually([&] {
    auto c = capture();
    return c && (*c)["password_focused"] == true;
  }));
  auto c = capture();
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ((*c)["app"], "a11y_helper");
  EXPECT_EQ((*c)["title"], "Velmar a11y helper");
}

TEST_F(DesktopCapture, APlainFieldWithTheFocusIsNoPassword) {
  Helper helper("entry");
  ASSERT_TRUE(helper.rects.count("entry")) << "the helper did not start";
  // Wait until the helper is known on the bus and in front, then ask for the focus.
  ASSERT_TRUE(eventually([&] {
    return platform()
               .accessibility
               ->element_at_point(helper.rects["button"].cx(), helper.rects["button"].cy())
               .name == "Press me";
  }));
  auto c = capture();
  ASSERT_TRUE(c.has_value()) << c.error();
  EXPECT_EQ((*c)["password_focused"], false);
}

// More windows than the accessibility queries ask about at once.
TEST_F(DesktopCapture, InspectAndTheFocusHoldWithManyWindows) {
  Helper helper("password", 60);
  ASSERT_TRUE(helper.rects.count("button")) << "the helper did not start";
  const auto button = helper.rects["button"];
  ElementInfo element;
  ASSERT_TRUE(eventually([&] {
    element = platform().accessibility->element_at_point(button.cx(), button.cy());
    return element.name == "Press me";
  })) << element.name;
  EXPECT_EQ(element.role, "push button");
  ASSERT_TRUE(eventually([&] { return platform().accessibility->focused_is_password(); }));
}

// Run in a child process whose environment has no session bus at all.
TEST(AccessibilityWithoutBus, AnswersEmptyInsteadOfAborting) {
  if (!std::getenv("VELMAR_NO_BUS_CHILD")) {
    std::vector<std::string> env_text = {"VELMAR_NO_BUS_CHILD=1",
                                         "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus"};
    for (char** e = environ; *e; ++e) {
      const std::string kv = *e;
      if (kv.starts_with("DBUS_SESSION_BUS_ADDRESS=") || kv.starts_with("AT_SPI_BUS_ADDRESS=")) {
        continue;
      }
      env_text.push_back(kv);
    }
    std::vector<char*> env;
    for (auto& kv : env_text) env.push_back(kv.data());
    env.push_back(nullptr);
    std::string filter = "--gtest_filter=AccessibilityWithoutBus.*";
    char* argv[] = {const_cast<char*>("/proc/self/exe"), filter.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, env.data()), 0);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended by a signal";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    return;
  }
  fake::FakeApp app;
  Platform real = make_linux_platform();
  app.platform().accessibility = real.accessibility;
  app.platform().screen = real.screen;
  app.platform().foreground = real.foreground;
  app.app_state().capture_geometry.set(CaptureGeometry{1920, 1080, 0, 0, 1920, 1080});
  auto r = fake::call(app, "inspect", {{"x", 300}, {"y", 300}});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->dump(), R"({"name":"","role":"","password":false})");
  EXPECT_FALSE(real.accessibility->focused_is_password());
  auto c = fake::call(app, "capture", JsonIn::object());
  ASSERT_TRUE(c.has_value()) << c.error();
  EXPECT_EQ((*c)["password_focused"], false);
}

}  // namespace
}  // namespace velmar
