// The accessibility tree over the AT-SPI D-Bus protocol, on a private GDBus connection to
// the accessibility bus. Unlike libatspi this shares no state with the toolkit's own
// accessibility bridge in this process, never aborts when the bus is missing, and bounds
// every call by a timeout (a frozen application would otherwise hold a query for 15 s).

#include <atspi/atspi-constants.h>
#include <gio/gio.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/accessibility.hpp"
#include "platform/linux/utf8_text.hpp"

namespace velmar {

namespace {

constexpr int kCallTimeoutMs = 700;
constexpr auto kQueryBudget = std::chrono::milliseconds(1500);
constexpr int kMaxDepth = 64;
constexpr int kMaxVisited = 4000;

constexpr const char* kRegistry = "org.a11y.atspi.Registry";
constexpr const char* kRootPath = "/org/a11y/atspi/accessible/root";
constexpr const char* kAccessible = "org.a11y.atspi.Accessible";
constexpr const char* kComponent = "org.a11y.atspi.Component";
constexpr const char* kCollection = "org.a11y.atspi.Collection";

struct GObjectDeleter {
  void operator()(gpointer p) const { g_object_unref(p); }
};
struct VariantDeleter {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
struct ErrorDeleter {
  void operator()(GError* e) const { g_error_free(e); }
};
using Bus = std::unique_ptr<GDBusConnection, GObjectDeleter>;
using Variant = std::unique_ptr<GVariant, VariantDeleter>;

// One accessible object: the application's bus name and the object's path.
struct Ref {
  std::string bus;
  std::string path;
  bool operator==(const Ref&) const = default;
};

bool has_state(const std::vector<uint32_t>& states, AtspiStateType s) {
  const auto word = static_cast<size_t>(s) / 32;
  return word < states.size() && (states[word] >> (static_cast<uint32_t>(s) % 32)) & 1u;
}

// One query: every call shares its deadline.
class Query {
 public:
  explicit Query(GDBusConnection* bus)
      : bus_(bus), deadline_(std::chrono::steady_clock::now() + kQueryBudget) {}

  bool expired() const { return std::chrono::steady_clock::now() >= deadline_; }

  Variant call(const Ref& r, const char* iface, const char* method, GVariant* args,
               const char* reply_type) {
    if (expired()) {
      if (args) g_variant_unref(g_variant_ref_sink(args));
      return nullptr;
    }
    GError* raw = nullptr;
    Variant v(g_dbus_connection_call_sync(bus_, r.bus.c_str(), r.path.c_str(), iface, method, args,
                                          G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE,
                                          kCallTimeoutMs, nullptr, &raw));
    std::unique_ptr<GError, ErrorDeleter> err(raw);
    return v;
  }

  std::vector<Ref> children(const Ref& r) {
    std::vector<Ref> out;
    auto v = call(r, kAccessible, "GetChildren", nullptr, "(a(so))");
    if (!v) return out;
    GVariantIter* it = nullptr;
    g_variant_get(v.get(), "(a(so))", &it);
    const gchar* bus = nullptr;
    const gchar* path = nullptr;
    while (g_variant_iter_loop(it, "(&s&o)", &bus, &path)) out.push_back({bus, path});
    g_variant_iter_free(it);
    return out;
  }

  std::vector<uint32_t> states(const Ref& r) {
    std::vector<uint32_t> out;
    auto v = call(r, kAccessible, "GetState", nullptr, "(au)");
    if (!v) return out;
    GVariantIter* it = nullptr;
    g_variant_get(v.get(), "(au)", &it);
    guint32 word = 0;
    while (g_variant_iter_loop(it, "u", &word)) out.push_back(word);
    g_variant_iter_free(it);
    return out;
  }

  std::optional<uint32_t> role(const Ref& r) {
    auto v = call(r, kAccessible, "GetRole", nullptr, "(u)");
    if (!v) return std::nullopt;
    guint32 role = 0;
    g_variant_get(v.get(), "(u)", &role);
    return role;
  }

  std::string text(const Ref& r, const char* iface, const char* method) {
    auto v = call(r, iface, method, nullptr, "(s)");
    if (!v) return {};
    const gchar* s = nullptr;
    g_variant_get(v.get(), "(&s)", &s);
    return text::valid_utf8(s ? s : "");
  }

