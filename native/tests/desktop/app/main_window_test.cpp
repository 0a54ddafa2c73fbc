// The main window of the real program against the stand-in service, on a desktop of its
// own: a private session bus with a real Secret Service, private folders with a recording
// browser (the system-browser hand-over) and a Downloads folder. The person's road: the
// sign-in through the browser and the service's page, the account, an image job to its
// files, the gallery, the viewer, saving, and the key kept across a restart. Pictures of
// every screen, light and dark, go to out/screens/main-*.png.

#include "desktop/engine_support.hpp"
#include "desktop/files_support.hpp"

#include <signal.h>
#include <unistd.h>
#include "app/host/lifecycle.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace velmar {
namespace {

using namespace engine;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Runs every DISABLED_MainWindowChild test in a child process with the private desktop's
// environment, allowing 300 seconds in all. Plain gtest runs leave DISABLED_ tests out, so those
// tests run only in that child. An exit code other than 0 fails this test and prints the child's
// output.
TEST(MainWindow, TheWholeRoadInTheRealProgram) {
  files_test::PrivateDesktop desktop;
  auto run = files_test::run_tests_in_child("DISABLED_MainWindowChild.*", desktop.env(), 300s);
  EXPECT_EQ(run.code, 0) << run.output;
}

// The tests below run in order, only inside the child started above.

const fs::path& test_root() {
  // The child's own folder, under which the recording browser writes opened.txt and the program
  // saves into Downloads.
  return files_test::child_test_root();
}

// The address the person's browser was last asked to open, once there are `count`.
std::string opened(size_t count) {
  // Re-reads opened.txt on each pump, for up to 20 seconds, until it has at least `count` lines,
  // then returns line `count`, counting from 1. For example, opened(1) after the sign-in click is
  // the sign-in address, and opened(2) after saving is the folder that was shown.
  std::vector<std::string> lines;
  pump_until(
      [&] { return (lines = files_test::lines_of(test_root() / "opened.txt")).size() >= count; },
      20s);
  // The result of pump_until is not checked here. On a timeout the empty string makes the caller's
  // regex or comparison fail instead.
  return lines.size() >= count ? lines[count - 1] : "";
}

std::string sha256_hex(const std::string& text) {
  // With length -1, GLib hashes up to the terminating NUL and returns a newly allocated lowercase
  // hex digest, which GCharPtr frees.
  shell::gtk::GCharPtr hex(g_compute_checksum_for_string(G_CHECKSUM_SHA256, text.c_str(), -1));
  return hex.get();
}

class DISABLED_MainWindowChild : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
    set_dark(false);
    standin_ = std::make_unique<Standin>();
    ASSERT_FALSE(standin_->url().empty());
    start();
  }
  static void TearDownTestSuite() {
    browser_.reset();
    stop_program(app_);
    standin_.reset();
  }

  // Used at suite setup and again by the restart test. The witness added to "main" is what fills
  // window.__seen, which the tests compare with nothing_seen().
  static void start() {
    app_ = start_program(standin_->url());
    ASSERT_TRUE(app_) << "the program did not start";
    ASSERT_TRUE(add_witness(*app_, "main"));
  }

  static JsonIn js(const std::string& body) { return run_js(*app_, "main", body); }
  // Polls the script in the main page until it returns `want`, with a default limit of 20 seconds.
  static void wait_for(const std::string& body, const JsonIn& want,
                       std::chrono::milliseconds limit = 20s) {
    wait_js(*app_, "main", body, want, limit);
  }
  static void click(const std::string& selector) { click_in(*app_, "main", selector); }

  static inline std::unique_ptr<Standin> standin_;
  static inline std::unique_ptr<GtkApp> app_;
  // The person's browser, for the service's own pages.
  struct Browser {
    // An ephemeral web context keeps no cookies or storage on disk, so this browser starts with
    // nothing of the program's own.
    Browser() : window(gtk_window_new(GTK_WINDOW_TOPLEVEL)) {
      GObjectPtr<WebKitWebContext> context(webkit_web_context_new_ephemeral());
      view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context.get()));
      gtk_window_set_default_size(GTK_WINDOW(window), 700, 500);
      gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
      gtk_widget_show_all(window);
    }
    ~Browser() { gtk_widget_destroy(window); }
    // Counts a page as loaded only once WebKit has stopped loading and reports full progress.
    // Returns false if that has not happened before pump_until gives up.
    bool open(const std::string& url) {
      webkit_web_view_load_uri(view, url.c_str());
      return pump_until([&] {
        return !webkit_web_view_is_loading(view) &&
               webkit_web_view_get_estimated_load_progress(view) >= 1.0;
      });
    }
    GtkWidget* window;
    WebKitWebView* view;
  };
  static inline std::unique_ptr<Browser> browser_;
};

