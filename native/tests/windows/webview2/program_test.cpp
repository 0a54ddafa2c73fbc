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

#include "platform/windows/win_handles.hpp"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using velmar::win::Handle;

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

struct Ended {
  DWORD code = 0;
  std::string error_stream;
};

// Starts the program with its error stream on a pipe and waits for its end.
Ended run_program() {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE read_raw = nullptr, write_raw = nullptr;
  EXPECT_TRUE(CreatePipe(&read_raw, &write_raw, &inherit, 0));
  Handle read_end(read_raw), write_end(write_raw);
  SetHandleInformation(read_end.get(), HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdError = write_end.get();
  si.hStdOutput = write_end.get();
  si.hStdInput = nullptr;
  const std::wstring exe = beside_this(L"velmar.exe").wstring();
  std::wstring line = L"\"" + exe + L"\"";
  PROCESS_INFORMATION pi{};
  Ended ended;
  if (!CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si,
                      &pi)) {
    ADD_FAILURE() << "velmar.exe did not start: error " << GetLastError();
    return ended;
  }
  Handle process(pi.hProcess), thread(pi.hThread);
  write_end.reset();  // the pipe ends when the program's copy closes
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(read_end.get(), buffer, sizeof buffer, &got, nullptr) && got > 0) {
    ended.error_stream.append(buffer, got);
  }
  EXPECT_EQ(WaitForSingleObject(process.get(), 60000), WAIT_OBJECT_0) << "velmar.exe did not end";
  GetExitCodeProcess(process.get(), &ended.code);
  return ended;
}

TEST(VelmarExe, WithNoRuntimeItCannotStartAndLeavesNothingBehind) {
  if (runtime_installed()) GTEST_SKIP() << "a WebView2 runtime is installed here";
  // Twice: a claim or process left by the first would make the second a later start.
  for (int start = 0; start < 2; ++start) {
    const Ended ended = run_program();
    EXPECT_EQ(ended.code, 101u) << "start " << start;
    EXPECT_THAT(ended.error_stream, StartsWith("Velmar could not start: WebView2(\""));
    EXPECT_THAT(ended.error_stream, HasSubstr("(os error 2)"));  // the runtime's files
    EXPECT_EQ(FindWindowW(L"VelmarWindow", nullptr), nullptr) << "a window was left";
  }
}

}  // namespace
