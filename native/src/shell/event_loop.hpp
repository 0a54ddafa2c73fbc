#pragma once
// The event loop as other threads reach it: posted jobs run on the loop thread in the
// order they were posted; a query posts and waits for the answer. A backend supplies
// only how a job is posted to its toolkit's loop.

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "shell/shell.hpp"

namespace velmar::shell {

inline constexpr const char* kLoopClosedText = "the event loop no longer accepts work";

class EventLoop {
 public:
  // The calling thread becomes the loop thread.
  EventLoop() : thread_(std::this_thread::get_id()) {}
  virtual ~EventLoop() = default;
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  bool on_loop_thread() const { return std::this_thread::get_id() == thread_; }
  // Queues `job` for the loop thread; false when the loop no longer accepts work.
  virtual bool post(std::function<void()> job) = 0;
  void close() { open_ = false; }

  // On the loop thread runs `job` at once, elsewhere posts it without waiting.
  Result<void> run_or_post(std::function<void()> job) {
    if (on_loop_thread()) {
      job();
      return {};
    }
    if (!post(std::move(job))) return std::unexpected(std::string(kLoopClosedText));
    return {};
  }

  // On the loop thread answers at once, elsewhere waits for the loop's answer.
  template <class T>
  Result<T> query(std::function<Result<T>()> fn) {
    if (on_loop_thread()) return fn();
    auto promise = std::make_shared<std::promise<Result<T>>>();
    auto future = promise->get_future();
    if (!post([promise, fn = std::move(fn)] { promise->set_value(fn()); })) {
      return std::unexpected(std::string(kLoopClosedText));
    }
    try {
      return future.get();
    } catch (const std::future_error&) {
      return std::unexpected(std::string(kLoopClosedText));
    }
  }

 protected:
  std::atomic<bool> open_{true};

 private:
  std::thread::id thread_;
};

}  // namespace velmar::shell