// Before any key exists, the sign-in block shows, the app block stays hidden, and the waiting
// block is hidden.
TEST_F(DISABLED_MainWindowChild, ThePageLoadsUnderItsPolicyAndShowsTheSignIn) {
  wait_for(
      "return [document.getElementById('login').hidden, document.getElementById('app').hidden];",
      JsonIn::parse("[false, true]"));
  // Awaits both weights and document.fonts.ready before reading the font list, so each face
  // reports "loaded" rather than a pending status. Sorting the list makes the comparison
  // independent of order.
  const JsonIn page = js(R"(
    await document.fonts.load('400 14px "Yekan Bakh"');
    await document.fonts.load('700 14px "Yekan Bakh"');
    await document.fonts.ready;
    return {
      fonts: [...document.fonts].filter((f) => f.family.includes("Yekan Bakh"))
          .map((f) => f.weight + " " + f.status).sort(),
      dir: getComputedStyle(document.documentElement).direction,
      lang: document.documentElement.lang,
      font: getComputedStyle(document.body).fontFamily,
      brand: getComputedStyle(document.documentElement).getPropertyValue("--brand").trim(),
      button: document.getElementById("login-btn").textContent.trim(),
      waiting: document.getElementById("login-wait").hidden,
      os: S.os, version: S.version, key: S.key,
    };)");
  EXPECT_EQ(page["fonts"], JsonIn::parse(R"(["400 loaded", "700 loaded"])")) << page["fonts"];
  EXPECT_EQ(page["dir"], "rtl");
  EXPECT_EQ(page["lang"], "fa");
  EXPECT_TRUE(page["font"].get<std::string>().starts_with("\"Yekan Bakh\"")) << page["font"];
  EXPECT_EQ(page["brand"], "#f26a1b");
  EXPECT_EQ(page["button"], "ورود با حساب ولمار");
  EXPECT_EQ(page["waiting"], true);
  EXPECT_EQ(page["os"], "windows");
  EXPECT_EQ(page["version"], "0.4.0");
  EXPECT_EQ(page["key"], nullptr);
  // The witness must have recorded nothing while the page loaded.
  EXPECT_EQ(js("return window.__seen;"), nothing_seen());
  pictures(*app_, "main", "main-login-idle");
}

