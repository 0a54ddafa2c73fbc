/*
 * Implements the Win32 side of a WebView2 window: monitor and DPI arithmetic, the top-level window
 * with its styles and placement, and the asynchronous making of its web view. build creates the
 * window, whose procedure binds the object at WM_NCCREATE, then places and shows it and asks the
 * environment for a controller. The controller's arrival runs attach, set_up_view and add_scripts,
 * and the last script's completion navigates to the app origin. A failure anywhere on that path
 * goes once through page_failed, which reports it and destroys the window from the loop. Public
 * setters and queries hop onto the loop thread, and WM_DESTROY tears down the view and tells the
 * app.
 */
#include <shellscalingapi.h>

#include <fmt/format.h>
#include <cmath>
#include <cstdio>

#include "platform/windows/wide_text.hpp"
#include "shell/windows/webview2_shell.hpp"

namespace velmar::shell::windows {

namespace {

constexpr const char* kClosedText = "the window is closed";
constexpr UINT kBaseDpi = USER_DEFAULT_SCREEN_DPI;

// The factor is taken against the 96 dpi base, so 144 dpi gives 1.5. A dpi of 0, which
// GetDpiForWindow answers for an invalid window, gives 1.0.
double scale_of(UINT dpi) {
  return dpi == 0 ? 1.0 : static_cast<double>(dpi) / kBaseDpi;
}

UINT dpi_of(HMONITOR monitor) {
  UINT x = kBaseDpi, y = kBaseDpi;
  // Uses the effective dpi, the one the user's scaling sets. A failed query counts as 96, and only
  // the horizontal value is used.
  if (FAILED(GetDpiForMonitor(monitor, MDT_EFFECTIVE_DPI, &x, &y))) return kBaseDpi;
  return x;
}

// One call of the web view's set-up, named for the report of its failure.
struct Step {
  const char* call;
  std::function<HRESULT()> run;
};

// The steps in order, up to the first that fails: its call and HRESULT.
Result<void> run_steps(std::initializer_list<Step> steps) {
  // The steps run in list order and stop at the first failing HRESULT, so later steps may rely on
  // what earlier ones produced, such as the view or the settings. The error reads like
  // "get_Settings: <system message>".
  for (const auto& step : steps) {
    if (const HRESULT hr = step.run(); FAILED(hr)) {
      return std::unexpected(fmt::format("{}: {}", step.call, hresult_text(hr)));
    }
  }
  return {};
}

Result<void> win32_result(BOOL ok, std::string_view what) {
  if (ok) return {};
  // GetLastError is read inside this call, so the Win32 call must come directly before it, as the
  // argument it is.
  return std::unexpected(fmt::format("{}: {}", what, win::system_error_text(GetLastError())));
}

}  // namespace

Monitor to_monitor(HMONITOR monitor) {
  MONITORINFOEXW info{};
  info.cbSize = sizeof info;
  Monitor m;
  // An unreadable monitor gives a default Monitor rather than an error.
  if (!GetMonitorInfoW(monitor, &info)) return m;
  const RECT& r = info.rcMonitor;
  m.name = win::to_utf8(info.szDevice);
  m.position = {r.left, r.top};
  m.size = {static_cast<uint32_t>(r.right - r.left), static_cast<uint32_t>(r.bottom - r.top)};
  m.scale_factor = scale_of(dpi_of(monitor));
  return m;
}

std::vector<Monitor> all_monitors() {
  std::vector<Monitor> out;
  EnumDisplayMonitors(
      nullptr, nullptr,
      [](HMONITOR m, HDC, LPRECT, LPARAM data) -> BOOL {
        // The lambda captures nothing, so it converts to the callback pointer type; the output
        // vector travels through the LPARAM.
        reinterpret_cast<std::vector<Monitor>*>(data)->push_back(to_monitor(m));
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&out));
  return out;
}

PhysicalPosition physical_point(LogicalPosition point, const std::vector<Monitor>& monitors) {
  auto physical = [&](double s) {
    return PhysicalPosition{to_physical_coord(point.x, s), to_physical_coord(point.y, s)};
  };
  // Logical rectangles of monitors with different factors may overlap: the point belongs
  // to the one whose logical origin is nearest, as a window placed at a monitor's origin
  // and its edges is.
  std::optional<double> factor;
  double nearest = 0;
  for (const auto& m : monitors) {
    // A non-positive factor counts as 1, so the divisions below stay finite.
    const double s = m.scale_factor > 0 ? m.scale_factor : 1.0;
    // Example: a 3840x2160 monitor at physical (1920,0) with factor 2 covers logical x 960..2880
    // and y 0..1080. A 1920x1080 primary with factor 1 covers x 0..1920, so the point (1000,100)
    // lies in both.
    const double x = m.position.x / s, y = m.position.y / s;
    if (point.x < x || point.x >= x + m.size.width / s || point.y < y ||
        point.y >= y + m.size.height / s) {
      continue;
    }
    // For (1000,100), the distance is about 1005 to the primary's origin and about 108 to (960,0),
    // so factor 2 wins.
    const double distance = std::hypot(point.x - x, point.y - y);
    if (!factor || distance < nearest) {
      factor = s;
      nearest = distance;
    }
  }
  if (factor) return physical(*factor);
  // Off every monitor: the primary's factor, the one at the desktop's origin.
  for (const auto& m : monitors) {
    // The primary monitor is the one that sits at the desktop origin (0,0).
    if (m.position.x == 0 && m.position.y == 0) return physical(m.scale_factor);
  }
  // With no monitor at the origin, including an empty list, the point is taken unscaled.
  return physical(1.0);
}

WebView2Window::WebView2Window(WebView2App& app, WindowConfig config)
    : app_(app), config_(std::move(config)) {}

WebView2Window::~WebView2Window() {
  // The controller is closed before the window goes.
  if (controller_) controller_->Close();
  if (hwnd_) {
    // The user data is cleared first, so the messages of DestroyWindow reach DefWindowProcW rather
    // than this object; destroyed() and its events do not run from here.
    SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
    DestroyWindow(hwnd_);
  }
}

DWORD WebView2Window::style() const {
  // Example: with decorations off and resizable off, only WS_POPUP, WS_SYSMENU and WS_MINIMIZEBOX
  // remain. maximizable then changes nothing, since the maximize box is already gone.
  DWORD s = config_.decorations
                ? WS_OVERLAPPEDWINDOW
                : WS_POPUP | WS_SYSMENU | WS_MINIMIZEBOX | WS_MAXIMIZEBOX | WS_THICKFRAME;
  if (!config_.decorations && !config_.resizable) s &= ~WS_THICKFRAME;
  if (!config_.resizable) s &= ~(WS_THICKFRAME | WS_MAXIMIZEBOX);
  if (!config_.maximizable) s &= ~WS_MAXIMIZEBOX;
  if (!config_.minimizable) s &= ~WS_MINIMIZEBOX;
  // WS_CLIPCHILDREN keeps this window's painting out of the area of its child windows.
  return s | WS_CLIPCHILDREN;
}

DWORD WebView2Window::ex_style() const {
  DWORD ex = 0;
  if (config_.always_on_top) ex |= WS_EX_TOPMOST;
  // A tool window gets no taskbar button.
  if (config_.skip_taskbar) ex |= WS_EX_TOOLWINDOW;
  // The window is not activated by clicks or by being shown.
  if (!config_.focusable) ex |= WS_EX_NOACTIVATE;
  return ex;
}

// Showing never takes the focus for a window created unfocused or that may not have it.
int WebView2Window::show_command() const {
  return config_.focus && config_.focusable ? SW_SHOW : SW_SHOWNOACTIVATE;
}

double WebView2Window::scale() const {
  return hwnd_ ? scale_of(GetDpiForWindow(hwnd_)) : 1.0;
}

// Outer placement from a logical client size with the window's own factor; a position is
// physical already.
void WebView2Window::place(std::optional<PhysicalPosition> at, LogicalSize size) {
  // Sized for the monitor it is going to.
  const UINT dpi = at ? dpi_of(MonitorFromPoint(POINT{at->x, at->y}, MONITOR_DEFAULTTONEAREST))
                      : GetDpiForWindow(hwnd_);
  // At 144 dpi k is 1.5, so an 800x600 client size becomes 1200x900 before the frame is added.
  const double k = scale_of(dpi);
  RECT r{0, 0, static_cast<LONG>(to_physical_length(size.width, k)),
         static_cast<LONG>(to_physical_length(size.height, k))};
  const DWORD s = static_cast<DWORD>(GetWindowLongPtrW(hwnd_, GWL_STYLE));
  const DWORD ex = static_cast<DWORD>(GetWindowLongPtrW(hwnd_, GWL_EXSTYLE));
  // Grows the client rectangle to the outer one for this style at the destination dpi; FALSE
  // because the window has no menu bar.
  AdjustWindowRectExForDpi(&r, s, FALSE, ex, dpi);
  UINT flags = SWP_NOZORDER | SWP_NOACTIVATE;
  // Without a position only the size changes, and the 0,0 passed below is ignored.
  if (!at) flags |= SWP_NOMOVE;
  SetWindowPos(hwnd_, nullptr, at ? at->x : 0, at ? at->y : 0, r.right - r.left, r.bottom - r.top,
               flags);
}

Result<void> WebView2Window::build(ICoreWebView2Environment* environment) {
  const std::wstring title = win::to_wide(config_.title);
  // `this` goes as the creation parameter. The procedure stores it and sets hwnd_ during
  // WM_NCCREATE, before CreateWindowExW returns.
  hwnd_ = CreateWindowExW(ex_style(), MAKEINTATOM(app_.window_class()), title.c_str(), style(),
                          CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, nullptr,
                          nullptr, GetModuleHandleW(nullptr), this);
  if (!hwnd_) {
    return std::unexpected(fmt::format("creating the window `{}`: {}", config_.label,
                                       win::system_error_text(GetLastError())));
  }
  if (!config_.closable) {
    // The close item of the system menu is greyed, not removed.
    EnableMenuItem(GetSystemMenu(hwnd_, FALSE), SC_CLOSE, MF_BYCOMMAND | MF_GRAYED);
  }
  std::optional<PhysicalPosition> at;
  const double k = scale();
  // The window already exists at CW_USEDEFAULT, so its monitor (the primary if it has none)
  // decides where it centres, inside the work area without the taskbar. Example: a work area 1920
  // wide and an outer width of 1216 give a left edge of 352.
  if (config_.center) {
    MONITORINFO info{};
    info.cbSize = sizeof info;
    GetMonitorInfoW(MonitorFromWindow(hwnd_, MONITOR_DEFAULTTOPRIMARY), &info);
    const RECT& work = info.rcWork;
    RECT outer{0, 0, static_cast<LONG>(to_physical_length(config_.width, k)),
               static_cast<LONG>(to_physical_length(config_.height, k))};
    AdjustWindowRectExForDpi(&outer, style(), FALSE, ex_style(), GetDpiForWindow(hwnd_));
    at = PhysicalPosition{work.left + (work.right - work.left - (outer.right - outer.left)) / 2,
                          work.top + (work.bottom - work.top - (outer.bottom - outer.top)) / 2};
  } else if (config_.x && config_.y) {
    // Both coordinates are needed; either one alone leaves the position to the system.
    at = physical_point({*config_.x, *config_.y}, all_monitors());
  }
  // The window is sized and placed before the web view is asked for, so the view's first bounds
  // are the final client area.
  place(at, {config_.width, config_.height});

  // The view only comes later, in make_view's handler. On a refusal here the window stays created
  // but is never shown.
  if (auto made = make_view(environment); !made) return made;
  if (config_.visible) {
    ShowWindow(hwnd_, show_command());
    if (config_.focus && config_.focusable) SetForegroundWindow(hwnd_);
  }
  return {};
}

Result<void> WebView2Window::make_view(ICoreWebView2Environment* environment) {
  // The handler holds a strong reference, so the window object outlives the wait for its
  // controller even if everything else lets go of it.
  auto self = shared_from_this();
  const HRESULT asked = environment->CreateCoreWebView2Controller(
      hwnd_,
      make_handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                   IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
          [self](HRESULT result, ICoreWebView2Controller* controller) -> HRESULT {
            // A success code with no controller still counts as a failure, reported as E_POINTER.
            if (FAILED(result) || !controller) {
              self->page_failed(fmt::format("CreateCoreWebView2Controller: {}",
                                            hresult_text(FAILED(result) ? result : E_POINTER)));
              return S_OK;
            }
            // The controller argument is only borrowed for the call; the AddRef before handing it
            // to a ComRef gives the window its own reference.
            controller->AddRef();
            ComRef<ICoreWebView2Controller> owned;
            *owned.put() = controller;
            self->attach(std::move(owned));
            return S_OK;
          })
          .get());
  // Only a refusal at once is reported here; a later failure arrives through the handler and
  // page_failed.
  if (FAILED(asked)) {
    return std::unexpected(
        fmt::format("creating the web view of `{}`: {}", config_.label, hresult_text(asked)));
  }
  return {};
}

