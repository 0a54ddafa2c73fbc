// The agent window of the real program: its faces on the real X server, its page under
// the policy in the real engine, and a whole task against the stand-in service in which
// every dialog is reached the way a person meets it. Pictures of the bar and of each
// dialog, light and dark, go to out/screens/.

#include <cairo.h>
#include <gio/gio.h>
#include "desktop/engine_support.hpp"
#include "desktop/shot_support.hpp"
#include "fakes/fake_files.hpp"

#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "shell/gtk/gobject.hpp"

namespace velmar {
namespace {

using namespace engine;

class AgentWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home_ = std::make_unique<TestHome>("velmar-agent");
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
    standin_ = std::make_unique<Standin>();
    ASSERT_FALSE(standin_->url().empty());
    app_ = start_program(standin_->url(), std::make_shared<fake::FakeCredentialStore>());
    ASSERT_TRUE(app_) << "the program did not start";

    ASSERT_TRUE(add_witness(*app_, "agent"));
    // Booted: the page listens for the last of its events.
    ASSERT_TRUE(pump_until([] { return window(*app_, "agent").listening("agent-stop"); }));
  }
  static void TearDownTestSuite() {
    stop_program(app_);
    standin_.reset();
    home_.reset();
  }

  static JsonIn agent_js(const std::string& body) { return run_js(*app_, "agent", body); }
  static ::Window agent_xid() { return xid(window(*app_, "agent")); }

  static inline std::unique_ptr<TestHome> home_;
  static inline std::unique_ptr<Standin> standin_;
  static inline std::unique_ptr<GtkApp> app_;
};

TEST_F(AgentWindow, ThePageLoadsUnderItsPolicyAndBootsThroughTheBridge) {
  ASSERT_TRUE(pump_until([] { return agent_js("return S.version;") == "0.4.0"; }))
      << agent_js("return S.version;");
  EXPECT_EQ(agent_js("return S.os;"), "windows");
  const JsonIn page = agent_js(R"(
    await document.fonts.load('400 14px "Yekan Bakh"');
    await document.fonts.load('700 14px "Yekan Bakh"');
    await document.fonts.ready;
    const root = getComputedStyle(document.documentElement);
    return {
      seen: window.__seen,
      fonts: [...document.fonts].filter((f) => f.family.includes("Yekan Bakh"))
          .map((f) => f.weight + " " + f.status),
      rules: [...document.styleSheets].map((s) => s.cssRules.length),
      brand: root.getPropertyValue("--brand").trim(),
      dir: getComputedStyle(document.body).direction,
      font: getComputedStyle(document.body).fontFamily,
      mode: document.body.dataset.mode,
      handlers: typeof dialog + " " + typeof confirmText + " " + typeof ensureConsent,
    };)");
  EXPECT_EQ(page["seen"], JsonIn::parse(R"({"violations": [], "failed": [], "errors": []})"));
  EXPECT_EQ(page["fonts"], JsonIn::parse(R"(["400 loaded", "700 loaded"])")) << page["fonts"];
  ASSERT_EQ(page["rules"].size(), 1u);
  EXPECT_GT(page["rules"][0].get<int>(), 10);
  EXPECT_EQ(page["brand"], "#f26a1b");
  EXPECT_EQ(page["dir"], "rtl");
  EXPECT_TRUE(page["font"].get<std::string>().starts_with("\"Yekan Bakh\"")) << page["font"];
  EXPECT_EQ(page["mode"], "bar");
  EXPECT_EQ(page["handlers"], "function function function");
}

