// The real program: started as a process with its own home and runtime folders, looked
// at on the X server, driven through WebDriver where a page must act.

#include <gtest/gtest.h>
// X11's macros after GoogleTest's templates.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <glib.h>

#include "shell/json.hpp"

// The test process's environment, copied into every Child before its own changes are applied.
extern char** environ;

namespace velmar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// done is checked before the deadline, so a condition already true returns at once. With the 20 s
// default and 20 ms sleeps, that is roughly a thousand checks.
bool poll_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Ended (or a zombie of a parent that is gone).
bool gone(pid_t pid) {
  // In /proc/<pid>/stat the state letter comes two characters after the last ')', and rfind copes
  // with command names that contain ')'. An empty read means the process no longer exists.
  const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  const auto close_paren = stat.rfind(')');
  return stat.empty() || (close_paren != std::string::npos && stat[close_paren + 2] == 'Z');
}

// Binding to port 0 on loopback lets the kernel choose a free port. The socket is closed again so
// the program being started can listen there.
int free_port() {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

// A started process of ours; stopped at the end if it still runs.
class Child {
 public:
  // The child inherits the test's environment minus VELMAR_SERVICE_ORIGIN and the three XDG home
  // overrides, so its folders follow HOME. The entries in env are applied last and win.
  Child(const Strings& args, const std::map<std::string, std::string>& env, const fs::path& log) {
    std::map<std::string, std::string> all;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      const auto eq = kv.find('=');
      all[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    all.erase("VELMAR_SERVICE_ORIGIN");
    all.erase("XDG_DATA_HOME");
    all.erase("XDG_CONFIG_HOME");
    all.erase("XDG_CACHE_HOME");
    for (const auto& [k, v] : env) all[k] = v;
    Strings kvs;
    for (const auto& [k, v] : all) kvs.push_back(k + "=" + v);
    std::vector<char*> envp, argv;
    // envp and argv point into kvs and a, which stay alive until posix_spawn has copied them.
    for (auto& kv : kvs) envp.push_back(kv.data());
    envp.push_back(nullptr);
    Strings a = args;
    for (auto& s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // stdout and stderr both append to one log with owner-only rights. Every child of a test
    // shares that log, and nothing in it is truncated.
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // posix_spawn does not search PATH, so argv[0] must be a path to the executable.
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Child() {
    // Only a child not yet reaped is signalled: SIGTERM, up to five seconds, then SIGKILL and
    // another wait so that it is reaped.
    if (!exit_code_ && pid_ > 0) {
      kill(pid_, SIGTERM);
      if (!wait(5s)) {
        kill(pid_, SIGKILL);
        wait(5s);
      }
    }
  }
  pid_t pid() const { return pid_; }
  // The exit code, once the process ended within the limit.
  std::optional<int> wait(std::chrono::milliseconds limit = 20s) {
    poll_until(
        [&] {
          int status = 0;
          if (exit_code_) return true;
          if (waitpid(pid_, &status, WNOHANG) == pid_) {
            // A normal exit gives its status; a signal gives 128 plus the signal number, so a
            // SIGTERM (15) shows as 143. Once set, exit_code_ is returned without calling waitpid
            // again.
            exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
          }
          return exit_code_.has_value();
        },
        limit);
    return exit_code_;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
};

// The X server as the tests see it, on a connection of their own.
class X {
 public:
  X() : dpy_(XOpenDisplay(nullptr)) {
    // Windows of ended processes vanish while the tree is walked.
    XSetErrorHandler(+[](Display*, XErrorEvent*) { return 0; });
  }
  ~X() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  Display* dpy() const { return dpy_; }
  ::Window root() const { return DefaultRootWindow(dpy_); }

  // Asks for up to 64 items and keeps them only for format 32, which Xlib hands back as an array
  // of long. Anything else returns empty.
  std::vector<unsigned long> cardinals(::Window w, const char* prop) const {
    Atom type;
    int format;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> out;
    if (XGetWindowProperty(dpy_, w, atom(prop), 0, 64, False, AnyPropertyType, &type, &format, &n,
                           &after, &data) == Success &&
        data) {
      if (format == 32)
        out.assign(reinterpret_cast<unsigned long*>(data),
                   reinterpret_cast<unsigned long*>(data) + n);
      XFree(data);
    }
    return out;
  }
  // Up to 1024 four-byte units, kept only when the property has format 8, such as UTF8_STRING or
  // STRING.
  std::string text(::Window w, const char* prop) const {
    Atom type;
    int format;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    std::string out;
    if (XGetWindowProperty(dpy_, w, atom(prop), 0, 1024, False, AnyPropertyType, &type, &format, &n,
                           &after, &data) == Success &&
        data) {
      if (format == 8) out.assign(reinterpret_cast<char*>(data), n);
      XFree(data);
    }
    return out;
  }
  // With only_if_exists False, an atom no one has used is created instead of returning None.
  Atom atom(const char* name) const { return XInternAtom(dpy_, name, False); }
  bool has_state(::Window w, const char* state) const {
    for (auto a : cardinals(w, "_NET_WM_STATE")) {
      if (a == atom(state)) return true;
    }
    return false;
  }
  ::Window active() const {
    // Answers 0 when the window manager has not set an active window.
    auto v = cardinals(root(), "_NET_ACTIVE_WINDOW");
    return v.empty() ? 0 : v[0];
  }

  // The program's window of that role (its label), managed or not.
  ::Window find(pid_t pid, const std::string& role) const {
    // Searches from the root for a window with this process's _NET_WM_PID and this WM_WINDOW_ROLE.
    return find_under(root(), pid, role, 0);
  }
  ::Window find_any(const std::string& role, pid_t not_pid) const {
    // Negating the pid makes find_under match a window of any process except not_pid, which is how
    // a restarted instance is found.
    return find_under(root(), -not_pid, role, 0);
  }

  struct Rect {
    int x, y, width, height;
  };
  Rect client_rect(::Window w) const {
    XWindowAttributes a;
    XGetWindowAttributes(dpy_, w, &a);
    int x = 0, y = 0;
    ::Window child;
    // Translating the window's origin to root coordinates gives its place on screen. width and
    // height are the client area, without the frame.
    XTranslateCoordinates(dpy_, w, root(), 0, 0, &x, &y, &child);
    return {x, y, a.width, a.height};
  }
  bool viewable(::Window w) const {
    XWindowAttributes a;
    return XGetWindowAttributes(dpy_, w, &a) && a.map_state == IsViewable;
  }

 private:
  // pid > 0: that process; pid < 0: any process but -pid.
  ::Window find_under(::Window w, pid_t pid, const std::string& role, int depth) const {
    ::Window r, parent;
    ::Window* children = nullptr;
    // XQueryTree failing, for example on a window that has just vanished, ends this branch with 0.
    unsigned n = 0;
    if (!XQueryTree(dpy_, w, &r, &parent, &children, &n)) return 0;
    ::Window found = 0;
    // Recursion stops at depth 2, so windows up to three levels below the root are checked, which
    // covers clients reparented into frames. The first match wins.
    for (unsigned i = 0; i < n && !found; ++i) {
      auto p = cardinals(children[i], "_NET_WM_PID");
      // A window without _NET_WM_PID never matches, whatever its role.
      const bool pid_ok = !p.empty() && (pid > 0 ? pid_t(p[0]) == pid : pid_t(p[0]) != -pid);
      if (pid_ok && text(children[i], "WM_WINDOW_ROLE") == role) {
        found = children[i];
      } else if (depth < 2) {
        found = find_under(children[i], pid, role, depth + 1);
      }
    }
    if (children) XFree(children);
    return found;
  }
  Display* dpy_;
};

// A minimal HTTP/1.1 client for the WebDriver server.
std::optional<JsonIn> http(int port, const std::string& method, const std::string& path,
                           const std::string& body = "", std::chrono::milliseconds limit = 20s) {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Answers nullopt while nothing listens yet; the Driver's polls retry.
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(s);
    return std::nullopt;
  }
  // Connection: close makes the server end the stream after its reply, so reading until recv
  // returns 0 collects the whole response.
  const std::string req = method + " " + path +
                          " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                          "Content-Length: " +
                          std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  (void)!send(s, req.data(), req.size(), MSG_NOSIGNAL);
  std::string resp;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[8192];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{s, POLLIN, 0};
    // Reading stops at the deadline, on a poll timeout or error, or when the peer closes.
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = recv(s, buf, sizeof buf, 0);
    if (n <= 0) break;
    resp.append(buf, static_cast<size_t>(n));
  }
  close(s);
  const auto split = resp.find("\r\n\r\n");
  if (split == std::string::npos) return std::nullopt;
  std::string head = resp.substr(0, split), content = resp.substr(split + 4);
  // Each chunk is a hex length line, the data, then CRLF, and a zero length ends the body. For
  // "5\r\nhello\r\n0\r\n\r\n": len 5 appends "hello", at moves to 10, then len 0 stops.
  if (head.find("chunked") != std::string::npos) {
    std::string joined;
    size_t at = 0;
    while (at < content.size()) {
      const auto eol = content.find("\r\n", at);
      const size_t len = std::stoul(content.substr(at, eol - at), nullptr, 16);
      if (len == 0) break;
      joined += content.substr(eol + 2, len);
      at = eol + 2 + len + 2;
    }
    content = joined;
  }
  // Parsing without exceptions turns invalid JSON into a discarded value, which is reported as
  // nullopt.
  JsonIn j = JsonIn::parse(content, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

// The program's web processes (its children that run WebKitWebProcess), whichever of its
// threads started them.
std::vector<pid_t> web_processes(pid_t program) {
  std::vector<pid_t> out;
  std::error_code ec;
  // Each thread lists the children it forked in its own task/<tid>/children, so every thread is
  // walked. With ec, a program that has ended yields an empty list.
  for (const auto& task :
       fs::directory_iterator("/proc/" + std::to_string(program) + "/task", ec)) {
    std::istringstream ids(read_text(task.path() / "children"));
    for (std::string id; ids >> id;) {
      if (read_text("/proc/" + id + "/cmdline").find("WebKitWebProcess") != std::string::npos) {
        out.push_back(static_cast<pid_t>(std::stol(id)));
      }
    }
  }
  return out;
}

class ShellApp : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder name combines this process's pid and the test name, so parallel runs and the
    // tests within one run never share a home.
    root_ = fs::temp_directory_path() /
            ("velmar-app-" + std::to_string(getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "run");
    // The runtime folder is owner-only, as XDG_RUNTIME_DIR requires. The instance socket lives in
    // it.
    fs::permissions(root_ / "run", fs::perms::owner_all);
    env_ = {{"HOME", (root_ / "home").string()}, {"XDG_RUNTIME_DIR", (root_ / "run").string()}};
    ASSERT_TRUE(x_.dpy()) << "no display";
  }
  void TearDown() override {
    // children_ is cleared first, so each Child's destructor stops its process before the folders
    // it writes into are removed.
    children_.clear();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  Child& start(Strings extra = {}, std::map<std::string, std::string> env = {}) {
    Strings args{VELMAR_BINARY};
    args.insert(args.end(), extra.begin(), extra.end());
    // Entries passed in env override the fixture's HOME and XDG_RUNTIME_DIR. Every child writes to
    // the same log.
    auto all = env_;
    for (auto& [k, v] : env) all[k] = v;
    children_.push_back(std::make_unique<Child>(args, all, log()));
    return *children_.back();
  }
  fs::path log() const { return root_ / "log.txt"; }

  ::Window wait_main(pid_t pid) {
    ::Window w = 0;
    // The window counts as up only once it is found and viewable. On timeout the program's log is
    // printed.
    EXPECT_TRUE(poll_until([&] {
      w = x_.find(pid, "main");
      return w && x_.viewable(w);
    })) << read_text(log());
    return w;
  }

  fs::path root_;
  std::map<std::string, std::string> env_;
  X x_;
  std::vector<std::unique_ptr<Child>> children_;
};

TEST_F(ShellApp, StartsWithTheConfiguredWindowsInOneWebProcess) {
  auto& app = start();
  const ::Window main = wait_main(app.pid());
  ASSERT_TRUE(main);
  EXPECT_EQ(x_.text(main, "_NET_WM_NAME"), "ولمار");
  const auto r = x_.client_rect(main);
  EXPECT_EQ(r.width, 1180);
  EXPECT_EQ(r.height, 780);
  const Screen* screen = DefaultScreenOfDisplay(x_.dpy());
  // Centred (the frame's title bar shifts the page a little).
  EXPECT_LE(std::abs(r.x + r.width / 2 - screen->width / 2), 4) << r.x;
  EXPECT_LE(std::abs(r.y + r.height / 2 - screen->height / 2), 30) << r.y;
  XSizeHints hints;
  long supplied = 0;
  // A minimum size and no maximum mean the window can grow without limit but not shrink below
  // 760×540.
  ASSERT_TRUE(XGetWMNormalHints(x_.dpy(), main, &hints, &supplied));
  EXPECT_TRUE(hints.flags & PMinSize);
  EXPECT_EQ(hints.min_width, 760);
  EXPECT_EQ(hints.min_height, 540);
  EXPECT_FALSE(hints.flags & PMaxSize);
  ASSERT_TRUE(poll_until([&] { return x_.active() == main; }));

  const ::Window agent = x_.find(app.pid(), "agent");
  ASSERT_TRUE(agent);
  // The agent window exists from the start but is not mapped.
  EXPECT_FALSE(x_.viewable(agent));
  EXPECT_EQ(x_.text(agent, "_NET_WM_NAME"), "ولمار");
  const auto motif = x_.cardinals(agent, "_MOTIF_WM_HINTS");
  ASSERT_GE(motif.size(), 3u);
  // In _MOTIF_WM_HINTS the third value is the decorations field, and 0 asks for no frame.
  EXPECT_EQ(motif[2], 0u) << "the agent window has no system frame";

  // Both pages share one web process.
  EXPECT_EQ(web_processes(app.pid()).size(), 1u);

  // The link scheme points at this executable.
  const auto entry = read_text(root_ / "home/.local/share/applications/velmar-desktop.desktop");
  // The path is quoted and followed by %u, so a path containing spaces stays one argument.
  EXPECT_NE(entry.find(std::string("Exec=\"") + VELMAR_BINARY + "\" %u\n"), std::string::npos)
      << entry;
  EXPECT_NE(entry.find("MimeType=x-scheme-handler/velmar;"), std::string::npos);
  EXPECT_NE(read_text(root_ / "home/.config/mimeapps.list")
                .find("x-scheme-handler/velmar=velmar-desktop.desktop"),
            std::string::npos);
}

TEST_F(ShellApp, AnExecutablePathWithLineEndsStaysOneExecLine) {
  // The folder name holds a newline, an Exec= line and a CR. Written raw into the desktop entry,
  // these would add a second Exec line.
  const fs::path folder = root_ / "Velmar\nExec=/bin/false\r";
  fs::create_directories(folder);
  const fs::path exe = folder / "velmar";
  fs::copy_file(VELMAR_BINARY, exe);
  // Started directly rather than through start(), because start() always runs VELMAR_BINARY.
  children_.push_back(std::make_unique<Child>(Strings{exe.string()}, env_, log()));
  const fs::path entry_path = root_ / "home/.local/share/applications/velmar-desktop.desktop";
  // The desktop entry is read only once mimeapps.list names it.
  ASSERT_TRUE(poll_until([&] {
    return read_text(root_ / "home/.config/mimeapps.list")
               .find("x-scheme-handler/velmar=velmar-desktop.desktop") != std::string::npos;
  })) << read_text(log());
  const std::string entry = read_text(entry_path);
  int exec_lines = 0;
  std::istringstream lines(entry);
  for (std::string line; std::getline(lines, line);) exec_lines += line.starts_with("Exec=");
  EXPECT_EQ(exec_lines, 1) << entry;

  // The desktop reads the whole path back as the command.
  std::unique_ptr<GKeyFile, decltype(&g_key_file_free)> keys(g_key_file_new(), g_key_file_free);
  // GKeyFile undoes the entry's escaping and g_shell_parse_argv undoes the quoting. Exactly two
  // arguments, the whole path and %u, show the path came through intact.
  ASSERT_TRUE(
      g_key_file_load_from_data(keys.get(), entry.data(), entry.size(), G_KEY_FILE_NONE, nullptr));
  std::unique_ptr<char, decltype(&g_free)> exec(
      g_key_file_get_string(keys.get(), "Desktop Entry", "Exec", nullptr), g_free);
  ASSERT_TRUE(exec);
  int argc = 0;
  char** argv = nullptr;
  ASSERT_TRUE(g_shell_parse_argv(exec.get(), &argc, &argv, nullptr)) << exec.get();
  std::unique_ptr<char*, decltype(&g_strfreev)> args(argv, g_strfreev);
  ASSERT_EQ(argc, 2);
  EXPECT_EQ(std::string(argv[0]), exe.string());
  EXPECT_EQ(std::string(argv[1]), "%u");
}

TEST_F(ShellApp, ASecondStartBringsTheMainWindowForwardAndEndsWithZero) {
  auto& app = start();
  const ::Window main = wait_main(app.pid());
  ASSERT_TRUE(main);
  // The main window is minimised first, so the later check that HIDDEN is cleared shows a second
  // start brought it back.
  XIconifyWindow(x_.dpy(), main, DefaultScreen(x_.dpy()));
  XFlush(x_.dpy());
  ASSERT_TRUE(poll_until([&] { return x_.has_state(main, "_NET_WM_STATE_HIDDEN"); }));

  // Three second starts: no arguments, a velmar link plus an extra argument, and an https address.
  // Each must hand over and exit with 0.
  for (const Strings& args :
       {Strings{}, Strings{"velmar://open", "more"}, Strings{"https://x.y"}}) {
    auto& second = start(args);
    EXPECT_EQ(second.wait(), 0) << read_text(log());
  }
  EXPECT_TRUE(poll_until([&] {
    return !x_.has_state(main, "_NET_WM_STATE_HIDDEN") && x_.viewable(main) && x_.active() == main;
  }));
  // wait(0ms) checks once, and no exit code means the first instance is still running.
  EXPECT_FALSE(app.wait(0ms)) << "the first instance still runs";
}

TEST_F(ShellApp, ClosingTheMainWindowEndsWithZero) {
  auto& app = start();
  const ::Window main = wait_main(app.pid());
  ASSERT_TRUE(main);
  // The same WM_DELETE_WINDOW message a window manager sends when the close button is pressed.
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = main;
  ev.xclient.message_type = x_.atom("WM_PROTOCOLS");
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(x_.atom("WM_DELETE_WINDOW"));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(x_.dpy(), main, False, NoEventMask, &ev);
  XFlush(x_.dpy());
  EXPECT_EQ(app.wait(), 0);
}

TEST_F(ShellApp, AStaleSocketIsAnOrdinaryStart) {
  // Left by an instance that ended without tidying up.
  const std::string path = (root_ / "run/ai.velmar.desktop.sock").string();
  // Binding and then closing leaves the socket file at the instance path with nothing listening,
  // so a connect to it fails.
  const int s = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, path.c_str());
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  close(s);
  auto& app = start();
  EXPECT_TRUE(wait_main(app.pid()));
}

TEST_F(ShellApp, FatalStartUpErrorsEndWith101) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string text;
  } cases[] = {
      {{{"VELMAR_SERVICE_ORIGIN", "https://evil.example"}},
       "Velmar could not start: VELMAR_SERVICE_ORIGIN must be a loopback origin"},
      {{{"DISPLAY", ":999"}}, "Velmar could not start: Gtk(\"cannot open display: :999\")"},
  };
  // The log is removed before each case so the text check sees only that start's output. Both
  // cases must end with exit code 101.
  for (const auto& c : cases) {
    fs::remove(log());
    auto& app = start({}, c.env);
    EXPECT_EQ(app.wait(), 101);
    EXPECT_NE(read_text(log()).find(c.text), std::string::npos) << read_text(log());
  }
}

// The program with --automation, attached to by WebKitWebDriver.
class Driver {
 public:
  // port_ is initialised before child_, because members are built in declaration order and the
  // WebDriver's arguments read port_.
  Driver(int target_port, const fs::path& log)
      : port_(free_port()),
        child_({"/usr/bin/WebKitWebDriver", "--port=" + std::to_string(port_),
                "--target=127.0.0.1:" + std::to_string(target_port)},
               {}, log) {
    // Waits for /status, then retries session creation with empty capabilities until a sessionId
    // comes back. session_ stays empty if none ever does.
    EXPECT_TRUE(poll_until([&] { return http(port_, "GET", "/status").has_value(); }));
    std::optional<JsonIn> s;
    EXPECT_TRUE(poll_until([&] {
      s = http(port_, "POST", "/session", R"({"capabilities":{}})");
      return s && (*s)["value"].contains("sessionId");
    }));
    if (s) session_ = (*s)["value"].value("sessionId", "");
  }

  // Makes the window showing `page` current. A loaded machine may take long to list the
  // program's views, so the deadline is generous.
  bool use_page(const std::string& page) {
    return poll_until(
        [&] {
          auto handles = call("GET", "/window/handles");
          if (!handles || !(*handles)["value"].is_array()) return false;
          for (const auto& h : (*handles)["value"]) {
            call("POST", "/window", JsonIn{{"handle", h}}.dump());
            auto url = call("GET", "/url");
            if (url && (*url)["value"] == "app://localhost/" + page) return true;
          }
          return false;
        },
        60s);
  }
  // The value of a script in the current page.
  JsonIn script(const std::string& body, bool async = false,
                std::chrono::milliseconds limit = 20s) {
    // An async script receives a callback as its last argument, called done in the scripts here.
    // The response's "value" is returned.
    auto r = call("POST", async ? "/execute/async" : "/execute/sync",
                  JsonIn{{"script", body}, {"args", JsonIn::array()}}.dump(), limit);
    // No reply gives a null JsonIn, which compares unequal to any expected value.
    return r ? (*r)["value"] : JsonIn();
  }

 private:
  std::optional<JsonIn> call(const std::string& method, const std::string& path,
                             const std::string& body = "", std::chrono::milliseconds limit = 20s) {
    return http(port_, method, "/session/" + session_ + path, body, limit);
  }
  int port_;
  Child child_;
  std::string session_;
};

TEST_F(ShellApp, UnderAutomationLinksReachThePageAndRelaunchRestarts) {
  // A stand-in browser for the person's link clicks.
  const fs::path apps = root_ / "home/.local/share/applications";
  fs::create_directories(apps);
  fs::create_directories(root_ / "home/.config");
  {
    // The script writes its one argument to opened.txt, replacing any earlier content.
    std::ofstream(root_ / "browser.sh")
        << "#!/bin/sh\nprintf '%s' \"$1\" > \"" + (root_ / "opened.txt").string() + "\"\n";
    fs::permissions(root_ / "browser.sh", fs::perms::owner_all);
    std::ofstream(apps / "stand-in-browser.desktop")
        << "[Desktop Entry]\nType=Application\nName=Browser\nExec="
        << (root_ / "browser.sh").string() << " %u\nMimeType=x-scheme-handler/https;\n";
    std::ofstream(root_ / "home/.config/mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/https=stand-in-browser.desktop\n";
  }
  const int inspector = free_port();
  // A loopback service origin is accepted here, unlike the non-loopback one in
  // FatalStartUpErrorsEndWith101.
  auto& app = start({"--automation"},
                    {{"WEBKIT_INSPECTOR_SERVER", "127.0.0.1:" + std::to_string(inspector)},
                     {"VELMAR_SERVICE_ORIGIN", "http://127.0.0.1:8787"}});
  ASSERT_TRUE(wait_main(app.pid()));
  {
    Driver driver(inspector, root_ / "driver.txt");
    ASSERT_TRUE(driver.use_page("index.html"));
    EXPECT_EQ(driver.script("return window.__HOST__.serviceOrigin;"), "http://127.0.0.1:8787");

    // A link outside the app goes to the browser; the window stays on its page.
    EXPECT_EQ(driver.script(R"(
      const a = document.createElement("a");
      a.href = "https://example.com/welcome?a=1";
      document.body.appendChild(a);
      a.click();
      return location.origin;)"),
              "app://localhost");
    EXPECT_TRUE(poll_until([&] {
      return read_text(root_ / "opened.txt") == "https://example.com/welcome?a=1";
    })) << read_text(log());
    EXPECT_TRUE(driver.use_page("index.html"));
    // The listener is registered before platform_name is invoked, so by the time the script
    // returns the page is listening for deep links.
    EXPECT_EQ(driver.script(R"(
      const done = arguments[0];
      window.__links = [];
      window.__HOST__.event.listen("deep-link://new-url", (e) => window.__links.push(e.payload))
        .then(() => window.__HOST__.core.invoke("platform_name")).then(done, (e) => done("E:" + e));)",
                            true),
              "windows");
    for (const Strings& args :
         {Strings{"velmar://task/7"}, Strings{"velmar://x", "more"}, Strings{"mailto:a@b.c"}}) {
      EXPECT_EQ(start(args).wait(), 0);
    }
    EXPECT_TRUE(poll_until([&] { return driver.script("return window.__links;").size() >= 1; }));
    EXPECT_EQ(driver.script("return window.__links;"), JsonIn::parse(R"([["velmar://task/7"]])"));

    // relaunch never answers: the process ends and starts again with the same arguments.
    driver.script("window.__HOST__.core.invoke('relaunch'); return true;");
    // relaunch never answers, so the script above returns without waiting. The old process must
    // still end with 0.
    EXPECT_EQ(app.wait(), 0) << read_text(log());
  }
  ::Window again = 0;
  // The restarted instance is found by a main window that belongs to any pid but the old one. Its
  // /proc cmdline lists the arguments NUL-separated.
  ASSERT_TRUE(poll_until([&] {
    again = x_.find_any("main", app.pid());
    return again != 0;
  })) << read_text(log());
  const auto pid = static_cast<pid_t>(x_.cardinals(again, "_NET_WM_PID").at(0));
  EXPECT_EQ(read_text("/proc/" + std::to_string(pid) + "/cmdline"),
            std::string(VELMAR_BINARY) + '\0' + "--automation" + '\0');
  // The new instance is no Child, so no destructor stops it and it is ended here.
  kill(pid, SIGTERM);
  EXPECT_TRUE(poll_until([&] { return gone(pid); }));
}

TEST_F(ShellApp, IdlePeersHoldBackNoLinkOfALaterStart) {
  const int inspector = free_port();
  auto& app = start({"--automation"},
                    {{"WEBKIT_INSPECTOR_SERVER", "127.0.0.1:" + std::to_string(inspector)}});
  ASSERT_TRUE(wait_main(app.pid()));
  Driver driver(inspector, root_ / "driver.txt");
  ASSERT_TRUE(driver.use_page("index.html"));
  ASSERT_EQ(driver.script(R"(
    const done = arguments[0];
    window.__links = [];
    window.__HOST__.event.listen("deep-link://new-url", (e) => window.__links.push(e.payload))
      .then(() => done(true), (e) => done("E:" + e));)",
                          true),
            true);
  // Peers of the same user that connect and send nothing.
  std::vector<int> idle;
  // Sixteen connections to the instance socket that never send anything. The later start must
  // still get its link through.
  for (int i = 0; i < 16; ++i) {
    const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, (root_ / "run/ai.velmar.desktop.sock").c_str());
    ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << i;
    idle.push_back(s);
  }
  EXPECT_EQ(start({"velmar://task/2"}).wait(), 0) << read_text(log());
  EXPECT_TRUE(poll_until([&] { return driver.script("return window.__links;").size() >= 1; }))
      << "the link never reached the page";
  EXPECT_EQ(driver.script("return window.__links;"), JsonIn::parse(R"([["velmar://task/2"]])"));
  // The idle peers are closed only after the link has been checked, so they were open the whole
  // time.
  for (int s : idle) close(s);
}

TEST_F(ShellApp, AKilledWebProcessLoadsThePagesAgainAndEndsTheAgentsTask) {
  const int inspector = free_port();
  auto& app = start({"--automation"},
                    {{"WEBKIT_INSPECTOR_SERVER", "127.0.0.1:" + std::to_string(inspector)}});
  const ::Window main = wait_main(app.pid());
  ASSERT_TRUE(main);
  auto driver = std::make_unique<Driver>(inspector, root_ / "driver.txt");
  ASSERT_TRUE(driver->use_page("index.html"));
  // A first start must report loadedAgain as false.
  EXPECT_EQ(driver->script("return loadedAgain;"), false) << "a new start is no load again";
  // The agent page as it is in a task: its bar shown, the main window minimised, the frame
  // up, the watcher on.
  ASSERT_TRUE(driver->use_page("agent.html"));
  // Puts the agent into its task state: bar mode, a started report, the frame and the watcher.
  // Each call waits for the one before.
  ASSERT_EQ(driver->script(R"(
    const done = arguments[0], invoke = window.__HOST__.core.invoke;
    invoke("set_mode", { mode: "bar" })
      .then(() => invoke("report", { detail: { type: "started" } }))
      .then(() => invoke("frame", { on: true }))
      .then(() => invoke("watch", { on: true }))
      .then(() => done(true), (e) => done("E:" + e));)",
                           true),
            true);
  const ::Window agent = x_.find(app.pid(), "agent");
  ASSERT_TRUE(poll_until([&] { return x_.viewable(agent); }));
  ASSERT_TRUE(poll_until([&] { return x_.has_state(main, "_NET_WM_STATE_HIDDEN"); }));
  ASSERT_TRUE(poll_until([&] { return x_.find(app.pid(), "frame-t") != 0; }));

  // As the out-of-memory killer would (the frame's bars have a process of their own).
  const auto killed = web_processes(app.pid());
  // All web processes are killed with SIGKILL, since the frame's bars run in a process of their
  // own.
  ASSERT_FALSE(killed.empty());
  for (pid_t pid : killed) ASSERT_EQ(kill(pid, SIGKILL), 0);

  // The task ended natively: bar and frame gone, the main window back.
  EXPECT_TRUE(poll_until([&] { return !x_.viewable(agent); }));
  EXPECT_TRUE(poll_until(
      [&] { return x_.find(app.pid(), "frame-t") == 0 && x_.find(app.pid(), "frame-r") == 0; }));
  EXPECT_TRUE(
      poll_until([&] { return !x_.has_state(main, "_NET_WM_STATE_HIDDEN") && x_.viewable(main); }));
  // Both pages came back in a new process, loaded again, and answer.
  EXPECT_TRUE(poll_until([&] {
    // Recovery counts only once every web process is new, so none of the killed pids is still
    // listed.
    const auto now = web_processes(app.pid());
    return !now.empty() && std::ranges::none_of(now, [&](pid_t pid) {
      return std::ranges::find(killed, pid) != killed.end();
    });
  }));
  // The automation session ended with the pages' process; a new one drives the new pages.
  driver.reset();
  // Resetting first ends the old WebDriver through its Child destructor, and only then does a new
  // one attach.
  driver = std::make_unique<Driver>(inspector, root_ / "driver.txt");
  // The main page knows it was loaded again (so a running card it stored ends as stopped).
  const struct {
    const char* page;
    const char* check;
    const char* answer;
  } pages[] = {
      {"index.html", "loadedAgain", R"(["windows", true])"},
      {"agent.html", "null", R"(["windows", null])"},
  };
  for (const auto& p : pages) {
    ASSERT_TRUE(driver->use_page(p.page)) << p.page;
    JsonIn answer;
    EXPECT_TRUE(poll_until([&] {
      // The script is retried until it answers with an array. A rejected invoke answers an "E:"
      // string and so keeps the poll going.
      answer = driver->script(std::string(R"(
        const done = arguments[0];
        window.__HOST__.core.invoke("platform_name").then(
          (name) => done([name, )") +
                                  p.check + R"(]), (e) => done("E:" + e));)",
                              true);
      return answer.is_array();
    })) << p.page
        << " " << answer.dump();
    EXPECT_EQ(answer, JsonIn::parse(p.answer)) << p.page;
  }
  // wait(0ms) checks once, and no exit code means the program survived the killed web process.
  EXPECT_FALSE(app.wait(0ms)) << "the program still runs";
}

}  // namespace
}  // namespace velmar