  std::string name(const Ref& r) {
    auto v = call(r, "org.freedesktop.DBus.Properties", "Get",
                  g_variant_new("(ss)", kAccessible, "Name"), "(v)");
    if (!v) return {};
    GVariant* inner = nullptr;
    g_variant_get(v.get(), "(v)", &inner);
    Variant owned(inner);
    if (!inner || !g_variant_is_of_type(inner, G_VARIANT_TYPE_STRING)) return {};
    return text::valid_utf8(g_variant_get_string(inner, nullptr));
  }

  bool contains(const Ref& r, int32_t x, int32_t y) {
    auto v = call(r, kComponent, "Contains", g_variant_new("(iiu)", x, y, ATSPI_COORD_TYPE_SCREEN),
                  "(b)");
    if (!v) return false;
    gboolean inside = FALSE;
    g_variant_get(v.get(), "(b)", &inside);
    return inside;
  }

  std::optional<Ref> at_point(const Ref& r, int32_t x, int32_t y) {
    auto v = call(r, kComponent, "GetAccessibleAtPoint",
                  g_variant_new("(iiu)", x, y, ATSPI_COORD_TYPE_SCREEN), "((so))");
    if (!v) return std::nullopt;
    const gchar* bus = nullptr;
    const gchar* path = nullptr;
    g_variant_get(v.get(), "((&s&o))", &bus, &path);
    // The null reference: an empty bus name or the null path.
    if (!bus || !*bus || std::string_view(path) == "/org/a11y/atspi/null") return std::nullopt;
    return Ref{bus, path};
  }

  // The first descendant that has the focus, through the Collection interface (one call).
  std::optional<std::optional<Ref>> focused_by_collection(const Ref& window) {
    GVariantBuilder states, attrs, roles, ifaces;
    g_variant_builder_init(&states, G_VARIANT_TYPE("ai"));
    g_variant_builder_add(&states, "i", 1 << ATSPI_STATE_FOCUSED);
    g_variant_builder_add(&states, "i", 0);
    g_variant_builder_init(&attrs, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_init(&roles, G_VARIANT_TYPE("ai"));
    for (int i = 0; i < 4; ++i) g_variant_builder_add(&roles, "i", 0);
    g_variant_builder_init(&ifaces, G_VARIANT_TYPE("as"));
    GVariant* rule =
        g_variant_new("(aiia{ss}iaiiasib)", &states, ATSPI_Collection_MATCH_ALL, &attrs,
                      ATSPI_Collection_MATCH_ALL, &roles, ATSPI_Collection_MATCH_ALL, &ifaces,
                      ATSPI_Collection_MATCH_ALL, FALSE);
    auto v = call(window, kCollection, "GetMatches",
                  g_variant_new("(@(aiia{ss}iaiiasib)uib)", rule,
                                ATSPI_Collection_SORT_ORDER_CANONICAL, 1, TRUE),
                  "(a(so))");
    if (!v) return std::nullopt;
    GVariantIter* it = nullptr;
    g_variant_get(v.get(), "(a(so))", &it);
    const gchar* bus = nullptr;
    const gchar* path = nullptr;
    std::optional<Ref> found;
    if (g_variant_iter_next(it, "(&s&o)", &bus, &path)) found = Ref{bus, path};
    g_variant_iter_free(it);
    return found;
  }

  // Depth-first search of the showing part of the tree, within the query's limits.
  std::optional<Ref> focused_by_walk(const Ref& r, int depth = 0) {
    if (depth > kMaxDepth || ++visited_ > kMaxVisited || expired()) return std::nullopt;
    const auto s = states(r);
    if (has_state(s, ATSPI_STATE_FOCUSED)) return r;
    if (depth > 0 && !has_state(s, ATSPI_STATE_SHOWING)) return std::nullopt;
    if (has_state(s, ATSPI_STATE_MANAGES_DESCENDANTS)) return std::nullopt;
    for (const auto& child : children(r)) {
      if (auto f = focused_by_walk(child, depth + 1)) return f;
    }
    return std::nullopt;
  }

 private:
  GDBusConnection* bus_;
  std::chrono::steady_clock::time_point deadline_;
  int visited_ = 0;
};

class AtspiAccessibility : public Accessibility {
 public:
  bool focused_is_password() override {
    auto bus = connection();
    if (!bus) return false;
    Query q(bus.get());
    for (const auto& app : q.children({kRegistry, kRootPath})) {
      for (const auto& window : q.children(app)) {
        if (q.expired()) return false;
        if (!has_state(q.states(window), ATSPI_STATE_ACTIVE)) continue;
        auto focused = q.focused_by_collection(window);
        std::optional<Ref> element = focused ? *focused : q.focused_by_walk(window);
        if (!element) return false;
        return q.role(*element) == static_cast<uint32_t>(ATSPI_ROLE_PASSWORD_TEXT);
      }
    }
    return false;
  }

