// The real velmar.exe, copied into the test folder beside the test runtime (a
// WebView2Loader.dll made from the fake web view), started as a person starts it and
// driven from outside through the runtime's control channel: its start, its windows and
// pages, a second start with a link, focus and visibility, its engine's failures, a
// relaunch and its end.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <windows.h>

#include <shlobj.h>

#include <algorithm>
#include <functional>
#include <regex>

#include <fmt/format.h>

#include "platform/windows/wide_text.hpp"
#include "windows/runtime/driver.hpp"
#include "windows/test_window.hpp"

namespace velmar::wintest::runtime {
namespace {

using ::testing::HasSubstr;

constexpr char kMainPage[] = "https://app.localhost/index.html";

std::filesystem::path program_copy() {
  return test_runtime_folder() / L"velmar.exe";
}

std::wstring local_app_data() {
  PWSTR raw = nullptr;
  SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &raw);
  std::wstring folder = raw ? raw : L"";
  CoTaskMemFree(raw);
  return folder;
}

// The program's top-level windows.
std::vector<HWND> windows_of(DWORD pid) {
  struct Search {
    DWORD pid;
    std::vector<HWND> found;
  } search{pid, {}};
  EnumWindows(
      [](HWND hwnd, LPARAM data) -> BOOL {
        auto* s = reinterpret_cast<Search*>(data);
        DWORD owner = 0;
        GetWindowThreadProcessId(hwnd, &owner);
        wchar_t name[64] = {};
        GetClassNameW(hwnd, name, 64);
        if (owner == s->pid && std::wstring_view(name) == L"VelmarWindow") s->found.push_back(hwnd);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

LONG_PTR style_of(HWND hwnd) {
  return GetWindowLongPtrW(hwnd, GWL_STYLE);
}
LONG_PTR ex_style_of(HWND hwnd) {
  return GetWindowLongPtrW(hwnd, GWL_EXSTYLE);
}

// One started copy of the program with its channel, its two windows found by their pages.
class WholeProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    SetEnvironmentVariableW(kControlVariable, server_.name().c_str());
    program_ = std::make_unique<Program>(program_copy());
    ASSERT_TRUE(program_->started()) << "velmar.exe did not start: error " << GetLastError();
    connection_ = server_.next();
    ASSERT_TRUE(connection_) << "the program never asked the runtime for an environment: "
                             << program_->error_stream();
    ASSERT_TRUE(find_windows(*connection_))
        << "the program has no windows with pages; it ended with "
        << program_->ended(0ms).value_or(STILL_ACTIVE) << ": " << program_->error_stream();
  }

  // Every process that loaded the runtime ends, so the next test's start is the first.
  void TearDown() override {
    for (DWORD pid : server_.pids()) end_process(pid);
    program_.reset();
  }

  // Waits until both windows have their web views and first pages, while the program runs.
  bool find_windows(Connection& c) {
    main_ = agent_ = nullptr;
    return eventually(
               [&] {
                 if (c.ended(0ms)) return true;
                 for (HWND hwnd : windows_of(c.pid())) {
                   const Json v = view(c, hwnd);
                   if (!v.contains("navigated") || v["navigated"].empty()) continue;
                   const std::string first = v["navigated"][0];
                   if (first.ends_with("/index.html")) main_ = hwnd;
                   if (first.ends_with("/agent.html")) agent_ = hwnd;
                 }
                 return main_ && agent_;
               },
               kLimit) &&
           main_ && agent_;
  }

  // The web view of the window as the runtime keeps it; empty when it has none.
  static Json view(Connection& c, HWND hwnd) {
    const Json answer = c.request("view", {{"parent", reinterpret_cast<uintptr_t>(hwnd)}});
    return answer.value("ok", Json::object());
  }
  Json view(HWND hwnd) { return view(*connection_, hwnd); }

  Json ask(const std::string& op, Json args) {
    const Json answer = connection_->request(op, std::move(args));
    EXPECT_FALSE(answer.contains("error")) << op << ": " << answer.dump();
    return answer.value("ok", Json::object());
  }

  // A message of the main page to the host, through the channel, as the page sends it.
  void main_page_posts(const std::string& text) {
    ask("post",
        {{"parent", reinterpret_cast<uintptr_t>(main_)}, {"source", kMainPage}, {"text", text}});
  }

  // The first message the main page got that matches `pattern`, waiting for it.
  std::optional<std::string> posted_to_main(const std::string& pattern) {
    const std::regex wanted(pattern);
    std::optional<std::string> found;
    eventually(
        [&] {
          for (const auto& text : view(main_).value("posted", Json::array())) {
            if (std::regex_match(text.get<std::string>(), wanted)) found = text;
          }
          return found.has_value();
        },
        kLimit);
    return found;
  }

  size_t navigations(HWND hwnd) { return view(hwnd).value("navigated", Json::array()).size(); }

  ControlServer server_;
  std::unique_ptr<Program> program_;
  std::shared_ptr<Connection> connection_;
  HWND main_ = nullptr;
  HWND agent_ = nullptr;
};

TEST_F(WholeProgram, ComesUpAsAnStaWithItsEnvironmentInLocalAppData) {
  const auto environment = connection_->event("environment");
  ASSERT_TRUE(environment);
  EXPECT_EQ(environment->at("apartment"), "sta");
  EXPECT_EQ(environment->at("result"), 0);
  const std::wstring folder = local_app_data() + L"\\ai.velmar.desktop";
  EXPECT_EQ(environment->at("folder"), win::to_utf8(folder));
  EXPECT_TRUE(std::filesystem::is_directory(folder));
}

TEST_F(WholeProgram, ShowsMainAndKeepsTheBarHiddenWithTheirStyles) {
  EXPECT_TRUE(IsWindowVisible(main_));
  EXPECT_EQ(style_of(main_) & WS_OVERLAPPEDWINDOW, WS_OVERLAPPEDWINDOW);
  EXPECT_EQ(ex_style_of(main_) & (WS_EX_NOACTIVATE | WS_EX_TOPMOST | WS_EX_TOOLWINDOW), 0);
  EXPECT_TRUE(view(main_).value("visible", false));

  // The agent's bar: a topmost tool window without a frame, built hidden.
  EXPECT_FALSE(IsWindowVisible(agent_));
  EXPECT_EQ(style_of(agent_) & (WS_POPUP | WS_CAPTION | WS_THICKFRAME), WS_POPUP);
  const LONG_PTR bar = WS_EX_TOPMOST | WS_EX_TOOLWINDOW;
  EXPECT_EQ(ex_style_of(agent_) & bar, bar);
  EXPECT_FALSE(view(agent_).value("visible", true)) << "the hidden bar's web view is visible";
  EXPECT_NE(GetForegroundWindow(), agent_);
}

TEST_F(WholeProgram, EachWindowsFirstNavigationComesAfterItsScripts) {
  for (HWND hwnd : {main_, agent_}) {
    const Json v = view(hwnd);
    ASSERT_FALSE(v.value("navigation_scripts", Json::array()).empty());
    EXPECT_GT(v["scripts"], 0);
    // The first document runs every script the window added.
    EXPECT_EQ(v["navigation_scripts"][0], v["scripts"]) << v.dump();
  }
}

TEST_F(WholeProgram, ServesItsPagesWithTypeAndPolicy) {
  struct Case {
    const char* path;
    const char* type;
    bool policy;
  };
  for (const Case& c : {Case{"/index.html", "Content-Type: text/html", true},
                        Case{"/app.js", "javascript", false}}) {
    const Json page = ask("request", {{"parent", reinterpret_cast<uintptr_t>(main_)},
                                      {"uri", std::string("https://app.localhost") + c.path}});
    ASSERT_TRUE(page.value("answered", false)) << c.path;
    EXPECT_EQ(page["status"], 200) << c.path;
    EXPECT_GT(page["size"], 0) << c.path;
    const std::string headers = page["headers"];
    EXPECT_THAT(headers, HasSubstr(c.type)) << c.path;
    EXPECT_EQ(headers.find("Content-Security-Policy: ") != std::string::npos, c.policy) << headers;
  }
}

TEST_F(WholeProgram, AnswersAPageMessageFromMain) {
  main_page_posts(R"(7:{"cmd":"app_version","args":{}})");
  EXPECT_TRUE(posted_to_main(R"(7:\{"ok":"[0-9]+\.[0-9]+\.[0-9]+[^"]*"\})"));
}

TEST_F(WholeProgram, RegistersItsLinkSchemeForTheUser) {
  const auto value = [](const wchar_t* key, const wchar_t* name) -> std::optional<std::wstring> {
    wchar_t data[1024];
    DWORD size = sizeof data;
    if (RegGetValueW(HKEY_CURRENT_USER, key, name, RRF_RT_REG_SZ, nullptr, data, &size) !=
        ERROR_SUCCESS) {
      return std::nullopt;
    }
    return std::wstring(data);
  };
  // Registered in the setup, which has run once the windows have their pages.
  std::optional<std::wstring> command;
  ASSERT_TRUE(eventually([&] {
    command = value(L"Software\\Classes\\velmar\\shell\\open\\command", nullptr);
    return command.has_value();
  }));
  EXPECT_TRUE(value(L"Software\\Classes\\velmar", L"URL Protocol"));
  EXPECT_THAT(win::to_utf8(*command), HasSubstr(win::to_utf8(program_copy().wstring())));
  EXPECT_THAT(win::to_utf8(*command), HasSubstr("%1"));
}

TEST_F(WholeProgram, ASecondStartWithALinkHandsOverAndTheMainPageHearsIt) {
  main_page_posts(R"(1:{"cmd":"plugin:event|listen","args":{"event":"deep-link://new-url"}})");
  ASSERT_TRUE(posted_to_main(R"(1:\{"ok":[0-9]+\})"));
  const std::wstring link = L"velmar://auth/callback?code=abc";
  Program second(program_copy(), {link});
  ASSERT_TRUE(second.started());
  EXPECT_EQ(second.ended(), 0u) << second.error_stream();
  EXPECT_TRUE(eventually(
      [&] {
        for (const auto& script : view(main_).value("executed", Json::array())) {
          const std::string text = script;
          if (text.find("deep-link://new-url") != std::string::npos &&
              text.find(win::to_utf8(link)) != std::string::npos) {
            return true;
          }
        }
        return false;
      },
      kLimit))
      << view(main_).dump();
}

TEST_F(WholeProgram, ActivationMovesTheFocusIntoTheView) {
  // Another window of this test takes the foreground; then the person comes back.
  TestWindow other({.title = L"elsewhere", .x = 0, .y = 0, .width = 200, .height = 120});
  ASSERT_TRUE(other.bring_forward());
  const size_t before = view(main_).value("focus_moves", 0u);
  ASSERT_TRUE(eventually([&] {
    SetForegroundWindow(main_);
    return GetForegroundWindow() == main_;
  }));
  EXPECT_TRUE(eventually([&] { return view(main_).value("focus_moves", 0u) > before; }, kLimit));
}

TEST_F(WholeProgram, HiddenOrMinimisedWindowsTellTheirViewsSo) {
  // Minimised and restored as from the task bar; hidden and shown again.
  const auto minimise = [&] { PostMessageW(main_, WM_SYSCOMMAND, SC_MINIMIZE, 0); };
  const auto restore = [&] { PostMessageW(main_, WM_SYSCOMMAND, SC_RESTORE, 0); };
  const auto hide = [&] { ShowWindow(main_, SW_HIDE); };
  const auto show = [&] { ShowWindow(main_, SW_SHOWNOACTIVATE); };
  struct Case {
    std::function<void()> away, back;
    const char* what;
  };
  for (const Case& c : {Case{minimise, restore, "minimised"}, Case{hide, show, "hidden"}}) {
    c.away();
    ASSERT_TRUE(eventually([&] { return IsIconic(main_) || !IsWindowVisible(main_); })) << c.what;
    EXPECT_TRUE(eventually([&] { return !view(main_).value("visible", true); }, kLimit)) << c.what;
    c.back();
    ASSERT_TRUE(eventually([&] { return !IsIconic(main_) && IsWindowVisible(main_); })) << c.what;
    EXPECT_TRUE(eventually([&] { return view(main_).value("visible", false); }, kLimit)) << c.what;
  }
}

TEST_F(WholeProgram, OnlyAnEndedMainFrameRendererReloadsThePage) {
  struct Case {
    const char* kind;
    bool reloads;
  };
  int call = 100;
  for (const Case& c :
       {Case{"unresponsive", false}, Case{"frame_exited", false}, Case{"render_exited", true}}) {
    const size_t before = navigations(main_);
    ask("process_fails", {{"parent", reinterpret_cast<uintptr_t>(main_)}, {"kind", c.kind}});
    if (c.reloads) {
      EXPECT_TRUE(eventually([&] { return navigations(main_) == before + 1; }, kLimit)) << c.kind;
      EXPECT_EQ(view(main_)["navigated"].back(), kMainPage) << c.kind;
      continue;
    }
    // The page still answers, from the document it had.
    ++call;
    main_page_posts(fmt::format(R"({}:{{"cmd":"app_version","args":{{}}}})", call));
    EXPECT_TRUE(posted_to_main(fmt::format(R"({}:\{{"ok":.*)", call))) << c.kind;
    EXPECT_EQ(navigations(main_), before) << c.kind << " reloaded the page";
  }
  EXPECT_EQ(program_->ended(0ms), std::nullopt) << "the program ended";
}

TEST_F(WholeProgram, AfterItsBrowserProcessEndsItMakesItsWebViewsAgain) {
  ask("browser_exits", Json::object());
  // A new environment, or the end with the start error's code and text; never windows
  // that answer nothing.
  ASSERT_TRUE(eventually(
      [&] { return connection_->events("environment").size() >= 2 || program_->ended(0ms); },
      kLimit));
  if (const auto code = program_->ended(0ms)) {
    EXPECT_EQ(*code, 101u);
    EXPECT_THAT(program_->error_stream(), HasSubstr("Velmar could not start: "));
    return;
  }
  EXPECT_EQ(connection_->events("environment").back().at("result"), 0);
  ASSERT_TRUE(eventually(
      [&] {
        return find_windows(*connection_) && !view(main_).value("closed", true) &&
               !view(agent_).value("closed", true);
      },
      kLimit));
  for (HWND hwnd : {main_, agent_}) {
    const Json v = view(hwnd);
    EXPECT_EQ(v["navigation_scripts"][0], v["scripts"]);
  }
  EXPECT_TRUE(view(main_).value("visible", false));
  main_page_posts(R"(3:{"cmd":"app_version","args":{}})");
  EXPECT_TRUE(posted_to_main(R"(3:\{"ok":.*)"));
}

TEST_F(WholeProgram, RelaunchStartsTheNewProcessAfterTheOldBrowserEnded) {
  // Never answered: the process ends for the new one.
  connection_->request("post", {{"parent", reinterpret_cast<uintptr_t>(main_)},
                                {"source", kMainPage},
                                {"text", R"(1:{"cmd":"relaunch","args":{}})"}});
  const auto next = server_.next();
  ASSERT_TRUE(next) << "no new process: " << program_->error_stream();
  EXPECT_NE(next->pid(), connection_->pid());
  const auto exited = connection_->event("browser_exited");
  ASSERT_TRUE(exited) << "the old browser process never ended";
  const auto hello = next->event("hello");
  ASSERT_TRUE(hello);
  EXPECT_LE(exited->at("at").get<unsigned long long>(),
            hello->at("created").get<unsigned long long>())
      << "the new process started before the old browser process ended";
  EXPECT_EQ(program_->ended(), 0u);
  // The new process is the instance, with its windows.
  EXPECT_TRUE(find_windows(*next));
}

TEST_F(WholeProgram, ClosingMainEndsItWithZero) {
  PostMessageW(main_, WM_CLOSE, 0, 0);
  EXPECT_EQ(program_->ended(), 0u) << program_->error_stream();
  EXPECT_TRUE(connection_->ended());
}

}  // namespace
}  // namespace velmar::wintest::runtime
