// The whole road, end to end, in the real program on a virtual desktop of its own (the
// test's Xvfb and window manager, a private session bus with a real Secret Service, the
// accessibility bus) against the stand-in service, driven as a person would: sign in,
// chat, then computer tasks that work a real GTK window through real screenshots and
// input. A second task is stopped with a double Escape from another X client, a third is
// paused by a real pointer movement and continued from the bar. Each step's local time
// (capture, step request, perform) is printed.

#include "desktop/engine_support.hpp"
#include "desktop/files_support.hpp"
#include "desktop/shot_support.hpp"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "app/see_act/watcher.hpp"
#include "base/base64.hpp"
#include "desktop/helpers/step_timing.hpp"
#include "shell/thread.hpp"

namespace velmar {
namespace {

using namespace engine;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(Road, APersonsRoadEndToEnd) {
  ASSERT_FALSE(files_test::accessibility_bus_address().empty())
      << "no accessibility bus in this session";
  files_test::PrivateDesktop desktop;
  auto run = files_test::run_tests_in_child("DISABLED_RoadChild.*", desktop.env(), 400s);
  EXPECT_EQ(run.code, 0) << run.output;
  // The child's figures, for the log of the run.
  std::istringstream lines(run.output);
  for (std::string l; std::getline(lines, l);) {
    if (l.starts_with("local time")) std::cout << l << "\n";
  }
}

// The tests below run in order, only inside the child started above.

const fs::path& test_root() {
  return files_test::child_test_root();
}
using files_test::lines_of;

// The task window in its own process, with the rectangles of its three widgets.
class TaskWindow {
 public:
  struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
    int cx() const { return x + width / 2; }
    int cy() const { return y + height / 2; }
  };
  TaskWindow(int x, int y)
      : out_(test_root() / "task-window.txt"),
        process_({VELMAR_TASK_WINDOW, out_.string(), std::to_string(x), std::to_string(y)},
                 files_test::environment_with({})) {}
  // Waits until the window manager has placed it and given it the focus.
  bool wait_ready() {
    return pump_until(
        [&] {
          auto lines = lines_of(out_);
          bool focused = false;
          std::string ready;
          for (const auto& l : lines) {
            if (l == "focus") focused = true;
            if (l.starts_with("ready ")) ready = l;
          }
          if (!focused || ready.empty()) return false;
          std::istringstream in(ready.substr(6));
          for (Rect* r : {&start, &entry, &send}) in >> r->x >> r->y >> r->width >> r->height;
          return true;
        },
        20s);
  }
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (auto& l : lines_of(out_)) {
      if (!l.starts_with("ready") && l != "focus") out.push_back(l);
    }
    return out;
  }
  Rect start, entry, send;

 private:
  fs::path out_;
  files_test::Process process_;
};

// A point of the screen in the screenshot's pixels (the primary monitor is the screen).
struct ShotScale {
  int screen_w, screen_h, shot_w, shot_h;
  int x(int sx) const { return static_cast<int>(std::lround(double(sx) * shot_w / screen_w)); }
  int y(int sy) const { return static_cast<int>(std::lround(double(sy) * shot_h / screen_h)); }
};

ShotScale shot_scale() {
  Screen* s = DefaultScreenOfDisplay(xdisplay());
  const int w = WidthOfScreen(s), h = HeightOfScreen(s);
  const int sw = std::min(w, 1280);
  return {w, h, sw, std::max(1, static_cast<int>(std::lround(double(h) * sw / w)))};
}

// Another X client of the person's: xdotool with its arguments, to its end.
void xdotool(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  files_test::Process p(argv, files_test::environment_with({}));
  EXPECT_EQ(p.wait(), 0) << args[0];
}