TEST_F(DISABLED_MainWindowChild, SignsInThroughTheBrowserAndTheServicesPage) {
  click("#login-btn");
  // The hand-over: the system's browser is started with the service's sign-in page.
  const std::string url = opened(1);
  const std::regex form("^" + standin_->url() + "/connect/desktop\\?state=([0-9a-f]{64})$");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(url, m, form)) << url;
  const std::string state = m[1];
  // The code the person compares is the first six hex characters of the state's SHA-256,
  // uppercased. A digest starting "3fa9c1…" gives "3FA9C1".
  std::string code = sha256_hex(state).substr(0, 6);
  for (char& c : code) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The main page must now show the waiting block and its code row, with that same code.
  wait_for(
      "return [document.getElementById('login-wait').hidden, "
      "document.getElementById('login-code').textContent, "
      "document.getElementById('login-code-row').hidden];",
      JsonIn{false, code, false});
  pictures(*app_, "main", "main-login-waiting");

  // Claims go out and are answered "not yet" while the person has not approved.
  EXPECT_TRUE(pump_until(
      [&] {
        for (const auto& r : standin_->requests()) {
          if (r["route"] == "claim") return true;
        }
        return false;
      },
      10s));

  // The person compares the codes on the service's page and approves there.
  browser_ = std::make_unique<Browser>();
  ASSERT_TRUE(browser_->open(url));
  EXPECT_EQ(run_js_in(browser_->view, "return document.getElementById('code').textContent;"), code);
  run_js_in(browser_->view, "document.getElementById('approve').click(); return true;");

  wait_for(
      "return [document.getElementById('login').hidden, document.getElementById('app').hidden];",
      JsonIn::parse("[true, false]"));
  // The browser window is destroyed once the main page has switched to the app.
  browser_.reset();
  // key_get answers {"ok": key}. The key must be vlm_live or vlm_test followed by 40 hex
  // characters, and the page's S.key must hold the same value.
  const JsonIn stored = invoke(*app_, "main", "key_get");
  ASSERT_TRUE(stored.contains("ok") && stored["ok"].is_string()) << stored;
  EXPECT_TRUE(std::regex_match(stored["ok"].get<std::string>(),
                               std::regex("^vlm_(live|test)[0-9a-fA-F]{40}$")))
      << stored;
  EXPECT_EQ(js("return S.key;"), stored["ok"]);

  // Every claim carried the state alone and no key.
  int claims = 0;
  for (const auto& r : standin_->requests()) {
    if (r["route"] != "claim" || r["method"] != "POST") continue;
    ++claims;
    EXPECT_EQ(r["body"], (JsonIn{{"state", state}}));
    EXPECT_EQ(r["authorization"], nullptr);
  }
  EXPECT_GE(claims, 2);
}

TEST_F(DISABLED_MainWindowChild, PaintsTheAccount) {
  wait_for(
      "return [document.getElementById('who-name').textContent, "
      "document.getElementById('bal-n').textContent, "
      "document.getElementById('hello-title').textContent];",
      JsonIn{"سارا رضایی", "۱٬۲۵۰ اعتبار",
             "سلام سارا؛ چه کاری از دستم برمی‌آید؟"});
  // The model lists came in: the recommended ones, the default first.
  wait_for("return [...document.querySelectorAll('#chat-model option')].map((o) => o.value);",
           JsonIn::parse(R"(["velmar-pro", "velmar-lite"])"));
  pictures(*app_, "main", "main-chat");

  // The settings panel repeats the name and balance, and adds the version in Persian digits.
  // Closing it must hide it again.
  click("#settings-btn");
  wait_for(
      "return [document.getElementById('settings').hidden, "
      "document.getElementById('st-name').textContent, "
      "document.getElementById('st-bal').textContent, "
      "document.getElementById('st-ver').textContent];",
      JsonIn{false, "سارا رضایی", "۱٬۲۵۰ اعتبار", "ولمار دسکتاپ ۰.۴.۰"});
  pictures(*app_, "main", "main-settings");
  click("#settings-close");
  wait_for("return document.getElementById('settings').hidden;", true);

  // Each tab must unhide its pane. In the gallery, the empty notice must be present and the
  // spinner gone, so the picture is taken after loading has finished.
  for (const char* pane : {"image", "video", "gallery"}) {
    click(std::string("[data-tab='") + pane + "']");
    wait_for(std::string("return document.getElementById('pane-") + pane + "').hidden;", false);
    if (std::string(pane) == "gallery") {
      // Nothing made yet.
      wait_for(
          "return document.querySelector('#gal .empty') !== null && "
          "document.querySelector('#gal .spin') === null;",
          true);
    }
    pictures(*app_, "main", std::string("main-") + pane);
  }
}

