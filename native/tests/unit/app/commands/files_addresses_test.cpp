/*
 * Tests the open_url command through a fake app. Addresses under the configured origin's root, and
 * the security settings scheme with or without a query, reach the fake opener unchanged. Every
 * other form, including near misses in case, port, host suffix, user info, whitespace or control
 * characters, is refused with one fixed text, and nothing is opened. The handler's own failure
 * text is passed back. SERVICE_BASE_URL and is_allowed_url are also checked against a local origin
 * that has a port.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/commands/addresses.hpp"
#include "app/config/context.hpp"
#include "fakes/fake_app.hpp"
#include "fakes/fake_files.hpp"

namespace velmar {
namespace {

using namespace std::string_literals;

class OpenUrl : public ::testing::Test {
 protected:
  void SetUp() override {
    // Installs the shared fake opener and registers the origin before any command runs, so each
    // test starts with an empty record of opened addresses.
    app.platform().opener = opener;
    app.manage(std::make_shared<ServiceOrigin>(ServiceOrigin{"https://velmar.ai"}));
  }
  shell::Result<Json> open(const std::string& url) {
    // Every call comes from the window labelled main, and the answer is either the command's Json
    // value or its error text.
    return fake::call(app, "open_url", {{"url", url}}, "main");
  }
  fake::FakeApp app;
  std::shared_ptr<fake::FakeOpener> opener = std::make_shared<fake::FakeOpener>();
};

TEST_F(OpenUrl, AllowedAddressesReachTheHandlerUnchanged) {
  const std::string allowed[] = {
      "https://velmar.ai/connect/desktop?state=Zq3-x_9",
      "https://velmar.ai/",
      "https://velmar.ai/app/credits",
      "https://velmar.ai/download#Latest%20Build",
      "x-apple.systempreferences:com.apple.preference.security",
      "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture",
  };
  for (const auto& url : allowed) {
    // Clearing fail_open on each round keeps every address answered with null, so the record
    // checked afterwards is the whole array in order.
    opener->fail_open.reset();
    EXPECT_EQ(open(url), Json(nullptr)) << url;
  }
  // The opener records addresses verbatim, so this also shows that fragments, percent escapes and
  // queries pass through untouched.
  EXPECT_EQ(opener->opened(), std::vector<std::string>(std::begin(allowed), std::end(allowed)));
}

TEST_F(OpenUrl, EverythingElseIsRefusedAndNothingOpened) {
  // The bare origin without a trailing slash is refused. So are an upper-case scheme or host, a
  // port, plain http, a leading space, and any newline, carriage return, NUL, tab or DEL. The
  // settings scheme must name the security pane exactly.
  const std::string refused[] = {
      "https://velmar.ai",
      "https://velmar.ai@evil.example/",
      "https://velmar.ai.evil.example/",
      "https://velmar.aix/",
      "https://velmar.ai:8443/",
      "HTTPS://velmar.ai/connect/desktop?state=1",
      "https://VELMAR.AI/",
      "http://velmar.ai/",
      " https://velmar.ai/",
      "https://velmar.ai/\nhttps://evil.example/",
      "https://velmar.ai/\r",
      "https://velmar.ai/a\0b"s,
      "https://velmar.ai/\t",
      "https://velmar.ai/\x7f",
      "x-apple.systempreferences:com.apple.preference",
      "file:///etc/passwd",
      "",
  };
  for (const auto& url : refused) {
    // Every refusal carries the same fixed text, whichever rule the address broke.
    EXPECT_EQ(open(url), std::unexpected(std::string("آدرس مجاز نیست"))) << url;
  }
  // Across the whole list, no refused address ever reaches the opener.
  EXPECT_TRUE(opener->opened().empty());
}

TEST_F(OpenUrl, TheHandlersFailureIsAnswered) {
  opener->fail_open =
      "Failed to find default application for content type ‘x-scheme-handler/https’";
  // The opener's own message comes back as the error, unchanged.
  EXPECT_EQ(open("https://velmar.ai/app/credits"), std::unexpected(*opener->fail_open));
}

TEST(ServiceBaseUrl, FollowsTheConfiguredOrigin) {
  EXPECT_EQ(SERVICE_BASE_URL("http://127.0.0.1:8787"), "http://127.0.0.1:8787/");
  EXPECT_TRUE(
      is_allowed_url("http://127.0.0.1:8787/connect/desktop?state=a", "http://127.0.0.1:8787"));
  // Port 87870 begins with the configured 8787, which shows the check is not a plain prefix match.
  EXPECT_FALSE(is_allowed_url("http://127.0.0.1:87870/", "http://127.0.0.1:8787"));
  // Once a local origin is configured, the public origin is no longer allowed.
  EXPECT_FALSE(is_allowed_url("https://velmar.ai/", "http://127.0.0.1:8787"));
}

}  // namespace
}  // namespace velmar