class DISABLED_RoadChild : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
    set_dark(false);
    standin_ = std::make_unique<Standin>();
    ASSERT_FALSE(standin_->url().empty());
    app_ = start_program(standin_->url()).release();
    ASSERT_TRUE(app_) << "the program did not start";
    timing_ = std::make_shared<StepTiming>();
    timing_->wrap(*app_);
    // The watcher runs for the rest of the process, as in the program; the program is
    // therefore never taken down in this child.
    ASSERT_TRUE(shell::spawn_detached([app = app_] { watch_input_loop(*app); }));
    ASSERT_TRUE(add_witness(*app_, "main"));
    ASSERT_TRUE(add_witness(*app_, "agent"));
    ASSERT_TRUE(timing_->instrument(*app_));
  }
  static void TearDownTestSuite() {
    task_window_.reset();
    standin_.reset();
  }

  static JsonIn js(const std::string& body) { return run_js(*app_, "main", body); }
  static JsonIn agent_js(const std::string& body) { return run_js(*app_, "agent", body); }
  static void wait_for(const std::string& body, const JsonIn& want,
                       std::chrono::milliseconds limit = 20s) {
    wait_js(*app_, "main", body, want, limit);
  }
  static void wait_agent(const std::string& body, const JsonIn& want,
                         std::chrono::milliseconds limit = 30s) {
    wait_js(*app_, "agent", body, want, limit,
            "return [document.body.dataset.mode, document.getElementById('bar-text').textContent, "
            "document.getElementById('dlg-title').textContent, window.__seen];");
  }
  static void click(const std::string& selector) { click_in(*app_, "main", selector); }
  // Waits for the agent's dialog with that title; answers its text.
  static std::string wait_dialog(const std::string& title) {
    wait_agent(
        "return S.dialogResolve !== null && S.dialogOpen && "
        "document.getElementById('dlg-title').textContent;",
        title);
    return agent_js("return document.getElementById('dlg-text').textContent;");
  }
  // Waits for the agent's dialog with that title, then presses one of its buttons,
  // after filling its text field when an answer is given.
  static void answer_dialog(const std::string& title, const char* button,
                            const std::string& answer = "") {
    wait_dialog(title);
    if (!answer.empty()) {
      agent_js("document.getElementById('dlg-input').value = " + JsonIn(answer).dump() +
               "; return true;");
    }
    agent_js(std::string("document.getElementById('") + button + "').click(); return true;");
  }
  // The person writes in the composer and sends.
  static void send(const std::string& text) {
    js("const i = document.getElementById('input'); i.value = " + JsonIn(text).dump() +
       "; i.dispatchEvent(new Event('input', {bubbles: true})); return true;");
    click("#send");
  }
  // The last task card of the current conversation, as stored.
  static JsonIn last_card() {
    return js(
        "const m = S.cur ? S.cur.messages.filter((e) => e.kind === 'task') : []; "
        "return m.length ? m[m.length - 1] : null;");
  }
  static void card_ends(const std::string& state) {
    wait_for(
        "return S.task === null && S.cur && S.cur.messages.filter((e) => e.kind === "
        "'task').at(-1).state;",
        state, 60s);
  }
  static bool main_in_front() {
    const ::Window main = xid(window(*app_, "main"));
    return pump_until([&] { return viewable(main) && active_window() == main; });
  }

  static inline std::unique_ptr<Standin> standin_;
  static inline GtkApp* app_ = nullptr;
  static inline std::shared_ptr<StepTiming> timing_;
  static inline std::unique_ptr<TaskWindow> task_window_;
};

TEST_F(DISABLED_RoadChild, SignsIn) {
  wait_for("return document.getElementById('login').hidden;", false);
  click("#login-btn");
  std::vector<std::string> lines;
  ASSERT_TRUE(pump_until([&] { return !(lines = lines_of(test_root() / "opened.txt")).empty(); }));
  std::smatch m;
  ASSERT_TRUE(std::regex_search(lines[0], m, std::regex("state=([0-9a-f]{64})$"))) << lines[0];
  // The person approves on the service's page.
  const auto approved =
      standin_->request("POST", "/connect/desktop/approve", "state=" + m[1].str());
  EXPECT_EQ(approved.status, 200) << approved.body;
  wait_for(
      "return [document.getElementById('login').hidden, document.getElementById('app').hidden, "
      "document.getElementById('who-name').textContent];",
      JsonIn{true, false, "سارا رضایی"});
}