// The card is done only when its image has loaded with a nonzero width. A broken image is complete
// but has width 0, so it does not count. The limit is 40 seconds to cover the job's polls.
TEST_F(DISABLED_MainWindowChild, AnImageJobRunsToItsFilesAndIsSavedFromTheViewer) {
  click("[data-tab='image']");
  wait_for("return document.getElementById('pane-image').hidden;", false);
  js("document.getElementById('img-prompt').value = 'پوستر مینیمال یک فنجان قهوه'; return true;");
  click("#img-go");
  // The card follows the job over its polls until its picture is there.
  wait_for(
      "const c = document.querySelector('#img-out .job'); "
      "const img = c && c.querySelector('.thumb img'); "
      "return !!(img && img.complete && img.naturalWidth > 0);",
      true, 40s);
  pictures(*app_, "main", "main-image-job");

  // The last "images" request wins. Its body must carry the typed prompt along with model pixel-2,
  // n 1 and aspect ratio 1:1.
  JsonIn job;
  for (const auto& r : standin_->requests()) {
    if (r["route"] == "images") job = r["body"];
  }
  EXPECT_EQ(job, JsonIn::parse(R"({"model": "pixel-2", "prompt": "پوستر مینیمال یک فنجان قهوه",
                                   "n": 1, "aspect_ratio": "1:1"})"));

  // The gallery shows the finished job; its thumbnail opens the viewer.
  click("[data-tab='gallery']");
  wait_for(
      "const t = document.querySelector('#gal .thumb'); const img = t && t.querySelector('img'); "
      "return !!(img && img.complete && img.naturalWidth > 0);",
      true);
  // The thumbnail's data-asset id names the saved file. An id starting "a1b2c3d4e5" is expected as
  // Downloads/velmar-a1b2c3d4.png.
  const std::string asset = js("return document.querySelector('#gal .thumb').dataset.asset;");
  ASSERT_FALSE(asset.empty());
  click("#gal .thumb");
  wait_for(
      "const img = document.querySelector('#viewer-media img'); "
      "return !document.getElementById('viewer').hidden && !!img && img.complete && "
      "img.naturalWidth > 0;",
      true);
  pictures(*app_, "main", "main-viewer");

  click("#viewer-save");
  wait_for("const t = document.getElementById('toast'); return !t.hidden && t.textContent;",
           "در پوشه‌ی Downloads ذخیره شد.");
  const fs::path saved = test_root() / "Downloads" / ("velmar-" + asset.substr(0, 8) + ".png");
  ASSERT_TRUE(pump_until([&] { return fs::exists(saved); })) << saved;
  const auto file =
      standin_->request("GET", "/api/v1/assets/" + asset, "",
                        "Authorization: Bearer " + js("return S.key;").get<std::string>() + "\r\n");
  ASSERT_EQ(file.status, 200);
  EXPECT_EQ(files_test::read_text(saved), file.body) << "the saved file has other bytes";
  // The saved file is shown in its folder.
  const std::string shown = opened(2);
  EXPECT_TRUE(shown == saved.parent_path().string() ||
              shown == "file://" + saved.parent_path().string())
      << shown;

  // Escape closes the viewer.
  js("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true})); "
     "return true;");
  wait_for("return document.getElementById('viewer').hidden;", true);
  EXPECT_EQ(js("return window.__seen;"), nothing_seen());
}

