// The window a computer task works in the end-to-end tests: a button, an entry and a
// button labelled "Send", at a place the test chooses. It appends what it receives to a
// file, one line per event, so the test can poll it:
//   ready SX SY SW SH  EX EY EW EH  DX DY DW DH   root rectangles of start, entry, send,
//                                                 again whenever the window moves
//   clicked start | clicked send                  a button was activated
//   text TEXT                                     the entry's whole text after each change
//   focus                                         the window got the keyboard focus
//   task_window OUT X Y
// Ends after ten minutes at the latest, so a forgotten window cannot linger.

#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

struct Window {
  std::unique_ptr<std::FILE, FileCloser> out;
  GtkWidget* window = nullptr;
  GtkWidget* start = nullptr;
  GtkWidget* entry = nullptr;
  GtkWidget* send = nullptr;
  guint pending = 0;
};

void say(Window& w, const char* fmt, auto... args) {
  std::fprintf(w.out.get(), fmt, args...);
  std::fputc('\n', w.out.get());
  std::fflush(w.out.get());
}

void say_text(Window& w, const char* prefix, const char* text) {
  std::fprintf(w.out.get(), "%s%s\n", prefix, text);
  std::fflush(w.out.get());
}

GdkRectangle root_rect(GtkWidget* widget) {
  GtkAllocation a;
  gtk_widget_get_allocation(widget, &a);
  int x = 0, y = 0;
  gdk_window_get_origin(gtk_widget_get_window(widget), &x, &y);
  // Buttons and entries have no window of their own: the allocation is in the toplevel's.
  return {x + a.x, y + a.y, a.width, a.height};
}

gboolean report_ready(gpointer data) {
  auto& w = *static_cast<Window*>(data);
  w.pending = 0;
  if (!gtk_widget_get_mapped(w.window)) return G_SOURCE_REMOVE;
  const GdkRectangle s = root_rect(w.start), e = root_rect(w.entry), d = root_rect(w.send);
  say(w, "ready %d %d %d %d %d %d %d %d %d %d %d %d", s.x, s.y, s.width, s.height, e.x, e.y,
      e.width, e.height, d.x, d.y, d.width, d.height);
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc != 4) {
    std::fputs("usage: task_window OUT X Y\n", stderr);
    return 2;
  }
  Window w;
  w.out.reset(std::fopen(argv[1], "a"));
  if (!w.out) return 1;

  w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w.window), "Velmar task window");
  gtk_window_set_default_size(GTK_WINDOW(w.window), 300, 220);
  gtk_window_move(GTK_WINDOW(w.window), std::atoi(argv[2]), std::atoi(argv[3]));
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 16);
  gtk_container_set_border_width(GTK_CONTAINER(box), 20);
  gtk_container_add(GTK_CONTAINER(w.window), box);
  w.start = gtk_button_new_with_label("Start");
  w.entry = gtk_entry_new();
  w.send = gtk_button_new_with_label("Send");
  for (GtkWidget* child : {w.start, w.entry, w.send}) {
    gtk_box_pack_start(GTK_BOX(box), child, FALSE, FALSE, 0);
  }

  g_signal_connect(w.start, "clicked", G_CALLBACK(+[](GtkButton*, gpointer data) {
                     say(*static_cast<Window*>(data), "clicked start");
                   }),
                   &w);
  g_signal_connect(w.send, "clicked", G_CALLBACK(+[](GtkButton*, gpointer data) {
                     say(*static_cast<Window*>(data), "clicked send");
                   }),
                   &w);
  g_signal_connect(w.entry, "changed", G_CALLBACK(+[](GtkEditable* e, gpointer data) {
                     say_text(*static_cast<Window*>(data), "text ",
                              gtk_entry_get_text(GTK_ENTRY(e)));
                   }),
                   &w);
  g_signal_connect(w.window, "focus-in-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     say(*static_cast<Window*>(data), "focus");
                     return FALSE;
                   }),
                   &w);
  // The window manager places and frames the window after it is shown: report each place.
  g_signal_connect(w.window, "configure-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     auto& w = *static_cast<Window*>(data);
                     if (!w.pending) w.pending = g_timeout_add(20, report_ready, &w);
                     return FALSE;
                   }),
                   &w);
  g_signal_connect(w.window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(w.window);
  g_timeout_add_seconds(
      600,
      +[](gpointer) -> gboolean {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      nullptr);
  gtk_main();
  return 0;
}
