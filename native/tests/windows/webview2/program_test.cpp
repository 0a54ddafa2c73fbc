// The shipped velmar.exe beside this test. Under Wine there is no WebView2 runtime: the
// program says it could not start, with the loader's error, and ends with 101; it leaves
// no window, process or claim behind, so the next start is not taken for a later one.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <windows.h>

#include <WebView2.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "windows/runtime/driver.hpp"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

std::filesystem::path beside_this(const wchar_t* name) {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  return std::filesystem::path(self).parent_path() / name;
}

bool runtime_installed() {
  HMODULE loader = LoadLibraryExW(beside_this(L"WebView2Loader.dll").c_str(), nullptr, 0);
  if (!loader) return false;
  auto version = reinterpret_cast<decltype(&GetAvailableCoreWebView2BrowserVersionString)>(
      reinterpret_cast<void*>(
          GetProcAddress(loader, "GetAvailableCoreWebView2BrowserVersionString")));
  LPWSTR found = nullptr;
  const bool installed = version && SUCCEEDED(version(nullptr, &found)) && found;
  CoTaskMemFree(found);
  FreeLibrary(loader);
  return installed;
}

TEST(VelmarExe, WithNoRuntimeItCannotStartAndLeavesNothingBehind) {
  if (runtime_installed()) GTEST_SKIP() << "a WebView2 runtime is installed here";
  // Twice: a claim or process left by the first would make the second a later start.
  for (int start = 0; start < 2; ++start) {
    velmar::wintest::runtime::Program program(beside_this(L"velmar.exe"));
    ASSERT_TRUE(program.started()) << "velmar.exe did not start: error " << GetLastError();
    EXPECT_EQ(program.ended(), 101u) << "start " << start;
    EXPECT_THAT(program.error_stream(), StartsWith("Velmar could not start: WebView2(\""));
    EXPECT_THAT(program.error_stream(), HasSubstr("(os error 2)"));  // the runtime's files
    EXPECT_EQ(FindWindowW(L"VelmarWindow", nullptr), nullptr) << "a window was left";
  }
}

}  // namespace