// 48 jobs of four pictures in the shipped engine: a scrolling grid of square thumbnails, none
// over another, filled only near the view.
TEST_F(DISABLED_MainWindowChild, TheGalleryOf48JobsScrollsInSquareRows) {
  const std::string asset = js("return document.querySelector('#gal .thumb').dataset.asset;");
  ASSERT_FALSE(asset.empty());
  std::string data;
  for (int i = 0; i < 48; ++i) {
    data += std::string(i ? "," : "") + R"({"id":"g)" + std::to_string(i) +
            R"(","type":"image","status":"done","prompt":"کار )" + std::to_string(i) +
            R"(","assets":[)";
    for (int k = 0; k < 4; ++k) data += std::string(k ? "," : "") + R"({"id":")" + asset + R"("})";
    data += "]}";
  }
  standin_->control("POST", "/__control/script", R"({"jobs":[{"body":{"data":[)" + data + "]}}]}");
  // Leaving and re-entering the gallery tab makes it show the scripted list.
  click("[data-tab='chat']");
  click("[data-tab='gallery']");
  wait_for("return document.querySelectorAll('#gal .thumb').length;", 192);
  wait_for("return !!document.querySelector('#gal .thumb img');", true);
  // The number of columns is the number of boxes sharing the first box's top. Every box must be
  // square within 1 px, and each row must start 12 px below the previous row's bottom. With 4
  // columns, "tall" needs a scroll height of at least 48 rows of (height + 12). "lazy" needs
  // images exactly in the boxes within 200 px of the view, and at least one box without one.
  const JsonIn L = js(R"(
    const grid = document.getElementById("gal");
    const g = grid.getBoundingClientRect();
    const boxes = [...grid.querySelectorAll(".thumb")].map((t) => t.getBoundingClientRect());
    const cols = boxes.filter((b) => b.top === boxes[0].top).length;
    let square = true, apart = true;
    boxes.forEach((b, i) => {
      if (Math.abs(b.width - b.height) >= 1) square = false;
      if (i >= cols && Math.abs(b.top - boxes[i - cols].bottom - 12) >= 1) apart = false;
    });
    const near = (b) => b.top - g.top < grid.clientHeight + 200 && b.bottom - g.top > -200;
    const filled = [...grid.querySelectorAll(".thumb")].map((t) => !!t.querySelector("img"));
    return { cols, width: boxes[0].width, square, apart,
             tall: grid.scrollHeight >= Math.ceil(192 / cols) * (boxes[0].height + 12),
             lazy: boxes.every((b, i) => filled[i] === near(b)) && filled.includes(false) };)");
  EXPECT_GE(L["cols"].get<int>(), 2) << L;
  EXPECT_GE(L["width"].get<double>(), 190) << L;
  EXPECT_EQ(L["square"], true) << L;
  EXPECT_EQ(L["apart"], true) << L;
  EXPECT_EQ(L["tall"], true) << L;
  EXPECT_EQ(L["lazy"], true) << L;
  // After scrolling 1500 px, every thumbnail that overlaps the visible area must end up with a
  // loaded image.
  js("document.getElementById('gal').scrollTop = 1500; return true;");
  wait_for(
      "const g = document.getElementById('gal'); const top = g.getBoundingClientRect().top; "
      "return [...g.querySelectorAll('.thumb')].filter((t) => { const r = "
      "t.getBoundingClientRect(); "
      "return r.bottom > top && r.top < top + g.clientHeight; }).every((t) => { "
      "const i = t.querySelector('img'); return !!i && i.complete && i.naturalWidth > 0; });",
      true);
  pictures(*app_, "main", "main-gallery-48");
  EXPECT_EQ(js("return window.__seen;"), nothing_seen());
}

// The web processes this process started (their command name is cut to 15 characters).
std::vector<pid_t> web_processes() {
  // The name in /proc/<pid>/stat sits between the first "(" and the last ")", and rfind is used
  // because the name itself may contain ")". The state and the parent pid follow it. Entries that
  // are not processes have no stat file and are skipped.
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    if (ppid == getpid() && line.substr(open + 1, close - open - 1).starts_with("WebKitWebProces"))
      found.push_back(std::stoi(entry.path().filename().string()));
  }
  return found;
}

