#pragma once

#include <string>
#include <string_view>

#include "app/host/command_context.hpp"

namespace velmar {

// The privacy and security pane of macOS System Settings; no page sends it here.
inline constexpr std::string_view MACOS_PRIVACY_SETTINGS_URL =
    "x-apple.systempreferences:com.apple.preference.security";
static_assert(MACOS_PRIVACY_SETTINGS_URL.size() == 55);

// The service origin followed by "/": the first prefix `open_url` lets through.
std::string SERVICE_BASE_URL(std::string_view service_origin);

// Whether `open_url` lets the address through for that service origin.
bool is_allowed_url(std::string_view url, std::string_view service_origin);

// Service addresses handed to the system browser.
Reply open_url(CommandContext& ctx, const std::string& url);

}  // namespace velmar
