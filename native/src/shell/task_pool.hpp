#pragma once
// The asynchronous task pool and its blocking pool. Async bodies run on `spawn`;
// inside them, system work that may take long goes to `run_blocking`, which waits for
// it. A C++ exception escaping a task is a panicked task: it becomes a display text.

#include <condition_variable>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace velmar::shell {

class ThreadPool {
 public:
  ThreadPool(std::string name, unsigned workers);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Queues a job; jobs start in order, any number run at once up to the worker count.
  void post(std::function<void()> job);

 private:
  void work();
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// The display text of a failed (panicked) task.
std::string panicked_task_text(const std::exception_ptr& e);

class TaskPools {
 public:
  // The blocking pool's workers: overlapping calls (two captures at once) never wait on
  // each other.
  static constexpr unsigned kBlockingWorkers = 8;

  TaskPools();
  // spawn_command: runs an asynchronous body; an escaping exception is reported through
  // `on_panic` with its display text.
  void spawn(std::function<void()> body, std::function<void(std::string)> on_panic);

  // run_blocking: runs `fn` on the blocking pool and waits for it (call it from a task
  // of the async pool, never from the event-loop thread).
  template <class F>
  auto run_blocking(F&& fn) -> std::expected<std::invoke_result_t<F>, std::string> {
    using R = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(fn));
    auto fut = task->get_future();
    blocking_.post([task] { (*task)(); });
    try {
      if constexpr (std::is_void_v<R>) {
        fut.get();
        return {};
      } else {
        return fut.get();
      }
    } catch (...) {
      return std::unexpected(panicked_task_text(std::current_exception()));
    }
  }

 private:
  ThreadPool async_;
  ThreadPool blocking_;
};

}  // namespace velmar::shell
