#pragma once
// The monitors of a capture backend's latest listing, answered by id: the ids are the
// positions in that listing. The table itself is not locked; ListedScreenCapture holds it
// under the backend's lock.

#include <cstdint>
#include <expected>
#include <mutex>
#include <string>
#include <vector>

#include "platform/screen_capture.hpp"

namespace velmar {

struct MonitorRect {
  int32_t x = 0, y = 0;
  uint32_t width = 0, height = 0;
  bool primary = false;
};

class MonitorTable {
 public:
  // Replaces the listing; answers the new ids.
  std::vector<MonitorId> replace(std::vector<MonitorRect> monitors) {
    monitors_ = std::move(monitors);
    std::vector<MonitorId> ids(monitors_.size());
    for (MonitorId i = 0; i < ids.size(); ++i) ids[i] = i;
    return ids;
  }

  std::expected<MonitorRect, std::string> find(MonitorId m) const {
    if (m >= monitors_.size()) return std::unexpected("the monitor is no longer there");
    return monitors_[m];
  }
  std::expected<bool, std::string> is_primary(MonitorId m) const {
    auto r = find(m);
    if (!r) return std::unexpected(r.error());
    return r->primary;
  }
  std::expected<MonitorPoint, std::string> position(MonitorId m) const {
    auto r = find(m);
    if (!r) return std::unexpected(r.error());
    return MonitorPoint{r->x, r->y};
  }
  std::expected<MonitorSize, std::string> size(MonitorId m) const {
    auto r = find(m);
    if (!r) return std::unexpected(r.error());
    return MonitorSize{r->width, r->height};
  }

 private:
  std::vector<MonitorRect> monitors_;
};

// A capture backend whose monitor queries are answered from its latest listing; the backend
// lists the monitors and captures, each under `mu_`.
class ListedScreenCapture : public ScreenCapture {
 public:
  std::expected<bool, std::string> monitor_is_primary(MonitorId m) override {
    std::lock_guard lock(mu_);
    return monitors_.is_primary(m);
  }
  std::expected<MonitorPoint, std::string> monitor_position(MonitorId m) override {
    std::lock_guard lock(mu_);
    return monitors_.position(m);
  }
  std::expected<MonitorSize, std::string> monitor_size(MonitorId m) override {
    std::lock_guard lock(mu_);
    return monitors_.size(m);
  }

 protected:
  std::mutex mu_;
  MonitorTable monitors_;
};

}  // namespace velmar
