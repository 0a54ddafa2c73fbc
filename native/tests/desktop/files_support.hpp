#pragma once
// Helpers of the credential, opener and folder tests: temporary folders, a private
// session bus, gnome-keyring on it, a private desktop home with a recording browser, and
// this test binary run again as a child process with its own environment (GLib and
// libsecret read their environment once per process).

#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace velmar::files_test {

namespace fs = std::filesystem;

struct TempFolder {
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "velmar-desktop-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path = pattern;
  }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  fs::path path;
};

inline void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

inline std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

inline std::vector<std::string> lines_of(const fs::path& p) {
  std::vector<std::string> lines;
  std::istringstream in(read_text(p));
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// Polls until the condition holds; false when the deadline passed first.
inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// This process's environment with some variables replaced.
inline std::vector<std::string> environment_with(const std::map<std::string, std::string>& set) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    if (!set.contains(entry.substr(0, entry.find('=')))) out.push_back(entry);
  }
  for (const auto& [k, v] : set) out.push_back(k + "=" + v);
  return out;
}

// A started program, stopped and reaped when the handle goes.
class Process {
 public:
  Process() = default;
  // stdin_fd and stdout_fd: -1 for /dev/null. Standard error goes with standard output
  // unless it is dropped.
  Process(const std::vector<std::string>& argv, const std::vector<std::string>& env,
          int stdin_fd = -1, int stdout_fd = -1, bool drop_stderr = false) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (stdin_fd >= 0) {
      posix_spawn_file_actions_adddup2(&fa, stdin_fd, 0);
    } else {
      posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    }
    if (stdout_fd >= 0) {
      posix_spawn_file_actions_adddup2(&fa, stdout_fd, 1);
      if (drop_stderr) {
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
      } else {
        posix_spawn_file_actions_adddup2(&fa, stdout_fd, 2);
      }
    } else {
      posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    }
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const int rc = posix_spawnp(&pid_, argv[0].c_str(), &fa, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  }
  Process(Process&& o) noexcept : pid_(std::exchange(o.pid_, -1)) {}
  Process& operator=(Process&& o) noexcept {
    stop();
    pid_ = std::exchange(o.pid_, -1);
    return *this;
  }
  ~Process() { stop(); }
  pid_t pid() const { return pid_; }