// The test sends a goal from the chat in "pc" mode, kills the web processes while the task runs,
// and checks what the reloaded main page records.
TEST_F(DISABLED_MainWindowChild, ATaskEndedWithThePagesProcessEndsItsCardAsStoppedAndStoredAtOnce) {
  // As setup_app wires it.
  app_->find_window("agent")->on_window_event(
      [](shell::WindowEvent e) { on_agent_window_event(*app_, e); });
  click("[data-tab='chat']");
  wait_for("return !document.getElementById('mode').hidden;", true);
  click("#mode [data-mode='pc']");
  js("const i = document.getElementById('input'); i.value = 'ماشین‌حساب را باز "
     "کن'; "
     "i.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true})); return true;");
  // Read as the page it is now; while the page loads again, it has no storage yet.
  const std::string card = R"(
    try {
      const c = JSON.parse(localStorage.getItem("convs") || "[]").flatMap((c) => c.messages)
        .find((m) => m && m.kind === "task" && m.goal === "ماشین‌حساب را باز کن");
      return c ? [c.state, c.summary] : null;
    } catch (e) {
      return String(e);
    })";
  // The card script catches errors and returns them as strings, so wait_for keeps polling while
  // the reloading page has no storage instead of failing. The task must first appear with state
  // "run" and an empty summary.
  wait_for(card, JsonIn{"run", ""});
  // The agent page has the task in hand: it asks the person's consent first.
  wait_js(*app_, "agent", "return S.busy;", true);

  // Both pages' process ends, as the out-of-memory killer would end it.
  const auto killed = web_processes();
  ASSERT_FALSE(killed.empty());
  for (pid_t pid : killed) ASSERT_EQ(kill(pid, SIGKILL), 0);
  ASSERT_TRUE(pump_until([&] {
    const auto now = web_processes();
    return std::ranges::any_of(
               now, [&](pid_t p) { return std::ranges::find(killed, p) == killed.end(); }) &&
           page_ready(*app_, "main");
  })) << "the page was not loaded again";

  // The main page loaded again ends the card with the program's closing record and stores
  // it at once, whatever comes next.
  wait_for(card, JsonIn{"stopped", "کار متوقف شد."});
  // The check returns null while S is undefined, so a page that is still loading keeps the wait
  // going. The last task element must show the stopped pill, have no stop button and contain the
  // closing text.
  wait_for(
      "if (typeof S === 'undefined') return null; "
      "const el = [...document.querySelectorAll('#msgs .task')].at(-1); "
      "return el ? [el.querySelector('.pill').textContent.trim(), "
      "!!el.querySelector('[data-stop]'), el.textContent.includes('کار متوقف شد.')] : null;",
      JsonIn{"متوقف شد", false, true});
  // No task may remain in the page, and the agent window must be hidden.
  EXPECT_EQ(js("return S.task;"), nullptr);
  EXPECT_FALSE(*app_->find_window("agent")->is_visible());
  EXPECT_EQ(js("return window.__seen;"), nothing_seen());
}

TEST_F(DISABLED_MainWindowChild, TheKeyIsKeptAcrossARestart) {
  const JsonIn before = invoke(*app_, "main", "key_get");
  ASSERT_TRUE(before["ok"].is_string());
  EXPECT_EQ(js("return window.__seen;"), nothing_seen());
  stop_program(app_);
  standin_->control("POST", "/__control/reset");

  start();
  // With a stored key, the program opens straight into the app and paints the account.
  wait_for(
      "return [document.getElementById('login').hidden, document.getElementById('app').hidden, "
      "document.getElementById('who-name').textContent];",
      JsonIn{true, false, "سارا رضایی"});
  EXPECT_EQ(invoke(*app_, "main", "key_get"), before);
  // The reset must have cleared the request log, or the claims from the earlier sign-in would fail
  // this check. Each GET of "me" must carry the stored key as a Bearer token.
  for (const auto& r : standin_->requests()) {
    EXPECT_NE(r["route"], "claim") << "a stored key needs no sign-in";
    if (r["route"] == "me" && r["method"] == "GET") {
      EXPECT_EQ(r["authorization"], "Bearer " + before["ok"].get<std::string>());
    }
  }
  EXPECT_EQ(js("return window.__seen;"), nothing_seen());
}

}  // namespace
}  // namespace velmar
