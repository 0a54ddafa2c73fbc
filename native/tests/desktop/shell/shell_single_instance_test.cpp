// The single-instance guard on real Unix sockets and lock files.

#include "shell/gtk/single_instance.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace velmar::shell::gtk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each test gets its own runtime folder named after the test process ID, and `XDG_RUNTIME_DIR`
// points there, so claims resolve their lock and socket inside it; `TearDown` puts the variable
// back the way it was found and deletes the folder.
class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    // Keeps whether the variable was unset at all, not just its value, so `TearDown` can unset it
    // again instead of setting it to an empty string.
    saved_ = old ? std::optional<std::string>(old) : std::nullopt;
    dir_ = fs::temp_directory_path() / ("velmar-si-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    // Owner-only permissions are required: `AFolderOthersMayEnterIsNotUsed` shows that a folder
    // others may enter is passed over for a fallback under /tmp.
    fs::permissions(dir_, fs::perms::owner_all);
    setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    if (saved_) {
      setenv("XDG_RUNTIME_DIR", saved_->c_str(), 1);
    } else {
      unsetenv("XDG_RUNTIME_DIR");
    }
    fs::remove_all(dir_);
  }
  fs::path dir_;
  std::optional<std::string> saved_;
};

TEST_F(SingleInstanceTest, ALaterClaimHandsItsArgumentsToTheHolder) {
  // `claim` yields a pair of the outcome and, for the primary only, the holder object that serves
  // later starts.
  auto first = SingleInstance::claim("ai.velmar.test", {{"/bin/velmar"}, "/"});
  ASSERT_TRUE(first);
  ASSERT_EQ(first->first, SingleInstance::Outcome::primary);
  std::promise<HandOver> got;
  // The serve callback gets the decoded hand-over and a `taken` function; calling `taken` answers
  // the later start, which is what lets its `claim` return before the limit.
  first->second->serve([&](HandOver h, std::function<void()> taken) {
    got.set_value(std::move(h));
    taken();
  });

  // The arguments include a space and non-ASCII text, so the round trip must keep them byte for
  // byte.
  const HandOver hand{{"/bin/velmar", "velmar://x y", "ولمار"}, "/home/me"};
  const auto started = std::chrono::steady_clock::now();
  auto second = SingleInstance::claim("ai.velmar.test", hand);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->first, SingleInstance::Outcome::handed_over);
  // Five seconds is well below the default ten-second wait, so passing means the answer ended the
  // wait, not the timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "the answer ends the wait";
  auto received = got.get_future().get();
  EXPECT_EQ(received.args, hand.args);
  EXPECT_EQ(received.cwd, hand.cwd);

  // Given up: the next claim holds it.
  first->second->release();
  // `release` removes the socket file, so the next claim finds no holder and becomes primary
  // itself.
  EXPECT_FALSE(fs::exists(dir_ / "ai.velmar.test.sock"));
  auto third = SingleInstance::claim("ai.velmar.test", hand);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->first, SingleInstance::Outcome::primary);
}

TEST_F(SingleInstanceTest, AHandOverNobodyTakesEndsAtTheLimit) {
  auto first = SingleInstance::claim("ai.velmar.test", {{"a"}, "/"});
  ASSERT_TRUE(first);
  std::mutex mu;
  // The callbacks are stored and never called, so the holder never answers and the connection
  // stays open.
  std::vector<std::function<void()>> untaken;  // kept open, never answered
  first->second->serve([&](HandOver, std::function<void()> taken) {
    std::lock_guard lock(mu);
    untaken.push_back(std::move(taken));
  });
  const auto started = std::chrono::steady_clock::now();
  // A 300 ms limit is passed; the outcome is still `handed_over` because a holder that read the
  // message and stays open may yet take it.
  auto second = SingleInstance::claim("ai.velmar.test", {{"b"}, "/"}, 300ms);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->first, SingleInstance::Outcome::handed_over);
  const auto took = std::chrono::steady_clock::now() - started;
  // The lower bound is 250 ms, not 300 ms, to leave room for clock slack.
  EXPECT_GE(took, 250ms) << "it waited for an answer";
  EXPECT_LT(took, 5s) << "the wait ends at the given limit, not the default 10 s";
}

