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
constexpr int kAddressTimeoutMs = 1500;
constexpr auto kRetryAfter = std::chrono::seconds(3);
constexpr int kMaxDepth = 64;
constexpr int kMaxVisited = 4000;
constexpr size_t kMaxOpenCalls = 32;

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

// One call of a batch.
struct Request {
  const Ref& ref;
  const char* iface;
  const char* method;
  GVariant* args;  // floating, or null
  const char* reply_type;
};

std::vector<Ref> refs_of(const Variant& v) {
  std::vector<Ref> out;
  if (!v) return out;
  GVariantIter* it = nullptr;
  g_variant_get(v.get(), "(a(so))", &it);
  const gchar* bus = nullptr;
  const gchar* path = nullptr;
  while (g_variant_iter_loop(it, "(&s&o)", &bus, &path)) out.push_back({bus, path});
  g_variant_iter_free(it);
  return out;
}

std::vector<uint32_t> states_of(const Variant& v) {
  std::vector<uint32_t> out;
  if (!v) return out;
  GVariantIter* it = nullptr;
  g_variant_get(v.get(), "(au)", &it);
  guint32 word = 0;
  while (g_variant_iter_loop(it, "u", &word)) out.push_back(word);
  g_variant_iter_free(it);
  return out;
}

bool yes_of(const Variant& v) {
  gboolean yes = FALSE;
  if (v) g_variant_get(v.get(), "(b)", &yes);
  return yes;
}

std::optional<uint32_t> role_of(const Variant& v) {
  if (!v) return std::nullopt;
  guint32 role = 0;
  g_variant_get(v.get(), "(u)", &role);
  return role;
}

std::string text_of(const Variant& v) {
  if (!v) return {};
  const gchar* s = nullptr;
  g_variant_get(v.get(), "(&s)", &s);
  return text::valid_utf8(s ? s : "");
}

// A property's value as text: empty when it is no text.
std::string name_of(const Variant& v) {
  if (!v) return {};
  GVariant* inner = nullptr;
  g_variant_get(v.get(), "(v)", &inner);
  Variant owned(inner);
  if (!inner || !g_variant_is_of_type(inner, G_VARIANT_TYPE_STRING)) return {};
  return text::valid_utf8(g_variant_get_string(inner, nullptr));
}

// This thread's own main context for the replies of a batch, for as long as it lives.
class ReplyContext {
 public:
  ReplyContext() : context_(g_main_context_new()) { g_main_context_push_thread_default(context_); }
  ~ReplyContext() {
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }
  ReplyContext(const ReplyContext&) = delete;
  ReplyContext& operator=(const ReplyContext&) = delete;
  GMainContext* get() const { return context_; }

 private:
  GMainContext* context_;
};

// One query: every call shares its deadline.
class Query {
 public:
  explicit Query(GDBusConnection* bus)
      : bus_(bus), deadline_(std::chrono::steady_clock::now() + kQueryBudget) {}

  bool expired() const { return std::chrono::steady_clock::now() >= deadline_; }

