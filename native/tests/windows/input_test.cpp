// SendInput input into a window of this test, checked by what the window received; and
// the key and pointer readings of the watcher.

#include <gtest/gtest.h>

#include <algorithm>

#include "app/see_act/action.hpp"
#include "app/see_act/input_actions.hpp"
#include "app/see_act/keys.hpp"
#include "platform/clock.hpp"
#include "platform/input.hpp"
#include "platform/input_state.hpp"
#include "platform/windows/wide_text.hpp"
#include "platform/windows/windows_backends.hpp"
#include "test_window.hpp"

namespace velmar {
namespace {

using wintest::Received;
using wintest::TestWindow;
using wintest::WindowSpec;

// The window's client origin is its top-left corner (a popup without a frame).
constexpr int kLeft = 200, kTop = 150;

class SendInputTest : public ::testing::Test {
 protected:
  // One window for the suite, mapped with the pointer away from it: under Wine, a window
  // that maps under the pointer hears of the pointer's old place from the X server, and
  // that can come after the test's own moves, and so can the keyboard state it reads on
  // gaining the focus.
  static void SetUpTestSuite() {
    parked_ = wintest::park_pointer(kLeft - 50, kTop - 50);
    window_ = std::make_unique<TestWindow>(
        WindowSpec{.title = L"input", .x = kLeft, .y = kTop, .width = 400, .height = 300});
    forward_ = window_->bring_forward();
  }
  static void TearDownTestSuite() { window_.reset(); }

  void SetUp() override {
    ASSERT_TRUE(parked_) << "the pointer did not move off the test window";
    ASSERT_TRUE(forward_ && window_->bring_forward())
        << "the test window did not come to the front";
    auto opened = make_sendinput_input()->open();
    ASSERT_TRUE(opened) << opened.error();
    input_ = std::move(*opened);
    window_->clear();
  }

  static size_t count(const std::vector<Received>& r, UINT message) {
    return static_cast<size_t>(
        std::count_if(r.begin(), r.end(), [&](const Received& e) { return e.message == message; }));
  }
  bool wait_count(UINT message, size_t n) {
    return window_->wait_for([&](const auto& r) { return count(r, message) >= n; });
  }
  // Every key that went down has come up again: a text's last key-ups can trail its
  // characters, and must not land in the next test's record.
  bool wait_keys_released() {
    return window_->wait_for(
        [&](const auto& r) { return count(r, WM_KEYUP) >= count(r, WM_KEYDOWN); });
  }
  bool wait_key_up(WPARAM vk) {
    return window_->wait_for([&](const auto& r) {
      return std::any_of(r.begin(), r.end(), [&](const Received& e) {
        return e.message == WM_KEYUP && e.wparam == vk;
      });
    });
  }
  // The window had a move to the client point, and the cursor rests there: under Wine the
  // X server's own pointer events can bring an earlier position back for a while.
  bool wait_pointer_at(int x, int y) {
    return window_->wait_for([&](const auto& r) {
      return std::any_of(r.begin(), r.end(), [&](const Received& e) {
        return e.message == WM_MOUSEMOVE && e.x == x && e.y == y;
      });
    }) && wintest::eventually([&] {
             POINT p{};
             return GetCursorPos(&p) && p.x == kLeft + x && p.y == kTop + y;
           });
  }
  std::vector<Received> only(std::initializer_list<UINT> messages) {
    std::vector<Received> out;
    for (const auto& r : window_->received()) {
      if (std::find(messages.begin(), messages.end(), r.message) != messages.end())
        out.push_back(r);
    }
    return out;
  }
  std::wstring typed() {
    std::wstring text;
    for (const auto& r : only({WM_CHAR})) text += static_cast<wchar_t>(r.wparam);
    return text;
  }

