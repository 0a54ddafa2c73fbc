#pragma once
// Threads with a name and a stack size, for start-up work that must not run on the
// event-loop thread's stack; and detached threads that run for the rest of the process.

#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace velmar::shell {

// Starts `body` on a new thread named `name` (at most 15 characters) with `stack_bytes`
// of stack and waits for it. Answers the system's error text when the thread cannot be
// created.
std::expected<void, std::string> run_thread(const std::string& name, size_t stack_bytes,
                                            std::function<void()> body);

// Starts `body` on an unnamed detached thread with the default stack size.
std::expected<void, std::string> spawn_detached(std::function<void()> body);

// run_thread for a body with a result: the result, or nothing when the body failed.
template <class T>
std::expected<std::optional<T>, std::string> run_thread_for(const std::string& name,
                                                            size_t stack_bytes,
                                                            std::function<T()> body) {
  std::optional<T> result;
  auto started = run_thread(name, stack_bytes, [&] {
    try {
      result.emplace(body());
    } catch (...) {
      result.reset();
    }
  });
  if (!started) return std::unexpected(started.error());
  return result;
}

}  // namespace velmar::shell
