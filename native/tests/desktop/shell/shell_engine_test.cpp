// The GTK/WebKit window framework with the real pages, grants and dispatcher, driven
// in-process: scripts run in the real pages through the views, windows are checked on
// the real X server.

#include "desktop/engine_support.hpp"
// XTest and the shape extension after X11's base headers.
#include <X11/extensions/XTest.h>
#include <X11/extensions/shape.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>
#include <tuple>

#include "app/commands/overlay.hpp"
#include "app/config/context.hpp"
#include "app/host/dispatch.hpp"
#include "app/host/lifecycle.hpp"
#include "app/host/state.hpp"
#include "fakes/fake_files.hpp"
#include "platform/platform.hpp"
#include "shell/call_intake.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "shell/task_pool.hpp"

namespace velmar {
namespace {

namespace fs = std::filesystem;
using shell::gtk::GtkApp;
using shell::gtk::GtkShellWindow;
using namespace engine;

bool is_app_origin_uri(const char* uri) {
  return uri && shell::gtk::is_app_origin(uri);
}

class ShellEngine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home_ = fs::temp_directory_path() / ("velmar-engine-" + std::to_string(getpid()));
    fs::create_directories(home_);
    setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home_ / "cache").c_str(), 1);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";

    AppContext ctx = app_context(embedded_assets(), "http://127.0.0.1:9");
    ctx.config.windows.push_back(bar_config("frame-t", 0, 0, 400, 4));
    app_ = std::make_unique<GtkApp>(start_record(std::move(ctx)), shell::gtk::GtkAppOptions{});
    app_->manage(std::make_shared<AppState>());
    auto platform = std::make_shared<Platform>();
    // The main page asks for the stored key at its start.
    platform->credentials = std::make_shared<fake::FakeCredentialStore>();
    app_->manage(platform);
    app_->manage(std::make_shared<shell::TaskPools>());
    app_->set_link_schemes({"velmar"});
    app_->set_dispatcher(dispatch_command);
    ASSERT_TRUE(app_->create_configured_windows());
    for (const char* label : {"main", "agent", "frame-t"}) {
      ASSERT_TRUE(pump_until([&] { return page_ready(label); })) << label << " did not load";
    }
  }
  static void TearDownTestSuite() {
    app_.reset();
    pump_until([] { return false; }, std::chrono::milliseconds(50));
    std::error_code ec;
    fs::remove_all(home_, ec);
  }

  static GtkShellWindow& window(const std::string& label) { return engine::window(*app_, label); }
  static bool page_ready(const std::string& label) { return engine::page_ready(*app_, label); }
  static JsonIn run_js(const std::string& label, const std::string& body) {
    return engine::run_js(*app_, label, body);
  }
  static JsonIn invoke(const std::string& label, const std::string& cmd,
                       const std::string& args_js = "{}") {
    return engine::invoke(*app_, label, cmd, args_js);
  }

  // A Downloads folder for save_download while it lives.
  struct Downloads {
    fs::path dir;
    explicit Downloads(const fs::path& home) : dir(home / "Downloads") {
      fs::create_directories(dir);
      auto folders = std::make_shared<fake::FakeUserFolders>();
      folders->downloads = dir;
      auto& platform = app_->state<Platform>();
      platform.folders = folders;
      platform.opener = std::make_shared<fake::FakeOpener>();
    }
    ~Downloads() {
      auto& platform = app_->state<Platform>();
      platform.folders.reset();
      platform.opener.reset();
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
    Downloads(const Downloads&) = delete;
    Downloads& operator=(const Downloads&) = delete;
  };

  static inline fs::path home_;
  static inline std::unique_ptr<GtkApp> app_;
};