  static inline bool parked_ = false, forward_ = false;
  static inline std::unique_ptr<TestWindow> window_;
  std::unique_ptr<InputConnection> input_;
};

TEST_F(SendInputTest, AbsoluteMovesLandOnTheExactPixel) {
  for (auto [x, y] : {std::pair{10, 20}, std::pair{399, 299}, std::pair{123, 7}}) {
    ASSERT_TRUE(input_->move_to(kLeft + x, kTop + y));
    ASSERT_TRUE(wait_pointer_at(x, y)) << x << "," << y;
  }
}

TEST_F(SendInputTest, AMoveOffTheDesktopAnswersTheEdgeItStopsAt) {
  const int left = GetSystemMetrics(SM_XVIRTUALSCREEN);
  const int top = GetSystemMetrics(SM_YVIRTUALSCREEN);
  const int right = left + GetSystemMetrics(SM_CXVIRTUALSCREEN) - 1;
  const int bottom = top + GetSystemMetrics(SM_CYVIRTUALSCREEN) - 1;
  const std::pair<PointerPosition, PointerPosition> beyond[] = {
      {{right + 5000, top - 300}, {right, top}},
      {{left - 70, bottom + 900}, {left, bottom}},
  };
  for (const auto& [asked, rest] : beyond) {
    EXPECT_EQ(input_->move_to(asked.x, asked.y), rest);
    EXPECT_TRUE(wintest::eventually([&] {
      POINT p{};
      return GetCursorPos(&p) && p.x == rest.x && p.y == rest.y;
    })) << rest.x
        << "," << rest.y;
  }
}

TEST_F(SendInputTest, ClicksDoubleClicksAndRightClicks) {
  ASSERT_TRUE(input_->move_to(kLeft + 40, kTop + 50));
  ASSERT_TRUE(wait_pointer_at(40, 50));
  ASSERT_TRUE(input_->button(MouseButton::left, KeyMotion::click));
  ASSERT_TRUE(wait_count(WM_LBUTTONUP, 1));
  const auto click = only({WM_LBUTTONDOWN, WM_LBUTTONUP});
  ASSERT_EQ(click.size(), 2u);
  EXPECT_EQ(click[0].message, UINT(WM_LBUTTONDOWN));
  EXPECT_EQ(click[0].x, 40);
  EXPECT_EQ(click[0].y, 50);

  // The program's double click: two clicks 70 ms apart, away from the first click so that
  // it cannot pair with either.
  ASSERT_TRUE(input_->move_to(kLeft + 140, kTop + 50));
  ASSERT_TRUE(wait_pointer_at(140, 50));
  window_->clear();
  ASSERT_TRUE(input_->button(MouseButton::left, KeyMotion::click));
  Sleep(70);
  ASSERT_TRUE(input_->button(MouseButton::left, KeyMotion::click));
  ASSERT_TRUE(wait_count(WM_LBUTTONDBLCLK, 1));
  EXPECT_EQ(only({WM_LBUTTONDBLCLK})[0].x, 140);

  window_->clear();
  ASSERT_TRUE(input_->button(MouseButton::right, KeyMotion::click));
  ASSERT_TRUE(wait_count(WM_RBUTTONUP, 1));
  EXPECT_EQ(count(window_->received(), WM_RBUTTONDOWN), 1u);

  // A press and a release on their own.
  window_->clear();
  ASSERT_TRUE(input_->button(MouseButton::left, KeyMotion::press));
  ASSERT_TRUE(wait_count(WM_LBUTTONDOWN, 1));
  EXPECT_EQ(count(window_->received(), WM_LBUTTONUP), 0u);
  ASSERT_TRUE(input_->button(MouseButton::left, KeyMotion::release));
  EXPECT_TRUE(wait_count(WM_LBUTTONUP, 1));
}

TEST_F(SendInputTest, WheelStepsOf120) {
  ASSERT_TRUE(input_->move_to(kLeft + 100, kTop + 100));
  struct Case {
    int32_t steps;
    ScrollAxis axis;
    UINT message;
    int delta;
  };
  const Case cases[] = {{3, ScrollAxis::vertical, WM_MOUSEWHEEL, -360},
                        {-1, ScrollAxis::vertical, WM_MOUSEWHEEL, 120},
                        {2, ScrollAxis::horizontal, WM_MOUSEHWHEEL, 240},
                        {-15, ScrollAxis::horizontal, WM_MOUSEHWHEEL, -1800}};
  for (const auto& c : cases) {
    window_->clear();
    ASSERT_TRUE(input_->scroll(c.steps, c.axis));
    ASSERT_TRUE(wait_count(c.message, 1)) << c.steps;
    EXPECT_EQ(static_cast<short>(only({c.message})[0].wparam), c.delta) << c.steps;
  }
}

TEST_F(SendInputTest, VirtualKeysAndACombination) {
  ASSERT_TRUE(input_->key(InputKey::virtual_key(0x41), KeyMotion::click));
  // The key-up comes after the character: both belong to this part.
  ASSERT_TRUE(wait_key_up(0x41));
  EXPECT_EQ(typed(), L"a");

  // ctrl+shift+t as the Key action presses it.
  window_->clear();
  ASSERT_TRUE(input_->key(InputKey::named(vk::CONTROL), KeyMotion::press));
  ASSERT_TRUE(input_->key(InputKey::named(vk::SHIFT), KeyMotion::press));
  ASSERT_TRUE(input_->key(InputKey::virtual_key(0x54), KeyMotion::click));
  ASSERT_TRUE(input_->key(InputKey::named(vk::SHIFT), KeyMotion::release));
  ASSERT_TRUE(input_->key(InputKey::named(vk::CONTROL), KeyMotion::release));
  ASSERT_TRUE(window_->wait_for([&](const auto& r) {
    return std::count_if(r.begin(), r.end(), [](const Received& e) {
             return e.message == WM_KEYUP && e.wparam == VK_CONTROL;
           }) == 1;
  }));
  std::vector<std::pair<UINT, WPARAM>> keys;
  bool t_with_both = false;
  for (const auto& r : only({WM_KEYDOWN, WM_KEYUP})) {
    keys.emplace_back(r.message, r.wparam);
    if (r.message == WM_KEYDOWN && r.wparam == 0x54) t_with_both = r.ctrl && r.shift;
  }
  const std::vector<std::pair<UINT, WPARAM>> expected = {
      {WM_KEYDOWN, VK_CONTROL}, {WM_KEYDOWN, VK_SHIFT}, {WM_KEYDOWN, 0x54},
      {WM_KEYUP, 0x54},         {WM_KEYUP, VK_SHIFT},   {WM_KEYUP, VK_CONTROL}};
  EXPECT_EQ(keys, expected);
  EXPECT_TRUE(t_with_both);

  window_->clear();
  ASSERT_TRUE(input_->key(InputKey::named(vk::RETURN), KeyMotion::click));
  ASSERT_TRUE(input_->key(InputKey::character(U'?'), KeyMotion::click));
  ASSERT_TRUE(window_->wait_for([&](const auto& r) { return count(r, WM_CHAR) >= 2; }));
  EXPECT_EQ(typed(), L"\r?");
}

TEST_F(SendInputTest, UnicodeTextArrivesExactly) {
  ASSERT_TRUE(input_->text("سلام Hello"));
  const std::wstring expected = L"سلام Hello";
  ASSERT_TRUE(window_->wait_for([&](const auto& r) {
    return count(r, WM_CHAR) >= expected.size();
  })) << win::to_utf8(typed());
  EXPECT_EQ(typed(), expected);

  // Tab and line feed go as their keys; a character beyond the BMP as its two halves.
  window_->clear();
  ASSERT_TRUE(input_->text("a\tb\n😀"));
  const std::wstring keyed = L"a\tb\r\U0001F600";
  ASSERT_TRUE(window_->wait_for([&](const auto& r) { return count(r, WM_CHAR) >= keyed.size(); }));
  EXPECT_EQ(typed(), keyed);
  ASSERT_TRUE(wait_keys_released());
  const auto tab = only({WM_KEYDOWN});
  EXPECT_TRUE(
      std::any_of(tab.begin(), tab.end(), [](const Received& r) { return r.wparam == VK_TAB; }));
}

TEST_F(SendInputTest, ANulCharacterIsRefusedBeforeAnythingIsTyped) {
  using namespace std::string_view_literals;
  auto typed_nul = input_->text("ab\0c"sv);
  ASSERT_FALSE(typed_nul);
  EXPECT_EQ(typed_nul.error(),
            "you tried to simulate invalid input: (the text contained a null byte)");
  // Whatever the refused call typed would arrive before this.
  ASSERT_TRUE(input_->text("z"));
  ASSERT_TRUE(wait_count(WM_CHAR, 1));
  EXPECT_EQ(typed(), L"z");
  ASSERT_TRUE(wait_keys_released());
}

TEST_F(SendInputTest, ClosingTheConnectionReleasesTheKeysItHolds) {
  ASSERT_TRUE(input_->key(InputKey::named(vk::SHIFT), KeyMotion::press));
  ASSERT_TRUE(input_->key(InputKey::virtual_key(0x42), KeyMotion::press));
  ASSERT_TRUE(wait_count(WM_KEYDOWN, 2));
  const auto downs = only({WM_KEYDOWN});
  EXPECT_EQ(downs[1].wparam, WPARAM(0x42));
  EXPECT_TRUE(downs[1].shift) << "B went down without Shift held";
  EXPECT_EQ(count(window_->received(), WM_KEYUP), 0u);
  input_.reset();
  ASSERT_TRUE(wait_count(WM_KEYUP, 2));
  const auto ups = only({WM_KEYUP});
  EXPECT_EQ(ups[0].wparam, WPARAM(0x42));
  EXPECT_EQ(ups[1].wparam, WPARAM(VK_SHIFT));
  EXPECT_FALSE(ups[1].shift);
}

// The program's own input actions over the Windows backends: the screenshot point maps to
// the screen and the window gets exactly the action.
TEST_F(SendInputTest, TheProgramsActionsReachTheWindow) {
  const auto w = static_cast<uint32_t>(GetSystemMetrics(SM_CXSCREEN));
  const auto h = static_cast<uint32_t>(GetSystemMetrics(SM_CYSCREEN));
  // A screenshot of half the monitor's size: screenshot points double on the screen.
  const CaptureGeometry geometry{w / 2, h / 2, 0, 0, w / 2 * 2, h / 2 * 2};
  auto device = make_sendinput_input();
  auto clock = make_windows_clock();
  auto act = [&](const char* json) {
    auto action = read_action(JsonIn::parse(json));
    EXPECT_TRUE(action) << json;
    auto done = perform_action(*device, *clock, geometry, *action);
    return done ? *done : "error: " + done.error();
  };

  EXPECT_EQ(act(R"({"type": "click", "x": 110, "y": 90})"), "Clicked at (110, 90).");
  ASSERT_TRUE(wait_count(WM_LBUTTONUP, 1));
  const auto click = only({WM_LBUTTONDOWN});
  ASSERT_EQ(click.size(), 1u);
  EXPECT_EQ(click[0].x, 220 - kLeft);
  EXPECT_EQ(click[0].y, 180 - kTop);

  window_->clear();
  EXPECT_EQ(act(R"({"type": "type", "text": "سلام Hello"})"), "Typed 10 characters.");
  ASSERT_TRUE(window_->wait_for([&](const auto& r) { return count(r, WM_CHAR) >= 10; }));
  EXPECT_EQ(typed(), L"سلام Hello");

  window_->clear();
  EXPECT_EQ(act(R"({"type": "key", "keys": "shift+a"})"), "Pressed shift+a.");
  ASSERT_TRUE(window_->wait_for([&](const auto& r) { return count(r, WM_CHAR) >= 1; }));
  EXPECT_EQ(typed(), L"A");

  EXPECT_EQ(act(R"({"type": "type", "text": "a\u0000b"})"),
            "error: you tried to simulate invalid input: (the text contained a null byte)");
}

TEST(Win32InputState, PointerAndEscapeAsTheWatcherReadsThem) {
  auto state = make_win32_input_state();
  ASSERT_TRUE(SetCursorPos(321, 234));
  ASSERT_TRUE(wintest::eventually([&] {
    auto p = state->pointer();
    return p && *p == PointerPosition{321, 234};
  }));

  auto press = [](bool up) {
    INPUT in{};
    in.type = INPUT_KEYBOARD;
    in.ki.wVk = VK_ESCAPE;
    in.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
    return SendInput(1, &in, sizeof in) == 1;
  };
  ASSERT_TRUE(press(false));
  ASSERT_TRUE(wintest::eventually([&] { return state->escape_down().value_or(false); }));
  // Held, it reads down at every reading: the "pressed since the last call" bit reads so
  // only once.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(state->escape_down(), true) << "reading " << i;
  ASSERT_TRUE(press(true));
  EXPECT_TRUE(wintest::eventually([&] { return !state->escape_down().value_or(true); }));
  // GetAsyncKeyState is read every cycle: no record of key events is kept.
  EXPECT_FALSE(state->record_escape(true));
  EXPECT_FALSE(state->escape_changes().has_value());
}

}  // namespace
}  // namespace velmar
