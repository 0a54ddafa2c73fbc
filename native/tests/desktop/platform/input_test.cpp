// Synthetic input on the real X server, received by a real GTK window (the input probe).

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/host/state.hpp"
#include "app/see_act/watcher.hpp"
#include "base/utf8.hpp"
#include "fakes/fake_app.hpp"
#include "fakes/text_tap.hpp"
#include "platform/input.hpp"
#include "platform/input_state.hpp"
#include "platform/linux/linux_backends.hpp"
#include "platform/linux/own_escapes.hpp"

// Last: their macros (None, Bool) clash with the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

extern char** environ;

namespace velmar {
namespace {

using namespace std::chrono_literals;

// The probe process and the lines it printed.
class Probe {
 public:
  Probe() {
    int fds[2], in[2];
    if (pipe2(fds, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    // The probe lives while its standard input is open: until this object ends.
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    char* argv[] = {const_cast<char*>(VELMAR_INPUT_PROBE), nullptr};
    const int rc = posix_spawn(&pid_, VELMAR_INPUT_PROBE, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    close(in[0]);
    keep_alive_ = in[1];
    if (rc != 0) throw std::runtime_error("cannot start the input probe");
    reader_ = std::thread([this, fd = fds[0]] {
      std::string line;
      char c;
      while (read(fd, &c, 1) == 1) {
        if (c != '\n') {
          line += c;
          continue;
        }
        std::lock_guard lock(mu_);
        lines_.push_back(std::move(line));
        line.clear();
        cv_.notify_all();
      }
      close(fd);
    });
  }
  ~Probe() {
    close(keep_alive_);
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    reader_.join();
  }

  // Waits for a line that `match` accepts, printed after line `from`; fails loudly.
  std::string wait_for(const std::function<bool(const std::string&)>& match, size_t from = 0,
                       std::chrono::milliseconds deadline = 15s) {
    std::unique_lock lock(mu_);
    size_t seen = from;
    const bool ok = cv_.wait_for(lock, deadline, [&] {
      for (; seen < lines_.size(); ++seen) {
        if (match(lines_[seen])) return true;
      }
      return false;
    });
    if (!ok) {
      std::string all;
      for (size_t i = from; i < lines_.size(); ++i) all += lines_[i] + " | ";
      ADD_FAILURE() << "the probe did not report the expected line; it said: " << all;
      return {};
    }
    return lines_[seen];
  }
  std::string wait_line(const std::string& line, size_t from = 0) {
    return wait_for([&](const std::string& l) { return l == line; }, from);
  }
  size_t count() {
    std::lock_guard lock(mu_);
    return lines_.size();
  }
  std::vector<std::string> lines(size_t from = 0) {
    std::lock_guard lock(mu_);
    return {lines_.begin() + static_cast<ptrdiff_t>(from), lines_.end()};
  }

 private:
  pid_t pid_ = 0;
  int keep_alive_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// The number of keycodes without any keysym: the spare keycodes must all be free again.
int empty_keycodes() {
  Display* d = XOpenDisplay(nullptr);
  int lo, hi, per;
  XDisplayKeycodes(d, &lo, &hi);
  KeySym* syms = XGetKeyboardMapping(d, lo, hi - lo + 1, &per);
  int empty = 0;
  for (int k = 0; k <= hi - lo; ++k) {
    bool none = true;
    for (int i = 0; i < per; ++i) none = none && syms[k * per + i] == NoSymbol;
    empty += none;
  }
  XFree(syms);
  XCloseDisplay(d);
  return empty;
}

class DesktopInput : public testing::Test {
 protected:
  static void SetUpTestSuite() { probe_ = std::make_unique<Probe>(); }
  static void TearDownTestSuite() { probe_.reset(); }

  void SetUp() override {
    WATCHING = false;
    app.platform().input = make_xtest_input();
    app.platform().clock = make_system_clock();
    // Screenshot pixels are half the screen's.
    app.app_state().capture_geometry.set(CaptureGeometry{960, 540, 0, 0, 1920, 1080});
    // Input sent before the window is mapped and focused would land elsewhere.
    const auto ready =
        probe_->wait_for([](const std::string& l) { return l.starts_with("ready"); });
    std::istringstream in(ready.substr(6));
    in >> area_x >> area_y >> area_w >> area_h >> entry_x >> entry_y;
    ASSERT_GT(area_w, 100);
  }

  std::string perform(const JsonIn& action) {
    auto r = fake::call(app, "perform", JsonIn{{"action", action}});
    EXPECT_TRUE(r.has_value()) << r.error();
    return r ? r->get<std::string>() : std::string();
  }

  // A screenshot point inside the event area, and the screen point it maps to.
  std::pair<int, int> shot(int dx, int dy) const { return {(area_x + dx) / 2, (area_y + dy) / 2}; }
  static std::string at(const char* what, std::pair<int, int> s) {
    return fmt::format("{} {} {}", what, s.first * 2, s.second * 2);
  }

  static inline std::unique_ptr<Probe> probe_;
  fake::FakeApp app;
  int area_x = 0, area_y = 0, area_w = 0, area_h = 0, entry_x = 0, entry_y = 0;
};

TEST_F(DesktopInput, ClicksArriveAtTheMappedPoint) {
  const auto p = shot(100, 120);
  size_t from = probe_->count();
  EXPECT_EQ(perform({{"type", "click"}, {"x", p.first}, {"y", p.second}}),
            fmt::format("Clicked at ({}, {}).", p.first, p.second));
  probe_->wait_line(at("press 1", p), from);
  probe_->wait_line(at("release 1", p), from);

  const auto q = shot(300, 200);
  from = probe_->count();
  perform({{"type", "double_click"}, {"x", q.first}, {"y", q.second}});
  probe_->wait_line(at("double 1", q), from);

  from = probe_->count();
  perform({{"type", "right_click"}, {"x", p.first}, {"y", p.second}});
  probe_->wait_line(at("press 3", p), from);
  probe_->wait_line(at("release 3", p), from);
}

TEST_F(DesktopInput, DragPressesMovesAndReleases) {
  const auto a = shot(50, 50);
  const auto b = shot(450, 250);
  const size_t from = probe_->count();
  EXPECT_EQ(
      perform(JsonIn::array({"drag", a.first, a.second, b.first, b.second})),
      fmt::format("Dragged from ({}, {}) to ({}, {}).", a.first, a.second, b.first, b.second));
  probe_->wait_line(at("press 1", a), from);
  probe_->wait_line(at("release 1", b), from);
  int motions = 0;
  for (const auto& l : probe_->lines(from)) motions += l.starts_with("motion");
  EXPECT_GE(motions, 6) << "the drag passes its steps";
}

TEST_F(DesktopInput, APointerSentOffTheScreenIsRecordedWhereItStopped) {
  // What the watcher compares with is where the pointer is, not the point asked for.
  auto state = make_x11_input_state();
  for (const auto& [x, y] : {std::pair{5000, -300}, std::pair{-900, 100}}) {
    perform({{"type", "move"}, {"x", x}, {"y", y}});
    const auto p = state->pointer();
    ASSERT_TRUE(p.has_value()) << p.error();
    EXPECT_EQ(LAST_CURSOR_X, p->x) << x;
    EXPECT_EQ(LAST_CURSOR_Y, p->y) << y;
  }
}

TEST_F(DesktopInput, ScrollWheelSteps) {
  const auto p = shot(200, 200);
  const std::tuple<const char*, int, const char*, int> cases[] = {
      {"down", 3, "scroll down", 3},
      {"up", 2, "scroll up", 2},
      {"left", 1, "scroll left", 1},
      {"right", 40, "scroll right", 15},
  };
  for (const auto& [direction, amount, line, steps] : cases) {
    const size_t from = probe_->count();
    EXPECT_EQ(perform({{"type", "scroll"},
                       {"x", p.first},
                       {"y", p.second},
                       {"direction", direction},
                       {"amount", amount}}),
              fmt::format("Scrolled {} {}.", direction, steps));
    // A last click marks the end of the wheel events.
    perform({{"type", "click"}, {"x", p.first}, {"y", p.second}});
    probe_->wait_line(at("release 1", p), from);
    int seen = 0;
    for (const auto& l : probe_->lines(from)) seen += l == at(line, p);
    EXPECT_EQ(seen, steps) << direction;
  }
}

TEST_F(DesktopInput, TypesAnyTextAndKeyCombinations) {
  const int spare_before = empty_keycodes();
  const std::pair<int, int> entry{entry_x / 2, entry_y / 2};
  perform({{"type", "click"}, {"x", entry.first}, {"y", entry.second}});
  probe_->wait_line("focus");

  const std::string text = "سلام Hello ü😀";
  size_t from = probe_->count();
  EXPECT_EQ(perform({{"type", "type"}, {"text", text}}), "Typed 13 characters.");
  probe_->wait_line("text " + text, from);

  from = probe_->count();
  EXPECT_EQ(perform({{"type", "key"}, {"keys", "ctrl+a"}}), "Pressed ctrl+a.");
  perform({{"type", "type"}, {"text", "X"}});
  probe_->wait_line("text X", from);

  // A character key that is not on the layout, in a combination.
  from = probe_->count();
  perform({{"type", "key"}, {"keys", "ß"}});
  probe_->wait_line("text Xß", from);

  // More characters off the layout than there are spare keycodes: they are rotated.
  const std::string alphabet = "ابپتثجچحخدذرزژسشصضطظعغفقکگلمنوهی";
  from = probe_->count();
  perform({{"type", "key"}, {"keys", "ctrl+a"}});
  perform({{"type", "type"}, {"text", alphabet + "\tz"}});
  probe_->wait_line("text " + alphabet, from);
  // The tab is the Tab key: focus goes round to the entry again, which selects its text,
  // and the z replaces it.
  probe_->wait_line("text z", from);

  // Unused bindings are emptied again shortly after.
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (empty_keycodes() != spare_before) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "spare keycodes left bound";
    std::this_thread::sleep_for(20ms);
  }

  auto r = fake::call(app, "perform",
                      JsonIn{{"action", {{"type", "type"}, {"text", std::string("a\0", 2)}}}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "you tried to simulate invalid input: (the text contained a null byte)");
}

TEST_F(DesktopInput, ALongTextArrivesWholeInPiecesAndAStopEndsItBetweenTwo) {
  auto tap = std::make_shared<fake::TextTap>(app.platform().input);
  app.platform().input = tap;
  const std::pair<int, int> entry{entry_x / 2, entry_y / 2};
  perform({{"type", "click"}, {"x", entry.first}, {"y", entry.second}});
  probe_->wait_line("focus");

  // Letters off the layout, a joiner, marks and emoji sequences: fewer different ones than
  // there are spare keycodes, so no binding is reused while the entry may still read it.
  std::string text;
  const char* words[] = {"نمی\u200Cخوام ", "Hello ", "e\u0301\u0302 ",
                         "\U0001F468\u200D\U0001F469\u200D\U0001F467 ", "\U0001F1EE\U0001F1F7 "};
  for (int i = 0; count_scalar_values(text) < 400; ++i) text += words[i % std::size(words)];
  size_t from = probe_->count();
  perform({{"type", "key"}, {"keys", "ctrl+a"}});
  EXPECT_EQ(perform({{"type", "type"}, {"text", text}}),
            fmt::format("Typed {} characters.", count_scalar_values(text)));
  probe_->wait_line("text " + text, from);
  EXPECT_GT(tap->pieces().size(), 20u);

  // A stop while the fourth piece goes out: the entry gets those four, and nothing after.
  tap->clear();
  WATCHING = true;
  int pieces = 0;
  tap->before_piece = [&](std::string_view) {
    if (++pieces == 4) WATCHING = false;
  };
  from = probe_->count();
  perform({{"type", "key"}, {"keys", "ctrl+a"}});
  auto r = fake::call(app, "perform", JsonIn{{"action", {{"type", "type"}, {"text", text}}}});
  tap->before_piece = nullptr;
  WATCHING = false;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "The task was stopped before the action was done.");
  std::string sent;
  for (const auto& p : tap->pieces()) sent += p.text;
  ASSERT_EQ(tap->pieces().size(), 4u);
  ASSERT_TRUE(text.starts_with(sent));
  // The mark typed after it comes right after the four pieces.
  perform({{"type", "type"}, {"text", "#"}});
  probe_->wait_line("text " + sent + "#", from);
}

TEST(DesktopInputConnection, ClosingReleasesHeldKeys) {
  auto device = make_xtest_input();
  auto state = make_x11_input_state();
  auto conn = device->open();
  ASSERT_TRUE(conn.has_value()) << conn.error();
  ASSERT_TRUE((*conn)->key(InputKey::named(vk::ESCAPE), KeyMotion::press).has_value());
  EXPECT_EQ(state->escape_down(), true);
  conn->reset();
  EXPECT_EQ(state->escape_down(), false);

  // The pointer goes where it is told, and the state reads it back.
  conn = device->open();
  ASSERT_TRUE(conn.has_value());
  EXPECT_EQ((*conn)->move_to(321, 123), (PointerPosition{321, 123}));
  EXPECT_EQ(state->pointer(), (PointerPosition{321, 123}));

  // Far beyond the screen the pointer stops at its edge, and the move answers that point.
  Display* dpy = XOpenDisplay(nullptr);
  ASSERT_NE(dpy, nullptr);
  const int right = DisplayWidth(dpy, DefaultScreen(dpy)) - 1;
  const int bottom = DisplayHeight(dpy, DefaultScreen(dpy)) - 1;
  XCloseDisplay(dpy);
  const std::pair<PointerPosition, PointerPosition> beyond[] = {
      {{100000, -5000}, {right, 0}},
      {{-70, 40000}, {0, bottom}},
  };
  for (const auto& [asked, rest] : beyond) {
    EXPECT_EQ((*conn)->move_to(asked.x, asked.y), rest);
    EXPECT_EQ(state->pointer(), rest);
  }
}

// Another client holds the pointer frozen with a synchronous grab, as a window manager does
// between a press on a window and its replay: the server queues the move, and a reading
// right after it shows the old place. The move answers where the pointer came to rest.
TEST(DesktopInputConnection, AMoveWhileThePointerIsHeldAnswersWhereItCameToRest) {
  auto device = make_xtest_input();
  auto state = make_x11_input_state();
  auto conn = device->open();
  ASSERT_TRUE(conn.has_value()) << conn.error();
  ASSERT_EQ((*conn)->move_to(100, 100), (PointerPosition{100, 100}));

  Display* wm = XOpenDisplay(nullptr);
  ASSERT_NE(wm, nullptr);
  ASSERT_EQ(XGrabPointer(wm, DefaultRootWindow(wm), False, ButtonPressMask, GrabModeSync,
                         GrabModeAsync, 0, 0, CurrentTime),
            GrabSuccess);
  XSync(wm, False);
  auto moved = std::async(std::launch::async, [&] { return (*conn)->move_to(700, 400); });
  // The window manager's moment before it lets the pointer go.
  std::this_thread::sleep_for(150ms);
  XAllowEvents(wm, AsyncPointer, CurrentTime);
  XUngrabPointer(wm, CurrentTime);
  XCloseDisplay(wm);
  const auto rest = moved.get();
  ASSERT_TRUE(rest.has_value()) << rest.error();
  EXPECT_EQ(rest->x, 700);
  EXPECT_EQ(rest->y, 400);
  EXPECT_EQ(state->pointer(), (PointerPosition{700, 400}));
}

// The program's own Escape presses come from the same XTest device as every client's
// synthetic input; the state leaves out those its input noted, and records the rest.
TEST(DesktopInputConnection, TheStateLeavesTheInputsOwnEscapePressesOut) {
  auto own = std::make_shared<OwnEscapes>();
  auto device = make_xtest_input(own);
  auto state = make_x11_input_state(own);
  ASSERT_TRUE(state->record_escape(true));
  auto conn = device->open();
  ASSERT_TRUE(conn.has_value()) << conn.error();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE((*conn)->key(InputKey::named(vk::ESCAPE), KeyMotion::click).has_value());
  }
  // Then the person's tap, through another client.
  Display* person = XOpenDisplay(nullptr);
  ASSERT_NE(person, nullptr);
  const unsigned escape = XKeysymToKeycode(person, XK_Escape);
  XTestFakeKeyEvent(person, escape, True, CurrentTime);
  XTestFakeKeyEvent(person, escape, False, CurrentTime);
  XSync(person, False);
  XCloseDisplay(person);

  // A round trip of the state's own: every key event sent before it has come in.
  ASSERT_EQ(state->escape_down(), false);
  const auto changes = state->escape_changes();
  ASSERT_TRUE(changes.has_value());
  ASSERT_EQ(changes->size(), 2u) << "the program's own presses were recorded as the person's";
  EXPECT_TRUE((*changes)[0].down);
  EXPECT_FALSE((*changes)[1].down);
}

}  // namespace
}  // namespace velmar
