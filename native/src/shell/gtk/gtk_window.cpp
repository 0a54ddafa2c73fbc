/*
 * Implements each shell window on GTK 3 and WebKitGTK. build() makes the GtkWindow and its web
 * view, applies the WindowConfig, connects the GTK and WebKit signals to static handlers that
 * receive the raw object pointer, and loads the page from the app origin. The public setters and
 * queries hand their work to the app's loop through setter() and query(), which hold a shared
 * pointer and first check that window_ still exists. Signal handlers turn GTK events into
 * WindowEvents, sent through fire() to handlers that any thread may register. destroyed() clears
 * the native pointers, ends the page and tells the app. On X11, the input shape of both the window
 * and its window-manager frame makes the window let clicks through.
 */
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>

#include <cmath>
#include <utility>

#include "shell/gtk/gtk_shell.hpp"

namespace velmar::shell::gtk {

namespace {

// The error every query() returns once the native window is gone and window_ is null.
constexpr const char* kClosedText = "the window is closed";

// Converts a logical length to GTK's units by going through physical pixels and dividing by the
// scale, so the rounding of to_physical_length happens first. For example, a physical length of
// 1601 at scale 2 gives lround(800.5) = 801. The result is never below 1, so a zero or negative
// length still gives a 1-pixel side.
int to_toolkit(double logical, int scale) {
  const double physical = to_physical_length(logical, scale);
  return std::max(1, static_cast<int>(std::lround(physical / scale)));
}

// The window manager's frame around `w`: its ancestor just below the root, if any.
::Window frame_of(Display* dpy, ::Window w) {
  ::Window current = w;
  // Climbs one parent per XQueryTree. With w → frame → root it returns the frame; it returns 0 if
  // w's parent is already the root (no frame) or if a query fails.
  for (;;) {
    ::Window root = 0, parent = 0;
    ::Window* children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(dpy, current, &root, &parent, &children, &n)) return 0;
    // XQueryTree allocates the children list on every call, even though only the parent is used.
    if (children) XFree(children);
    if (parent == 0 || parent == root) return current == w ? 0 : current;
    current = parent;
  }
}

}  // namespace

// Only stores the configuration; no native object exists until build() runs on the loop thread, so
// until then setters do nothing and queries fail with kClosedText.
GtkShellWindow::GtkShellWindow(GtkApp& app, WindowConfig config)
    : app_(app), config_(std::move(config)) {}

GtkShellWindow::~GtkShellWindow() {
  // window_ is null once GTK has destroyed the window, so only a window that is still open is
  // destroyed here.
  if (window_) gtk_widget_destroy(GTK_WIDGET(window_));
}

int GtkShellWindow::scale() const {
  // GTK's integer scale factor, at least 1, and 1 before build() or after destruction.
  return window_ ? std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(window_))) : 1;
}