TEST_F(ShellEngine, GrantedCommandsReachTheDispatcherAndOthersAreRefused) {
  struct Case {
    const char* window;
    const char* cmd;
    const char* args;
    JsonIn expected;
  } cases[] = {
      {"main", "platform_name", "{}", {{"ok", "windows"}}},
      {"agent", "app_version", "{}", {{"ok", "0.4.0"}}},
      {"main", "capture", "{}", {{"err", "Command capture not allowed by ACL"}}},
      {"agent", "key_get", "{}", {{"err", "Command key_get not allowed by ACL"}}},
      {"main", "Platform_name", "{}", {{"err", "Command Platform_name not allowed by ACL"}}},
      {"main", "no_such", "{}", {{"err", "Command no_such not allowed by ACL"}}},
      {"main",
       "plugin:deep-link|get_current",
       "{}",
       {{"err", "Command plugin:deep-link|get_current not allowed by ACL"}}},
      {"frame-t", "platform_name", "{}", {{"err", "Command platform_name not allowed by ACL"}}},
      {"frame-t",
       "plugin:event|listen",
       "{event: 'agent'}",
       {{"err", "Command plugin:event|listen not allowed by ACL"}}},
      {"agent",
       "plugin:window|start_dragging",
       "{}",
       {{"err", "Command plugin:window|start_dragging not allowed by ACL"}}},
      {"main",
       "plugin:app|version",
       "{}",
       {{"err", "Command plugin:app|version is not supported by this window framework"}}},
      // Raw bytes reach the dispatcher as bytes.
      {"main",
       "key_set",
       "new Uint8Array([1, 2])",
       {{"err",
         "invalid args `key` for command `key_set`: command key_set expected a value for key key "
         "but the IPC call used a bytes payload"}}},
      {"main", "plugin:window|internal_toggle_maximize", "{}", {{"ok", nullptr}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(invoke(c.window, c.cmd, c.args), c.expected) << c.window << " " << c.cmd;
  }
  // The toggle above maximised "main"; put it back.
  EXPECT_EQ(invoke("main", "plugin:window|internal_toggle_maximize"), (JsonIn{{"ok", nullptr}}));
}

TEST_F(ShellEngine, TheBridgeCarriesTheServiceOrigin) {
  EXPECT_EQ(run_js("main", "return window.__HOST__.serviceOrigin;"), "http://127.0.0.1:9");
  EXPECT_EQ(run_js("agent", "return typeof window.__HOST__.opener.openUrl;"), "function");
}

TEST_F(ShellEngine, ListenersGetEventsUntilTheyUnlisten) {
  EXPECT_EQ(run_js("main", R"(
    window.__got = [];
    window.__off = await window.__HOST__.event.listen("probe", (e) => window.__got.push(e));
    return true;)"),
            true);
  ASSERT_TRUE(app_->emit("probe", Json{{"n", 1}}));
  // From another thread too: posted to the loop.
  std::thread([] { ASSERT_TRUE(app_->emit_to("main", "probe", Json::array({2}))); }).join();
  ASSERT_TRUE(pump_until([] { return run_js("main", "return window.__got.length;") == 2; }));
  EXPECT_EQ(
      run_js("main", "return window.__got;"),
      JsonIn::parse(R"([{"event":"probe","payload":{"n":1}},{"event":"probe","payload":[2]}])"));

  EXPECT_EQ(run_js("main", "await window.__off(); return true;"), true);
  ASSERT_TRUE(app_->emit("probe", Json(3)));
  EXPECT_EQ(run_js("main", "return window.__got.length;"), 2);
  EXPECT_EQ(invoke("main", "plugin:event|listen", "{event: 'bad name'}"),
            (JsonIn{{"err",
                     "invalid event name `bad name`: only alphanumeric, '-', '/', ':' and '_' "
                     "are permitted"}}));
}

TEST_F(ShellEngine, DeepLinkOfASecondStartReachesListenersOnce) {
  run_js("main", R"(
    window.__links = [];
    await window.__HOST__.event.listen("deep-link://new-url", (e) => window.__links.push(e.payload));
    return true;)");
  on_second_instance(*app_, {"/usr/bin/velmar", "velmar://open?x=1"}, "/");
  on_second_instance(*app_, {"/usr/bin/velmar", "velmar://open", "more"}, "/");
  on_second_instance(*app_, {"/usr/bin/velmar", "https://velmar.ai"}, "/");
  ASSERT_TRUE(pump_until([] { return run_js("main", "return window.__links.length;") == 1; }));
  EXPECT_EQ(run_js("main", "return window.__links;"), JsonIn::parse(R"([["velmar://open?x=1"]])"));
  EXPECT_EQ(app_->current_link(), "velmar://open?x=1");
}

TEST_F(ShellEngine, ThePolicyRefusesInlineScriptsAndForeignConnections) {
  const JsonIn inline_script = run_js("main", R"(
    const refused = new Promise((ok) => document.addEventListener("securitypolicyviolation",
        (e) => ok(e.violatedDirective), { once: true }));
    const s = document.createElement("script");
    s.textContent = "window.__inline = 1";
    document.head.appendChild(s);
    return { directive: await refused, ran: window.__inline === 1 };)");
  EXPECT_EQ(inline_script["ran"], false);
  EXPECT_TRUE(inline_script["directive"].get<std::string>().starts_with("script-src"));

  const JsonIn fetched = run_js("main", R"(
    try { await fetch("http://127.0.0.2:9/x"); return "fetched"; }
    catch (e) { return "refused"; })");
  EXPECT_EQ(fetched, "refused");
  // The refusal is the policy's, not the network's.
  const JsonIn directive = run_js("main", R"(
    const seen = new Promise((ok) => document.addEventListener("securitypolicyviolation",
        (e) => ok(e.blockedURI), { once: true }));
    fetch("http://example.invalid/y").catch(() => {});
    return await seen;)");
  EXPECT_EQ(directive, "http://example.invalid/y");

  const JsonIn page = run_js("main", R"(
    const r = await fetch("/agent");
    return { csp: r.headers.get("content-security-policy"),
             agent: (await r.text()).includes("agent.js") };)");
  EXPECT_EQ(page["agent"], true);
  EXPECT_TRUE(page["csp"].get<std::string>().starts_with(
      "default-src 'self'; connect-src 'self' ipc: ipc://localhost http://127.0.0.1:9;"))
      << page["csp"];
}

TEST_F(ShellEngine, EveryAssetIsServedWithItsMediaType) {
  const JsonIn types = run_js("main", R"(
    const out = {};
    for (const path of ["/index.html", "/app.js", "/app.css", "/agent.html", "/agent.js",
                        "/style.css", "/frame.html", "/fonts/YekanBakh-Regular.woff2",
                        "/fonts/YekanBakh-Bold.woff2", "/icon.png", "/", "/agent", "/no.js"]) {
      const r = await fetch(path);
      out[path] = [r.headers.get("content-type"), (await r.blob()).type];
    }
    return out;)");
  const std::pair<const char*, const char*> expected[] = {
      {"/index.html", "text/html"},
      {"/app.js", "text/javascript"},
      {"/app.css", "text/css"},
      {"/agent.html", "text/html"},
      {"/agent.js", "text/javascript"},
      {"/style.css", "text/css"},
      {"/frame.html", "text/html"},
      {"/fonts/YekanBakh-Regular.woff2", "font/woff2"},
      {"/fonts/YekanBakh-Bold.woff2", "font/woff2"},
      {"/icon.png", "image/png"},
      // Paths answered with another file take that file's type.
      {"/", "text/html"},
      {"/agent", "text/html"},
      {"/no.js", "text/html"},
  };
  for (const auto& [path, type] : expected) {
    EXPECT_EQ(types[path], JsonIn::array({type, type})) << path;
  }
}

TEST_F(ShellEngine, ArgumentsNestedTooDeepAreRefusedAtTheDoorAndTheProgramGoesOn) {
  // The message as the bridge posts it, written as text: the page's own serialiser would
  // give up on such a value before sending it.
  const JsonIn answers = run_js("agent", R"(
    const post = (text) => window.webkit.messageHandlers.__host.postMessage(text);
    const deep = (cmd, n) => `{"cmd":"${cmd}","args":{"detail":${"[".repeat(n)}${"]".repeat(n)}}}`;
    const out = [];
    for (const [cmd, n] of [["report", 100000], ["key_get", 100000], ["report", 128],
                            ["report", 127]]) {
      out.push(JSON.parse(await post(deep(cmd, n))));
    }
    return out;)");
  const JsonIn refusal = {{"err", "the call's arguments nest deeper than 128 levels"}};
  ASSERT_EQ(answers.size(), 4u) << answers;
  EXPECT_EQ(answers[0], refusal);
  // Before the grant check: an ungranted command gets the same answer.
  EXPECT_EQ(answers[1], refusal);
  EXPECT_EQ(answers[2], refusal);
  EXPECT_EQ(answers[3], (JsonIn{{"ok", nullptr}}));
  EXPECT_EQ(invoke("agent", "app_version"), (JsonIn{{"ok", "0.4.0"}}));
}

TEST_F(ShellEngine, LongTextsAndBytesArriveWholeAndACallPastTheBoundIsRefused) {
  const Downloads saves(home_);
  const fs::path& downloads = saves.dir;

  // 3 MiB of every byte value: a long Base64 text of several parts, saved whole.
  const JsonIn saved = run_js("main", R"(
    const bytes = new Uint8Array(3 << 20);
    for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 7 + (i >> 11)) & 255;
    let binary = "";
    for (let i = 0; i < bytes.length; i += 0x8000) {
      binary += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return await window.__HOST__.core.invoke("save_download", {name: "big.bin", data: btoa(binary)});)");
  ASSERT_EQ(saved, (downloads / "big.bin").string()) << saved;
  std::ifstream in(downloads / "big.bin", std::ios::binary);
  const std::string written((std::istreambuf_iterator<char>(in)), {});
  ASSERT_EQ(written.size(), size_t{3} << 20);
  for (size_t i = 0; i < written.size(); ++i) {
    ASSERT_EQ(static_cast<uint8_t>(written[i]), ((i * 7 + (i >> 11)) & 255)) << i;
  }

  // Calls made together while parts go out a few at a time: each gets its own answer.
  const JsonIn together = run_js("main", R"(
    const invoke = window.__HOST__.core.invoke;
    const data = (c) => btoa(c.repeat(3 << 20));
    // What the caller changes after the call is not what was sent.
    const args = {name: "c.bin", data: data("c")};
    const calls = [
      invoke("save_download", {name: "a.bin", data: data("a")}),
      invoke("app_version"),
      invoke("save_download", {name: "b.bin", data: data("b")}),
      invoke("app_version", new Uint8Array(3 << 20)),
      invoke("save_download", args),
    ];
    args.name = "d.bin";
    args.data = data("d");
    return await Promise.all(calls);)");
  ASSERT_EQ(together,
            (JsonIn{(downloads / "a.bin").string(), "0.4.0", (downloads / "b.bin").string(),
                    "0.4.0", (downloads / "c.bin").string()}))
      << together;
  for (const char c : {'a', 'b', 'c'}) {
    EXPECT_EQ(fs::file_size(downloads / (std::string(1, c) + ".bin")), size_t{3} << 20);
    std::ifstream file(downloads / (std::string(1, c) + ".bin"), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}),
              std::string(size_t{3} << 20, c));
  }

  // Bytes arrive as bytes, a command taking arguments refuses them.
  EXPECT_EQ(invoke("agent", "app_version", "new Uint8Array(5 << 20)"), (JsonIn{{"ok", "0.4.0"}}));
  EXPECT_EQ(invoke("agent", "watch", "new Uint8Array([1, 2, 3])"),
            (JsonIn{{"err",
                     "invalid args `on` for command `watch`: command watch expected a value for "
                     "key on but the IPC call used a bytes payload"}}));

  // Past the bound the call is refused, and the next one is served.
  EXPECT_EQ(invoke("agent", "app_version", "{pad: 'x'.repeat((256 << 20) + 1)}"),
            (JsonIn{{"err", "the call is larger than 256 MiB"}}));
  EXPECT_EQ(invoke("agent", "app_version"), (JsonIn{{"ok", "0.4.0"}}));
}

TEST_F(ShellEngine, CallsWithoutPartsAreAnsweredWhileLongCallsPartsAreComing) {
  const Downloads saves(home_);
  // Each long call is 96 parts or more; the plain calls are made after them.
  const JsonIn order = run_js("main", R"(
    const invoke = window.__HOST__.core.invoke;
    const order = [];
    const note = (name) => () => order.push(name);
    await Promise.all([
      invoke("save_download", {name: "long.bin", data: "A".repeat(32 << 20)}).then(note("save")),
      invoke("app_version", new Uint8Array(24 << 20)).then(note("bytes")),
      invoke("agent_stop").then(note("stop")),
      invoke("platform_name").then(note("platform")),
    ]);
    return order;)");
  EXPECT_EQ(order, JsonIn::parse(R"(["stop", "platform", "save", "bytes"])"));
  EXPECT_EQ(fs::file_size(saves.dir / "long.bin"), size_t{24} << 20);
}

TEST_F(ShellEngine, ALongTextArrivesAsItStands) {
  const Downloads saves(home_);
  // Base64 with one character out of its alphabet: the decoder names its first byte and
  // where it is in the UTF-8 text, so each shows the text arrived whole, byte for byte.
  const struct {
    const char* what;
    const char* data;
    const char* error;
  } cases[] = {
      {"a NUL in a later part", "'A'.repeat(300000) + '\\0AAA'",
       "Invalid symbol 0, offset 300000."},
      {"a pair of surrogates where a part would end", "'A'.repeat(262143) + '😀' + 'A'.repeat(1001)",
       "Invalid symbol 240, offset 262143."},
      {"quotes and a line break starting a part", "'A'.repeat(262144) + '\"\\\\\\n' + 'A'",
       "Invalid symbol 34, offset 262144."},
      {"Persian", "'A'.repeat(400000) + 'سلام'", "Invalid symbol 216, offset 400000."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(invoke("main", "save_download", std::string("{name: 'x.bin', data: ") + c.data + "}"),
              (JsonIn{{"err", c.error}}))
        << c.what;
  }
  EXPECT_TRUE(fs::is_empty(saves.dir));
}

TEST_F(ShellEngine, ALongTextThatIsNotUnicodeIsRefusedWhole) {
  const Downloads saves(home_);
  const std::string unreadable = shell::unreadable_text();
  struct Case {
    const char* what;
    const char* data;
  } cases[] = {
      // Its first part cannot be read; the parts after it alone are "QUJD" ("ABC").
      {"first part", "'\\uD800' + 'A'.repeat(262143) + 'QUJD'"},
      {"a later part", "'QUJD'.repeat(65536) + 'AAA\\uDC00' + 'A'.repeat(262144)"},
      {"the last part", "'QUJD'.repeat(65536) + '\\uD800'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(
        invoke("main", "save_download", std::string("{name: 'cut.bin', data: ") + c.data + "}"),
        (JsonIn{{"err", unreadable}}))
        << c.what;
    EXPECT_FALSE(fs::exists(saves.dir / "cut.bin")) << c.what;
  }
  // The next call with parts is taken whole.
  EXPECT_EQ(invoke("main", "save_download", "{name: 'whole.bin', data: 'QUJD'.repeat(65537)}"),
            (JsonIn{{"ok", (saves.dir / "whole.bin").string()}}));
}

TEST_F(ShellEngine, AWindowNeverLeavesTheAppOrigin) {
  run_js("main", "window.__marker = 7; location.href = 'https://example.com/'; return true;");
  // Another round trip after the navigation request: the page is still the same document.
  EXPECT_EQ(run_js("main", "return window.__marker;"), 7);
  EXPECT_TRUE(std::string(webkit_web_view_get_uri(window("main").web_view()))
                  .starts_with("app://localhost/"));
}

TEST_F(ShellEngine, APageOfAnotherOriginHoldsNoGrants) {
  auto* view = window("agent").web_view();
  webkit_web_view_load_uri(view, "about:blank");
  ASSERT_TRUE(pump_until([&] {
    return page_ready("agent") && std::string(webkit_web_view_get_uri(view)) == "about:blank";
  }));
  EXPECT_EQ(invoke("agent", "app_version"),
            (JsonIn{{"err", "Command app_version not allowed by ACL"}}));
  EXPECT_EQ(invoke("agent", "plugin:event|listen", "{event: 'agent'}"),
            (JsonIn{{"err", "Command plugin:event|listen not allowed by ACL"}}));
  webkit_web_view_load_uri(view, "app://localhost/agent.html");
  ASSERT_TRUE(pump_until(
      [&] { return page_ready("agent") && is_app_origin_uri(webkit_web_view_get_uri(view)); }));
  EXPECT_EQ(invoke("agent", "app_version"), (JsonIn{{"ok", "0.4.0"}}));
}

TEST_F(ShellEngine, ListenersOfAPageEndWithIt) {
  run_js("agent", R"(
    window.__n = 0;
    await window.__HOST__.event.listen("gone", () => window.__n++);
    return true;)");
  webkit_web_view_reload(window("agent").web_view());
  ASSERT_TRUE(pump_until(
      [] { return page_ready("agent") && run_js("agent", "return window.__n;") == nullptr; }));
  // A listener of the new page still works.
  run_js("agent", R"(
    window.__n = 0;
    await window.__HOST__.event.listen("gone", () => window.__n++);
    return true;)");
  ASSERT_TRUE(app_->emit("gone", Json(nullptr)));
  ASSERT_TRUE(pump_until([] { return run_js("agent", "return window.__n;") == 1; }));
}

TEST_F(ShellEngine, AReloadIsHeardAsANewPageAndTheEngineHasNoMenuOfItsOwn) {
  // Every page answers the engine's context menu with none.
  for (const char* label : {"main", "agent"}) {
    SCOPED_TRACE(label);
    shell::gtk::GObjectPtr<WebKitContextMenu> menu(webkit_context_menu_new());
    GdkEvent* press = gdk_event_new(GDK_BUTTON_PRESS);
    gboolean handled = FALSE;
    g_signal_emit_by_name(window(label).web_view(), "context-menu", menu.get(), press, nullptr,
                          &handled);
    gdk_event_free(press);
    EXPECT_TRUE(handled);
  }
  // A reload by any means (the engine's keys or menu) is a new page the program hears of,
  // as it hears of an ended web process.
  // The handler stays with the window: what it counts outlives the test.
  auto reloaded = std::make_shared<int>(0);
  window("agent").on_window_event([reloaded](shell::WindowEvent e) {
    if (e == shell::WindowEvent::page_reloaded) ++*reloaded;
  });
  webkit_web_view_reload(window("agent").web_view());
  ASSERT_TRUE(pump_until([&] { return *reloaded == 1 && page_ready("agent"); }));
}

TEST_F(ShellEngine, TheAgentWindowShowsAboveWithoutFrameTaskbarOrFocus) {
  auto& agent = window("agent");
  auto& main = window("main");
  EXPECT_EQ(agent.is_visible(), false);
  ASSERT_TRUE(main.set_focus());
  ASSERT_TRUE(pump_until([&] { return active_window() == xid(main); }));

  ASSERT_TRUE(agent.show());
  const ::Window a = xid(agent);
  ASSERT_TRUE(pump_until(
      [&] { return has_atom(a, "_NET_WM_STATE", "_NET_WM_STATE_ABOVE") && frame_of(a) != 0; }));
  EXPECT_TRUE(has_atom(a, "_NET_WM_STATE", "_NET_WM_STATE_SKIP_TASKBAR"));
  EXPECT_EQ(agent.is_visible(), true);
  // No frame: the outer size is the page's, 520 x 60.
  ASSERT_TRUE(pump_until([&] {
    return agent.outer_size() == shell::PhysicalSize{520, 60};
  })) << agent.outer_size()->width
      << "x" << agent.outer_size()->height;
  auto frame_extents = atoms_of(a, "_NET_FRAME_EXTENTS");
  EXPECT_EQ(frame_extents, (std::vector<Atom>{0, 0, 0, 0}));
  // The person cannot resize it.
  XSizeHints hints;
  long supplied;
  ASSERT_TRUE(XGetWMNormalHints(xdisplay(), a, &hints, &supplied));
  EXPECT_EQ(hints.min_width, 520);
  EXPECT_EQ(hints.max_width, 520);
  EXPECT_EQ(hints.max_height, 60);
  EXPECT_EQ(active_window(), xid(main));

  // Setters from another thread are posted in order; queries wait for the loop.
  std::thread worker([&] {
    ASSERT_TRUE(agent.set_size({700, 300}));
    ASSERT_TRUE(agent.set_position({33, 44}));
  });
  ASSERT_TRUE(pump_until([&] {
    auto p = agent.outer_position();
    auto s = agent.outer_size();
    return p && s && *p == shell::PhysicalPosition{33, 44} && *s == shell::PhysicalSize{700, 300};
  }));
  worker.join();
  // A query from another thread waits for the loop, which runs here meanwhile.
  std::optional<shell::Monitor> monitor;
  std::atomic<bool> answered = false;
  std::thread asker([&] {
    monitor = agent.current_monitor().value_or(std::nullopt);
    answered = true;
  });
  ASSERT_TRUE(pump_until([&] { return answered.load(); }));
  asker.join();
  ASSERT_TRUE(monitor);
  EXPECT_EQ(monitor->scale_factor, 1.0);
  EXPECT_GT(monitor->size.width, 0u);
  EXPECT_EQ(active_window(), xid(main));

  ASSERT_TRUE(agent.hide());
  EXPECT_EQ(agent.is_visible(), false);
  ASSERT_TRUE(agent.set_size({520, 60}));
}

TEST_F(ShellEngine, AClickThroughBarLetsThePressReachTheWindowBelow) {
  // A plain window below, and a bar over part of it.
  PressCounter below(300, 300, 300, 300);

  auto bar = app_->create_window(bar_config("frame-b", 300, 400, 300, 40));
  ASSERT_TRUE(bar);
  auto& b = static_cast<GtkShellWindow&>(**bar);
  const ::Window bx = xid(b);
  ASSERT_TRUE(pump_until([&] { return frame_of(bx) != 0 && page_ready("frame-b"); }));
  ASSERT_TRUE((*bar)->set_ignore_cursor_events(true));
  EXPECT_EQ(active_window() == bx, false);

  int count = -1, ordering = 0;
  XRectangle* rects = XShapeGetRectangles(xdisplay(), frame_of(bx), ShapeInput, &count, &ordering);
  if (rects) XFree(rects);
  EXPECT_EQ(count, 0) << "the window manager's frame still takes input";

  // A click in the middle of the bar.
  XTestFakeMotionEvent(xdisplay(), -1, 450, 420, CurrentTime);
  XTestFakeButtonEvent(xdisplay(), 1, True, CurrentTime);
  XTestFakeButtonEvent(xdisplay(), 1, False, CurrentTime);
  XFlush(xdisplay());
  EXPECT_TRUE(pump_until([&] { return below.presses() == 1; }));
  EXPECT_NE(active_window(), bx);

  ASSERT_TRUE((*bar)->close());
  ASSERT_TRUE(pump_until([] { return app_->find_window("frame-b") == nullptr; }));
}

TEST_F(ShellEngine, DragRegionsMoveAndMaximiseTheMainWindow) {
  auto& main = window("main");
  ASSERT_TRUE(main.set_focus());
  run_js("main", R"(
    const bar = document.createElement("div");
    bar.setAttribute("data-drag-region", "");
    bar.style.cssText = "position:fixed;left:0;top:0;width:100%;height:40px;z-index:99999";
    document.body.appendChild(bar);
    window.__d = [];
    window.addEventListener("mousedown", (e) => window.__d.push(e.detail), true);
    return true;)");
  const ::Window w = xid(main);
  auto origin = [&] {
    int x = 0, y = 0;
    ::Window child;
    XTranslateCoordinates(xdisplay(), w, DefaultRootWindow(xdisplay()), 0, 0, &x, &y, &child);
    return std::pair{x, y};
  };
  auto click = [&](int x, int y) {
    XTestFakeMotionEvent(xdisplay(), -1, x, y, CurrentTime);
    // Held for a moment, as a person's press is.
    XTestFakeButtonEvent(xdisplay(), 1, True, CurrentTime);
    XFlush(xdisplay());
    pump_until([] { return false; }, std::chrono::milliseconds(60));
    XTestFakeButtonEvent(xdisplay(), 1, False, CurrentTime);
    XFlush(xdisplay());
    pump_until([] { return false; }, std::chrono::milliseconds(60));
  };
  // A double press toggles maximise. Its first press asks for a move; on a busy machine
  // the window manager may take that request after the release and hold the pointer
  // until the next press, which then never reaches the page. Such a pair is tried again
  // once the double-click time has passed.
  const auto double_press_until = [&](bool maximised) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      auto [x, y] = origin();
      click(x + 200, y + 20);
      click(x + 200, y + 20);
      if (pump_until([&] { return gtk_window_is_maximized(main.gtk_window()) == maximised; },
                     std::chrono::seconds(3))) {
        return true;
      }
      pump_until([] { return false; }, std::chrono::milliseconds(1200));
    }
    return false;
  };
  ASSERT_TRUE(double_press_until(true));
  // Presses after the double-click time are a new double press, not a third press.
  pump_until([] { return false; }, std::chrono::milliseconds(1200));
  ASSERT_TRUE(double_press_until(false));
  pump_until([] { return false; }, std::chrono::milliseconds(1200));

  // A single press and a drag moves the window.
  auto [x0, y0] = origin();
  const size_t presses = run_js("main", "return window.__d.length;").get<size_t>();
  XTestFakeMotionEvent(xdisplay(), -1, x0 + 300, y0 + 20, CurrentTime);
  XTestFakeButtonEvent(xdisplay(), 1, True, CurrentTime);
  XFlush(xdisplay());
  // The move starts once the page has seen the press.
  ASSERT_TRUE(
      pump_until([&] { return run_js("main", "return window.__d.length;") == presses + 1; }));
  int step = 0;
  ASSERT_TRUE(pump_until([&] {
    // Keep moving until the window manager follows the pointer; every motion is a real
    // one (the same place twice makes no event), whenever the move begins.
    XTestFakeMotionEvent(xdisplay(), -1, x0 + 380 + (++step % 2), y0 + 70, CurrentTime);
    XFlush(xdisplay());
    pump_until([] { return false; }, std::chrono::milliseconds(10));
    return origin().first >= x0 + 60;
  })) << "the window did not follow the drag";
  XTestFakeButtonEvent(xdisplay(), 1, False, CurrentTime);
  XFlush(xdisplay());
  EXPECT_GE(origin().second, y0 + 30);
}

}  // namespace
}  // namespace velmar