TEST_F(DISABLED_RoadChild, ChatsAndSeesTheStreamedAnswerRendered) {
  wait_for("return document.querySelectorAll('#chat-model option').length > 0;", true);
  send("سلام! ولمار چه کارهایی می‌کند؟");
  // The stand-in's answer streams in and is rendered by the page's own markdown.
  wait_for(
      "const m = document.getElementById('msgs'); const b = m.querySelector('b, strong'); "
      "const pre = m.querySelector('pre'); const li = m.querySelectorAll('li'); "
      "return [S.streaming === null, b && b.textContent, pre && pre.textContent.trim(), "
      "li.length];",
      JsonIn{true, "پیامت رسید.", "console.log(\"سلام\");", 2}, 30s);
  EXPECT_EQ(
      js("const m = S.cur.messages; return [m.length, m[0].role, m[0].content, m[1].role];"),
      (JsonIn{2, "user", "سلام! ولمار چه کارهایی می‌کند؟", "assistant"}));
  EXPECT_EQ(js("return document.getElementById('msgs').querySelector('script');"), nullptr);
  JsonIn chat;
  for (const auto& r : standin_->requests()) {
    if (r["route"] == "chat") chat = r;
  }
  EXPECT_EQ(chat["accept"], "text/event-stream");
  EXPECT_EQ(
      chat["body"]["messages"],
      JsonIn::parse(
          R"([{"role": "user", "content": "سلام! ولمار چه کارهایی می‌کند؟"}])"));
  pictures(*app_, "main", "road-chat");
}

