#pragma once
// A web view as the host bridge sees it: the scripts run in its page and the window
// commands it was asked are recorded. And an application that is no more than the host
// bridge hands its dispatcher.

#include <optional>
#include <stdexcept>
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

class BareApp : public shell::App {
 public:
  std::vector<shell::WindowPtr> windows() override { return {}; }
  shell::WindowPtr find_window(std::string_view) override { return nullptr; }
  shell::Result<std::optional<shell::Monitor>> primary_monitor() override { return std::nullopt; }
  shell::Result<std::vector<shell::Monitor>> available_monitors() override {
    return std::vector<shell::Monitor>{};
  }
  shell::Result<shell::WindowPtr> create_window(const shell::WindowConfig&) override {
    return std::unexpected(std::string("no windows here"));
  }
  shell::Result<void> emit_to(std::string_view, std::string_view, const Json&) override {
    return {};
  }
  shell::Result<void> emit(std::string_view, const Json&) override { return {}; }
  void listen(std::string_view, std::function<void(const std::string&)>) override {}
  void exit(int) override {}
  [[noreturn]] void restart() override { throw std::runtime_error("restart"); }
};

}  // namespace velmar::fake