  // The calls sent together and their replies in order (null where one failed): each call
  // goes to another application's loop and back, so a batch costs about the slowest one
  // instead of their sum.
  std::vector<Variant> call_all(const std::vector<Request>& requests) {
    std::vector<Variant> out(requests.size());
    if (expired()) {
      for (const auto& r : requests) {
        if (r.args) g_variant_unref(g_variant_ref_sink(r.args));
      }
      return out;
    }
    struct Slot {
      Variant* reply;
      size_t* open;
    };
    std::vector<Slot> slots(requests.size());
    size_t open = 0;
    size_t sent = 0;
    ReplyContext context;
    // Every call ends, by its reply or its timeout, before the slots go.
    while (sent < requests.size() || open > 0) {
      // A bounded number at a time: the bus refuses a connection too many pending replies.
      for (; sent < requests.size() && open < kMaxOpenCalls; ++sent, ++open) {
        const auto& r = requests[sent];
        slots[sent] = {&out[sent], &open};
        g_dbus_connection_call(
            bus_, r.ref.bus.c_str(), r.ref.path.c_str(), r.iface, r.method, r.args,
            G_VARIANT_TYPE(r.reply_type), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
              auto* slot = static_cast<Slot*>(data);
              GError* raw = nullptr;
              slot->reply->reset(
                  g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw));
              std::unique_ptr<GError, ErrorDeleter> err(raw);
              --*slot->open;
            },
            &slots[sent]);
      }
      g_main_context_iteration(context.get(), TRUE);
    }
    return out;
  }

  Variant call(const Ref& r, const char* iface, const char* method, GVariant* args,
               const char* reply_type) {
    return std::move(call_all({{r, iface, method, args, reply_type}}).front());
  }

  std::vector<Ref> children(const Ref& r) {
    return refs_of(call(r, kAccessible, "GetChildren", nullptr, "(a(so))"));
  }

  // The children of each of `parents`, all in one batch.
  std::vector<Ref> children_of_all(const std::vector<Ref>& parents) {
    std::vector<Request> requests;
    for (const auto& p : parents)
      requests.push_back({p, kAccessible, "GetChildren", nullptr, "(a(so))"});
    std::vector<Ref> out;
    for (const auto& v : call_all(requests)) {
      auto some = refs_of(v);
      out.insert(out.end(), some.begin(), some.end());
    }
    return out;
  }

  // Every application's windows, in the registry's order.
  std::vector<Ref> windows() { return children_of_all(children({kRegistry, kRootPath})); }

  std::vector<uint32_t> states(const Ref& r) {
    return states_of(call(r, kAccessible, "GetState", nullptr, "(au)"));
  }

  std::optional<uint32_t> role(const Ref& r) {
    return role_of(call(r, kAccessible, "GetRole", nullptr, "(u)"));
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
    const auto windows = q.windows();
    std::vector<Request> requests;
    for (const auto& w : windows) requests.push_back({w, kAccessible, "GetState", nullptr, "(au)"});
    const auto states = q.call_all(requests);
    for (size_t i = 0; i < windows.size(); ++i) {
      if (!has_state(states_of(states[i]), ATSPI_STATE_ACTIVE)) continue;
      auto focused = q.focused_by_collection(windows[i]);
      std::optional<Ref> element = focused ? *focused : q.focused_by_walk(windows[i]);
      if (!element) return false;
      return q.role(*element) == static_cast<uint32_t>(ATSPI_ROLE_PASSWORD_TEXT);
    }
    return false;
  }

  ElementInfo element_at_point(int32_t x, int32_t y) override {
    auto bus = connection();
    if (!bus) return {};
    Query q(bus.get());
    // The showing windows under the point; the active one wins when several overlap.
    const auto windows = q.windows();
    std::vector<Request> requests;
    for (const auto& w : windows) {
      requests.push_back({w, kAccessible, "GetState", nullptr, "(au)"});
      requests.push_back({w, kComponent, "Contains",
                          g_variant_new("(iiu)", x, y, ATSPI_COORD_TYPE_SCREEN), "(b)"});
    }
    const auto replies = q.call_all(requests);
    std::optional<Ref> hit;
    for (size_t i = 0; i < windows.size(); ++i) {
      const auto s = states_of(replies[2 * i]);
      if (!has_state(s, ATSPI_STATE_SHOWING) || !yes_of(replies[2 * i + 1])) continue;
      if (!hit || has_state(s, ATSPI_STATE_ACTIVE)) hit = windows[i];
      if (has_state(s, ATSPI_STATE_ACTIVE)) break;
    }
    if (!hit) return {};
    Ref element = *hit;
    for (int depth = 0; depth < kMaxDepth; ++depth) {
      auto inner = q.at_point(element, x, y);
      if (!inner || *inner == element) break;
      element = *inner;
    }
    const auto about = q.call_all({
        {element, "org.freedesktop.DBus.Properties", "Get",
         g_variant_new("(ss)", kAccessible, "Name"), "(v)"},
        {element, kAccessible, "GetLocalizedRoleName", nullptr, "(s)"},
        {element, kAccessible, "GetRole", nullptr, "(u)"},
    });
    ElementInfo info;
    info.name = name_of(about[0]);
    info.role = text_of(about[1]);
    info.password = role_of(about[2]) == static_cast<uint32_t>(ATSPI_ROLE_PASSWORD_TEXT);
    return info;
  }

 private:
  // The accessibility bus, connected on first use and again after it was lost; after a
  // failed attempt the next one waits a while, so a desktop without the bus costs nothing.
  Bus connection() {
    std::lock_guard lock(mu_);
    if (bus_ && !g_dbus_connection_is_closed(bus_.get())) {
      return Bus(G_DBUS_CONNECTION(g_object_ref(bus_.get())));
    }
    bus_.reset();
    const auto now = std::chrono::steady_clock::now();
    if (now < retry_at_) return nullptr;
    retry_at_ = now + kRetryAfter;
    const auto address = bus_address();
    if (address.empty()) return nullptr;
    bus_ = open_bus(address);
    if (!bus_) return nullptr;
    return Bus(G_DBUS_CONNECTION(g_object_ref(bus_.get())));
  }

  static Bus open_bus(const std::string& address) {
    GError* raw = nullptr;
    Bus bus(g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &raw));
    std::unique_ptr<GError, ErrorDeleter> err(raw);
    if (bus) g_dbus_connection_set_exit_on_close(bus.get(), FALSE);
    return bus;
  }

  // AT_SPI_BUS_ADDRESS, else the address that the session bus's org.a11y.Bus hands out.
  // The session bus is only taken from the environment or the runtime folder: never
  // autolaunched, which would leave a stray bus daemon behind.
  static std::string bus_address() {
    if (const char* env = std::getenv("AT_SPI_BUS_ADDRESS"); env && *env) return env;
    std::string session;
    if (const char* env = std::getenv("DBUS_SESSION_BUS_ADDRESS"); env && *env) {
      session = env;
    } else if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run) {
      const std::string socket = std::string(run) + "/bus";
      if (g_file_test(socket.c_str(), G_FILE_TEST_EXISTS)) session = "unix:path=" + socket;
    }
    if (session.empty()) return {};
    Bus s = open_bus(session);
    if (!s) return {};
    // Activating the bus launcher may take a moment on first use.
    GError* raw = nullptr;
    Variant v(g_dbus_connection_call_sync(
        s.get(), "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr,
        G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, kAddressTimeoutMs, nullptr, &raw));
    std::unique_ptr<GError, ErrorDeleter> err(raw);
    g_dbus_connection_close_sync(s.get(), nullptr, nullptr);
    if (!v) return {};
    const gchar* address = nullptr;
    g_variant_get(v.get(), "(&s)", &address);
    return address ? address : "";
  }

  std::mutex mu_;  // guards bus_ and retry_at_; queries run in parallel on their own references
  Bus bus_;
  std::chrono::steady_clock::time_point retry_at_;
};

}  // namespace

std::shared_ptr<Accessibility> make_atspi_accessibility() {
  return std::make_shared<AtspiAccessibility>();
}

}  // namespace velmar