TEST_F(DISABLED_RoadChild, AComputerTaskWorksARealWindow) {
  // Computer use is offered for the account.
  wait_for("return !document.getElementById('mode').hidden;", true);
  click("#mode [data-mode='pc']");
  wait_for("return [S.mode, document.getElementById('composer').classList.contains('pc')];",
           JsonIn{"pc", true});

  task_window_ = std::make_unique<TaskWindow>(40, 320);
  ASSERT_TRUE(task_window_->wait_ready()) << files_test::read_text(test_root() / "task-window.txt");
  const auto& w = *task_window_;
  const ShotScale s = shot_scale();
  const auto point = [&](const TaskWindow::Rect& r) { return JsonIn{s.x(r.cx()), s.y(r.cy())}; };
  const JsonIn start = point(w.start), entry = point(w.entry), send_button = point(w.send);
  const std::string summary = "دکمه‌ها زده شد و «سلام Hello» نوشته شد.";
  JsonIn script = {
      {"step",
       {
           {{"body",
             {{"status", "running"},
              {"action",
               {{"type", "click"}, {"x", start[0]}, {"y", start[1]}, {"target", "Start"}}}}}},
           {{"body",
             {{"status", "running"},
              {"action",
               {{"type", "click"}, {"x", entry[0]}, {"y", entry[1]}, {"target", "کادر متن"}}}}}},
           {{"body",
             {{"status", "running"}, {"action", {{"type", "type"}, {"text", "سلام Hello"}}}}}},
           {{"body",
             {{"status", "running"},
              {"action",
               {{"type", "ask_user"}, {"question", "بعد از تایپ، کدام دکمه را بزنم؟"}}}}}},
           // No target and no request to confirm: the button's own name asks for it.
           {{"body",
             {{"status", "running"},
              {"action", {{"type", "click"}, {"x", send_button[0]}, {"y", send_button[1]}}}}}},
           {{"body",
             {{"status", "running"},
              {"action", {{"type", "handover"}, {"message", "رمز را خودت وارد کن."}}}}}},
           {{"body", {{"status", "done"}, {"summary", summary}}}},
       }}};
  script["step"] = timed_replies(script["step"]);
  standin_->control("POST", "/__control/script", script.dump());

  timing_->clear(*app_);
  send("در پنجره‌ی آزمایشی Start را بزن و «سلام Hello» بنویس");
  // The first task asks for consent.
  answer_dialog("پیش از اولین کار با کامپیوتر", "dlg-yes");
  // The task began: the main window stepped aside.
  EXPECT_TRUE(pump_until([&] { return !viewable(xid(window(*app_, "main"))); }, 20s));
  answer_dialog("یک سؤال", "dlg-yes", "  دکمه‌ی Send ");
  // The button's name, read through the accessibility bus, asks for the person's yes.
  const std::string confirm = wait_dialog("تأیید لازم است");
  EXPECT_NE(confirm.find("\n(نام دکمه روی صفحه: «Send»)\n"), std::string::npos) << confirm;
  answer_dialog("تأیید لازم است", "dlg-yes");
  answer_dialog("این قسمت با خودت", "dlg-yes");
  card_ends("done");

  // What the window received, through the real input.
  std::vector<std::string> clicks;
  std::string text;
  for (const auto& e : w.events()) {
    if (e.starts_with("clicked ")) clicks.push_back(e);
    if (e.starts_with("text ")) text = e.substr(5);
  }
  EXPECT_EQ(clicks, (std::vector<std::string>{"clicked start", "clicked send"}));
  EXPECT_EQ(text, "سلام Hello");

  // What the service received: decodable pictures with our own windows blanked and the
  // task window visible, and the result of each step.
  const auto steps = standin_->steps_of("task-1");
  ASSERT_EQ(steps.size(), 7u);
  std::vector<std::string> results;
  for (const auto& b : steps) {
    results.push_back(b["result"]);
    const auto pic = decode_jpeg(b["screenshots"].back());
    ASSERT_FALSE(pic.rgb.empty()) << "a screenshot is no JPEG";
    EXPECT_LE(pic.width, 1280);
    EXPECT_EQ(pic.width, b["width"]);
    EXPECT_EQ(pic.height, b["height"]);
    EXPECT_LE(b["screenshots"].size(), 3u);
    // The bar at the top centre is blanked; the task window shows (a light GTK window).
    const auto bar = pic.mean(s.x(960), s.y(12 + 30));
    EXPECT_TRUE(near(bar, kBlanked, 8)) << "bar " << bar[0] << "," << bar[1] << "," << bar[2];
    const auto inside = pic.mean(s.x(w.start.x + 4), s.y(w.start.cy()), 2);
    const auto ground = pic.mean(s.x(w.entry.x - 8), s.y(w.entry.cy()), 2);
    EXPECT_GT(ground[0] + ground[1] + ground[2], 3 * 150)
        << "the task window is not in the picture: " << ground[0] << "," << ground[1];
    EXPECT_FALSE(near(inside, kBlanked, 8));
    // The minimised main window is not painted over.
    const auto behind_main = pic.mean(s.x(1400), s.y(850));
    EXPECT_FALSE(near(behind_main, kBlanked, 4))
        << "a minimised main window is still blanked in the capture";
  }
  const auto clicked = [&](const JsonIn& p) {
    return "Clicked at (" + std::to_string(p[0].get<int>()) + ", " +
           std::to_string(p[1].get<int>()) + ").";
  };
  EXPECT_EQ(
      results,
      (std::vector<std::string>{
          "Nothing has been done yet; this is the first step.", clicked(start), clicked(entry),
          "Typed 10 characters.", "The person answered: دکمه‌ی Send", clicked(send_button),
          "The person did that part themselves and pressed continue. Look at the screen "
          "again."}));
  EXPECT_EQ(standin_->stop_reason("task-1"), "");

  // The card's final state and summary; the main window is back in front.
  const JsonIn card = last_card();
  EXPECT_EQ(card["state"], "done");
  EXPECT_EQ(card["summary"], summary);
  EXPECT_EQ(card["steps"], (JsonIn{"شروع شد", "کلیک: Start", "کلیک: کادر متن", "تایپ «سلام Hello»",
                                   "یک سؤال دارم", "کلیک"}));
  wait_for("const c = document.querySelector('[data-tid=' + JSON.stringify(" +
               JsonIn(card["tid"]).dump() + ") + ']'); return !!c && c.textContent.includes(" +
               JsonIn("انجام شد").dump() + ") && c.textContent.includes(" + JsonIn(summary).dump() +
               ") && !c.querySelector('[data-stop]');",
           true);
  EXPECT_TRUE(main_in_front());
  pictures(*app_, "main", "road-task-done");
  timing_->print(*app_, "task 1", results);
  EXPECT_EQ(js("return window.__seen;"), nothing_seen());
  EXPECT_EQ(agent_js("return window.__seen;"), nothing_seen());
}