void GtkShellWindow::build(WebKitWebView* related) {
  auto* w = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  // window_ must be set before size_hints(), which works on it.
  window_ = w;
  // Rounded to whole toolkit pixels and at least 1: 799.6 gives 800, and 0.2 gives 1.
  const int width = std::max(1, static_cast<int>(std::lround(config_.width)));
  const int height = std::max(1, static_cast<int>(std::lround(config_.height)));
  gtk_window_set_title(w, config_.title.c_str());
  // The role names the window for the session and for tests that look it up.
  gtk_window_set_role(w, config_.label.c_str());
  gtk_window_set_default_size(w, width, height);
  size_hints(width, height);
  gtk_window_set_decorated(w, config_.decorations);
  gtk_window_set_deletable(w, config_.closable);
  gtk_window_set_keep_above(w, config_.always_on_top);
  gtk_window_set_skip_taskbar_hint(w, config_.skip_taskbar);
  gtk_window_set_skip_pager_hint(w, config_.skip_taskbar);
  // Unfocused windows stay so whenever they are shown; unfocusable ones never take it.
  if (!config_.focus || !config_.focusable) gtk_window_set_focus_on_map(w, FALSE);
  if (!config_.focusable) gtk_window_set_accept_focus(w, FALSE);
  if (app_.icon()) gtk_window_set_icon(w, app_.icon());
  // Centring wins over an explicit position, and a position is applied only when both x and y are
  // given.
  if (config_.center) {
    gtk_window_set_position(w, GTK_WIN_POS_CENTER);
  } else if (config_.x && config_.y) {
    gtk_window_move(w, static_cast<int>(std::lround(*config_.x)),
                    static_cast<int>(std::lround(*config_.y)));
  }
  if (config_.transparent) {
    // Without an RGBA visual on the screen, only app-paintable is set.
    if (GdkVisual* v = gdk_screen_get_rgba_visual(gtk_widget_get_screen(GTK_WIDGET(w)))) {
      gtk_widget_set_visual(GTK_WIDGET(w), v);
    }
    gtk_widget_set_app_paintable(GTK_WIDGET(w), TRUE);
  }

  // One content manager per view: the call handler knows its view, hence its window.
  GObjectPtr<WebKitUserContentManager> ucm(webkit_user_content_manager_new());
  // Each injected script runs in the top frame only, before the page's own scripts. The content
  // manager keeps its own reference, so the local one is released at once.
  for (const auto& script : app_.injected_scripts()) {
    WebKitUserScript* s =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm.get(), s);
    webkit_user_script_unref(s);
  }
  // The signal detail "__host" must match the registered handler name. The handler gets the raw
  // this, and destroyed() disconnects it.
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm.get(), "__host",
                                                                         nullptr);
  g_signal_connect(ucm.get(), "script-message-with-reply-received::__host",
                   G_CALLBACK(on_script_message), this);

  // Only an unrelated view takes the automation flag; a related one inherits it.
  const gboolean automation = app_.options().automation;
  // A related view shares the first one's process and takes its automation setting.
  GtkWidget* view =
      related
          ? GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                    "user-content-manager", ucm.get(), "settings", app_.settings(),
                                    nullptr))
          : GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app_.web_context(),
                                    "user-content-manager", ucm.get(), "settings", app_.settings(),
                                    "is-controlled-by-automation", automation, nullptr));
  view_ = WEBKIT_WEB_VIEW(view);
  // A fully clear view background lets the RGBA visual show through.
  if (config_.transparent) {
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view_, &clear);
  }
  if (!config_.focusable) gtk_widget_set_can_focus(view, FALSE);
  // Removes the view's drop target, so files dropped on the page are not taken.
  if (!config_.drag_drop_enabled) gtk_drag_dest_unset(view);
  gtk_container_add(GTK_CONTAINER(w), view);

  // Each of these handlers receives the raw this pointer as its user data.
  g_signal_connect(w, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(w, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(w, "focus-in-event", G_CALLBACK(on_focus_in), this);
  g_signal_connect(w, "focus-out-event", G_CALLBACK(on_focus_out), this);
  g_signal_connect(w, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), this);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);

  // Realised now, so a hidden window already has a monitor and can be shaped.
  gtk_widget_realize(GTK_WIDGET(w));
  GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(w));
  // Lets x_filter see ReparentNotify, so click-through can be applied again to a new frame.
  gdk_window_add_filter(native, x_filter, this);
  // Window-manager functions are restricted only when one of these is off, and moving is always
  // allowed. For example, a resizable window that is not maximizable gets
  // MOVE|RESIZE|MINIMIZE|CLOSE. Maximizing needs both resizable and maximizable.
  if (!config_.maximizable || !config_.minimizable || !config_.closable) {
    int functions = GDK_FUNC_MOVE;
    if (config_.resizable) functions |= GDK_FUNC_RESIZE;
    if (config_.resizable && config_.maximizable) functions |= GDK_FUNC_MAXIMIZE;
    if (config_.minimizable) functions |= GDK_FUNC_MINIMIZE;
    if (config_.closable) functions |= GDK_FUNC_CLOSE;
    gdk_window_set_functions(native, static_cast<GdkWMFunction>(functions));
  }

  const std::string uri = std::string(kAppOrigin) + "/" + config_.url;
  webkit_web_view_load_uri(view_, uri.c_str());
  // The view is shown even in a hidden window, so it appears as soon as the window is shown.
  gtk_widget_show(view);
  if (config_.visible) {
    gtk_widget_show(GTK_WIDGET(w));
    // The window is raised and the view focused only when the config asks for focus and allows it.
    if (config_.focus && config_.focusable) {
      gtk_window_present(w);
      gtk_widget_grab_focus(view);
    }
  }
}

