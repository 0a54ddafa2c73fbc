/*
 * Starts POSIX threads with chosen attributes: run_thread sets a stack size and a name and joins
 * the thread before returning, while spawn_detached lets its thread run on alone. Both hand the
 * body over as a heap-allocated function whose ownership passes to the thread only once creation
 * succeeds.
 */
#include "shell/thread.hpp"

#include <pthread.h>

#include <cstring>

namespace velmar::shell {

namespace {

// Pairs attribute init with destroy, so every return path releases the attributes.
struct Attr {
  pthread_attr_t attr;
  Attr() { pthread_attr_init(&attr); }
  ~Attr() { pthread_attr_destroy(&attr); }
  Attr(const Attr&) = delete;
  Attr& operator=(const Attr&) = delete;
};

void* trampoline(void* arg) {
  // Takes back the ownership that start released, so the function is freed when the body returns.
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  (*body)();
  return nullptr;
}

std::expected<pthread_t, std::string> start(Attr& attr, std::function<void()> body) {
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  pthread_t thread;
  const int err = pthread_create(&thread, &attr.attr, trampoline, owned.get());
  if (err != 0) return std::unexpected(std::string(std::strerror(err)));
  // Released only after success; on failure, owned still deletes the body here.
  owned.release();  // the thread owns it now
  return thread;
}

}  // namespace

std::expected<void, std::string> run_thread(const std::string& name, size_t stack_bytes,
                                            std::function<void()> body) {
  Attr attr;
  // pthread_attr_setstacksize refuses sizes below the system minimum, and that refusal's error
  // text is answered.
  if (int err = pthread_attr_setstacksize(&attr.attr, stack_bytes); err != 0) {
    return std::unexpected(std::string(std::strerror(err)));
  }
  auto thread = start(attr, [name, body = std::move(body)] {
    // The name is set from inside the new thread, on itself.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    body();
  });
  if (!thread) return std::unexpected(thread.error());
  // Joining here makes run_thread blocking: it returns only after body has finished.
  pthread_join(*thread, nullptr);
  return {};
}

std::expected<void, std::string> spawn_detached(std::function<void()> body) {
  Attr attr;
  pthread_attr_setdetachstate(&attr.attr, PTHREAD_CREATE_DETACHED);
  auto thread = start(attr, std::move(body));
  if (!thread) return std::unexpected(thread.error());
  return {};
}

}  // namespace velmar::shell
