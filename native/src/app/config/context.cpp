/*
 * Builds the program's start-up configuration: the version, the service origin, the content
 * security policy, the two window configurations, the permission grants and the embedded pages.
 * app_context gathers all of it into an AppContext, and start_record moves the parts the window
 * framework needs into its StartRecord, including a page server closure over the asset table and
 * the policy text. The service origin is resolved before either runs and ends up both in the
 * policy and in the record.
 */
#include "app/config/context.hpp"

#include <fmt/format.h>
#include <charconv>
#include <stdexcept>

#include "app/config/grants.hpp"
#include "app/host/texts.hpp"

#ifndef VELMAR_DEFAULT_SERVICE_ORIGIN
#define VELMAR_DEFAULT_SERVICE_ORIGIN "https://velmar.ai"
#endif

namespace velmar {

std::string SemVer::text() const {
  return fmt::format("{}.{}.{}", major, minor, patch);
}

std::expected<SemVer, std::string> parse_semver(std::string_view text) {
  SemVer v;
  uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  const char* p = text.data();
  const char* end = text.data() + text.size();
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      if (p == end || *p != '.') return std::unexpected("unexpected character in version");
      ++p;
    }
    // A part may not be empty, and may start with '0' only when it is exactly "0": "0.4.0" passes,
    // "1.02.3" and "1..3" are refused.
    if (p == end || (*p == '0' && p + 1 != end && p[1] != '.')) {
      return std::unexpected("invalid leading zero or empty version part");
    }
    // from_chars reads decimal digits into the 64-bit part and reports an error when there are
    // none or the number does not fit.
    auto [next, ec] = std::from_chars(p, end, *parts[i]);
    if (ec != std::errc()) return std::unexpected("invalid version number");
    p = next;
  }
  // Text after the third part, such as "1.2.3-beta", is refused rather than ignored.
  if (p != end) return std::unexpected("unexpected character after version");
  return v;
}

std::string_view default_service_origin() {
  return VELMAR_DEFAULT_SERVICE_ORIGIN;
}

bool is_loopback_origin(std::string_view origin) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (!origin.starts_with(scheme)) continue;
    std::string_view rest = origin.substr(scheme.size());
    for (std::string_view host : {"127.0.0.1", "localhost", "[::1]"}) {
      if (!rest.starts_with(host)) continue;
      std::string_view port = rest.substr(host.size());
      if (port.empty()) return true;
      if (port[0] != ':' || port.size() < 2 || port.size() > 6) return false;
      for (char c : port.substr(1)) {
        if (c < '0' || c > '9') return false;
      }
      return true;
    }
  }
  return false;
}

std::expected<std::string, std::string> resolve_service_origin(const char* override_value) {
  // An unset or empty override keeps the build-time default, which is not itself checked against
  // the loopback rule.
  if (override_value == nullptr || *override_value == '\0') {
    return std::string(default_service_origin());
  }
  std::string_view v = override_value;
  if (!is_loopback_origin(v)) {
    return std::unexpected(
        fmt::format("{} must be a loopback origin such as http://127.0.0.1:8787 (got \"{}\")",
                    kServiceOriginVariable, v));
  }
  return std::string(v);
}

// The service origin is allowed for connections and images; script-src stays at 'self' here and
// gets its hashes per page when serve_asset answers an HTML file.
std::string content_security_policy(std::string_view service_origin) {
  return fmt::format(
      "default-src 'self'; connect-src 'self' ipc: {} {}; img-src 'self' data: blob: {}; "
      "media-src 'self' blob:; style-src 'self' 'unsafe-inline'; font-src 'self' data:; "
      "script-src 'self'",
      kIpcOrigin, service_origin, service_origin);
}

shell::WindowConfig main_window_config() {
  shell::WindowConfig w;
  w.label = "main";
  w.url = "index.html";
  w.title = kWindowTitle;
  w.width = 1180;
  w.height = 780;
  w.min_width = 760;
  w.min_height = 540;
  w.center = true;
  w.resizable = true;
  w.focus = true;
  w.visible = true;
  w.decorations = true;
  w.always_on_top = false;
  w.skip_taskbar = false;
  w.title_bar_overlay = true;
  w.hidden_title = true;
  return w;
}

// The agent window starts hidden, unfocused and out of the taskbar; the edge frame finds it by the
// label "agent".
shell::WindowConfig agent_window_config() {
  shell::WindowConfig w;
  w.label = "agent";
  w.url = "agent.html";
  w.title = kWindowTitle;
  w.width = 520;
  w.height = 60;
  w.center = false;
  w.resizable = false;
  w.focus = false;
  w.visible = false;
  w.decorations = false;
  w.always_on_top = true;
  w.skip_taskbar = true;
  return w;
}

AppContext app_context(AssetTable assets, std::string service_origin) {
  AppContext ctx;
  auto& c = ctx.config;
  c.product_name = kProductName;
  c.version = kVersion;
  c.identifier = kIdentifier;
  // The order "main" then "agent" is the one the AppConfig field documents.
  c.windows = {main_window_config(), agent_window_config()};
  c.csp = content_security_policy(service_origin);
  c.frontend_dist = "../src";
  c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                    "icons/icon.icns", "icons/icon.ico"};
  c.plugins = Json{{"deep-link", {{"desktop", {{"schemes", {kUrlScheme}}}}}}};
  c.with_global_bridge = true;

  ctx.assets = assets;
  // A missing or undecodable icon leaves an empty vector rather than failing start-up.
  ctx.default_window_icon = ctx.assets.read_asset("/icon.png").value_or(std::vector<uint8_t>{});

  // A version that does not parse stops start-up with an exception.
  auto version = parse_semver(kVersion);
  if (!version) throw std::runtime_error("called `Result::unwrap()` on an `Err` value");
  ctx.package = {std::string(kProductName), *version, "", "Velmar desktop agent", "velmar-desktop"};
  // Building the authority throws on any permission reference that does not resolve, so a bad
  // grant table stops start-up here.
  ctx.authority = build_permission_authority();
  ctx.injected_scripts = embedded_bridge_scripts();
  ctx.service_origin = std::move(service_origin);
  return ctx;
}

AppContext build_context(AssetTable assets, std::string service_origin) {
  return app_context(assets, std::move(service_origin));
}

// Takes the context by value and moves its parts out, so the context must not be relied on after
// this call.
shell::StartRecord start_record(AppContext context) {
  shell::StartRecord start;
  start.product_name = std::move(context.config.product_name);
  const SemVer& v = context.package.version;
  start.version = {v.major, v.minor, v.patch};
  start.windows = std::move(context.config.windows);
  start.default_window_icon = std::move(context.default_window_icon);
  start.authority = std::move(context.authority);
  // Bridge scripts are handed over only when the global bridge is enabled; otherwise the record
  // keeps its own default.
  if (context.config.with_global_bridge)
    start.injected_scripts = std::move(context.injected_scripts);
  start.service_origin = std::move(context.service_origin);
  // The closure keeps a copy of the asset table, whose spans still point into the embedded data,
  // and the policy text, so each page request runs serve_asset with no other state.
  start.serve_page = [assets = context.assets, policy = std::move(context.config.csp)](
                         std::string_view path) -> std::optional<shell::ServedPage> {
    auto found = serve_asset(assets, path, policy);
    if (!found) return std::nullopt;
    return shell::ServedPage{std::move(found->body), std::move(found->content_type),
                             std::move(found->content_security_policy)};
  };
  return start;
}

Reply app_version() {
  // Parses the same constant app_context parses at start-up.
  return Json(parse_semver(kVersion)->text());
}

}  // namespace velmar