// A window the person may not resize keeps its size as both the least and the most
// (GTK's own non-resizable windows shrink to the page's natural size instead).
void GtkShellWindow::size_hints(int width, int height) {
  // When the window is resizable and has no minimum, the mask stays 0 and no size hint is asked
  // for.
  GdkGeometry g{};
  int mask = 0;
  if (!config_.resizable) {
    g.min_width = g.max_width = width;
    g.min_height = g.max_height = height;
    mask = GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE;
  } else if (config_.min_width || config_.min_height) {
    // A missing minimum counts as 0: min_width 300 alone gives a 300×0 minimum.
    g.min_width = static_cast<int>(std::lround(config_.min_width.value_or(0)));
    g.min_height = static_cast<int>(std::lround(config_.min_height.value_or(0)));
    mask = GDK_HINT_MIN_SIZE;
  }
  gtk_window_set_geometry_hints(window_, nullptr, &g, static_cast<GdkWindowHints>(mask));
}

Result<void> GtkShellWindow::setter(std::function<void(GtkShellWindow&)> op) {
  // The shared pointer keeps the object alive until the job runs on the loop. window_ is checked
  // there because the window may close in between; a closed window silently skips op, and the
  // Result reflects only run_or_post.
  auto self = shared_from_this();
  return app_.loop().run_or_post([self, op = std::move(op)] {
    if (self->window_) op(*self);
  });
}

template <class T>
Result<T> GtkShellWindow::query(std::function<Result<T>(GtkShellWindow&)> fn) {
  // Like setter(), but it waits for a value, and a window closed before the job runs yields
  // kClosedText.
  auto self = shared_from_this();
  return app_.loop().query<T>([self, fn = std::move(fn)]() -> Result<T> {
    if (!self->window_) return std::unexpected(std::string(kClosedText));
    return fn(*self);
  });
}

Result<void> GtkShellWindow::minimize() {
  return setter([](GtkShellWindow& s) { gtk_window_iconify(s.window_); });
}
Result<void> GtkShellWindow::unminimize() {
  return setter([](GtkShellWindow& s) { gtk_window_deiconify(s.window_); });
}
Result<void> GtkShellWindow::show() {
  return setter([](GtkShellWindow& s) { gtk_widget_show(GTK_WIDGET(s.window_)); });
}
Result<void> GtkShellWindow::hide() {
  return setter([](GtkShellWindow& s) { gtk_widget_hide(GTK_WIDGET(s.window_)); });
}
Result<void> GtkShellWindow::set_focus() {
  return setter([](GtkShellWindow& s) {
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(s.window_));
    // A real server time lets the window manager give the focus to a request that
    // comes from another program's start (a second start).
    const guint32 time =
        gw && GDK_IS_X11_WINDOW(gw) ? gdk_x11_get_server_time(gw) : GDK_CURRENT_TIME;
    gtk_window_present_with_time(s.window_, time);
  });
}
Result<void> GtkShellWindow::set_always_on_top(bool on) {
  return setter([on](GtkShellWindow& s) { gtk_window_set_keep_above(s.window_, on); });
}
Result<void> GtkShellWindow::set_size(LogicalSize size) {
  // The hints are updated before resizing because a non-resizable window's minimum and maximum
  // equal its old size and would hold it there.
  return setter([size](GtkShellWindow& s) {
    const int k = s.scale();
    const int w = to_toolkit(size.width, k), h = to_toolkit(size.height, k);
    s.size_hints(w, h);
    gtk_window_resize(s.window_, w, h);
  });
}
Result<void> GtkShellWindow::set_position(LogicalPosition pos) {
  return setter([pos](GtkShellWindow& s) {
    const int k = s.scale();
    // Converted to physical pixels and then divided by the scale with integer division: if x gives
    // physical 201 at scale 2, GTK receives 100.
    gtk_window_move(s.window_, to_physical_coord(pos.x, k) / k, to_physical_coord(pos.y, k) / k);
  });
}
Result<void> GtkShellWindow::close() {
  return setter([](GtkShellWindow& s) { gtk_window_close(s.window_); });
}
Result<void> GtkShellWindow::set_ignore_cursor_events(bool ignore) {
  return setter([ignore](GtkShellWindow& s) {
    // The flag is kept so that x_filter can reapply the shape when the frame changes.
    s.ignore_cursor_ = ignore;
    s.apply_input_shape();
  });
}