void WebView2Window::lose_view() {
  page_ended();
  // The controller is not closed, because the browser process behind it has ended. Only the
  // references go, and the view counts as hidden, ready for remake_view.
  view_.reset();
  controller_.reset();
  view_shown_ = false;
}

void WebView2Window::remake_view(ICoreWebView2Environment* environment, const Result<void>& ready) {
  // A destroyed or already failed window gets no new view.
  if (!hwnd_ || failed_) return;
  if (!ready) {
    page_failed(ready.error());
    return;
  }
  if (auto made = make_view(environment); !made) page_failed(made.error());
}

void WebView2Window::close_view() {
  page_ended();
  // Unlike lose_view, the controller is closed, since its browser process is still running.
  if (controller_) controller_->Close();
  view_.reset();
  controller_.reset();
}

void WebView2Window::attach(ComRef<ICoreWebView2Controller> controller) {
  // The window may have closed while its view was being made.
  if (!hwnd_) {
    // The new controller is closed so it does not outlive the window it was made for.
    controller->Close();
    return;
  }
  controller_ = std::move(controller);
  // A set-up failure ends the window; scripts and navigation follow only a complete set-up.
  if (auto set = set_up_view(); !set) {
    page_failed(set.error());
    return;
  }
  add_scripts();
}

// Everything the page relies on is in place before its first navigation; a window
// without one of them gets no page.
Result<void> WebView2Window::set_up_view() {
  // The bounds are set first, so the view fills the client area from the start.
  fit_view();
  ComRef<ICoreWebView2Settings> settings;
  ComRef<ICoreWebView2Settings3> settings3;
  // The handlers capture a weak pointer. The window holds the view and the view holds the
  // handlers, so a strong capture would keep the window alive through that loop.
  auto weak = weak_from_this();
  EventRegistrationToken token{};
  const std::wstring filter = win::to_wide(std::string(kAppOrigin) + "/*");
  auto set = run_steps({
      {"get_CoreWebView2",
       [&] {
         // A success that leaves view_ empty is turned into E_POINTER, so the later steps never
         // use a null view.
         const HRESULT hr = controller_->get_CoreWebView2(view_.put());
         return SUCCEEDED(hr) && !view_ ? E_POINTER : hr;
       }},
      {"put_IsVisible",
       [&] {
         // Shown only while its window is: a hidden web view is the runtime's to pause.
         view_shown_ = IsWindowVisible(hwnd_) && !IsIconic(hwnd_);
         return controller_->put_IsVisible(view_shown_);
       }},
      {"get_Settings",
       [&] {
         const HRESULT hr = view_->get_Settings(settings.put());
         return SUCCEEDED(hr) && !settings ? E_POINTER : hr;
       }},
      {"put_AreDevToolsEnabled", [&] { return settings->put_AreDevToolsEnabled(FALSE); }},
      {"put_IsStatusBarEnabled", [&] { return settings->put_IsStatusBarEnabled(FALSE); }},
      {"put_AreHostObjectsAllowed", [&] { return settings->put_AreHostObjectsAllowed(FALSE); }},
      {"put_IsWebMessageEnabled", [&] { return settings->put_IsWebMessageEnabled(TRUE); }},
      // No reload, print, find, zoom or history of the engine's own: a reload would drop
      // what the page holds.
      {"put_AreDefaultContextMenusEnabled",
       [&] { return settings->put_AreDefaultContextMenusEnabled(FALSE); }},
      {"put_IsZoomControlEnabled", [&] { return settings->put_IsZoomControlEnabled(FALSE); }},
      {"QueryInterface(ICoreWebView2Settings3)",
       [&] {
         // A runtime without ICoreWebView2Settings3 fails the whole set-up at this step.
         return settings->QueryInterface(IID_ICoreWebView2Settings3,
                                         reinterpret_cast<void**>(settings3.put()));
       }},
      {"put_AreBrowserAcceleratorKeysEnabled",
       [&] { return settings3->put_AreBrowserAcceleratorKeysEnabled(FALSE); }},
      {"AddWebResourceRequestedFilter",
       [&] {
         // The filter covers every kind of resource request (documents, scripts, images and the
         // rest) for the app origin.
         return view_->AddWebResourceRequestedFilter(filter.c_str(),
                                                     COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
       }},
      {"add_WebResourceRequested",
       [&] {
         return view_->add_WebResourceRequested(
             make_handler<ICoreWebView2WebResourceRequestedEventHandler,
                          IID_ICoreWebView2WebResourceRequestedEventHandler>(
                 [weak](ICoreWebView2*,
                        ICoreWebView2WebResourceRequestedEventArgs* args) -> HRESULT {
                   // serve runs inside the event while args are still valid; a window already gone
                   // leaves the request unanswered here.
                   if (auto self = weak.lock()) self->app_.serve(args);
                   return S_OK;
                 })
                 .get(),
             &token);
       }},
      {"add_NavigationStarting",
       [&] {
         return view_->add_NavigationStarting(
             make_handler<ICoreWebView2NavigationStartingEventHandler,
                          IID_ICoreWebView2NavigationStartingEventHandler>(
                 [weak](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) -> HRESULT {
                   auto self = weak.lock();
                   LPWSTR raw = nullptr;
                   // A window already gone, or an address that cannot be read, leaves the
                   // navigation as it is.
                   if (!self || FAILED(args->get_Uri(&raw))) return S_OK;
                   const std::string uri = win::to_utf8(take_co_string(raw));
                   BOOL user = FALSE;
                   // If the flag cannot be read it stays FALSE, so the navigation counts as not
                   // the user's.
                   args->get_IsUserInitiated(&user);
                   // Cancelled when allow_navigation refuses it; sending a followed link to the
                   // opener happens inside that call.
                   if (!self->app_.allow_navigation(uri, false, user)) args->put_Cancel(TRUE);
                   return S_OK;
                 })
                 .get(),
             &token);
       }},
      {"add_NewWindowRequested",
       [&] {
         return view_->add_NewWindowRequested(
             make_handler<ICoreWebView2NewWindowRequestedEventHandler,
                          IID_ICoreWebView2NewWindowRequestedEventHandler>(
                 [weak](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) -> HRESULT {
                   // No page opens a window of its own.
                   args->put_Handled(TRUE);
                   auto self = weak.lock();
                   LPWSTR raw = nullptr;
                   if (!self || FAILED(args->get_Uri(&raw))) return S_OK;
                   BOOL user = FALSE;
                   args->get_IsUserInitiated(&user);
                   // The answer is not used, because the window is never opened here; the call
                   // matters only for sending a followed link to the opener.
                   self->app_.allow_navigation(win::to_utf8(take_co_string(raw)), true, user);
                   return S_OK;
                 })
                 .get(),
             &token);
       }},
      {"add_ContentLoading",
       [&] {
         return view_->add_ContentLoading(
             make_handler<ICoreWebView2ContentLoadingEventHandler,
                          IID_ICoreWebView2ContentLoadingEventHandler>(
                 [weak](ICoreWebView2*, ICoreWebView2ContentLoadingEventArgs*) -> HRESULT {
                   // A new document: answers meant for the one before go nowhere, and it
                   // starts with no listeners and no call parts of its own. Any after the
                   // first replaced a page and what it held.
                   if (auto self = weak.lock()) {
                     // The first document becomes 1 and fires nothing. A reload or navigation then
                     // makes it 2 and fires page_reloaded.
                     ++self->document_;
                     self->page_ended();
                     if (self->document_ > 1) self->fire(WindowEvent::page_reloaded);
                   }
                   return S_OK;
                 })
                 .get(),
             &token);
       }},
      {"add_WebMessageReceived",
       [&] {
         return view_->add_WebMessageReceived(
             make_handler<ICoreWebView2WebMessageReceivedEventHandler,
                          IID_ICoreWebView2WebMessageReceivedEventHandler>(
                 [weak](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) -> HRESULT {
                   auto self = weak.lock();
                   // A destroyed window ignores messages that are still in flight.
                   if (!self || !self->hwnd_) return S_OK;
                   LPWSTR raw_source = nullptr, raw_json = nullptr;
                   // The origin comes from the sending document, never from the message.
                   if (FAILED(args->get_Source(&raw_source))) return S_OK;
                   const std::string source = win::to_utf8(take_co_string(raw_source));
                   if (FAILED(args->get_WebMessageAsJson(&raw_json))) return S_OK;
                   // A message not in the channel's form is dropped without a reply.
                   const auto message = read_channel_message(take_co_string(raw_json));
                   if (!message) return S_OK;  // not the channel's: there is no one to answer
                   // The reply is tied to the document that asked. If the page navigates before
                   // the answer comes, document_ has moved on and the reply is dropped.
                   const uint64_t document = self->document_;
                   auto box = self->app_.loop().mailbox();
                   std::weak_ptr<WebView2Window> target = self;
                   // answer may run on any thread because it only posts to the mailbox. A shared
                   // mailbox stays valid after the app is gone and then just refuses the job.
                   auto answer = [box, target, document, id = message->id](std::string reply) {
                     box->post([target, document, id, reply = std::move(reply)] {
                       auto w = target.lock();
                       if (w && w->document_ == document) w->post_to_page(id + ":" + reply);
                     });
                   };
                   // Set right before page_message, so page_origin() reports this message's sender
                   // during that call.
                   self->sender_origin_ =
                       is_app_origin(source) ? OriginKind::local : OriginKind::remote;
                   self->app_.page_message(*self, PageMessage{message->text, message->units},
                                           std::move(answer));
                   return S_OK;
                 })
                 .get(),
             &token);
       }},
      {"add_ProcessFailed",
       [&] {
         return view_->add_ProcessFailed(
             make_handler<ICoreWebView2ProcessFailedEventHandler,
                          IID_ICoreWebView2ProcessFailedEventHandler>(
                 [weak](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) -> HRESULT {
                   auto self = weak.lock();
                   COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
                   // Events that arrive after the view was dropped by lose_view or close_view are
                   // ignored.
                   if (!self || !self->view_ || FAILED(args->get_ProcessFailedKind(&kind))) {
                     return S_OK;
                   }
                   // Only the end of the main frame's renderer takes the page: a busy
                   // renderer is reported every few seconds and comes back, a frame's
                   // process leaves the top-level document as it was. The page starts
                   // again at the window's page, a new document the program hears of.
                   if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED) {
                     self->page_ended();
                     // Loading the home page again brings a ContentLoading, which counts the new
                     // document and fires page_reloaded.
                     self->navigate_home();
                   } else if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED) {
                     // Every web view of the environment is closed now.
                     self->app_.browser_lost();
                   }
                   return S_OK;
                 })
                 .get(),
             &token);
       }},
  });
  if (!set) return set;
  if (config_.transparent) {
    ComRef<ICoreWebView2Controller2> c2;
    if (SUCCEEDED(controller_->QueryInterface(IID_ICoreWebView2Controller2,
                                              reinterpret_cast<void**>(c2.put())))) {
      // An all-zero colour gives a fully transparent background. A runtime without Controller2
      // keeps the default background, and the set-up still succeeds.
      c2->put_DefaultBackgroundColor(COREWEBVIEW2_COLOR{0, 0, 0, 0});
    }
  }
  // A window made to take the focus gives it to its page, where the keys go.
  if (config_.focus && config_.focusable && IsWindowVisible(hwnd_)) focus_view();
  return {};
}