  // Waits for the end; the exit code, or -1 when it was killed.
  int wait() {
    int status = 0;
    ::waitpid(std::exchange(pid_, -1), &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(std::exchange(pid_, -1), nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
};

struct Pipe {
  Pipe() {
    if (::pipe2(fd, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  void close_read() {
    if (fd[0] >= 0) ::close(std::exchange(fd[0], -1));
  }
  void close_write() {
    if (fd[1] >= 0) ::close(std::exchange(fd[1], -1));
  }
  int fd[2] = {-1, -1};
};

// Reads a child's output until it ends or the deadline passes.
inline std::string read_all(int fd, std::chrono::seconds deadline, bool& timed_out) {
  std::string out;
  const auto end = std::chrono::steady_clock::now() + deadline;
  timed_out = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      return out;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

struct ChildRun {
  int code = -1;
  std::string output;
};

// Runs the named tests of this binary in a child with those variables set.
inline ChildRun run_tests_in_child(const std::string& filter,
                                   const std::map<std::string, std::string>& env,
                                   std::chrono::seconds limit = std::chrono::seconds(60)) {
  Pipe out;
  Process child({"/proc/self/exe", "--gtest_filter=" + filter, "--gtest_also_run_disabled_tests"},
                environment_with(env), -1, out.fd[1]);
  out.close_write();
  bool timed_out = false;
  ChildRun r;
  r.output = read_all(out.fd[0], limit, timed_out);
  if (timed_out) {
    child.stop();
    r.output += "\n(the child did not finish within " + std::to_string(limit.count()) + " s)";
    return r;
  }
  r.code = child.wait();
  // A filter that matched nothing passes as well: that is a fault of the test.
  if (r.output.find("[  PASSED  ] 0 tests") != std::string::npos ||
      r.output.find("[  PASSED  ]") == std::string::npos) {
    r.code = -2;
  }
  return r;
}

// A session bus of our own that starts no service by itself.
class PrivateBus {
 public:
  PrivateBus() {
    write_text(
        dir_.path / "bus.conf",
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig><type>session</type>\n"
        "<listen>unix:dir=" +
            dir_.path.string() +
            "</listen>\n"
            "<servicedir>" +
            (dir_.path / "services").string() +
            "</servicedir>\n"
            "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
            "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
    fs::create_directory(dir_.path / "services");
    start({"--config-file=" + (dir_.path / "bus.conf").string()});
  }
  // A bus of that configuration (its limits and policy) that listens in a folder of its own.
  explicit PrivateBus(const fs::path& config) {
    start({"--config-file=" + config.string(), "--address=unix:dir=" + dir_.path.string()});
  }
  const std::string& address() const { return address_; }

  // Whether some connection owns the name now.
  bool has_owner(const std::string& name) const {
    GError* err = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    if (!bus) {
      g_error_free(err);
      return false;
    }
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    gboolean owned = FALSE;
    if (reply) {
      g_variant_get(reply, "(b)", &owned);
      g_variant_unref(reply);
    }
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    return owned;
  }

 private:
  void start(const std::vector<std::string>& options) {
    std::vector<std::string> argv = {"dbus-daemon", "--nofork", "--print-address=1"};
    argv.insert(argv.end(), options.begin(), options.end());
    // The daemon's notes on standard error would end it with SIGPIPE once nobody reads.
    daemon_ = Process(argv, environment_with({}), -1, out_.fd[1], true);
    out_.close_write();
    std::string text;
    char c;
    while (::read(out_.fd[0], &c, 1) == 1 && c != '\n') text += c;
    if (text.empty()) throw std::runtime_error("dbus-daemon gave no address");
    address_ = text;
  }

  TempFolder dir_;
  Pipe out_;
  Process daemon_;
  std::string address_;
};

// gnome-keyring's Secret Service on that bus, its login keyring unlocked, its files in a
// home folder of its own.
class GnomeKeyring {
 public:
  explicit GnomeKeyring(const PrivateBus& bus) {
    fs::create_directories(home_.path / "run");
    fs::permissions(home_.path / "run", fs::perms::owner_all);
    Pipe in;
    daemon_ = Process({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
                      environment_with({{"DBUS_SESSION_BUS_ADDRESS", bus.address()},
                                        {"HOME", home_.path.string()},
                                        {"XDG_RUNTIME_DIR", (home_.path / "run").string()},
                                        {"XDG_DATA_HOME", (home_.path / "data").string()},
                                        {"XDG_CONFIG_HOME", (home_.path / "config").string()}}),
                      in.fd[0], -1);
    in.close_read();
    if (::write(in.fd[1], "PASS", 4) != 4) throw std::runtime_error("cannot unlock the keyring");
    in.close_write();
    if (!wait_until([&] { return bus.has_owner("org.freedesktop.secrets"); })) {
      throw std::runtime_error("gnome-keyring did not claim org.freedesktop.secrets in 10 s");
    }
  }
  const fs::path& home() const { return home_.path; }

 private:
  TempFolder home_;
  Process daemon_;  // stopped before its home folder is removed
};

// A person's folders of their own: home, data, configuration, cache and Downloads, with
// one program registered for web addresses and folders that records each argument it is
// started with, one a line, in opened.txt (it stands in for the system browser and the
// file manager).
class PrivateDesktopHome {
 public:
  PrivateDesktopHome() {
    const auto script = root_.path / "browser.sh";
    write_text(script, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened().string() + "'\n");
    fs::permissions(script, fs::perms::owner_all);
    write_text(
        root_.path / "data/applications/velmar-test-browser.desktop",
        "[Desktop Entry]\nType=Application\nName=Velmar test browser\nExec=" + script.string() +
            " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;inode/"
            "directory;\nNoDisplay=true\n");
    write_text(root_.path / "config/mimeapps.list",
               "[Default Applications]\nx-scheme-handler/http=velmar-test-browser.desktop\n"
               "x-scheme-handler/https=velmar-test-browser.desktop\n"
               "inode/directory=velmar-test-browser.desktop\n");
    write_text(root_.path / "config/user-dirs.dirs",
               "XDG_DOWNLOAD_DIR=\"" + downloads().string() + "\"\n");
    fs::create_directories(downloads());
    fs::create_directories(root_.path / "home");
    fs::create_directories(root_.path / "cache");
  }
  const fs::path& root() const { return root_.path; }
  fs::path downloads() const { return root_.path / "Downloads"; }
  fs::path opened() const { return root_.path / "opened.txt"; }

  std::map<std::string, std::string> env() const {
    return {{"HOME", (root_.path / "home").string()},
            {"XDG_DATA_HOME", (root_.path / "data").string()},
            {"XDG_CONFIG_HOME", (root_.path / "config").string()},
            {"XDG_CACHE_HOME", (root_.path / "cache").string()},
            {"VELMAR_TEST_ROOT", root_.path.string()}};
  }

 private:
  TempFolder root_;
};

// The accessibility bus of the session this process runs in ("" when there is none), so
// a child on a private session bus can still reach it.
inline std::string accessibility_bus_address() {
  if (const char* env = std::getenv("AT_SPI_BUS_ADDRESS"); env && *env) return env;
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    g_error_free(err);
    return "";
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr,
      G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
  g_object_unref(bus);
  if (!reply) return "";
  const gchar* address = nullptr;
  g_variant_get(reply, "(&s)", &address);
  std::string out = address ? address : "";
  g_variant_unref(reply);
  return out;
}

// A person's desktop of their own for a child running the program: the private bus with a
// Secret Service, the private folders and the session's accessibility bus. In the child,
// the folders' root is the variable VELMAR_TEST_ROOT.
class PrivateDesktop {
 public:
  PrivateDesktop() : keyring_(bus_) {}
  std::map<std::string, std::string> env() const {
    auto env = home_.env();
    env["DBUS_SESSION_BUS_ADDRESS"] = bus_.address();
    env["AT_SPI_BUS_ADDRESS"] = accessibility_bus_address();
    return env;
  }

 private:
  PrivateBus bus_;
  GnomeKeyring keyring_;
  PrivateDesktopHome home_;
};

inline const fs::path& child_test_root() {
  static const fs::path root = std::getenv("VELMAR_TEST_ROOT");
  return root;
}

}  // namespace velmar::files_test
