#include "app/see_act/inspect.hpp"

#include "app/host/state.hpp"
#include "app/see_act/screen_map.hpp"

namespace velmar {

Json serialize_element_info(const ElementInfo& info) {
  Json j = Json::object();
  j["name"] = info.name;
  j["role"] = info.role;
  j["password"] = info.password;
  return j;
}

Reply inspect(CommandContext& ctx, int32_t x, int32_t y) {
  const auto geometry = ctx.state.capture_geometry.get();
  if (!geometry) return std::unexpected(kNoScreenshotText);
  const ScreenPoint p = map_to_screen(*geometry, x, y);
  Accessibility& a11y = *ctx.platform.accessibility;
  auto info = ctx.pools.run_blocking([&a11y, p] { return a11y.element_at_point(p.x, p.y); });
  if (!info) return std::unexpected(info.error());
  return serialize_element_info(*info);
}

Reply request_perm(CommandContext&, const std::string&) {
  return Json(true);
}

}  // namespace velmar