// The scripts every document runs; the first navigation waits for the last of them, so
// that the first page has its channel.
void WebView2Window::add_scripts() {
  const auto& scripts = app_.injected_scripts();
  // A counter shared by every completion handler: with two scripts it goes 2, 1, 0, and only the
  // handler that reaches 0 navigates.
  auto left = std::make_shared<size_t>(scripts.size());
  // With no scripts there is nothing to wait for.
  if (*left == 0) {
    navigate_home();
    return;
  }
  auto weak = weak_from_this();
  for (const auto& script : scripts) {
    const HRESULT asked = view_->AddScriptToExecuteOnDocumentCreated(
        win::to_wide(script).c_str(),
        make_handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
                     IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>(
            [weak, left](HRESULT result, LPCWSTR) -> HRESULT {
              auto self = weak.lock();
              // Once the window has failed or lost its view, the remaining completions do nothing.
              if (!self || self->failed_ || !self->view_) return S_OK;
              if (FAILED(result)) {
                self->page_failed(
                    fmt::format("AddScriptToExecuteOnDocumentCreated: {}", hresult_text(result)));
              } else if (--*left == 0) {
                self->navigate_home();
              }
              return S_OK;
            })
            .get());
    // A refusal at once stops the loop, and the completions of scripts already asked for then find
    // failed_ set.
    if (FAILED(asked)) {
      page_failed(fmt::format("AddScriptToExecuteOnDocumentCreated: {}", hresult_text(asked)));
      return;
    }
  }
}

