#pragma once
// config/: the built-in configuration, manifests, grants and the embedded assets. This
// header: the configuration and the start record it fills for the window framework.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "app/config/assets.hpp"
#include "app/host/command_context.hpp"
#include "shell/acl.hpp"
#include "shell/builder.hpp"
#include "shell/json.hpp"
#include "shell/shell.hpp"

namespace velmar {

inline constexpr std::string_view kProductName = "Velmar";
inline constexpr std::string_view kVersion = "0.4.0";
inline constexpr std::string_view kIdentifier = "ai.velmar.desktop";
inline constexpr std::string_view kUrlScheme = "velmar";

struct SemVer {
  uint64_t major = 0, minor = 0, patch = 0;
  std::string text() const;
};
std::expected<SemVer, std::string> parse_semver(std::string_view text);

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<shell::WindowConfig> windows;  // "main", then "agent"
  std::string csp;
  std::string frontend_dist;
  std::vector<std::string> bundle_icons;
  Json plugins;
  bool with_global_bridge = true;
};

struct AppContext {
  AppConfig config;
  PackageInfo package;
  std::vector<uint8_t> default_window_icon;  // PNG; empty when it cannot be loaded
  AssetTable assets;
  shell::PermissionAuthority authority;
  std::vector<std::string> injected_scripts;
  std::string service_origin;
};

// The service origin: a build-time default, overridden at run time (environment) for
// loopback origins only. The answer's error is the start-up message for a refused value.
inline constexpr std::string_view kServiceOriginVariable = "VELMAR_SERVICE_ORIGIN";
std::string_view default_service_origin();
std::expected<std::string, std::string> resolve_service_origin(const char* override_value);
bool is_loopback_origin(std::string_view origin);

// The service origin in effect, registered as shared state for the command bodies.
struct ServiceOrigin {
  std::string origin;
};

// The origin the bridge's calls use, as the policy names it.
inline constexpr std::string_view kIpcOrigin = "ipc://localhost";

std::string content_security_policy(std::string_view service_origin);
shell::WindowConfig main_window_config();
shell::WindowConfig agent_window_config();

AppContext app_context(AssetTable assets, std::string service_origin);
// The body of the start-up thread.
AppContext build_context(AssetTable assets, std::string service_origin);
// What the window framework starts with: the windows, grants, bridge scripts and pages.
shell::StartRecord start_record(AppContext context);

// Answers the package version text.
Reply app_version();

}  // namespace velmar
