/*
 * Opens an address with the desktop's default handler through GIO, and reveals a file by asking
 * the session bus's FileManager1 service to show it, falling back to opening the file's folder
 * with the default handler. Each failure comes back as a message string from the GError, with the
 * remote D-Bus error prefix removed, and each GLib object is owned by a unique_ptr whose deleter
 * frees it.
 */
#include "platform/linux/gio_opener.hpp"

#include <gio/gio.h>

#include <memory>
#include <system_error>

namespace velmar {

namespace {

struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;
struct ObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, ObjectUnref>;
struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;
struct GFree {
  void operator()(gchar* p) const { g_free(p); }
};
using CharPtr = std::unique_ptr<gchar, GFree>;

// A file manager that is being started may take a while to claim its name.
constexpr int kShowItemsTimeoutMs = 10000;

// Takes ownership of the raw GError, so a caller passes on what it got and never frees it; the
// message is copied out before the error is freed.
std::string take_message(GError* raw) {
  ErrorPtr e(raw);
  if (g_dbus_error_is_remote_error(e.get())) g_dbus_error_strip_remote_error(e.get());
  return e->message;
}

std::expected<void, std::string> launch_default(const char* uri) {
  GError* raw = nullptr;
  if (!g_app_info_launch_default_for_uri(uri, nullptr, &raw))
    return std::unexpected(take_message(raw));
  return {};
}

std::expected<void, std::string> show_items(const char* file_uri) {
  GError* raw = nullptr;
  GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
  if (!bus) return std::unexpected(take_message(raw));
  const gchar* uris[] = {file_uri, nullptr};
  // A null reply type leaves the reply's shape unchecked, since only success or failure matters;
  // the empty string is the startup id argument.
  VariantPtr reply(g_dbus_connection_call_sync(
      bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
      "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
      G_DBUS_CALL_FLAGS_NONE, kShowItemsTimeoutMs, nullptr, &raw));
  if (!reply) return std::unexpected(take_message(raw));
  return {};
}

class GioOpener final : public SystemOpener {
 public:
  std::expected<void, std::string> open_with_system(std::string_view address) override {
    const std::string uri(address);
    return launch_default(uri.c_str());
  }

  std::expected<void, std::string> reveal_in_file_manager(
      const std::filesystem::path& path) override {
    std::error_code ec;
    // When the path cannot be made absolute, the error is returned and neither way of showing the
    // file is tried.
    const auto absolute = std::filesystem::absolute(path, ec);
    if (ec) return std::unexpected(ec.message());
    GObjectPtr<GFile> file(g_file_new_for_path(absolute.c_str()));
    CharPtr file_uri(g_file_get_uri(file.get()));
    // An error from ShowItems is discarded here, so the caller only ever sees the fallback's
    // error.
    if (show_items(file_uri.get())) return {};
    // No file manager speaks FileManager1: show the folder at least.
    GObjectPtr<GFile> folder(g_file_get_parent(file.get()));
    // g_file_get_parent answers null for the root of the file system, which has no folder to open.
    if (!folder) return std::unexpected(std::string("the file has no folder"));
    CharPtr folder_uri(g_file_get_uri(folder.get()));
    return launch_default(folder_uri.get());
  }
};

}  // namespace

std::shared_ptr<SystemOpener> make_gio_opener() {
  return std::make_shared<GioOpener>();
}

}  // namespace velmar