// A connection to the holder's socket (no allocation: also used after a fork).
Fd connect_to(const char* socket_path) {
  // If `socket` fails, the `connect` below fails too and an empty `Fd` comes back, so callers only
  // need to test the result.
  Fd s(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copying at most `sizeof sun_path - 1` bytes leaves the last byte of the zeroed struct as the
  // terminator.
  std::strncpy(addr.sun_path, socket_path, sizeof addr.sun_path - 1);
  if (connect(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return {};
  return s;
}

// The server has closed this connection (it reads as ended), without waiting.
bool dropped(int fd) {
  pollfd p{fd, POLLIN, 0};
  char c;
  // The zero timeout makes `poll` only look, without waiting. It reports a drop only when the
  // socket is readable and `recv` sees end of stream (returns 0). Pending data (returns 1) or
  // nothing readable (`poll` returns 0) both count as still open.
  return poll(&p, 1, 0) == 1 && recv(fd, &c, 1, MSG_DONTWAIT) == 0;
}

TEST_F(SingleInstanceTest, IdlePeersHoldBackNoRealLaterStart) {
  auto first = SingleInstance::claim("ai.velmar.test", {{"a"}, "/"});
  ASSERT_TRUE(first);
  std::vector<Fd> idle;
  std::promise<bool> any_idle_dropped;
  first->second->serve([&](HandOver, std::function<void()> taken) {
    bool any = false;
    // The check runs inside the callback, at the moment the real start is delivered, so it sees
    // each idle peer's state at that instant.
    for (const auto& fd : idle) any = any || dropped(fd.get());
    any_idle_dropped.set_value(any);
    taken();
  });
  // More than any number of peers read at once would allow.
  for (int i = 0; i < 40; ++i) {
    // These peers connect but never send anything, so each one stays in the holder's read phase
    // until it is dropped.
    idle.push_back(connect_to((dir_ / "ai.velmar.test.sock").c_str()));
    ASSERT_TRUE(idle.back());
  }
  const auto started = std::chrono::steady_clock::now();
  auto second = SingleInstance::claim("ai.velmar.test", {{"b"}, "/"});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->first, SingleInstance::Outcome::handed_over);
  auto got = any_idle_dropped.get_future();
  // Ten seconds matches the holder-side waits used elsewhere in these tests; not being ready by
  // then means the real start was stuck behind the idle peers.
  ASSERT_EQ(got.wait_for(10s), std::future_status::ready) << "the real start was never read";
  // Read one after the other, each idle peer would have to be dropped at its deadline first.
  EXPECT_FALSE(got.get()) << "the real start was read while the idle ones still waited";
  std::printf("handed over behind 40 idle peers in %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - started)
                                         .count()));
}

// What a holder of the identifier does with a later start's connection.
enum class Holder { closes_at_once, reads_then_closes, answers_taken, stays_silent };

// A hand-made holder stands in for `SingleInstance` here. It takes the lock and its own socket, so
// each case controls exactly how the later start's connection is treated. Closing without an
// answer means `unreachable`; an answer, or silence until the limit, means `handed_over`.
TEST_F(SingleInstanceTest, ALaterStartEndsOnlyWhenTheHolderTookItOrMayStill) {
  const struct {
    Holder holder;
    SingleInstance::Outcome outcome;
  } cases[] = {
      {Holder::closes_at_once, SingleInstance::Outcome::unreachable},
      {Holder::reads_then_closes, SingleInstance::Outcome::unreachable},
      {Holder::answers_taken, SingleInstance::Outcome::handed_over},
      {Holder::stays_silent, SingleInstance::Outcome::handed_over},
  };
  for (const auto& c : cases) {
    // `which` only labels failures with the case's index.
    const int which = static_cast<int>(c.holder);
    // The holder: the lock and a socket of its own.
    Fd lock(open((dir_ / "ai.velmar.test.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    // The lock must be held so that `claim` treats this as an existing holder and connects rather
    // than becoming primary.
    ASSERT_EQ(flock(lock.get(), LOCK_EX | LOCK_NB), 0);
    const std::string path = (dir_ / "ai.velmar.test.sock").string();
    // `bind` fails on an existing path, so the socket left by the previous case is removed first.
    fs::remove(path);
    Fd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener.get(), 4), 0);
    // The holder runs on its own thread while `claim` blocks on this one; its return says whether
    // the holder's side went as the case expects.
    auto served = std::async(std::launch::async, [&] {
      pollfd p{listener.get(), POLLIN, 0};
      if (poll(&p, 1, 10000) != 1) return false;
      Fd conn(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (c.holder == Holder::closes_at_once) return true;
      char head[4];
      if (recv(conn.get(), head, 4, MSG_WAITALL) != 4) return false;
      // The body length comes from the 4-byte header; an invalid header reads as zero bytes.
      const auto size = hand_over_length(head);
      std::string body(size.value_or(0), '\0');
      if (recv(conn.get(), body.data(), body.size(), MSG_WAITALL) !=
          static_cast<ssize_t>(body.size())) {
        return false;
      }
      if (c.holder == Holder::answers_taken) {
        return send(conn.get(), &shell::kTakenByte, 1, MSG_NOSIGNAL) == 1;
      }
      if (c.holder == Holder::stays_silent) {
        // Open until the later start has given up.
        pollfd q{conn.get(), POLLIN, 0};
        // The peer's close makes the connection readable, so this returns once the later start
        // gives up at its 1000 ms limit.
        return poll(&q, 1, 10000) == 1;
      }
      return true;
    });
    const auto started = std::chrono::steady_clock::now();
    auto later = SingleInstance::claim("ai.velmar.test", {{"b"}, "/"}, 1000ms);
    ASSERT_TRUE(later) << which;
    EXPECT_EQ(later->first, c.outcome) << which;
    // A start that did not become primary gets no holder object in any of the four cases.
    EXPECT_EQ(later->second, nullptr) << which;
    if (c.holder == Holder::stays_silent) {
      // 900 ms against the 1000 ms limit allows for clock slack.
      EXPECT_GE(std::chrono::steady_clock::now() - started, 900ms) << "it waited for an answer";
    }
    // `get` joins the holder thread before this case's lock and listener go out of scope, since
    // the lambda uses them by reference.
    EXPECT_TRUE(served.get()) << which;
  }
}

TEST_F(SingleInstanceTest, AnAnnouncedLengthPastTheLimitIsDroppedUnread) {
  auto first = SingleInstance::claim("ai.velmar.test", {{"a"}, "/"});
  ASSERT_TRUE(first);
  std::promise<HandOver> got;
  first->second->serve([&](HandOver h, std::function<void()> taken) {
    got.set_value(std::move(h));
    taken();
  });
  // All three lengths exceed `kMaxHandOver`, up to the largest 32-bit value.
  for (const uint32_t length : {shell::kMaxHandOver + 1, 0x20000000u, 0xFFFFFFFFu}) {
    Fd peer = connect_to((dir_ / "ai.velmar.test.sock").c_str());
    ASSERT_TRUE(peer);
    char head[4];
    // The header is little-endian: byte i holds bits 8i to 8i+7, so `0x20000000` goes out as 00 00
    // 00 20.
    for (int i = 0; i < 4; ++i) head[i] = static_cast<char>((length >> (8 * i)) & 0xff);
    ASSERT_EQ(send(peer.get(), head, 4, MSG_NOSIGNAL), 4);
    pollfd p{peer.get(), POLLIN, 0};
    // No body is sent, so the only thing that can wake this `poll` within ten seconds is the
    // holder closing the connection; `recv` returning 0 confirms it.
    ASSERT_EQ(poll(&p, 1, 10000), 1) << "the holder closes the connection";
    char c;
    EXPECT_EQ(recv(peer.get(), &c, 1, 0), 0) << length;
  }
  // Still serving.
  auto second = SingleInstance::claim("ai.velmar.test", {{"b"}, "/"});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->first, SingleInstance::Outcome::handed_over);
  EXPECT_EQ(got.get_future().get().args, std::vector<std::string>{"b"});
}

TEST_F(SingleInstanceTest, APeerOfAnotherUserIsNotServed) {
  // Switching to another user requires root, so the test is skipped otherwise.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start a peer of another user";
  auto first = SingleInstance::claim("ai.velmar.test", {{"a"}, "/"});
  ASSERT_TRUE(first);
  std::mutex mu;
  std::vector<HandOver> got;
  first->second->serve([&](HandOver h, std::function<void()> taken) {
    std::lock_guard lock(mu);
    got.push_back(std::move(h));
    taken();
  });
  // Let the other user reach the socket: only the peer check stands in its way then.
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::others_exec);
  // Together with the search permission added to the folder, this lets the other user's process
  // reach the socket.
  fs::permissions(dir_ / "ai.velmar.test.sock", fs::perms::all);
  // The message and path are built before `fork`, so the child only uses calls that do not
  // allocate.
  const std::string message = encode_hand_over({{"intruder"}, "/"});
  const std::string socket_path = (dir_ / "ai.velmar.test.sock").string();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group is set first because after `setuid` the process can no longer change its group.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    Fd peer = connect_to(socket_path.c_str());
    // Exit codes 2, 3 and 4 mark setup failures, kept apart from 5, which means the holder
    // answered.
    if (!peer) _exit(3);
    const ssize_t sent = send(peer.get(), message.data(), message.size(), MSG_NOSIGNAL);
    // Closed before the message went: not served either.
    if (sent < 0 && (errno == EPIPE || errno == ECONNRESET)) _exit(0);
    if (sent != static_cast<ssize_t>(message.size())) _exit(4);
    pollfd p{peer.get(), POLLIN, 0};
    char c = 0;
    // Closed unanswered, or answered.
    _exit(poll(&p, 1, 10000) == 1 && recv(peer.get(), &c, 1, 0) == 1 ? 5 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the other user's peer was answered (5) or failed";
  // Only the owner may enter the folder again before the user's own start.
  fs::permissions(dir_, fs::perms::owner_all);
  // The user's own later start is still served, and it is the only hand-over.
  auto second = SingleInstance::claim("ai.velmar.test", {{"b"}, "/"});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->first, SingleInstance::Outcome::handed_over);
  std::lock_guard lock(mu);
  // Exactly one hand-over in total proves the other user's message never reached the callback.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].args, std::vector<std::string>{"b"});
}

TEST_F(SingleInstanceTest, AHolderThatCannotBeReachedLeavesAnOrdinaryStart) {
  auto first = SingleInstance::claim("ai.velmar.test", {{"a"}, "/"});
  ASSERT_TRUE(first);
  // The holder's socket is gone but its lock is held.
  fs::remove(dir_ / "ai.velmar.test.sock");
  auto second = SingleInstance::claim("ai.velmar.test", {{"b"}, "/"});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->first, SingleInstance::Outcome::unreachable);
  EXPECT_EQ(second->second, nullptr);
}