void GtkShellWindow::apply_input_shape() {
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window_));
  if (!gw) return;
  // An empty input region means the window takes no clicks; a null region restores input over the
  // whole window.
  if (ignore_cursor_) {
    cairo_region_t* empty = cairo_region_create();
    gdk_window_input_shape_combine_region(gw, empty, 0, 0);
    cairo_region_destroy(empty);
  } else {
    gdk_window_input_shape_combine_region(gw, nullptr, 0, 0);
  }
  if (!GDK_IS_X11_WINDOW(gw)) return;
  // The window manager's frame takes clicks of its own; its input shape goes too.
  GdkDisplay* display = gdk_window_get_display(gw);
  Display* dpy = GDK_WINDOW_XDISPLAY(gw);
  // The frame may vanish between the tree query and the shape call, so X errors are trapped and
  // ignored. The flush makes them arrive before the trap is popped.
  gdk_x11_display_error_trap_push(display);
  if (::Window frame = frame_of(dpy, GDK_WINDOW_XID(gw))) {
    if (ignore_cursor_) {
      // Zero rectangles with ShapeSet make the frame's input region empty, while a mask of 0
      // returns it to its default shape.
      XShapeCombineRectangles(dpy, frame, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
    } else {
      XShapeCombineMask(dpy, frame, ShapeInput, 0, 0, 0, ShapeSet);
    }
  }
  gdk_display_flush(display);
  gdk_x11_display_error_trap_pop_ignored(display);
}

GdkFilterReturn GtkShellWindow::x_filter(GdkXEvent* xevent, GdkEvent*, gpointer self) {
  auto* s = static_cast<GtkShellWindow*>(self);
  // A new frame (shown again, or first managed) must let clicks through as well.
  if (static_cast<XEvent*>(xevent)->type == ReparentNotify && s->ignore_cursor_ && s->window_) {
    s->apply_input_shape();
  }
  // GDK still handles every event itself; the filter only watches.
  return GDK_FILTER_CONTINUE;
}

Result<bool> GtkShellWindow::is_visible() {
  return query<bool>([](GtkShellWindow& s) -> Result<bool> {
    // A hidden widget is reported invisible at once; otherwise the native state decides.
    if (!gtk_widget_get_visible(GTK_WIDGET(s.window_))) return false;
    // GTK keeps a minimised window "visible" with its old frame extents; it is not on the
    // screen, nor is one the window manager withdrew.
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(s.window_));
    if (!gw) return false;
    constexpr int kOffScreen = GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_WITHDRAWN;
    return (gdk_window_get_state(gw) & kOffScreen) == 0;
  });
}

Result<PhysicalPosition> GtkShellWindow::outer_position() {
  return query<PhysicalPosition>([](GtkShellWindow& s) -> Result<PhysicalPosition> {
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(s.window_));
    if (!gw) return std::unexpected(std::string("the window has no native window"));
    // The frame extents include the window manager's decorations and are in GTK units; the scale
    // turns them into physical pixels, so x 50 at scale 2 gives 100.
    GdkRectangle r;
    gdk_window_get_frame_extents(gw, &r);
    const int k = s.scale();
    return PhysicalPosition{r.x * k, r.y * k};
  });
}

