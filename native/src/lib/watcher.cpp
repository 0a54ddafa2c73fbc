#include "lib/watcher.hpp"

namespace velmar {

Reply watch(CommandContext&, bool) {
  return std::unexpected(not_available("watch"));
}

}  // namespace velmar

#include <chrono>
#include <thread>

namespace velmar {

void watch_input_loop(shell::App&) {
  for (;;) std::this_thread::sleep_for(std::chrono::milliseconds(40));
}

}  // namespace velmar
