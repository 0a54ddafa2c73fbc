/*
 * Checks the built-in application context. It covers the content security policy text for a
 * service origin and the window, bundle, plugin and package settings that app_context assembles
 * around the embedded assets. It also checks parse_semver's strict three-part versions and
 * resolve_service_origin, which keeps the default origin unless an override names a loopback host.
 */
#include "app/config/context.hpp"

#include <gtest/gtest.h>

namespace velmar {
namespace {

// The origin appears only in connect-src and img-src. script-src is bare 'self' here, and
// serve_asset adds the page hashes to each HTML answer.
TEST(Context, PolicyHasItsSevenDirectivesInOrder) {
  EXPECT_EQ(content_security_policy("https://velmar.ai"),
            "default-src 'self'; connect-src 'self' ipc: ipc://localhost https://velmar.ai; "
            "img-src 'self' data: blob: https://velmar.ai; media-src 'self' blob:; "
            "style-src 'self' 'unsafe-inline'; font-src 'self' data:; script-src 'self'");
}

TEST(Context, BuiltInConfiguration) {
  const auto ctx = app_context(embedded_assets(), "https://velmar.ai");
  EXPECT_EQ(ctx.config.product_name, "Velmar");
  EXPECT_EQ(ctx.config.version, "0.4.0");
  EXPECT_EQ(ctx.config.identifier, "ai.velmar.desktop");
  EXPECT_EQ(ctx.config.frontend_dist, "../src");
  EXPECT_EQ(
      ctx.config.bundle_icons,
      (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                "icons/icon.icns", "icons/icon.ico"}));
  EXPECT_EQ(ctx.config.plugins.dump(), R"({"deep-link":{"desktop":{"schemes":["velmar"]}}})");
  EXPECT_EQ(ctx.package.version.text(), "0.4.0");
  EXPECT_EQ(ctx.package.description, "Velmar desktop agent");
  EXPECT_EQ(ctx.package.package_name, "velmar-desktop");
  EXPECT_EQ(ctx.injected_scripts.size(), 3u);
  EXPECT_FALSE(ctx.default_window_icon.empty());
  // 114 allowed keys = 93 framework keys + one per own command, matching acl_test's TableShape.
  EXPECT_EQ(ctx.authority.grants.allowed.size(), 114u);

  // main comes first and agent second. agent is a 520x60 bar that is hidden, frameless, not
  // resizable, always on top and kept off the taskbar, and it has no minimum size.
  ASSERT_EQ(ctx.config.windows.size(), 2u);
  const auto& main = ctx.config.windows[0];
  const auto& agent = ctx.config.windows[1];
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.url, "index.html");
  EXPECT_EQ(main.title, "ولمار");
  EXPECT_EQ(std::pair(main.width, main.height), std::pair(1180.0, 780.0));
  EXPECT_EQ(main.min_width, 760.0);
  EXPECT_EQ(main.min_height, 540.0);
  EXPECT_TRUE(main.center && main.resizable && main.focus && main.visible && main.decorations);
  EXPECT_FALSE(main.always_on_top || main.skip_taskbar);
  EXPECT_EQ(agent.label, "agent");
  EXPECT_EQ(agent.url, "agent.html");
  EXPECT_EQ(std::pair(agent.width, agent.height), std::pair(520.0, 60.0));
  EXPECT_FALSE(agent.min_width);
  EXPECT_FALSE(agent.center || agent.resizable || agent.focus || agent.visible ||
               agent.decorations);
  EXPECT_TRUE(agent.always_on_top && agent.skip_taskbar && agent.focusable);
}

TEST(Context, Versions) {
  EXPECT_EQ(parse_semver("0.4.0")->text(), "0.4.0");
  EXPECT_EQ(parse_semver("10.20.30")->minor, 20u);
  // A version needs exactly three dot-separated decimal numbers, none empty and none with a
  // leading zero. Nothing may follow, not even a bare "-".
  for (auto bad : {"", "0.4", "0.4.0.1", "01.4.0", "a.b.c", "0.4.0-", "0..0"}) {
    EXPECT_FALSE(parse_semver(bad)) << bad;
  }
}

TEST(ServiceOrigin, OverrideAcceptsLoopbackOnly) {
  EXPECT_EQ(resolve_service_origin(nullptr), "https://velmar.ai");
  EXPECT_EQ(resolve_service_origin(""), "https://velmar.ai");
  for (auto ok : {"http://127.0.0.1:8787", "http://localhost:3000", "http://[::1]:9",
                  "https://127.0.0.1", "http://localhost"}) {
    EXPECT_EQ(resolve_service_origin(ok), ok);
  }
  for (auto bad : {"https://evil.example", "http://127.0.0.1.evil.example",
                   "http://localhost.evil.example:80", "http://127.0.0.1:8787/",
                   "http://127.0.0.1:80@evil.example", "ftp://127.0.0.1", "http://127.0.0.1:",
                   "http://127.0.0.1:1234567", "127.0.0.1:8787", "http://user@localhost:1"}) {
    auto r = resolve_service_origin(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().find("VELMAR_SERVICE_ORIGIN"), std::string::npos);
  }
}

}  // namespace
}  // namespace velmar