void WebView2Window::navigate_home() {
  if (!view_ || failed_) return;
  const std::wstring uri = win::to_wide(std::string(kAppOrigin) + "/" + config_.url);
  if (const HRESULT hr = view_->Navigate(uri.c_str()); FAILED(hr)) {
    page_failed(fmt::format("Navigate: {}", hresult_text(hr)));
  }
}

// Said once; the window closes from the loop, out of the web view's call in hand.
void WebView2Window::page_failed(const std::string& error) {
  // Only the first failure is reported; later ones from other steps or handlers are dropped.
  if (failed_) return;
  failed_ = true;
  app_.window_failed(*this, error);
  auto self = shared_from_this();
  // The window is destroyed later from the loop, never inside the SDK callback that reported the
  // failure. self keeps the object alive until then, and a window already destroyed is left alone.
  app_.loop().post([self] {
    if (self->hwnd_) DestroyWindow(self->hwnd_);
  });
}

// A call of a working web view that failed: said, the window goes on.
void WebView2Window::said(const char* call, HRESULT hr) const {
  if (SUCCEEDED(hr)) return;
  std::fprintf(stderr, "the web view of `%s`: %s failed: %s\n", config_.label.c_str(), call,
               hresult_text(hr).c_str());
}

void WebView2Window::focus_view() {
  if (controller_ && !failed_) {
    // Moves the keyboard focus into the web view's content; a failure is only written out.
    said("MoveFocus", controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC));
  }
}

