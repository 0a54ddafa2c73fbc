// The accessibility tree over the AT-SPI D-Bus protocol, on a private GDBus connection to
// the accessibility bus. Unlike libatspi this shares no state with the toolkit's own
// accessibility bridge in this process, never aborts when the bus is missing, and bounds
// every call by a timeout (a frozen application would otherwise hold a query for 15 s).

#include <atspi/atspi-constants.h>
#include <gio/gio.h>

#include <algorithm>
#include <chrono>
#include <compare>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/accessibility.hpp"
#include "platform/linux/linux_backends.hpp"
#include "platform/linux/utf8_text.hpp"

namespace velmar {

namespace {

constexpr int kCallTimeoutMs = 700;
// What an inspection keeps for the element under the point and its properties once it
// knows a window there, rather than wait for a better window until the end.
constexpr auto kDescentTime = kAccessibilityBudget / 3;
constexpr int kAddressTimeoutMs = 1500;
constexpr auto kRetryAfter = std::chrono::seconds(3);
constexpr int kMaxDepth = 64;
constexpr int kMaxVisited = 4000;
constexpr size_t kMaxOpenCalls = 32;
constexpr size_t kCallsPerPeer = 8;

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

// A window's place in the registry's order: its application's, then its own.
struct Place {
  size_t app;
  size_t window;
  auto operator<=>(const Place&) const = default;
};

bool has_state(const std::vector<uint32_t>& states, AtspiStateType s) {
  const auto word = static_cast<size_t>(s) / 32;
  return word < states.size() && (states[word] >> (static_cast<uint32_t>(s) % 32)) & 1u;
}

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

// This thread's own main context for the replies of a query's calls, for as long as it lives.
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

// One call: what it asks of which object, and what to do with the reply (null when the
// call failed or timed out).
struct Call {
  Ref ref;
  const char* iface;
  const char* method;
  GVariant* args;  // floating, or null
  const char* reply_type;
  std::function<void(Variant)> done = {};
};

// Whether a queued call goes ahead of an application's other queued calls.
enum class Turn { later, sooner };

// One query: every call shares its deadline, and no call's timeout reaches past it. An
// application answers one call after another on its main loop, so each is asked a few
// things at a time, the most telling first; different applications are asked at the same
// time. A few at once let one trip to an application carry a round of questions (the
// states of all its windows) instead of a trip for each, which is most of a query's time;
// more would queue the calls that matter behind the others, and leave calls pending at the
// bus for one that stopped answering.
class Query {
 public:
  explicit Query(GDBusConnection* bus)
      : bus_(bus), deadline_(std::chrono::steady_clock::now() + kAccessibilityBudget) {}

  std::chrono::milliseconds left() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ -
                                                                 std::chrono::steady_clock::now());
  }

  // Queues a call; it is sent by `run`.
  void ask(Call call, Turn turn = Turn::later) {
    Variant args(call.args ? g_variant_ref_sink(std::exchange(call.args, nullptr)) : nullptr);
    auto& queue = peers_[call.ref.bus].queue;
    auto at = queue.end();
    if (turn == Turn::sooner) {
      at = std::find_if(queue.begin(), queue.end(),
                        [](const Waiting& q) { return q.turn == Turn::later; });
    }
    queue.insert(at, {std::move(call), std::move(args), turn});
  }

  // Sends the queued calls and those their replies queue, until `enough` holds, every call
  // is answered or the time is up. Calls still open then are cancelled, and those not sent
  // dropped.
  void run(const std::function<bool()>& enough = [] { return false; }) {
    ReplyContext context;
    std::unique_ptr<GCancellable, GObjectDeleter> cancel(g_cancellable_new());
    while (!enough()) {
      send_ready(cancel.get());
      if (open_ == 0) break;
      g_main_context_iteration(context.get(), TRUE);
    }
    // Every open call ends, by its reply or its cancellation, before its slot goes.
    stopping_ = true;
    g_cancellable_cancel(cancel.get());
    while (open_ > 0) g_main_context_iteration(context.get(), TRUE);
    stopping_ = false;
    peers_.clear();
  }

  Variant call(const Ref& r, const char* iface, const char* method, GVariant* args,
               const char* reply_type) {
    Variant reply;
    ask({r, iface, method, args, reply_type, [&](Variant v) { reply = std::move(v); }});
    run();
    return reply;
  }

  std::vector<Ref> children(const Ref& r) {
    return refs_of(call(r, kAccessible, "GetChildren", nullptr, "(a(so))"));
  }

  // Calls `found` for each window of every application as soon as it is listed, with its
  // place in the registry's order.
  void each_window(const std::function<void(const Ref&, Place)>& found) {
    ask({{kRegistry, kRootPath},
         kAccessible,
         "GetChildren",
         nullptr,
         "(a(so))",
         [this, found](Variant apps) {
           const auto list = refs_of(apps);
           for (size_t a = 0; a < list.size(); ++a) {
             ask({list[a], kAccessible, "GetChildren", nullptr, "(a(so))",
                  [a, found](Variant windows) {
                    const auto list = refs_of(windows);
                    for (size_t w = 0; w < list.size(); ++w) found(list[w], {a, w});
                  }});
           }
         }});
  }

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
    if (depth > kMaxDepth || ++visited_ > kMaxVisited || left().count() <= 0) return std::nullopt;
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
  struct Waiting {
    Call call;
    Variant args;  // the call's own, sunk
    Turn turn;
  };
  struct Peer {
    std::deque<Waiting> queue;
    size_t open = 0;  // its calls sent and not yet answered
  };
  struct Open {
    Query* query;
    std::string peer;
    std::function<void(Variant)> done;
  };