TEST_F(DISABLED_RoadChild, ADoubleEscapeFromAnotherClientStopsATask) {
  // The step is held at the service while the person presses Escape twice.
  standin_->control("POST", "/__control/script", R"({"step": [
    {"hold": "esc", "body": {"status": "running", "action": {"type": "wait", "seconds": 1}}}]})");
  send("یک کار طولانی روی کامپیوتر انجام بده");
  ASSERT_TRUE(pump_until([] { return !standin_->steps_of("task-2").empty(); }, 30s));
  // A person's presses: each held for a moment, the two well within the double-press time.
  EXPECT_TRUE(pump_until(
      [] {
        xdotool({"keydown", "Escape", "sleep", "0.1", "keyup", "Escape", "sleep", "0.2", "keydown",
                 "Escape", "sleep", "0.1", "keyup", "Escape"});
        return pump_until([] { return agent_js("return S.stop;") == "hotkey"; }, 1s);
      },
      20s))
      << "the double Escape was not noticed";
  standin_->control("POST", "/__control/release", R"({"hold": "esc"})");
  card_ends("stopped");
  EXPECT_EQ(standin_->stop_reason("task-2"), "hotkey");
  EXPECT_EQ(standin_->steps_of("task-2").size(), 1u);
  EXPECT_EQ(last_card()["summary"], "با دو بار Esc متوقف شد.");
  EXPECT_TRUE(main_in_front());
}

TEST_F(DISABLED_RoadChild, APointerMovementPausesATaskUntilContinueOnTheBar) {
  auto& w = *task_window_;
  const ShotScale s = shot_scale();
  const int clicks_before =
      static_cast<int>(std::ranges::count(w.events(), std::string("clicked start")));
  const JsonIn click = {{"type", "click"}, {"x", s.x(w.start.cx())}, {"y", s.y(w.start.cy())}};
  const JsonIn held = {{"hold", "move"}, {"body", {{"status", "running"}, {"action", click}}}};
  const JsonIn done = {{"body", {{"status", "done"}, {"summary", "ادامه دادم و تمام شد."}}}};
  const JsonIn script = {{"step", JsonIn::array({held, done})}};
  standin_->control("POST", "/__control/script", script.dump());
  send("یک بار دیگر Start را بزن");
  ASSERT_TRUE(pump_until([] { return !standin_->steps_of("task-3").empty(); }, 30s));
  // The person moves the mouse while the step is out.
  EXPECT_TRUE(pump_until(
      [] {
        xdotool({"mousemove_relative", "--", "40", "30"});
        return pump_until([] { return agent_js("return S.paused;") == true; }, 1s);
      },
      20s))
      << "the pointer movement was not noticed";
  standin_->control("POST", "/__control/release", R"({"hold": "move"})");
  wait_agent(
      "return [S.paused, document.body.classList.contains('paused'), "
      "document.getElementById('bar-resume').hidden, "
      "document.getElementById('bar-text').textContent];",
      JsonIn{true, true, false, "مکث کردم چون موس یا کیبورد را تکان دادی."});
  pictures(*app_, "agent", "road-paused");
  // The action that came back meanwhile is dropped; nothing more is asked while paused.
  EXPECT_EQ(standin_->steps_of("task-3").size(), 1u);

  // Continue, pressed on the bar with the real pointer.
  const JsonIn at = agent_js(
      "const r = document.getElementById('bar-resume').getBoundingClientRect(); "
      "return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];");
  const XRect bar = absolute_geometry(xid(window(*app_, "agent")));
  xdotool({"mousemove", std::to_string(bar.x + at[0].get<int>()),
           std::to_string(bar.y + at[1].get<int>()), "click", "1"});
  card_ends("done");
  const auto steps = standin_->steps_of("task-3");
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[1]["result"],
            "The person touched the mouse or keyboard for a moment. Look at the screen again "
            "before acting.");
  EXPECT_EQ(std::ranges::count(w.events(), std::string("clicked start")), clicks_before)
      << "the dropped action was carried out";
  EXPECT_EQ(last_card()["summary"], "ادامه دادم و تمام شد.");
  EXPECT_EQ(standin_->stop_reason("task-3"), "");
  EXPECT_TRUE(main_in_front());
  EXPECT_EQ(agent_js("return window.__seen;"), nothing_seen());
}

}  // namespace
}  // namespace velmar
