#pragma once
// The GTK main loop as other threads reach it (shell/event_loop.hpp): jobs go through
// g_idle_add.

#include <functional>

#include "shell/event_loop.hpp"

namespace velmar::shell::gtk {

class Loop final : public EventLoop {
 public:
  bool post(std::function<void()> job) override;
};

}  // namespace velmar::shell::gtk
