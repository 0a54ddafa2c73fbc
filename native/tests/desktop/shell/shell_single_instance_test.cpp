// The single-instance guard on real Unix sockets and lock files.

#include "shell/gtk/single_instance.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>

namespace velmar::shell::gtk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    saved_ = old ? std::optional<std::string>(old) : std::nullopt;
    dir_ = fs::temp_directory_path() / ("velmar-si-" + std::to_string(getpid()));
    fs::create_directories(dir_);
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
  auto first = SingleInstance::claim("ai.velmar.test", {{"/bin/velmar"}, "/"});
  ASSERT_TRUE(first);
  ASSERT_EQ(first->first, SingleInstance::Outcome::primary);
  std::promise<HandOver> got;
  first->second->serve([&](HandOver h, std::function<void()> taken) {
    got.set_value(std::move(h));
    taken();
  });

  const HandOver hand{{"/bin/velmar", "velmar://x y", "ولمار"}, "/home/me"};
  const auto started = std::chrono::steady_clock::now();
  auto second = SingleInstance::claim("ai.velmar.test", hand);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->first, SingleInstance::Outcome::handed_over);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "the answer ends the wait";
  auto received = got.get_future().get();
  EXPECT_EQ(received.args, hand.args);
  EXPECT_EQ(received.cwd, hand.cwd);

  // Given up: the next claim holds it.
  first->second->release();
  EXPECT_FALSE(fs::exists(dir_ / "ai.velmar.test.sock"));
  auto third = SingleInstance::claim("ai.velmar.test", hand);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->first, SingleInstance::Outcome::primary);
}

TEST_F(SingleInstanceTest, AHandOverNobodyTakesEndsAtTheLimit) {
  auto first = SingleInstance::claim("ai.velmar.test", {{"a"}, "/"});
  ASSERT_TRUE(first);
  std::mutex mu;
  std::vector<std::function<void()>> untaken;  // kept open, never answered
  first->second->serve([&](HandOver, std::function<void()> taken) {
    std::lock_guard lock(mu);
    untaken.push_back(std::move(taken));
  });
  const auto started = std::chrono::steady_clock::now();
  auto second = SingleInstance::claim("ai.velmar.test", {{"b"}, "/"}, 300ms);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->first, SingleInstance::Outcome::handed_over);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 250ms) << "it waited for an answer";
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
  const bool existed = fs::exists(fallback);
  auto folder = instance_folder();
  ASSERT_TRUE(folder);
  EXPECT_EQ(*folder, "/tmp/velmar-" + std::to_string(geteuid()));
  EXPECT_EQ(fs::status(*folder).permissions() & fs::perms::all, fs::perms::owner_all);
  if (!existed) fs::remove(fallback);
}

TEST(HandOverWire, MalformedMessagesAreRefused) {
  for (const char* body :
       {"", "[]", R"({"args":"x","cwd":"/"})", R"({"args":[1],"cwd":"/"})", R"({"args":[]})"}) {
    EXPECT_FALSE(decode_hand_over(body)) << body;
  }
  const auto wire = encode_hand_over({{"a", "b"}, "/c"});
  auto back = decode_hand_over(wire.substr(4));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->args, (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace velmar::shell::gtk