void WebView2Window::show_view(bool shown) {
  // Skipped when nothing changes, so repeated show and size messages do not call the runtime.
  if (!controller_ || failed_ || shown == view_shown_) return;
  view_shown_ = shown;
  said("put_IsVisible", controller_->put_IsVisible(shown));
}

void WebView2Window::fit_view() {
  if (!controller_ || !hwnd_) return;
  RECT client{};
  GetClientRect(hwnd_, &client);
  // The bounds are the window's client coordinates, so the view covers the client area exactly.
  controller_->put_Bounds(client);
}

void WebView2Window::run_script(const std::string& script) {
  // No completion handler is given, because the script's result is not wanted.
  if (view_) said("ExecuteScript", view_->ExecuteScript(win::to_wide(script).c_str(), nullptr));
}

void WebView2Window::post_to_page(const std::string& text) {
  // The text reaches the page as a string message; when there is no view nothing is sent.
  if (view_)
    said("PostWebMessageAsString", view_->PostWebMessageAsString(win::to_wide(text).c_str()));
}

Result<void> WebView2Window::setter(std::function<void(WebView2Window&)> op) {
  auto self = shared_from_this();
  // The answer is what the loop's run_or_post gives for the job, since op itself has no result. op
  // is skipped when the window was destroyed in the meantime.
  return app_.loop().run_or_post([self, op = std::move(op)] {
    if (self->hwnd_) op(*self);
  });
}

