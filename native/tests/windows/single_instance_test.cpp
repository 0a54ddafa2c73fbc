// The single instance between two processes: this test holds the identifier and starts
// itself again as the later start (see main.cpp), which hands its arguments over.

#include <gtest/gtest.h>

#include <windows.h>

#include <psapi.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <future>
#include <mutex>

#include "platform/windows/wide_text.hpp"
#include "platform/windows/win_handles.hpp"
#include "shell/windows/process.hpp"
#include "shell/windows/single_instance.hpp"
#include "single_instance_child.hpp"

namespace velmar::shell::windows {
namespace {

using namespace std::chrono_literals;

// Exit code of the later start and its time from just before CreateProcessW to its end, process
// start-up included.
struct ChildRun {
  DWORD code = 0;
  std::chrono::milliseconds took{0};
};

// Starts this executable as a later start with `args` in `folder` and waits for its end.
ChildRun run_child(const std::string& identifier, int wait_ms,
                   const std::vector<std::wstring>& args, const std::wstring& folder) {
  // The later start is this same test executable; kChildFlag makes it take the path declared in
  // single_instance_child.hpp.
  auto exe = executable_path();
  EXPECT_TRUE(exe);
  std::wstring line = L"\"" + exe->native() + L"\" " + std::wstring(wintest::kChildFlag) + L" " +
                      win::to_wide(identifier) + L" " + std::to_wstring(wait_ms);
  for (const auto& a : args) line += L" \"" + a + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  const auto start = std::chrono::steady_clock::now();
  // CreateProcessW may write into the command line, hence the mutable line.data(). `folder`
  // becomes the child's working directory, which the holder receives as the hand-over's cwd.
  EXPECT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                             folder.c_str(), &si, &pi));
  // Both handles close on return; the thread handle is held only so that it gets closed.
  win::Handle process(pi.hProcess), thread(pi.hThread);
  // 30 s lies above the longest wait any test passes (10000 ms).
  EXPECT_EQ(WaitForSingleObject(process.get(), 30000), WAIT_OBJECT_0);
  ChildRun run;
  GetExitCodeProcess(process.get(), &run.code);
  run.took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  return run;
}

// The process ID keeps concurrent runs of the suite apart, and `what` keeps the tests apart, e.g.
// "ai.velmar.desktop.test-hand-1234".
std::string identifier(const char* what) {
  return std::string("ai.velmar.desktop.test-") + what + "-" +
         std::to_string(GetCurrentProcessId());
}

std::wstring temp_folder() {
  wchar_t buffer[MAX_PATH + 1];
  // GetTempPathW answers the length without the terminator and a path ending in a backslash; the
  // loop strips trailing backslashes but keeps a drive root such as "C:\" (size 3).
  const DWORD n = GetTempPathW(MAX_PATH + 1, buffer);
  std::wstring folder(buffer, n);
  while (folder.size() > 3 && folder.back() == L'\\') folder.pop_back();
  return folder;
}