Result<PhysicalSize> GtkShellWindow::outer_size() {
  return query<PhysicalSize>([](GtkShellWindow& s) -> Result<PhysicalSize> {
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(s.window_));
    if (!gw) return std::unexpected(std::string("the window has no native window"));
    GdkRectangle r;
    gdk_window_get_frame_extents(gw, &r);
    const int k = s.scale();
    // Negative extents are clamped to 0 before the unsigned cast.
    return PhysicalSize{static_cast<uint32_t>(std::max(0, r.width * k)),
                        static_cast<uint32_t>(std::max(0, r.height * k))};
  });
}

Result<std::optional<Monitor>> GtkShellWindow::current_monitor() {
  return query<std::optional<Monitor>>([](GtkShellWindow& s) -> Result<std::optional<Monitor>> {
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(s.window_));
    // No native window or no monitor gives an empty optional, not an error, unlike outer_position.
    if (!gw) return std::optional<Monitor>{};
    GdkMonitor* m = gdk_display_get_monitor_at_window(gdk_window_get_display(gw), gw);
    if (!m) return std::optional<Monitor>{};
    return std::optional<Monitor>(to_monitor(m));
  });
}

Result<double> GtkShellWindow::scale_factor() {
  return query<double>([](GtkShellWindow& s) -> Result<double> { return double(s.scale()); });
}

void GtkShellWindow::on_window_event(std::function<void(WindowEvent)> handler) {
  // Handlers may be added from any thread, so the list is guarded.
  std::lock_guard lock(handlers_mu_);
  handlers_.push_back(std::move(handler));
}

void GtkShellWindow::fire(WindowEvent e) {
  std::vector<std::function<void(WindowEvent)>> handlers;
  {
    std::lock_guard lock(handlers_mu_);
    // The list is copied under the lock and called without it, so a handler may itself call
    // on_window_event without deadlocking.
    handlers = handlers_;
  }
  for (auto& h : handlers) h(e);
}

OriginKind GtkShellWindow::page_origin() const {
  const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
  // Only a current URI on the app origin is local; no view, or a view with no URI yet, counts as
  // remote.
  return uri && is_app_origin(uri) ? OriginKind::local : OriginKind::remote;
}

void GtkShellWindow::run_script(const std::string& script) {
  if (!view_) return;
  // The script runs without a callback, so its result and any error are dropped. After
  // destruction, view_ is null and nothing runs.
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

Result<void> GtkShellWindow::start_dragging() {
  // Runs directly rather than through setter(), so it must be called on the loop thread.
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window_));
  if (!gw) return {};
  GdkDevice* pointer =
      gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(gw)));
  GdkWindow* root = gdk_screen_get_root_window(gtk_widget_get_screen(GTK_WIDGET(window_)));
  int x = 0, y = 0;
  GdkModifierType mask{};
  // Reads the pointer position in root-window coordinates together with its button state.
  gdk_window_get_device_position(root, pointer, &x, &y, &mask);
  // The press may be over by the time the call arrives: then there is nothing to drag.
  if (!(mask & GDK_BUTTON1_MASK)) return {};
  gtk_window_begin_move_drag(window_, 1, x, y, GDK_CURRENT_TIME);
  return {};
}

Result<void> GtkShellWindow::toggle_maximize() {
  // Does nothing when the window may not be resized or maximized, matching the window-manager
  // functions set in build().
  if (!config_.resizable || !config_.maximizable) return {};
  if (gtk_window_is_maximized(window_)) {
    gtk_window_unmaximize(window_);
  } else {
    gtk_window_maximize(window_);
  }
  return {};
}

gboolean GtkShellWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  // Handlers hear of the request before GTK goes on to destroy the window.
  static_cast<GtkShellWindow*>(self)->fire(WindowEvent::close_requested);
  return FALSE;  // the close goes on
}

