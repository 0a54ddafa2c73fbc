// The foreground window, its process's file name and its title, on windows of this test.

#include <gtest/gtest.h>

#include <string>

#include "platform/foreground.hpp"
#include "platform/windows/windows_backends.hpp"
#include "test_window.hpp"

namespace velmar {
namespace {

using wintest::TestWindow;
using wintest::WindowSpec;

// The same value as the HWND, so it can be compared with what the backend returns; 0 stands for no
// window.
NativeWindowHandle handle(HWND hwnd) {
  return reinterpret_cast<NativeWindowHandle>(hwnd);
}

TEST(Win32Foreground, TheWindowInFrontItsExecutableAndTitle) {
  TestWindow window({.title = L"پنجره‌ی آزمایش Velmar"});
  // Brought forward first; otherwise foreground_window would report whichever window was in front
  // before.
  ASSERT_TRUE(window.bring_forward());
  auto fg = make_win32_foreground();
  ASSERT_EQ(fg->foreground_window(), handle(window.hwnd()));
  // Only the file name of the test binary, not its full path.
  EXPECT_EQ(fg->executable_name(handle(window.hwnd())), "windows_tests.exe");
  EXPECT_EQ(fg->title(handle(window.hwnd())), "پنجره‌ی آزمایش Velmar");
}

TEST(Win32Foreground, SetForegroundWindowBringsTheOtherWindowForward) {
  TestWindow first({.title = L"first", .x = 50, .y = 50});
  TestWindow second({.title = L"second", .x = 500, .y = 50});
  ASSERT_TRUE(first.bring_forward());
  auto fg = make_win32_foreground();
  EXPECT_TRUE(fg->set_foreground_window(handle(second.hwnd())));
  EXPECT_TRUE(wintest::eventually([&] { return GetForegroundWindow() == second.hwnd(); }));
}

TEST(Win32Foreground, TitlesAreCutTo511Units) {
  struct Case {
    const char* what;
    std::wstring title;
    std::string expected;
  };
  // 511 is the limit in UTF-16 units: 509 'd' plus the two halves of U+1F600 is 511 and fits,
  // while 510 'c' plus the pair is 512, so the low half is lost.
  const Case cases[] = {
      {"exactly 511", std::wstring(511, L'a'), std::string(511, 'a')},
      {"longer than the buffer", std::wstring(600, L'b'), std::string(511, 'b')},
      // The cut falls between the two halves of a surrogate pair: the lone half is U+FFFD.
      {"a pair cut in two", std::wstring(510, L'c') + L"\U0001F600",
       std::string(510, 'c') + "\xEF\xBF\xBD"},
      {"a pair that fits", std::wstring(509, L'd') + L"\U0001F600",
       std::string(509, 'd') + "\xF0\x9F\x98\x80"},
  };
  auto fg = make_win32_foreground();
  for (const auto& c : cases) {
    TestWindow window({.title = c.title});
    // Each case opens its own window, closed at the end of the iteration.
    EXPECT_EQ(fg->title(handle(window.hwnd())), c.expected) << c.what;
  }
}

TEST(Win32Foreground, AWindowThatIsGoneHasNoNameOrTitle) {
  HWND gone = nullptr;
  {
    TestWindow window({.title = L"short-lived"});
    // The handle is kept after the window is destroyed at the end of this scope.
    gone = window.hwnd();
  }
  auto fg = make_win32_foreground();
  EXPECT_EQ(fg->executable_name(handle(gone)), "");
  EXPECT_EQ(fg->title(handle(gone)), "");
  // Handle 0 also gives empty text rather than an error.
  EXPECT_EQ(fg->executable_name(0), "");
  EXPECT_EQ(fg->title(0), "");
}

}  // namespace
}  // namespace velmar
