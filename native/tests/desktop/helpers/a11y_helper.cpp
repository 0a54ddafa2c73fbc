// A small GTK window for the accessibility and foreground tests: a button and a password
// field (and a plain field), and as many small windows more as asked, away from it. It
// prints each widget's screen rectangle, then "ready".
//   a11y_helper --focus=password|entry [--windows=N]

#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The three widgets are globals because the map-event handler and the timeout get no user data;
// `main` sets them before the window is shown.
GtkWidget* g_button = nullptr;
GtkWidget* g_password = nullptr;
GtkWidget* g_entry = nullptr;
// Points into argv once `--focus=` is given; any value other than "entry", including a misspelt
// one, focuses the password field.
const char* g_focus = "password";

// Adds the widget's allocation, which is relative to the window GTK returns for it, to that
// window's root origin. For example, origin (110, 130) and allocation (0, 0, 420, 60) print
// "button 110 130 420 60".
void print_rect(const char* what, GtkWidget* w) {
  int x = 0, y = 0;
  gdk_window_get_origin(gtk_widget_get_window(w), &x, &y);
  GtkAllocation a;
  gtk_widget_get_allocation(w, &a);
  std::printf("%s %d %d %d %d\n", what, x + a.x, y + a.y, a.width, a.height);
}

// Runs once, because it returns G_SOURCE_REMOVE. The flush makes the rectangles and "ready" reach
// a reader on a pipe at once, not when the buffer fills.
gboolean report(gpointer) {
  print_rect("button", g_button);
  print_rect("password", g_password);
  print_rect("entry", g_entry);
  std::printf("ready\n");
  std::fflush(stdout);
  return G_SOURCE_REMOVE;
}

// Each map-event sets the focus, raises the window and schedules one more report 200 ms later, so
// a window mapped twice reports twice.
void mapped(GtkWidget* window, GdkEvent*, gpointer) {
  gtk_widget_grab_focus(std::strcmp(g_focus, "entry") == 0 ? g_entry : g_password);
  gtk_window_present(GTK_WINDOW(window));
  g_timeout_add(200, report, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  int more = 0;
  // Options are read before gtk_init, and a `--windows=` value that is not a number gives 0 extra
  // windows.
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--focus=", 8) == 0) g_focus = argv[i] + 8;
    if (std::strncmp(argv[i], "--windows=", 10) == 0) more = std::atoi(argv[i] + 10);
  }
  gtk_init(&argc, &argv);
  // Extra windows form a grid of ten per row, 20 px apart, from (1200, 700): i = 23 lands at
  // (1260, 740), far from the main window at (100, 100).
  for (int i = 0; i < more; ++i) {
    GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_move(GTK_WINDOW(w), 1200 + (i % 10) * 20, 700 + (i / 10) * 20);
    gtk_window_set_default_size(GTK_WINDOW(w), 16, 16);
    gtk_widget_show(w);
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Velmar a11y helper");
  gtk_window_move(GTK_WINDOW(window), 100, 100);
  gtk_window_set_default_size(GTK_WINDOW(window), 420, 220);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
  g_button = gtk_button_new_with_label("Press me");
  g_password = gtk_entry_new();
  gtk_entry_set_visibility(GTK_ENTRY(g_password), FALSE);
  g_entry = gtk_entry_new();
  gtk_box_pack_start(GTK_BOX(box), g_button, TRUE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(box), g_password, TRUE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(box), g_entry, TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window), box);
  g_signal_connect(window, "map-event", G_CALLBACK(mapped), nullptr);
  // Closing the main window ends gtk_main and so the process.
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
