// The GIO opener with a handler the test installs (a desktop file in a private
// XDG_DATA_HOME that records what it is started with), and the reveal through a
// FileManager1 service the test serves on a private bus.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/config/context.hpp"
#include "desktop/files_support.hpp"
#include "fakes/fake_app.hpp"
#include "platform/linux/gio_opener.hpp"

namespace velmar {
namespace {

namespace fs = std::filesystem;
using files_test::PrivateBus;
using files_test::read_text;
using files_test::TempFolder;
using files_test::wait_until;
using files_test::write_text;

// A desktop where one program handles https addresses and folders: it appends each
// argument it gets, one a line, to opened.txt.
void install_handler(const fs::path& root) {
  // The script appends its first argument, one per line, to opened.txt. Using printf with %s
  // writes the argument literally, and the log path is single-quoted inside the script.
  const auto script = root / "handler.sh";
  write_text(script,
             "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + (root / "opened.txt").string() + "'\n");
  // owner_all gives only the owner read, write and execute, which is enough for the Exec line to
  // start the script.
  fs::permissions(script, fs::perms::owner_all);
  // Exec passes a single %u, so each address or folder reaches the script as $1. The MimeType line
  // claims https links and directories.
  write_text(
      root / "data/applications/velmar-test-handler.desktop",
      "[Desktop Entry]\nType=Application\nName=Velmar test handler\nExec=" + script.string() +
          " %u\nMimeType=x-scheme-handler/https;inode/directory;\nNoDisplay=true\n");
  // mimeapps.list in XDG_CONFIG_HOME makes this handler the default for both types, so GIO picks
  // it without asking.
  write_text(root / "config/mimeapps.list",
             "[Default Applications]\nx-scheme-handler/https=velmar-test-handler.desktop\n"
             "inode/directory=velmar-test-handler.desktop\n");
  // These system folders stay empty. desktop_env points XDG_DATA_DIRS and XDG_CONFIG_DIRS at them,
  // so no handler or default installed on the machine can take part.
  fs::create_directories(root / "system-data");
  fs::create_directories(root / "system-config");
}

// All four XDG folders live under root, the session bus is the private one, and VELMAR_TEST_ROOT
// lets the child's test_root() find opened.txt.
std::map<std::string, std::string> desktop_env(const fs::path& root, const PrivateBus& bus) {
  return {{"XDG_DATA_HOME", (root / "data").string()},
          {"XDG_DATA_DIRS", (root / "system-data").string()},
          {"XDG_CONFIG_HOME", (root / "config").string()},
          {"XDG_CONFIG_DIRS", (root / "system-config").string()},
          {"DBUS_SESSION_BUS_ADDRESS", bus.address()},
          {"VELMAR_TEST_ROOT", root.string()}};
}

TEST(GioOpener, OpensAddressesAndRevealsFiles) {
  TempFolder root;
  install_handler(root.path);
  PrivateBus bus;
  // The child gets this environment from the moment it starts, so GIO in it sees only the
  // installed handler and the private bus.
  auto run =
      files_test::run_tests_in_child("DISABLED_GioOpenerChild.*", desktop_env(root.path, bus));
  EXPECT_EQ(run.code, 0) << run.output;
}

// The tests below run only inside the child started above.

fs::path test_root() {
  return std::getenv("VELMAR_TEST_ROOT");
}

// The lines the handler wrote, once there are `count` of them.
std::vector<std::string> handled(size_t count) {
  std::vector<std::string> lines;
  // Each poll clears lines and rereads the whole file, so lines never holds leftovers from an
  // earlier poll. A line still being written is picked up on the next poll.
  wait_until([&] {
    lines.clear();
    std::istringstream in(read_text(test_root() / "opened.txt"));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines.size() >= count;
  });
  return lines;
}

TEST(DISABLED_GioOpenerChild, OpenUrlStartsTheDefaultHandlerWithTheAddress) {
  fake::FakeApp app;
  app.platform().opener = make_gio_opener();
  app.manage(std::make_shared<ServiceOrigin>(ServiceOrigin{"https://velmar.ai"}));
  // Characters a shell would act on arrive as they are.
  const std::string url = "https://velmar.ai/connect/desktop?state=a1&x=$(id);'q'%20\"z\"";
  // The handler must receive exactly this string as one argument: nothing in it may be split,
  // expanded or quoted on the way.
  ASSERT_EQ(fake::call(app, "open_url", {{"url", url}}, "main"), Json(nullptr));
  EXPECT_EQ(handled(1), std::vector<std::string>{url});
  // handled() counts lines from the start of the file, so removing it lets a later test in this
  // child count from zero.
  fs::remove(test_root() / "opened.txt");
}

TEST(DISABLED_GioOpenerChild, ASchemeWithoutHandlerFails) {
  auto opener = make_gio_opener();
  // No desktop file claims this scheme, so the opener must fail, and its message must not be
  // empty.
  auto r = opener->open_with_system("x-velmar-unhandled:abc");
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
}

// org.freedesktop.FileManager1 on the session bus, served from a thread of its own,
// recording the addresses of ShowItems.
class FakeFileManager {
 public:
  // The constructor blocks until serve() has either requested the bus name or failed to reach the
  // bus. After that, owned() and error() hold their final values.
  FakeFileManager() {
    thread_ = std::thread([this] { serve(); });
    std::unique_lock lock(mu_);
    ready_cv_.wait(lock, [&] { return ready_; });
  }
  // The quit is queued on the server's own context, so it runs on the serving thread. join then
  // waits until serve() has unregistered the object, released the name and freed everything.
  ~FakeFileManager() {
    g_main_context_invoke(
        context_,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
    thread_.join();
  }
  // Read without the lock. The constructor's wait on ready_ under mu_ orders these reads after
  // serve() wrote the values.
  bool owned() const { return owned_; }
  const std::string& error() const { return error_; }
  // Returns a copy taken under mu_, because the method handler appends to shown_ on the serving
  // thread.
  std::vector<std::string> shown() {
    std::lock_guard lock(mu_);
    return shown_;
  }

 private:
  void serve() {
    context_ = g_main_context_new();
    // The context is made thread default before the object is registered, so GDBus dispatches
    // ShowItems calls into this thread's loop.
    g_main_context_push_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);
    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!bus) {
      error_ = err->message;
      g_error_free(err);
      std::lock_guard lock(mu_);
      ready_ = true;
      ready_cv_.notify_all();
      return;
    }
    // The interface declares ShowItems with an array of URIs and a startup string, and no reply
    // values.
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
        "<arg type='as' name='uris' direction='in'/><arg type='s' name='startup' "
        "direction='in'/></method></interface></node>",
        nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
           GVariant* params, GDBusMethodInvocation* call, gpointer self) {
          auto* fm = static_cast<FakeFileManager*>(self);
          GVariantIter* uris = nullptr;
          const gchar* startup = nullptr;
          // "&s" borrows the startup string from params without copying it. The array comes back
          // as an iterator that must be freed.
          g_variant_get(params, "(as&s)", &uris, &startup);
          const gchar* uri = nullptr;
          std::lock_guard lock(fm->mu_);
          while (g_variant_iter_next(uris, "&s", &uri)) fm->shown_.emplace_back(uri);
          g_variant_iter_free(uris);
          // A null value sends an empty reply, which matches a method with no out arguments.
          g_dbus_method_invocation_return_value(call, nullptr);
        },
        nullptr,
        nullptr,
        {}};
    const guint id = g_dbus_connection_register_object(
        bus, "/org/freedesktop/FileManager1", info->interfaces[0], &vtable, this, nullptr, nullptr);
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.FileManager1", 4u), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    // owned_ is true whenever RequestName returned a (u) reply at all.
    owned_ = reply != nullptr;
    if (reply) g_variant_unref(reply);
    {
      std::lock_guard lock(mu_);
      ready_ = true;
    }
    ready_cv_.notify_all();
    // Blocks here, serving ShowItems calls, until the destructor's quit runs.
    g_main_loop_run(loop_);
    // Teardown happens after the loop stops: unregister, release the name, then drop the
    // references in the reverse of their creation order.
    g_dbus_connection_unregister_object(bus, id);
    g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                "org.freedesktop.DBus", "ReleaseName",
                                g_variant_new("(s)", "org.freedesktop.FileManager1"), nullptr,
                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    g_dbus_node_info_unref(info);
    g_object_unref(bus);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  std::thread thread_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  // Guards ready_ and shown_, which the constructor, the handler and shown() touch from different
  // threads.
  std::mutex mu_;
  std::condition_variable ready_cv_;
  bool ready_ = false;
  bool owned_ = false;
  std::string error_;
  std::vector<std::string> shown_;
};

// The name holds a space and a '#', which a file URI must percent-escape. The expected URI is
// built by GIO from the same path, so both sides use GIO's encoding.
TEST(DISABLED_GioOpenerChild, RevealAsksTheFileManagerToShowTheFile) {
  const auto file = test_root() / "Downloads" / "a b#c.png";
  write_text(file, "x");
  FakeFileManager fm;
  ASSERT_TRUE(fm.owned()) << fm.error();
  auto opener = make_gio_opener();
  ASSERT_TRUE(opener->reveal_in_file_manager(file));
  GFile* g = g_file_new_for_path(file.c_str());
  gchar* uri = g_file_get_uri(g);
  // shown() is read right after the reveal returns, without polling, so the ShowItems call must
  // already have been answered by then.
  EXPECT_EQ(fm.shown(), std::vector<std::string>{uri});
  g_free(uri);
  g_object_unref(g);
}

// No FakeFileManager is created, so nothing owns the FileManager1 name on the private bus. The
// reveal then goes to the installed directory handler instead.
TEST(DISABLED_GioOpenerChild, RevealWithoutAFileManagerOpensTheFolder) {
  const auto folder = test_root() / "Downloads";
  write_text(folder / "x.png", "x");
  auto opener = make_gio_opener();
  ASSERT_TRUE(opener->reveal_in_file_manager(folder / "x.png"));
  const auto lines = handled(1);
  ASSERT_EQ(lines.size(), 1u);
  // The handler is given the folder, as an address or a path.
  EXPECT_TRUE(lines[0] == folder.string() || lines[0] == "file://" + folder.string()) << lines[0];
  fs::remove(test_root() / "opened.txt");
}

}  // namespace
}  // namespace velmar