TEST(WindowsSingleInstance, ALaterStartHandsItsArgumentsAndFolderOver) {
  const std::string id = identifier("hand");
  // claim takes the identifier and this instance's own {args, cwd}; on success `first` is the
  // outcome and `second` is the holder.
  auto first = SingleInstance::claim(id, {{"first"}, "C:\\"});
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(first->first, SingleInstance::Outcome::primary);
  std::promise<HandOver> got;
  // taken() is called at once, so the later start need not wait out its limit for the
  // acknowledgement (see the next test).
  first->second->serve([&](HandOver h, std::function<void()> taken) {
    got.set_value(std::move(h));
    taken();
  });

  const std::wstring folder = temp_folder();
  // A non-ASCII argument and one containing spaces exercise the UTF-16 to UTF-8 conversion and the
  // quoting.
  auto run = run_child(id, 10000, {L"velmar://open x y", L"ولمار"}, folder);
  EXPECT_EQ(run.code, wintest::kHandedOver);
  auto future = got.get_future();
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  const HandOver hand = future.get();
  // The child's own executable path comes first, then the two passed arguments, in order.
  ASSERT_EQ(hand.args.size(), 3u);
  EXPECT_EQ(hand.args[0], win::to_utf8(executable_path()->native()));
  EXPECT_EQ(hand.args[1], "velmar://open x y");
  EXPECT_EQ(hand.args[2], "ولمار");
  EXPECT_EQ(hand.cwd, win::to_utf8(folder));

  // Given up, the identifier is free for the next start.
  first->second->release();
  // After release, the same identifier can be claimed as primary again by a new instance.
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
  // This is written on the serving thread and read on the test thread, hence the atomic of raw
  // ticks.
  std::atomic<std::chrono::steady_clock::rep> arrived_at{0};
  first->second->serve([&](HandOver, std::function<void()> taken) {
    kept = std::move(taken);
    arrived_at = std::chrono::steady_clock::now().time_since_epoch().count();
    arrived.set_value();
  });
  // A 700 ms wait that is never acknowledged, because `kept` is stored but not called.
  auto run = run_child(id, 700, {}, temp_folder());
  const auto ended = std::chrono::steady_clock::now();
  EXPECT_EQ(run.code, wintest::kHandedOver);
  // Lasting at least 700 ms shows the child waited its whole limit for the acknowledgement that
  // never came, and still exited as handed over.
  EXPECT_GE(run.took, 700ms);
  ASSERT_EQ(arrived.get_future().wait_for(0s), std::future_status::ready);
  // From the hand-over's arrival to the later start's end it waited its own limit, far
  // below the default 10 s (the process's start is not counted).
  const std::chrono::steady_clock::time_point at{std::chrono::steady_clock::duration(arrived_at)};
  // 5 s lies well above the 700 ms limit and below the 10 s default, leaving slack for a slow
  // machine.
  EXPECT_LT(ended - at, 5s);
}

// Only the mutex is created and no pipe is served, so the child sees the identifier taken but
// reaches nobody within its 2000 ms.
TEST(WindowsSingleInstance, AClaimedIdentifierWithNobodyServingIsUnreachable) {
  const std::string id = identifier("mute");
  auto names = SingleInstance::names_for(id);
  ASSERT_TRUE(names) << names.error();
  win::Handle mutex(CreateMutexW(nullptr, FALSE, names->mutex.c_str()));
  ASSERT_TRUE(mutex);
  auto run = run_child(id, 2000, {}, temp_folder());
  EXPECT_EQ(run.code, wintest::kUnreachable);
}

// A client end of the instance's pipe that sends nothing until it is closed.
win::Handle open_client(const std::wstring& pipe) {
  // CreateFileW fails while no pipe instance is free; WaitNamedPipeW waits up to 100 ms for one,
  // and the whole loop retries for 10 s.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    win::Handle h(CreateFileW(pipe.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              0, nullptr));
    if (h) return h;
    WaitNamedPipeW(pipe.c_str(), 100);
  }
  // An empty handle after the deadline; callers assert on it.
  return {};
}

// The server end has gone: the pipe is broken (nothing is read).
bool dropped(HANDLE client) {
  // PeekNamedPipe with no buffer reads nothing; it fails with ERROR_BROKEN_PIPE once the server
  // has closed its end.
  DWORD available = 0;
  return !PeekNamedPipe(client, nullptr, 0, nullptr, &available, nullptr) &&
         GetLastError() == ERROR_BROKEN_PIPE;
}

