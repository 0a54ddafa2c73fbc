// The single instance between two processes: this test holds the identifier and starts
// itself again as the later start (see main.cpp), which hands its arguments over.

#include <gtest/gtest.h>

#include <windows.h>

#include <future>

#include "platform/windows/wide_text.hpp"
#include "platform/windows/win_handles.hpp"
#include "shell/windows/process.hpp"
#include "shell/windows/single_instance.hpp"
#include "single_instance_child.hpp"

namespace velmar::shell::windows {
namespace {

using namespace std::chrono_literals;

struct ChildRun {
  DWORD code = 0;
  std::chrono::milliseconds took{0};
};

// Starts this executable as a later start with `args` in `folder` and waits for its end.
ChildRun run_child(const std::string& identifier, int wait_ms,
                   const std::vector<std::wstring>& args, const std::wstring& folder) {
  auto exe = executable_path();
  EXPECT_TRUE(exe);
  std::wstring line = L"\"" + exe->native() + L"\" " + std::wstring(wintest::kChildFlag) + L" " +
                      win::to_wide(identifier) + L" " + std::to_wstring(wait_ms);
  for (const auto& a : args) line += L" \"" + a + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                             folder.c_str(), &si, &pi));
  win::Handle process(pi.hProcess), thread(pi.hThread);
  EXPECT_EQ(WaitForSingleObject(process.get(), 30000), WAIT_OBJECT_0);
  ChildRun run;
  GetExitCodeProcess(process.get(), &run.code);
  run.took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  return run;
}

std::string identifier(const char* what) {
  return std::string("ai.velmar.desktop.test-") + what + "-" +
         std::to_string(GetCurrentProcessId());
}

std::wstring temp_folder() {
  wchar_t buffer[MAX_PATH + 1];
  const DWORD n = GetTempPathW(MAX_PATH + 1, buffer);
  std::wstring folder(buffer, n);
  while (folder.size() > 3 && folder.back() == L'\\') folder.pop_back();
  return folder;
}

TEST(WindowsSingleInstance, ALaterStartHandsItsArgumentsAndFolderOver) {
  const std::string id = identifier("hand");
  auto first = SingleInstance::claim(id, {{"first"}, "C:\\"});
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(first->first, SingleInstance::Outcome::primary);
  std::promise<HandOver> got;
  first->second->serve([&](HandOver h, std::function<void()> taken) {
    got.set_value(std::move(h));
    taken();
  });

  const std::wstring folder = temp_folder();
  auto run = run_child(id, 10000, {L"velmar://open x y", L"ولمار"}, folder);
  EXPECT_EQ(run.code, wintest::kHandedOver);
  auto future = got.get_future();
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  const HandOver hand = future.get();
  ASSERT_EQ(hand.args.size(), 3u);
  EXPECT_EQ(hand.args[0], win::to_utf8(executable_path()->native()));
  EXPECT_EQ(hand.args[1], "velmar://open x y");
  EXPECT_EQ(hand.args[2], "ولمار");
  EXPECT_EQ(hand.cwd, win::to_utf8(folder));

  // Given up, the identifier is free for the next start.
  first->second->release();
  auto again = SingleInstance::claim(id, {{"again"}, "C:\\"});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->first, SingleInstance::Outcome::primary);
}

TEST(WindowsSingleInstance, AHandOverNobodyTakesEndsAtTheLimit) {
  const std::string id = identifier("slow");
  auto first = SingleInstance::claim(id, {{"first"}, "C:\\"});
  ASSERT_TRUE(first);
  std::promise<void> arrived;
  std::function<void()> kept;  // never called while the later start waits
  first->second->serve([&](HandOver, std::function<void()> taken) {
    kept = std::move(taken);
    arrived.set_value();
  });
  auto run = run_child(id, 700, {}, temp_folder());
  EXPECT_EQ(run.code, wintest::kHandedOver);
  EXPECT_GE(run.took, 700ms);
  EXPECT_EQ(arrived.get_future().wait_for(0s), std::future_status::ready);
}

TEST(WindowsSingleInstance, AClaimedIdentifierWithNobodyServingIsUnreachable) {
  const std::string id = identifier("mute");
  auto names = SingleInstance::names_for(id);
  ASSERT_TRUE(names) << names.error();
  win::Handle mutex(CreateMutexW(nullptr, FALSE, names->mutex.c_str()));
  ASSERT_TRUE(mutex);
  auto run = run_child(id, 2000, {}, temp_folder());
  EXPECT_EQ(run.code, wintest::kUnreachable);
}

TEST(WindowsSingleInstance, IdentifiersThatCannotNameObjectsAreRefused) {
  for (const char* bad : {"", "a\\b", "a/b", "a\nb"}) {
    EXPECT_FALSE(SingleInstance::claim(bad, {{"x"}, "C:\\"})) << bad;
  }
  auto names = SingleInstance::names_for("ai.velmar.desktop");
  ASSERT_TRUE(names);
  EXPECT_TRUE(names->mutex.starts_with(L"Local\\ai.velmar.desktop-S-1-"));
  EXPECT_TRUE(names->pipe.starts_with(L"\\\\.\\pipe\\ai.velmar.desktop-S-1-"));
}

}  // namespace
}  // namespace velmar::shell::windows