void GtkShellWindow::on_destroy(GtkWidget*, gpointer self) {
  static_cast<GtkShellWindow*>(self)->destroyed();
}

void GtkShellWindow::destroyed() {
  // The window_ check makes a second destroy signal do nothing.
  if (!window_) return;
  if (view_) {
    // Only the content manager's handlers are disconnected, so no page message reaches this window
    // after this point.
    g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(view_), this);
  }
  if (GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window_))) {
    // The filter is removed while the GdkWindow still exists.
    gdk_window_remove_filter(gw, x_filter, this);
  }
  // The pointers are cleared before the handlers run, so any setter or query they make already
  // sees a closed window.
  window_ = nullptr;
  view_ = nullptr;
  page_ended();
  fire(WindowEvent::destroyed);
  // The app is told last, after every handler has heard of the destruction.
  app_.window_destroyed(this);
}

gboolean GtkShellWindow::on_focus_in(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<GtkShellWindow*>(self)->fire(WindowEvent::focused);
  return FALSE;
}

gboolean GtkShellWindow::on_focus_out(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<GtkShellWindow*>(self)->fire(WindowEvent::unfocused);
  return FALSE;
}

gboolean GtkShellWindow::on_configure(GtkWidget*, GdkEvent* event, gpointer self) {
  auto* s = static_cast<GtkShellWindow*>(self);
  const auto& c = event->configure;
  const GdkRectangle now{c.x, c.y, c.width, c.height};
  const auto before = s->last_geometry_;
  s->last_geometry_ = now;
  // Each event fires only on a change; the first configure fires both, since there is no earlier
  // geometry.
  if (!before || before->x != now.x || before->y != now.y) s->fire(WindowEvent::moved);
  if (!before || before->width != now.width || before->height != now.height) {
    s->fire(WindowEvent::resized);
  }
  return FALSE;
}

void GtkShellWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  // A new document starts with no listeners and no call parts of its own. Any after the
  // first replaced a page and what it held, as an ended process does: the program hears
  // of it once.
  auto* s = static_cast<GtkShellWindow*>(self);
  s->page_ended();
  // Trace: the first commit makes documents_ 1 and fires nothing. After a crash,
  // on_web_process_terminated has already fired and set the flag, so the commit of its reload
  // consumes the flag and stays silent. A later ordinary reload fires once.
  const bool heard = std::exchange(s->reloading_crashed_, false);
  if (++s->documents_ > 1 && !heard) s->fire(WindowEvent::page_reloaded);
}

gboolean GtkShellWindow::on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                         WebKitHitTestResult*, gpointer) {
  return TRUE;  // no engine menu: its "Reload" would drop what the page holds
}

void GtkShellWindow::on_web_process_terminated(WebKitWebView* view,
                                               WebKitWebProcessTerminationReason, gpointer self) {
  // Left alone the window would keep its last picture and answer nothing: the page is
  // loaded again (what it stored survives), and the program hears of it.
  auto* s = static_cast<GtkShellWindow*>(self);
  // The flag is set before reloading, so the commit that the reload causes does not fire a second
  // page_reloaded.
  s->page_ended();
  s->reloading_crashed_ = true;
  webkit_web_view_reload(view);
  s->fire(WindowEvent::page_reloaded);
}

gboolean GtkShellWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                          WebKitPolicyDecisionType type, gpointer self) {
  return static_cast<GtkShellWindow*>(self)->app_.handle_navigation(decision, type);
}

gboolean GtkShellWindow::on_script_message(WebKitUserContentManager*, JSCValue* message,
                                           WebKitScriptMessageReply* reply, gpointer self) {
  auto* s = static_cast<GtkShellWindow*>(self);
  // A window already destroyed does not take the message.
  if (!s->window_) return FALSE;
  // handle_call receives an owning pointer to the window along with the message and its reply.
  s->app_.handle_call(s->shared_from_this(), message, reply);
  return TRUE;
}

}  // namespace velmar::shell::gtk