  ElementInfo element_at_point(int32_t x, int32_t y) override {
    auto bus = connection();
    if (!bus) return {};
    Query q(bus.get());
    // The showing windows under the point; the active one wins when several overlap.
    std::optional<Ref> hit;
    for (const auto& app : q.children({kRegistry, kRootPath})) {
      for (const auto& window : q.children(app)) {
        if (q.expired()) return {};
        const auto s = q.states(window);
        if (!has_state(s, ATSPI_STATE_SHOWING) || !q.contains(window, x, y)) continue;
        if (!hit || has_state(s, ATSPI_STATE_ACTIVE)) hit = window;
        if (has_state(s, ATSPI_STATE_ACTIVE)) break;
      }
    }
    if (!hit) return {};
    Ref element = *hit;
    for (int depth = 0; depth < kMaxDepth; ++depth) {
      auto inner = q.at_point(element, x, y);
      if (!inner || *inner == element) break;
      element = *inner;
    }
    ElementInfo info;
    info.name = q.name(element);
    info.role = q.text(element, kAccessible, "GetLocalizedRoleName");
    info.password = q.role(element) == static_cast<uint32_t>(ATSPI_ROLE_PASSWORD_TEXT);
    return info;
  }

 private:
  // The accessibility bus, connected on first use and again after it was lost.
  Bus connection() {
    std::lock_guard lock(mu_);
    if (bus_ && !g_dbus_connection_is_closed(bus_.get()))
      return Bus(G_DBUS_CONNECTION(g_object_ref(bus_.get())));
    bus_.reset();
    const auto address = bus_address();
    if (address.empty()) return nullptr;
    GError* raw = nullptr;
    bus_.reset(g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &raw));
    std::unique_ptr<GError, ErrorDeleter> err(raw);
    if (!bus_) return nullptr;
    g_dbus_connection_set_exit_on_close(bus_.get(), FALSE);
    return Bus(G_DBUS_CONNECTION(g_object_ref(bus_.get())));
  }

  // AT_SPI_BUS_ADDRESS, else the address the session bus's org.a11y.Bus hands out.
  static std::string bus_address() {
    if (const char* env = std::getenv("AT_SPI_BUS_ADDRESS"); env && *env) return env;
    GError* raw = nullptr;
    std::unique_ptr<gchar, decltype(&g_free)> session(
        g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &raw), g_free);
    std::unique_ptr<GError, ErrorDeleter> err(raw);
    if (!session) return {};
    Bus s(g_dbus_connection_new_for_address_sync(
        session.get(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &raw));
    err.reset(raw);
    raw = nullptr;
    if (!s) return {};
    g_dbus_connection_set_exit_on_close(s.get(), FALSE);
    // Activating the bus launcher may take a moment on first use.
    Variant v(g_dbus_connection_call_sync(s.get(), "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus",
                                          "GetAddress", nullptr, G_VARIANT_TYPE("(s)"),
                                          G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &raw));
    err.reset(raw);
    g_dbus_connection_close_sync(s.get(), nullptr, nullptr);
    if (!v) return {};
    const gchar* address = nullptr;
    g_variant_get(v.get(), "(&s)", &address);
    return address ? address : "";
  }

  std::mutex mu_;  // guards bus_ only; queries run in parallel on their own references
  Bus bus_;
};

}  // namespace

std::shared_ptr<Accessibility> make_atspi_accessibility() {
  return std::make_shared<AtspiAccessibility>();
}

}  // namespace velmar
