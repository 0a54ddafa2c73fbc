#pragma once
// A web view as the host bridge sees it: the scripts run in its page and the window
// commands it was asked are recorded.

#include <optional>
#include <string>
#include <vector>

#include "shell/host_bridge.hpp"

namespace velmar::fake {

class FakeBridgeWindow : public shell::BridgeWindow {
 public:
  explicit FakeBridgeWindow(std::string label) : label_(std::move(label)) {}
  const std::string& label() const override { return label_; }
  shell::WindowPtr window() override { return nullptr; }
  shell::OriginKind page_origin() const override { return origin; }
  void run_script(const std::string& script) override { scripts.push_back(script); }
  shell::Result<void> start_dragging() override { return command("start_dragging"); }
  shell::Result<void> toggle_maximize() override { return command("toggle_maximize"); }

  shell::OriginKind origin = shell::OriginKind::local;
  std::vector<std::string> scripts;
  std::vector<std::string> commands;
  std::optional<std::string> fail_commands;  // a failure text for both window commands

 private:
  shell::Result<void> command(std::string name) {
    if (fail_commands) return std::unexpected(*fail_commands);
    commands.push_back(std::move(name));
    return {};
  }
  std::string label_;
};

}  // namespace velmar::fake