TEST_F(AgentWindow, SetModeGivesTheBarAndTheDialogFaces) {
  auto& main = window(*app_, "main");
  ASSERT_TRUE(main.set_focus());
  ASSERT_TRUE(pump_until([&] { return active_window() == xid(main); }));
  const ::Window a = agent_xid();

  ASSERT_EQ(invoke(*app_, "agent", "set_mode", "{mode: 'bar'}"), (JsonIn{{"ok", nullptr}}));
  EXPECT_TRUE(pump_until([&] {
    return viewable(a) && absolute_geometry(a) == XRect{700, 12, 520, 60} &&
           has_atom(a, "_NET_WM_STATE", "_NET_WM_STATE_ABOVE");
  })) << absolute_geometry(a);
  // No frame around it: the window manager's frame is exactly the page's rectangle.
  EXPECT_EQ(absolute_geometry(frame_of(a)), (XRect{700, 12, 520, 60}));
  // Shown without taking the focus.
  EXPECT_FALSE(
      pump_until([&] { return active_window() != xid(main); }, std::chrono::milliseconds(300)));

  ASSERT_EQ(invoke(*app_, "agent", "set_mode", "{mode: 'dialog'}"), (JsonIn{{"ok", nullptr}}));
  EXPECT_TRUE(pump_until([&] {
    return absolute_geometry(a) == XRect{690, 12, 540, 660} && active_window() == a &&
           has_atom(a, "_NET_WM_STATE", "_NET_WM_STATE_ABOVE");
  })) << absolute_geometry(a)
      << " active " << active_window() << " agent " << a;
  EXPECT_EQ(absolute_geometry(frame_of(a)), (XRect{690, 12, 540, 660}));
  EXPECT_TRUE(pump_until([] {
    return agent_js("return [innerWidth, innerHeight];") == JsonIn::parse("[540, 660]");
  })) << agent_js("return [innerWidth, innerHeight];");

  // Back to the bar, then hidden: the window goes, the last place stays.
  ASSERT_EQ(invoke(*app_, "agent", "set_mode", "{mode: 'bar'}"), (JsonIn{{"ok", nullptr}}));
  EXPECT_TRUE(pump_until([&] {
    return absolute_geometry(a) == XRect{700, 12, 520, 60};
  })) << absolute_geometry(a);
  ASSERT_EQ(invoke(*app_, "agent", "set_mode", "{mode: 'hidden'}"), (JsonIn{{"ok", nullptr}}));
  EXPECT_TRUE(pump_until([&] { return !viewable(a); }));
  EXPECT_EQ(window(*app_, "agent").is_visible(), false);
}

// --- what the capture leaves out ---

constexpr Rgb kGreen{40, 200, 90};

// An undecorated window of one colour: something known on the desktop.
class ColourPane {
 public:
  ColourPane(int x, int y, int width, int height) : window_(gtk_window_new(GTK_WINDOW_TOPLEVEL)) {
    gtk_window_set_decorated(GTK_WINDOW(window_), FALSE);
    gtk_window_set_accept_focus(GTK_WINDOW(window_), FALSE);
    gtk_window_move(GTK_WINDOW(window_), x, y);
    gtk_window_set_default_size(GTK_WINDOW(window_), width, height);
    gtk_widget_set_app_paintable(window_, TRUE);
    g_signal_connect(window_, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t* cr, gpointer) {
                       cairo_set_source_rgb(cr, kGreen[0] / 255.0, kGreen[1] / 255.0,
                                            kGreen[2] / 255.0);
                       cairo_paint(cr);
                       return TRUE;
                     }),
                     nullptr);
    gtk_widget_show_all(window_);
  }
  ~ColourPane() { gtk_widget_destroy(window_); }
  ColourPane(const ColourPane&) = delete;
  ColourPane& operator=(const ColourPane&) = delete;
  ::Window xid() const { return GDK_WINDOW_XID(gtk_widget_get_window(window_)); }

 private:
  GtkWidget* window_;
};

TEST_F(AgentWindow, CaptureBlanksTheMainWindowOnlyWhileItIsOnTheScreen) {
  auto& main = window(*app_, "main");
  const ::Window mx = xid(main);
  ASSERT_TRUE(pump_until([&] { return viewable(mx); }));
  const auto pos = main.outer_position();
  const auto size = main.outer_size();
  ASSERT_TRUE(pos && size);
  // A green pane in the middle of the main window's place; the 1920-wide screen is sent
  // 1280 wide, so a desktop point (x, y) is (x * 2 / 3, y * 2 / 3) in the picture.
  const int cx = pos->x + static_cast<int>(size->width) / 2;
  const int cy = pos->y + static_cast<int>(size->height) / 2;
  ColourPane pane(cx - 100, cy - 100, 200, 200);
  ASSERT_TRUE(pump_until([&] { return viewable(pane.xid()); }));
  const auto shot = [&] {
    const JsonIn r = invoke(*app_, "agent", "capture");
    EXPECT_TRUE(r.contains("ok")) << r.dump().substr(0, 300);
    return r.contains("ok") ? decode_jpeg(r["ok"]["jpeg"]) : Picture{};
  };
  const auto middle = [&](const Picture& s, const Rgb& colour) {
    return s.width == 1280 && s.near(cx * 2 / 3, cy * 2 / 3, colour);
  };

  ASSERT_TRUE(main.minimize());
  ASSERT_TRUE(pump_until([&] { return !viewable(mx) && main.is_visible() == false; }));
  Picture seen;
  EXPECT_TRUE(pump_until([&] { return middle(seen = shot(), kGreen); }))
      << "the minimised main window was blanked: " << seen.at(cx * 2 / 3, cy * 2 / 3)[0];

  ASSERT_TRUE(main.unminimize());
  ASSERT_TRUE(main.show());
  ASSERT_TRUE(pump_until([&] { return viewable(mx) && main.is_visible() == true; }));
  EXPECT_TRUE(pump_until([&] { return middle(seen = shot(), kBlanked); }))
      << "the shown main window was not blanked: " << seen.at(cx * 2 / 3, cy * 2 / 3)[0];
}