TEST_F(SingleInstanceTest, AFolderOthersMayEnterIsNotUsed) {
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  const fs::path fallback = "/tmp/velmar-" + std::to_string(geteuid());
  // The test remembers whether the fallback already existed, so it removes only a folder it
  // created.
  const bool existed = fs::exists(fallback);
  auto folder = instance_folder();
  ASSERT_TRUE(folder);
  EXPECT_EQ(*folder, "/tmp/velmar-" + std::to_string(geteuid()));
  // The fallback must end up with owner-only permissions, whatever it had before.
  EXPECT_EQ(fs::status(*folder).permissions() & fs::perms::all, fs::perms::owner_all);
  if (!existed) fs::remove(fallback);
}

TEST(HandOverWire, MalformedMessagesAreRefused) {
  for (const char* body :
       {"", "[]", R"({"args":"x","cwd":"/"})", R"({"args":[1],"cwd":"/"})", R"({"args":[]})"}) {
    EXPECT_FALSE(decode_hand_over(body)) << body;
  }
  const auto wire = encode_hand_over({{"a", "b"}, "/c"});
  // `encode_hand_over` puts the 4-byte length header in front, which `decode_hand_over` does not
  // take, so it is cut off here.
  auto back = decode_hand_over(wire.substr(4));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->args, (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace velmar::shell::gtk
