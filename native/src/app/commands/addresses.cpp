#include "app/commands/addresses.hpp"

#include <algorithm>

#include "app/config/context.hpp"
#include "app/host/texts.hpp"
#include "platform/system_opener.hpp"

namespace velmar {

namespace {
bool is_control(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7F;
}
}  // namespace

std::string SERVICE_BASE_URL(std::string_view service_origin) {
  return std::string(service_origin) + "/";
}

bool is_allowed_url(std::string_view url, std::string_view service_origin) {
  // A control character could split or end the address inside the handler, so that it
  // opens something other than what the prefix test saw.
  if (std::ranges::any_of(url, is_control)) return false;
  return url.starts_with(SERVICE_BASE_URL(service_origin)) ||
         url.starts_with(MACOS_PRIVACY_SETTINGS_URL);
}

Reply open_url(CommandContext& ctx, const std::string& url) {
  if (!is_allowed_url(url, ctx.app.state<ServiceOrigin>().origin)) {
    return std::unexpected(kAddressText);
  }
  if (auto opened = ctx.platform.opener->open_with_system(url); !opened) {
    return std::unexpected(std::move(opened.error()));
  }
  return Json(nullptr);
}

}  // namespace velmar
