/*
 * Runs queued jobs on named worker threads that share one mutex-guarded queue. TaskPools layers
 * two such pools: spawn posts bodies to the async pool and turns escaping exceptions into panic
 * text for the caller's callback.
 */
#include "shell/task_pool.hpp"

#include <pthread.h>

#include <algorithm>

namespace velmar::shell {

ThreadPool::ThreadPool(std::string name, unsigned workers) {
  for (unsigned i = 0; i < workers; ++i) {
    threads_.emplace_back([this] { work(); });
    // Names are cut to 15 characters, the most pthread_setname_np accepts on Linux.
    pthread_setname_np(threads_.back().native_handle(), name.substr(0, 15).c_str());
  }
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard lock(mu_);
    // The flag is set under the lock, so a worker between its check and its wait cannot miss the
    // wake-up.
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void ThreadPool::post(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
}

void ThreadPool::work() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      // This is reached only when stopping with an empty queue, so jobs still queued at
      // destruction run before the workers leave.
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // The job runs outside the lock, so other workers can take jobs meanwhile.
    job();
  }
}

std::string panicked_task_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return std::string("task panicked: ") + ex.what();
  } catch (...) {
    return "task panicked";
  }
}

namespace {
unsigned async_workers() {
  // At least two workers, even when the hardware count is unknown (0) or one.
  return std::max(2u, std::thread::hardware_concurrency());
}
}  // namespace

// Async bodies block while they wait for the blocking pool, so both pools get enough
// workers that overlapping calls never wait on each other.
TaskPools::TaskPools()
    : async_("velmar-async", async_workers()), blocking_("velmar-block", kBlockingWorkers) {}

void TaskPools::spawn(std::function<void()> body, std::function<void(std::string)> on_panic) {
  async_.post([body = std::move(body), on_panic = std::move(on_panic)] {
    try {
      body();
    } catch (...) {
      on_panic(panicked_task_text(std::current_exception()));
    }
  });
}

}  // namespace velmar::shell
