#pragma once
// A recording input facility and a scripted key/pointer state.

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/see_act/watcher.hpp"
#include "platform/input.hpp"
#include "platform/input_state.hpp"

namespace velmar::fake {

// One step as the desktop saw it, with the watcher's atomics at that moment.
struct InputOp {
  std::string what;  // "move 960,540", "button left click", "key press named 0x11", "sleep 20"
  int64_t now = 0;
  int64_t ignore_until = 0;
  int64_t cursor_x = 0;
  int64_t cursor_y = 0;
};

class InputLog {
 public:
  void add(std::string what, int64_t now) {
    std::lock_guard lock(mu_);
    ops_.push_back({std::move(what), now, IGNORE_UNTIL_MS, LAST_CURSOR_X, LAST_CURSOR_Y});
  }
  std::vector<InputOp> ops() const {
    std::lock_guard lock(mu_);
    return ops_;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& op : ops()) out.push_back(op.what);
    return out;
  }
  // The ops whose text starts with `prefix`.
  std::vector<InputOp> only(std::string_view prefix) const {
    std::vector<InputOp> out;
    for (const auto& op : ops()) {
      if (op.what.starts_with(prefix)) out.push_back(op);
    }
    return out;
  }
  void clear() {
    std::lock_guard lock(mu_);
    ops_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<InputOp> ops_;
};

inline std::string key_text(const InputKey& k) {
  switch (k.kind) {
    case InputKey::Kind::named:
      return fmt::format("named 0x{:02X}", k.code);
    case InputKey::Kind::virtual_key:
      return fmt::format("vk 0x{:02X}", k.code);
    default:
      return fmt::format("char U+{:04X}", k.code);
  }
}

inline const char* motion_text(KeyMotion m) {
  return m == KeyMotion::press ? "press" : m == KeyMotion::release ? "release" : "click";
}

// Records every step; `fail` may answer a failure text for a step's text instead.
class FakeInputDevice final : public InputDevice {
 public:
  using Now = std::function<int64_t()>;
  FakeInputDevice(std::shared_ptr<InputLog> log, Now now)
      : log_(std::move(log)), now_(std::move(now)) {}

  std::optional<std::string> fail_open;
  std::function<std::optional<std::string>(const std::string& op)> fail;
  std::function<void()> on_open;  // while the connection opens, before it answers

  // The desktop's corners (inclusive): a move beyond them stops at the edge, as on a screen.
  struct Bounds {
    PointerPosition first, last;
  };
  std::optional<Bounds> bounds;
  PointerPosition pointer() const {
    std::lock_guard lock(mu_);
    return pointer_;
  }

  std::expected<std::unique_ptr<InputConnection>, std::string> open() override {
    if (on_open) on_open();
    if (fail_open) return std::unexpected(*fail_open);
    log_->add("open", now_());
    return std::make_unique<Connection>(*this);
  }

 private:
  class Connection final : public InputConnection {
   public:
    explicit Connection(FakeInputDevice& dev) : dev_(dev) {}
    ~Connection() override {
      for (auto it = held_.rbegin(); it != held_.rend(); ++it) {
        dev_.log_->add("close releases " + key_text(*it), dev_.now_());
      }
      dev_.log_->add("close", dev_.now_());
    }
    std::expected<PointerPosition, std::string> move_to(int32_t x, int32_t y) override {
      if (auto r = step(fmt::format("move {},{}", x, y)); !r) return std::unexpected(r.error());
      PointerPosition at{x, y};
      if (dev_.bounds) {
        at.x = std::clamp(x, dev_.bounds->first.x, dev_.bounds->last.x);
        at.y = std::clamp(y, dev_.bounds->first.y, dev_.bounds->last.y);
      }
      std::lock_guard lock(dev_.mu_);
      dev_.pointer_ = at;
      return at;
    }
    std::expected<void, std::string> button(MouseButton b, KeyMotion m) override {
      return step(
          fmt::format("button {} {}", b == MouseButton::left ? "left" : "right", motion_text(m)));
    }
    std::expected<void, std::string> scroll(int32_t steps, ScrollAxis axis) override {
      return step(fmt::format("scroll {} {}",
                              axis == ScrollAxis::vertical ? "vertical" : "horizontal", steps));
    }
    std::expected<void, std::string> key(const InputKey& k, KeyMotion m) override {
      auto r = step(fmt::format("key {} {}", motion_text(m), key_text(k)));
      if (!r) return r;
      if (m == KeyMotion::press) held_.push_back(k);
      if (m == KeyMotion::release) {
        auto it = std::find(held_.rbegin(), held_.rend(), k);
        if (it != held_.rend()) held_.erase(std::next(it).base());
      }
      return r;
    }
    std::expected<void, std::string> text(std::string_view utf8) override {
      if (utf8.find('\0') != std::string_view::npos) return std::unexpected(null_byte_text());
      return step("text " + std::string(utf8));
    }

   private:
    std::expected<void, std::string> step(std::string what) {
      if (dev_.fail) {
        if (auto f = dev_.fail(what)) return std::unexpected(*f);
      }
      dev_.log_->add(std::move(what), dev_.now_());
      return {};
    }
    FakeInputDevice& dev_;
    std::vector<InputKey> held_;
  };

  std::shared_ptr<InputLog> log_;
  Now now_;
  mutable std::mutex mu_;
  PointerPosition pointer_;
};

// Key and pointer state the tests set; counts the pointer readings.
class FakeInputState final : public InputState {
 public:
  std::expected<bool, std::string> escape_down() override {
    std::lock_guard lock(mu_);
    if (key_error) return std::unexpected(*key_error);
    return escape;
  }
  std::expected<PointerPosition, std::string> pointer() override {
    if (while_reading) while_reading();
    std::lock_guard lock(mu_);
    ++pointer_reads;
    if (!position) return std::unexpected(std::string("no pointer"));
    return *position;
  }

  void set_escape(bool down) {
    std::lock_guard lock(mu_);
    escape = down;
  }

  // With `streams`, a record of Escape changes is kept while the watcher asks for it.
  bool record_escape(bool on) override {
    std::lock_guard lock(mu_);
    record_calls.push_back(on);
    recording = on && streams;
    queued.clear();
    return recording;
  }
  std::optional<std::vector<EscapeChange>> escape_changes() override {
    std::lock_guard lock(mu_);
    if (!recording) return std::nullopt;
    return std::exchange(queued, {});
  }
  // A change as the desktop would record it (only while recording).
  void change(bool down, int64_t wall_ms, int64_t mono_ns) {
    std::lock_guard lock(mu_);
    if (recording) queued.push_back({down, wall_ms, mono_ns});
  }

  bool is_recording() {
    std::lock_guard lock(mu_);
    return recording;
  }

  bool streams = false;
  bool recording = false;
  std::vector<EscapeChange> queued;
  std::vector<bool> record_calls;
  void set_pointer(std::optional<PointerPosition> p) {
    std::lock_guard lock(mu_);
    position = p;
  }

  bool escape = false;
  std::optional<std::string> key_error;
  // Runs inside each pointer reading, before the position is read: what happens on the
  // desktop meanwhile.
  std::function<void()> while_reading;
  std::optional<PointerPosition> position = PointerPosition{0, 0};
  int pointer_reads = 0;

 private:
  std::mutex mu_;
};

}  // namespace velmar::fake
