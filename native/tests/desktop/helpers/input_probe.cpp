// A GTK window that reports the input it receives, one line per event on stdout:
//   ready AX AY AW AH EX EY     the event area's and the entry's root positions
//   press B X Y | double B X Y | release B X Y | motion X Y | scroll DIR X Y
//   text TEXT                  the entry's whole text after each change
//   focus                      the entry has the keyboard focus
// "ready" comes once, when the X server has mapped the window and given it the keyboard
// focus: input sent after it lands in the window. The probe ends when its standard input
// closes, so a forgotten probe cannot linger however long the tests take.

#include <gtk/gtk.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>

namespace {

GtkWidget* g_window = nullptr;
GtkWidget* g_area = nullptr;
GtkWidget* g_entry = nullptr;
bool g_mapped = false;
bool g_ready = false;

void say(const char* fmt, auto... args) {
  std::printf(fmt, args...);
  std::printf("\n");
  std::fflush(stdout);
}

long r(double v) {
  return std::lround(v);
}

gboolean on_button(GtkWidget*, GdkEventButton* e, gpointer) {
  const char* kind = e->type == GDK_BUTTON_PRESS     ? "press"
                     : e->type == GDK_2BUTTON_PRESS  ? "double"
                     : e->type == GDK_BUTTON_RELEASE ? "release"
                                                     : nullptr;
  if (kind) say("%s %u %ld %ld", kind, e->button, r(e->x_root), r(e->y_root));
  return TRUE;
}

gboolean on_motion(GtkWidget*, GdkEventMotion* e, gpointer) {
  say("motion %ld %ld", r(e->x_root), r(e->y_root));
  return TRUE;
}

gboolean on_scroll(GtkWidget*, GdkEventScroll* e, gpointer) {
  const char* dir = e->direction == GDK_SCROLL_UP      ? "up"
                    : e->direction == GDK_SCROLL_DOWN  ? "down"
                    : e->direction == GDK_SCROLL_LEFT  ? "left"
                    : e->direction == GDK_SCROLL_RIGHT ? "right"
                                                       : "smooth";
  say("scroll %s %ld %ld", dir, r(e->x_root), r(e->y_root));
  return TRUE;
}

void report_ready();

gboolean on_focus(GtkWidget*, GdkEvent*, gpointer) {
  say("focus");
  report_ready();
  return FALSE;
}

void on_changed(GtkEditable* editable, gpointer) {
  say("text %s", gtk_entry_get_text(GTK_ENTRY(editable)));
}

// Called on each step towards readiness; says "ready" once all have happened.
void report_ready() {
  if (g_ready || !g_mapped || !gtk_window_is_active(GTK_WINDOW(g_window)) ||
      !gtk_widget_has_focus(g_entry))
    return;
  int wx, wy, ax, ay, ex, ey;
  gdk_window_get_origin(gtk_widget_get_window(g_window), &wx, &wy);
  gtk_widget_translate_coordinates(g_area, g_window, 0, 0, &ax, &ay);
  gtk_widget_translate_coordinates(g_entry, g_window, 0, 0, &ex, &ey);
  GtkAllocation a, en;
  gtk_widget_get_allocation(g_area, &a);
  gtk_widget_get_allocation(g_entry, &en);
  g_ready = true;
  say("ready %d %d %d %d %d %d", wx + ax, wy + ay, a.width, a.height, wx + ex + en.width / 2,
      wy + ey + en.height / 2);
}

// The server's MapNotify: the window is on the screen, not only asked to be.
gboolean on_map(GtkWidget*, GdkEvent*, gpointer) {
  g_mapped = true;
  report_ready();
  return FALSE;
}

void on_active(GObject*, GParamSpec*, gpointer) {
  report_ready();
}

gboolean on_input_closed(GIOChannel*, GIOCondition, gpointer) {
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = g_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
  gtk_window_move(GTK_WINDOW(window), 200, 150);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  g_entry = gtk_entry_new();
  g_signal_connect(g_entry, "changed", G_CALLBACK(on_changed), nullptr);
  g_signal_connect(g_entry, "focus-in-event", G_CALLBACK(on_focus), nullptr);
  gtk_box_pack_start(GTK_BOX(box), g_entry, FALSE, FALSE, 0);

  g_area = gtk_event_box_new();
  gtk_widget_add_events(g_area, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK |
                                    GDK_BUTTON1_MOTION_MASK | GDK_SCROLL_MASK);
  g_signal_connect(g_area, "button-press-event", G_CALLBACK(on_button), nullptr);
  g_signal_connect(g_area, "button-release-event", G_CALLBACK(on_button), nullptr);
  g_signal_connect(g_area, "motion-notify-event", G_CALLBACK(on_motion), nullptr);
  g_signal_connect(g_area, "scroll-event", G_CALLBACK(on_scroll), nullptr);
  gtk_box_pack_start(GTK_BOX(box), g_area, TRUE, TRUE, 0);

  gtk_container_add(GTK_CONTAINER(window), box);
  g_signal_connect(window, "map-event", G_CALLBACK(on_map), nullptr);
  g_signal_connect(window, "notify::is-active", G_CALLBACK(on_active), nullptr);
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(g_entry);

  // The test keeps the other end open; it closes when the test ends, however it ends.
  GIOChannel* input = g_io_channel_unix_new(STDIN_FILENO);
  g_io_add_watch(input, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), on_input_closed, nullptr);
  g_io_channel_unref(input);
  gtk_main();
  return 0;
}