template <class T>
Result<T> WebView2Window::query(std::function<Result<T>(WebView2Window&)> fn) {
  auto self = shared_from_this();
  return app_.loop().query<T>([self, fn = std::move(fn)]() -> Result<T> {
    // A query on a destroyed window answers "the window is closed" rather than calling Win32 with
    // a null handle.
    if (!self->hwnd_) return std::unexpected(std::string(kClosedText));
    return fn(*self);
  });
}

Result<void> WebView2Window::minimize() {
  // Minimised without activating anything.
  return setter([](WebView2Window& w) { ShowWindow(w.hwnd_, SW_SHOWMINNOACTIVE); });
}
Result<void> WebView2Window::unminimize() {
  return setter([](WebView2Window& w) {
    // Only a minimised window is restored, and the restore activates it only when it may take the
    // focus.
    if (IsIconic(w.hwnd_)) {
      ShowWindow(w.hwnd_, w.config_.focus && w.config_.focusable ? SW_RESTORE : SW_SHOWNOACTIVATE);
    }
  });
}
Result<void> WebView2Window::show() {
  return setter([](WebView2Window& w) { ShowWindow(w.hwnd_, w.show_command()); });
}
Result<void> WebView2Window::hide() {
  return setter([](WebView2Window& w) { ShowWindow(w.hwnd_, SW_HIDE); });
}
Result<void> WebView2Window::set_focus() {
  return setter([](WebView2Window& w) {
    // A window that may not take the focus ignores the request.
    if (!w.config_.focusable) return;
    SetForegroundWindow(w.hwnd_);
    w.focus_view();
  });
}
Result<void> WebView2Window::set_always_on_top(bool on) {
  return setter([on](WebView2Window& w) {
    // Only the topmost band changes; the position, size and activation are left as they are.
    SetWindowPos(w.hwnd_, on ? HWND_TOPMOST : HWND_NOTOPMOST, 0, 0, 0, 0,
                 SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  });
}
Result<void> WebView2Window::set_size(LogicalSize size) {
  return setter([size](WebView2Window& w) { w.place(std::nullopt, size); });
}
Result<void> WebView2Window::set_position(LogicalPosition pos) {
  return setter([pos](WebView2Window& w) {
    // Converted on the loop thread with the monitors as they are then; the size stays.
    const PhysicalPosition at = physical_point(pos, all_monitors());
    SetWindowPos(w.hwnd_, nullptr, at.x, at.y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  });
}
Result<void> WebView2Window::close() {
  // Sent rather than posted, so handle fires close_requested and DefWindowProcW destroys the
  // window before this job ends.
  return setter([](WebView2Window& w) { SendMessageW(w.hwnd_, WM_CLOSE, 0, 0); });
}
Result<void> WebView2Window::set_ignore_cursor_events(bool ignore) {
  return setter([ignore](WebView2Window& w) {
    w.ignore_cursor_ = ignore;
    // A layered, transparent window is passed over by the hit test, its web view with it.
    LONG_PTR ex = GetWindowLongPtrW(w.hwnd_, GWL_EXSTYLE);
    ex =
        ignore ? ex | WS_EX_LAYERED | WS_EX_TRANSPARENT : ex & ~(WS_EX_LAYERED | WS_EX_TRANSPARENT);
    SetWindowLongPtrW(w.hwnd_, GWL_EXSTYLE, ex);
    // A layered window is not drawn until its attributes are set; an alpha of 255 keeps it fully
    // opaque.
    if (ignore) SetLayeredWindowAttributes(w.hwnd_, 0, 255, LWA_ALPHA);
  });
}

Result<bool> WebView2Window::is_visible() {
  return query<bool>([](WebView2Window& w) -> Result<bool> {
    // A minimised window counts as not visible.
    return IsWindowVisible(w.hwnd_) && !IsIconic(w.hwnd_);
  });
}

Result<PhysicalPosition> WebView2Window::outer_position() {
  return query<PhysicalPosition>([](WebView2Window& w) -> Result<PhysicalPosition> {
    RECT r{};
    if (auto ok = win32_result(GetWindowRect(w.hwnd_, &r), "GetWindowRect"); !ok) {
      return std::unexpected(ok.error());
    }
    return PhysicalPosition{r.left, r.top};
  });
}

Result<PhysicalSize> WebView2Window::outer_size() {
  return query<PhysicalSize>([](WebView2Window& w) -> Result<PhysicalSize> {
    RECT r{};
    if (auto ok = win32_result(GetWindowRect(w.hwnd_, &r), "GetWindowRect"); !ok) {
      return std::unexpected(ok.error());
    }
    // Clamped at zero, so a reversed rectangle cannot wrap to a huge unsigned size.
    return PhysicalSize{static_cast<uint32_t>(std::max(0L, r.right - r.left)),
                        static_cast<uint32_t>(std::max(0L, r.bottom - r.top))};
  });
}

Result<std::optional<Monitor>> WebView2Window::current_monitor() {
  return query<std::optional<Monitor>>([](WebView2Window& w) -> Result<std::optional<Monitor>> {
    // MONITOR_DEFAULTTONULL means a window on no monitor answers none instead of the nearest
    // monitor.
    HMONITOR m = MonitorFromWindow(w.hwnd_, MONITOR_DEFAULTTONULL);
    if (!m) return std::optional<Monitor>{};
    return std::optional<Monitor>(to_monitor(m));
  });
}

Result<double> WebView2Window::scale_factor() {
  return query<double>([](WebView2Window& w) -> Result<double> { return w.scale(); });
}

void WebView2Window::on_window_event(std::function<void(WindowEvent)> handler) {
  std::lock_guard lock(handlers_mu_);
  handlers_.push_back(std::move(handler));
}

void WebView2Window::fire(WindowEvent e) {
  std::vector<std::function<void(WindowEvent)>> handlers;
  {
    std::lock_guard lock(handlers_mu_);
    // The handlers are copied under the lock and called outside it, so a handler may register
    // another one without deadlock.
    handlers = handlers_;
  }
  for (auto& h : handlers) h(e);
}

Result<void> WebView2Window::start_dragging() {
  // The press may be over by the time the call arrives: then there is nothing to drag.
  auto pressed = [] {
    // Checks the physical primary button, which is the right one when the buttons are swapped; bit
    // 0x8000 means it is down now.
    return (GetAsyncKeyState(GetSystemMetrics(SM_SWAPBUTTON) ? VK_RBUTTON : VK_LBUTTON) & 0x8000) !=
           0;
  };
  if (!pressed()) return {};
  // The move loop is modal: it runs after the page's message has been answered, never
  // inside the web view's call.
  auto weak = weak_from_this();
  app_.loop().post([weak, pressed] {
    auto self = weak.lock();
    if (!self || !self->hwnd_ || !pressed()) return;
    // Capture is given up and a caption press is sent, so the system runs its modal move loop from
    // the current cursor.
    ReleaseCapture();
    SendMessageW(self->hwnd_, WM_NCLBUTTONDOWN, HTCAPTION, 0);
  });
  return {};
}

Result<void> WebView2Window::toggle_maximize() {
  // Does nothing for a window that may not be resized or maximised.
  if (!config_.resizable || !config_.maximizable) return {};
  // Called directly, without setter, because as a bridge member it already runs on the loop
  // thread.
  ShowWindow(hwnd_, IsZoomed(hwnd_) ? SW_RESTORE : SW_MAXIMIZE);
  return {};
}

void WebView2Window::destroyed() {
  if (!hwnd_) return;
  SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
  // hwnd_ is cleared first, so alive() turns false and the setters, queries and view handlers that
  // check it stop.
  hwnd_ = nullptr;
  if (controller_) controller_->Close();
  view_.reset();
  controller_.reset();
  page_ended();
  fire(WindowEvent::destroyed);
  // The app is told last, after the view is gone and the destroyed event has fired.
  app_.window_destroyed(this);
}

LRESULT CALLBACK WebView2Window::procedure(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  // WM_NCCREATE is where the creation parameter first arrives. Messages before it, such as the
  // first WM_GETMINMAXINFO, find no pointer and go to DefWindowProcW.
  if (msg == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lp);
    auto* self = static_cast<WebView2Window*>(create->lpCreateParams);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    self->hwnd_ = hwnd;
  }
  auto* self = reinterpret_cast<WebView2Window*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (!self) return DefWindowProcW(hwnd, msg, wp, lp);
  return self->handle(msg, wp, lp);
}

LRESULT WebView2Window::handle(UINT msg, WPARAM wp, LPARAM lp) {
  // Kept in a local because destroyed() clears hwnd_ when a handler here leads to WM_DESTROY, and
  // the final DefWindowProcW still needs the handle.
  const HWND hwnd = hwnd_;
  switch (msg) {
    case WM_CLOSE:
      fire(WindowEvent::close_requested);
      break;  // the close goes on
    case WM_DESTROY:
      destroyed();
      return 0;
    case WM_ACTIVATE:
      fire(LOWORD(wp) == WA_INACTIVE ? WindowEvent::unfocused : WindowEvent::focused);
      break;  // an activation not minimised gives the window the focus: WM_SETFOCUS
    case WM_SETFOCUS:
      // The keys go to the page, not to this window, which ignores them.
      if (config_.focusable && !IsIconic(hwnd)) focus_view();
      return 0;
    case WM_WINDOWPOSCHANGED:
      // Only show and hide changes update the view here; a minimise arrives through WM_SIZE.
      if (reinterpret_cast<const WINDOWPOS*>(lp)->flags & (SWP_SHOWWINDOW | SWP_HIDEWINDOW)) {
        show_view(IsWindowVisible(hwnd) && !IsIconic(hwnd));
      }
      break;  // WM_MOVE and WM_SIZE follow
    case WM_MOVING:
    case WM_MOVE:
      // The engine's own popups (a <select>'s list) open where the window is now.
      if (controller_ && !failed_) {
        said("NotifyParentWindowPositionChanged", controller_->NotifyParentWindowPositionChanged());
      }
      if (msg == WM_MOVE) fire(WindowEvent::moved);
      break;
    case WM_SIZE:
      // A minimised or hidden window tells its view it is not visible.
      show_view(wp != SIZE_MINIMIZED && IsWindowVisible(hwnd));
      fit_view();
      fire(WindowEvent::resized);
      break;
    case WM_MOUSEACTIVATE:
      // A click on a window that may not take the focus does not activate it.
      if (!config_.focusable) return MA_NOACTIVATE;
      break;
    case WM_DPICHANGED: {
      const auto* suggested = reinterpret_cast<const RECT*>(lp);
      // Windows suggests a rectangle for the new dpi that keeps the window's logical size;
      // applying it rescales the window as it crosses to a monitor with another factor.
      SetWindowPos(hwnd, nullptr, suggested->left, suggested->top,
                   suggested->right - suggested->left, suggested->bottom - suggested->top,
                   SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_GETMINMAXINFO:
      // Applies only when a minimum is configured, and a missing dimension counts as 0. Example: a
      // minimum width of 400 at factor 1.5 gives 600 client pixels, which the frame then grows
      // into the outer limit.
      if (config_.min_width || config_.min_height) {
        const double k = scale();
        auto* info = reinterpret_cast<MINMAXINFO*>(lp);
        RECT r{0, 0, static_cast<LONG>(to_physical_length(config_.min_width.value_or(0), k)),
               static_cast<LONG>(to_physical_length(config_.min_height.value_or(0), k))};
        AdjustWindowRectExForDpi(&r, style(), FALSE, ex_style(), GetDpiForWindow(hwnd));
        info->ptMinTrackSize = {r.right - r.left, r.bottom - r.top};
        return 0;
      }
      break;
    default:
      break;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

}  // namespace velmar::shell::windows