TEST(WindowsSingleInstance, IdlePeersHoldBackNoRealLaterStart) {
  const std::string id = identifier("idle");
  auto names = SingleInstance::names_for(id);
  ASSERT_TRUE(names);
  auto first = SingleInstance::claim(id, {{"first"}, "C:\\"});
  ASSERT_TRUE(first);
  std::vector<win::Handle> idle;
  std::promise<bool> any_idle_dropped;
  first->second->serve([&](HandOver, std::function<void()> taken) {
    bool any = false;
    // This runs when the real start arrives: had the server handled the idle clients first, at
    // least one would already be dropped here.
    for (const auto& h : idle) any = any || dropped(h.get());
    any_idle_dropped.set_value(any);
    taken();
  });
  // More than any number of peers read at once would allow.
  for (int i = 0; i < 24; ++i) {
    // Each client is opened and kept open without sending anything.
    idle.push_back(open_client(names->pipe));
    ASSERT_TRUE(idle.back()) << i;
  }
  auto run = run_child(id, 10000, {}, temp_folder());
  EXPECT_EQ(run.code, wintest::kHandedOver);
  auto got = any_idle_dropped.get_future();
  // wait_for(0s) requires the callback to have run already by the time the child exited.
  ASSERT_EQ(got.wait_for(0s), std::future_status::ready) << "the real start was never read";
  // Read one after the other, each idle peer would have been dropped at its deadline first.
  EXPECT_FALSE(got.get()) << "the real start was read while the idle ones still waited";
  std::printf("a later start behind 24 idle peers ended after %lld ms\n",
              static_cast<long long>(run.took.count()));
}

TEST(WindowsSingleInstance, AHolderThatClosesUnansweredLeavesAnOrdinaryStart) {
  // The holder either closes straight after connecting, or first reads the whole hand-over; in
  // both cases it closes without answering.
  for (const bool reads : {false, true}) {
    const std::string id = identifier(reads ? "read-close" : "close");
    auto names = SingleInstance::names_for(id);
    ASSERT_TRUE(names);
    // The holder: the mutex and one pipe instance of its own, closed without the answer.
    win::Handle mutex(CreateMutexW(nullptr, FALSE, names->mutex.c_str()));
    ASSERT_TRUE(mutex);
    // One instance at most, so this test's pipe is the only one the child can reach.
    win::Handle pipe(CreateNamedPipeW(names->pipe.c_str(), PIPE_ACCESS_DUPLEX,
                                      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 4096,
                                      4096, 0, nullptr));
    ASSERT_TRUE(pipe);
    // ConnectNamedPipe blocks until the child connects, so the holder runs on its own thread while
    // run_child waits.
    auto served = std::async(std::launch::async, [&] {
      // ERROR_PIPE_CONNECTED means the client connected between creation and this call, which
      // counts as connected.
      if (!ConnectNamedPipe(pipe.get(), nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) {
        return false;
      }
      if (reads) {
        char head[4];
        DWORD n = 0;
        if (!ReadFile(pipe.get(), head, 4, &n, nullptr) || n != 4) return false;
        // The 4-byte head announces the body's length; a length hand_over_length rejects gives an
        // empty body, and then nothing more is read.
        std::string body(hand_over_length(head).value_or(0), '\0');
        // ReadFile may return fewer bytes than asked, so reading continues at `at` until the body
        // is full.
        for (DWORD at = 0; at < body.size(); at += n) {
          if (!ReadFile(pipe.get(), body.data() + at, static_cast<DWORD>(body.size() - at), &n,
                        nullptr)) {
            return false;
          }
        }
      }
      DisconnectNamedPipe(pipe.get());
      return true;
    });
    auto run = run_child(id, 10000, {}, temp_folder());
    // Without an answer the child reports the holder unreachable, not handed over.
    EXPECT_EQ(run.code, wintest::kUnreachable) << reads;
    // Its limit is 10 s; ending under 8 s shows it noticed the closed pipe instead of waiting out
    // that limit.
    EXPECT_LT(run.took, 8s) << "it did not wait for an answer that cannot come";
    EXPECT_TRUE(served.get()) << reads;
  }
}

TEST(WindowsSingleInstance, AnAnnouncedLengthPastTheLimitIsNotAllocated) {
  const std::string id = identifier("long");
  auto names = SingleInstance::names_for(id);
  ASSERT_TRUE(names);
  auto first = SingleInstance::claim(id, {{"first"}, "C:\\"});
  ASSERT_TRUE(first);
  first->second->serve([](HandOver, std::function<void()> taken) { taken(); });
  const auto peak_commit = [] {
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;
    EXPECT_TRUE(GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters));
    // Wine keeps the peak of the working set; Windows also that of the commit.
    return std::max(counters.PeakPagefileUsage, counters.PeakWorkingSetSize);
  };
  const SIZE_T before = peak_commit();
  // Lengths just past the limit, 0x20000000 (512 MiB) and 0xFFFFFFFF (4 GiB − 1).
  for (const uint32_t length : {kMaxHandOver + 1, 0x20000000u, 0xFFFFFFFFu}) {
    win::Handle client = open_client(names->pipe);
    ASSERT_TRUE(client);
    char head[4];
    // Little-endian: byte i carries bits 8i to 8i+7, so 0x20000000 is sent as 00 00 00 20.
    for (int i = 0; i < 4; ++i) head[i] = static_cast<char>((length >> (8 * i)) & 0xff);
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(client.get(), head, 4, &n, nullptr));
    // The holder closes the connection unread.
    char c = 0;
    EXPECT_FALSE(ReadFile(client.get(), &c, 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE) << length;
    // The peak only grows, so each round is measured from the same baseline; a rise under 64 MiB
    // (64 << 20) shows the announced size was not reserved.
    ASSERT_LT(peak_commit() - before, SIZE_T{64} << 20) << "allocated for " << length;
  }
}