  // Sends the first queued calls of each application, up to its share of open calls, each
  // bounded by the time left; with no time left, what is queued is dropped.
  void send_ready(GCancellable* cancel) {
    const int left_ms = static_cast<int>(std::min<int64_t>(left().count(), kCallTimeoutMs));
    for (auto& [bus, peer] : peers_) {
      if (left_ms <= 0) {
        peer.queue.clear();
        continue;
      }
      // A bounded number at a time: the bus refuses a connection too many pending replies.
      while (peer.open < kCallsPerPeer && !peer.queue.empty() && open_ < kMaxOpenCalls) {
        Waiting w = std::move(peer.queue.front());
        peer.queue.pop_front();
        ++peer.open;
        ++open_;
        const Call& c = w.call;
        auto slot = std::make_unique<Open>(Open{this, bus, std::move(w.call.done)});
        g_dbus_connection_call(
            bus_, c.ref.bus.c_str(), c.ref.path.c_str(), c.iface, c.method, w.args.get(),
            G_VARIANT_TYPE(c.reply_type), G_DBUS_CALL_FLAGS_NONE, left_ms, cancel,
            [](GObject* source, GAsyncResult* result, gpointer data) {
              std::unique_ptr<Open> slot(static_cast<Open*>(data));
              GError* raw = nullptr;
              Variant reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw));
              std::unique_ptr<GError, ErrorDeleter> err(raw);
              slot->query->answered(slot->peer, std::move(slot->done), std::move(reply));
            },
            slot.release());  // taken back by the callback, which every call gets
      }
    }
  }

  void answered(const std::string& peer, std::function<void(Variant)> done, Variant reply) {
    --open_;
    if (stopping_) return;
    --peers_[peer].open;
    if (done) done(std::move(reply));
  }

  GDBusConnection* bus_;
  std::chrono::steady_clock::time_point deadline_;
  std::map<std::string, Peer> peers_;  // by unique bus name
  size_t open_ = 0;
  bool stopping_ = false;
  int visited_ = 0;
};

class AtspiAccessibility : public Accessibility {
 public:
  bool focused_is_password() override {
    auto bus = connection();
    if (!bus) return false;
    Query q(bus.get());
    // The active window: the first that says so, of whichever application answers first.
    std::optional<Ref> active;
    q.each_window([&](const Ref& w, Place) {
      q.ask({w, kAccessible, "GetState", nullptr, "(au)", [&active, w](Variant v) {
               if (!active && has_state(states_of(v), ATSPI_STATE_ACTIVE)) active = w;
             }});
    });
    q.run([&] { return active.has_value(); });
    if (!active) return false;
    auto focused = q.focused_by_collection(*active);
    std::optional<Ref> element = focused ? *focused : q.focused_by_walk(*active);
    if (!element) return false;
    return q.role(*element) == static_cast<uint32_t>(ATSPI_ROLE_PASSWORD_TEXT);
  }

  ElementInfo element_at_point(int32_t x, int32_t y) override {
    auto bus = connection();
    if (!bus) return {};
    Query q(bus.get());
    // The showing windows under the point: the active one wins when several overlap, else
    // the first in the registry's order. Only a showing window is asked about the point.
    struct Hit {
      Ref window;
      Place place;
      bool active;
    };
    std::optional<Hit> hit;
    q.each_window([&](const Ref& w, Place place) {
      q.ask({w, kAccessible, "GetState", nullptr, "(au)", [&, w, place](Variant v) {
               const auto s = states_of(v);
               if (!has_state(s, ATSPI_STATE_SHOWING)) return;
               const bool active = has_state(s, ATSPI_STATE_ACTIVE);
               q.ask({w, kComponent, "Contains",
                      g_variant_new("(iiu)", x, y, ATSPI_COORD_TYPE_SCREEN), "(b)",
                      [&hit, w, place, active](Variant v) {
                        if (!yes_of(v)) return;
                        if (!hit || (active && !hit->active) ||
                            (active == hit->active && place < hit->place)) {
                          hit = Hit{w, place, active};
                        }
                      }},
                     Turn::sooner);
             }});
    });
    // Once some window is known, the rest of the time goes to what lies under the point.
    q.run([&] { return hit && (hit->active || q.left() < kDescentTime); });
    if (!hit) return {};
    Ref element = hit->window;
    for (int depth = 0; depth < kMaxDepth; ++depth) {
      auto inner = q.at_point(element, x, y);
      if (!inner || *inner == element) break;
      element = *inner;
    }
    ElementInfo info;
    q.ask({element, "org.freedesktop.DBus.Properties", "Get",
           g_variant_new("(ss)", kAccessible, "Name"), "(v)",
           [&info](Variant v) { info.name = name_of(v); }});
    q.ask({element, kAccessible, "GetLocalizedRoleName", nullptr, "(s)",
           [&info](Variant v) { info.role = text_of(v); }});
    q.ask({element, kAccessible, "GetRole", nullptr, "(u)", [&info](Variant v) {
             info.password = role_of(v) == static_cast<uint32_t>(ATSPI_ROLE_PASSWORD_TEXT);
           }});
    q.run();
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
