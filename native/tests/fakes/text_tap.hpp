/*
 * Wraps a real input device so tests can see how typed text is split into pieces and how long each
 * piece took. open() opens the real device and wraps its connection. That wrapper passes pointer,
 * button, scroll and key calls straight through and intercepts only text(). text() runs the
 * `before_piece` hook, times the real call on the steady clock, and appends the piece with its
 * milliseconds whether the call succeeded or not. The list lives on the TextTap under its mutex,
 * so all connections it opened add to one list. Each connection keeps a reference to the tap,
 * which must outlive it.
 */
#pragma once
// A real input facility with a tap on its text: every piece it is given, with how long
// the facility took for it, and a hook before each.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/input.hpp"

namespace velmar::fake {

class TextTap final : public InputDevice {
 public:
  struct Piece {
    std::string text;
    double ms = 0;
  };

  explicit TextTap(std::shared_ptr<InputDevice> real) : real_(std::move(real)) {}

  // Runs on the typing thread before each piece goes to the facility.
  std::function<void(std::string_view piece)> before_piece;

  std::vector<Piece> pieces() const {
    std::lock_guard lock(mu_);
    return pieces_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    pieces_.clear();
  }

  std::expected<std::unique_ptr<InputConnection>, std::string> open() override {
    auto c = real_->open();
    // A failed real open is answered with its own text and nothing is wrapped.
    if (!c) return std::unexpected(c.error());
    return std::make_unique<Connection>(*this, std::move(*c));
  }

 private:
  class Connection final : public InputConnection {
   public:
    Connection(TextTap& tap, std::unique_ptr<InputConnection> real)
        : tap_(tap), real_(std::move(real)) {}
    std::expected<PointerPosition, std::string> move_to(int32_t x, int32_t y) override {
      return real_->move_to(x, y);
    }
    std::expected<void, std::string> button(MouseButton b, KeyMotion m) override {
      return real_->button(b, m);
    }
    std::expected<void, std::string> scroll(int32_t steps, ScrollAxis axis) override {
      return real_->scroll(steps, axis);
    }
    std::expected<void, std::string> key(const InputKey& k, KeyMotion m) override {
      return real_->key(k, m);
    }
    std::expected<void, std::string> text(std::string_view utf8) override {
      // The hook runs before the lock is taken, so it may call pieces() or clear() itself without
      // deadlocking.
      if (tap_.before_piece) tap_.before_piece(utf8);
      const auto t0 = std::chrono::steady_clock::now();
      auto r = real_->text(utf8);
      // A double count of milliseconds keeps short calls visible: 250 microseconds is recorded as
      // 0.25.
      const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - t0;
      std::lock_guard lock(tap_.mu_);
      tap_.pieces_.push_back({std::string(utf8), took.count()});
      return r;
    }

   private:
    TextTap& tap_;
    std::unique_ptr<InputConnection> real_;
  };

  std::shared_ptr<InputDevice> real_;
  mutable std::mutex mu_;
  std::vector<Piece> pieces_;
};

}  // namespace velmar::fake