TEST(WindowsSingleInstance, APeerOfAnotherUserIsRefusedOnBothSides) {
  const std::string id = identifier("user");
  auto names = SingleInstance::names_for(id);
  ASSERT_TRUE(names);
  SingleInstance::Names foreign = *names;
  foreign.sid = L"S-1-5-21-1-2-3-4242";  // no user of this machine

  // A holder that admits only the other user: this user's later start is not served.
  {
    // This claim overload takes explicit names and a 10 s limit; the holder's names carry the
    // foreign SID.
    auto holder = SingleInstance::claim(foreign, {{"first"}, "C:\\"}, 10s);
    ASSERT_TRUE(holder) << holder.error();
    ASSERT_EQ(holder->first, SingleInstance::Outcome::primary);
    std::atomic<int> delivered{0};
    holder->second->serve([&](HandOver, std::function<void()> taken) {
      ++delivered;
      taken();
    });
    auto run = run_child(id, 2000, {}, temp_folder());
    // Either exit code is accepted; what counts is that nothing reached the holder.
    EXPECT_TRUE(run.code == wintest::kHandedOver || run.code == wintest::kUnreachable) << run.code;
    EXPECT_EQ(delivered, 0) << "a peer of another user was served";
  }

  // A later start that expects the other user finds this user's holder unreachable.
  auto holder = SingleInstance::claim(id, {{"first"}, "C:\\"});
  ASSERT_TRUE(holder);
  ASSERT_EQ(holder->first, SingleInstance::Outcome::primary);
  std::atomic<int> delivered{0};
  holder->second->serve([&](HandOver, std::function<void()> taken) {
    ++delivered;
    taken();
  });
  // The later start carries the foreign SID and a 2 s limit, while the holder uses this user's
  // names.
  auto later = SingleInstance::claim(foreign, {{"later"}, "C:\\"}, 2s);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->first, SingleInstance::Outcome::unreachable);
  EXPECT_EQ(delivered, 0);
}

TEST(WindowsSingleInstance, IdentifiersThatCannotNameObjectsAreRefused) {
  // Empty, backslash, slash and newline each make claim fail instead of producing an object name.
  for (const char* bad : {"", "a\\b", "a/b", "a\nb"}) {
    EXPECT_FALSE(SingleInstance::claim(bad, {{"x"}, "C:\\"})) << bad;
  }
  auto names = SingleInstance::names_for("ai.velmar.desktop");
  ASSERT_TRUE(names);
  // The mutex name is in the session's Local namespace and the pipe name in the pipe namespace;
  // both join the identifier to the user's SID ("S-1-…").
  EXPECT_TRUE(names->mutex.starts_with(L"Local\\ai.velmar.desktop-S-1-"));
  EXPECT_TRUE(names->pipe.starts_with(L"\\\\.\\pipe\\ai.velmar.desktop-S-1-"));
}

}  // namespace
}  // namespace velmar::shell::windows
