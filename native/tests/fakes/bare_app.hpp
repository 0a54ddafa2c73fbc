#pragma once
// An application with no windows, monitors or listeners: enough where only an App must be
// handed over (the host bridge's dispatcher, save_download).

#include <stdexcept>
#include <string>
#include <vector>

#include "shell/shell.hpp"

namespace velmar::fake {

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