// --- the whole task, with pictures ---

class AgentTask : public AgentWindow {
 protected:
  // Pictures of the face on screen now, light and dark.
  static void pictures(const std::string& name) { engine::pictures(*app_, "agent", name); }

  // Waits until the dialog with that title is open and shown as the dialog face.
  static void wait_dialog(const std::string& title) {
    const ::Window a = agent_xid();
    ASSERT_TRUE(pump_until(
        [&] {
          return agent_js(
                     "return S.dialogResolve !== null && S.dialogOpen && "
                     "document.getElementById('dlg-title').textContent;") == title &&
                 absolute_geometry(a) == XRect{690, 12, 540, 660} && viewable(a);
        },
        std::chrono::seconds(20)))
        << "no dialog " << title << "; the page shows "
        << agent_js(
               "return [document.body.dataset.mode, "
               "document.getElementById('dlg-title').textContent, "
               "document.getElementById('bar-text').textContent, window.__seen];");
  }

  static void press(const char* button) {
    agent_js(std::string("document.getElementById('") + button + "').click(); return true;");
  }
};

TEST_F(AgentTask, ATaskMeetsEveryDialogAndEndsCleanly) {
  // The service's answers: a question, a part for the person, an action to confirm, then a
  // failure the person answers with stop.
  standin_->control("POST", "/__control/script", R"({"step": [
    {"body": {"status": "running", "action": {"type": "ask_user",
      "question": "کدام فایل را بفرستم؟ اسمش را بنویس."}}},
    {"body": {"status": "running", "action": {"type": "handover"}}},
    {"body": {"status": "running", "needs_confirm": true,
      "action": {"type": "click", "x": 640, "y": 400, "target": "ارسال"}}},
    {"status": 500, "body": {"error": "سرور ولمار موقتاً در دسترس نیست."}}
  ]})");

  // Something known on the desktop under the main window, which the task puts aside.
  auto& main_window = window(*app_, "main");
  const auto main_pos = main_window.outer_position();
  const auto main_size = main_window.outer_size();
  ASSERT_TRUE(main_pos && main_size);
  const int mid_x = main_pos->x + static_cast<int>(main_size->width) / 2;
  const int mid_y = main_pos->y + static_cast<int>(main_size->height) / 2;
  ColourPane under_main(mid_x - 150, mid_y - 150, 300, 300);

  set_dark(false);
  ASSERT_TRUE(app_->emit_to(
      "agent", "agent-start",
      Json{{"goal", "فایل گزارش را برای مریم بفرست"}, {"key", "vlm_test" + std::string(40, 'a')}}));

  wait_dialog("پیش از اولین کار با کامپیوتر");
  EXPECT_EQ(agent_js("return document.querySelectorAll('#dlg-list li').length;"), 4);
  pictures("consent");
  press("dlg-yes");

  // The bar, with the frame around the screen; then a payment page comes to the front.
  const ::Window a = agent_xid();
  ASSERT_TRUE(pump_until([&] {
    return agent_js("return S.task !== null && document.body.dataset.mode;") == "bar" &&
           absolute_geometry(a) == XRect{700, 12, 520, 60} && app_->find_window("frame-l");
  }));
  EXPECT_EQ(agent_js("return localStorage.getItem('consent');"), "1");
  // "started" put the main window out of the way.
  const ::Window main = xid(window(*app_, "main"));
  EXPECT_TRUE(pump_until([&] { return !viewable(main); }));
  GtkWidget* payment = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(payment), "درگاه پرداخت اینترنتی");
  gtk_window_set_default_size(GTK_WINDOW(payment), 400, 300);
  gtk_window_move(GTK_WINDOW(payment), 200, 300);
  gtk_widget_show_all(payment);
  const ::Window px = GDK_WINDOW_XID(gtk_widget_get_window(payment));
  ASSERT_TRUE(pump_until([&] {
    if (active_window() == px) return true;
    gtk_window_present_with_time(GTK_WINDOW(payment),
                                 gdk_x11_get_server_time(gtk_widget_get_window(payment)));
    return pump_until([&] { return active_window() == px; }, std::chrono::milliseconds(200));
  }));
  pictures("bar");

  wait_dialog("این قسمت با خودت");
  EXPECT_EQ(agent_js("return document.getElementById('dlg-text').textContent;"),
            "صفحه\u200cی جلو صفحه\u200cی بانک یا پرداخت است. ولمار پرداخت انجام نمی\u200cدهد؛ خودت "
            "تمامش کن یا "
            "ببندش، بعد «ادامه» را بزن.");
  pictures("guard");
  gtk_widget_destroy(payment);
  press("dlg-yes");

  wait_dialog("یک سؤال");
  pictures("question");
  agent_js("document.getElementById('dlg-input').value = '  گزارش-آذر.pdf '; return true;");
  press("dlg-yes");

  wait_dialog("این قسمت با خودت");
  EXPECT_EQ(
      agent_js("return document.getElementById('dlg-text').textContent;"),
      "این قسمت رمز یا اطلاعات پرداخت است و ولمار آن را تایپ نمی\u200cکند. خودت واردش کن و بعد "
      "«ادامه» را بزن.");
  pictures("handover");
  press("dlg-yes");

  wait_dialog("تأیید لازم است");
  EXPECT_EQ(agent_js("const c = document.getElementById('dlg-canvas');"
                     "return [c.hidden, c.width > 0];"),
            JsonIn::parse("[false, true]"));
  pictures("confirmation");
  press("dlg-no");

  wait_dialog("یک مشکل پیش آمد");
  EXPECT_EQ(agent_js("return document.getElementById('dlg-text').textContent;"),
            "سرور ولمار موقتاً در دسترس نیست.");
  pictures("problem");
  press("dlg-no");

  // The clean-up: no frame, the window hidden.
  EXPECT_TRUE(pump_until([&] {
    return !viewable(a) && !app_->find_window("frame-t") && !app_->find_window("frame-r") &&
           agent_js("return S.busy;") == false;
  }));
  // "done" brought the main window back to the front.
  EXPECT_TRUE(pump_until([&] { return viewable(main) && active_window() == main; }));
  EXPECT_EQ(agent_js("return window.__seen;"),
            JsonIn::parse(R"({"violations": [], "failed": [], "errors": []})"));

  // What the service heard, in order: the results the person's answers produced.
  const JsonIn requests = JsonIn::parse(standin_->control("GET", "/__control/requests"));
  std::vector<std::string> results;
  std::string stop_reason;
  for (const auto& r : requests) {
    if (r["method"] != "POST" || !r["body"].is_object()) continue;
    if (r["route"] == "step") results.push_back(r["body"]["result"].get<std::string>());
    if (r["route"] == "stop") stop_reason = r["body"]["reason"].get<std::string>();
  }
  EXPECT_EQ(results,
            (std::vector<std::string>{
                "A password manager, terminal, bank or payment window was in front; the person "
                "dealt with it and pressed continue.",
                "The person answered: گزارش-آذر.pdf",
                "The person did that part themselves and pressed continue. Look at the screen "
                "again.",
                "The person declined this action. Do not do it; find another way, ask them, or "
                "finish.",
            }));
  EXPECT_EQ(stop_reason, "error");

  // The screen as the service saw it at the confirmation step: the desktop under the
  // minimised main window, only the bar (and the frame at the edges) blanked.
  std::vector<std::string> shots;
  for (const auto& r : requests) {
    if (r["method"] == "POST" && r["route"] == "step" && r["body"].is_object()) {
      shots.push_back(r["body"]["screenshots"].back().get<std::string>());
    }
  }
  ASSERT_GE(shots.size(), 3u);
  const Picture confirm = decode_jpeg(shots[2]);
  ASSERT_EQ(confirm.width, 1280);
  save_png(confirm, "task-step-screen");
  EXPECT_TRUE(confirm.near(mid_x * 2 / 3, mid_y * 2 / 3, kGreen))
      << "the minimised main window's place was blanked";
  EXPECT_TRUE(confirm.near(640, 28, kBlanked)) << "the bar at 700,12 520x60 was not blanked";
  EXPECT_TRUE(confirm.near(1, 360, kBlanked)) << "the frame's left edge was not blanked";
}

}  // namespace
}  // namespace velmar
