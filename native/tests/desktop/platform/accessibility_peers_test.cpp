// The accessibility queries against applications that answer slowly or stop answering:
// fake AT-SPI applications on a private bus of the real accessibility bus's configuration.

#include <atspi/atspi-constants.h>
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "desktop/files_support.hpp"
#include "platform/accessibility.hpp"
#include "platform/linux/linux_backends.hpp"

namespace velmar {
namespace {

using files_test::PrivateBus;
using files_test::run_tests_in_child;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// The configuration the session's accessibility bus runs with.
constexpr const char* kBusConfig = "/usr/share/defaults/at-spi2/accessibility.conf";
// Root of the object paths the fake peers serve: each accessible is this path plus "/" plus its
// node name.
constexpr const char* kBase = "/org/a11y/atspi/accessible";

// Generous for a loaded machine: what matters is that no query runs on after its budget.
constexpr auto kLatest = kAccessibilityBudget + milliseconds(750);

// The child tests run in a separate process whose AT_SPI_BUS_ADDRESS names the private bus, so the
// library and the fake peers meet there and not on the session's bus. The DISABLED_ prefix keeps
// them out of an ordinary run.
TEST(AccessibilityPeers, QueriesEndWithinTheirBudgetWhateverTheApplicationsDo) {
  PrivateBus bus{std::filesystem::path(kBusConfig)};
  auto run = run_tests_in_child("DISABLED_AccessibilityPeersChild.*",
                                {{"AT_SPI_BUS_ADDRESS", bus.address()}});
  EXPECT_EQ(run.code, 0) << run.output;
}

// The tests below run only inside the child started above.

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
  // Half-open on both axes: {400, 300, 400, 300} holds (500, 400) and (799, 599) but not (800,
  // 400).
  bool has(int px, int py) const { return px >= x && py >= y && px < x + w && py < y + h; }
};

// One accessible of a fake application, named by the last part of its object path; the
// application itself is "root".
struct Node {
  // Other entries are keys of the same Tree; ref_of turns a ":" name into a reference to that
  // application's root.
  std::vector<std::string> children;  // a unique bus name stands for that application
  std::vector<AtspiStateType> states;
  AtspiRole role = ATSPI_ROLE_FRAME;
  std::string role_name = "frame";
  std::string name;
  Rect box;
};
using Tree = std::map<std::string, Node>;

// Inside the target {400, 300, 400, 300} and its button {450, 350, 200, 100}; every windows_away
// box starts at x 1200, so none holds it.
constexpr int kX = 500, kY = 400;  // the point asked about

// Served for every node. The vtable has no property getter, so a Get of Name arrives in `answer`
// as a call on org.freedesktop.DBus.Properties.
const char* const kInterfaces = R"xml(<node>
<interface name="org.a11y.atspi.Accessible">
  <method name="GetChildren"><arg type="a(so)" direction="out"/></method>
  <method name="GetState"><arg type="au" direction="out"/></method>
  <method name="GetRole"><arg type="u" direction="out"/></method>
  <method name="GetLocalizedRoleName"><arg type="s" direction="out"/></method>
  <property name="Name" type="s" access="read"/>
</interface>
<interface name="org.a11y.atspi.Component">
  <method name="Contains">
    <arg type="i" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="in"/>
    <arg type="b" direction="out"/>
  </method>
  <method name="GetAccessibleAtPoint">
    <arg type="i" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="in"/>
    <arg type="(so)" direction="out"/>
  </method>
</interface>
<interface name="org.a11y.atspi.Collection">
  <method name="GetMatches">
    <arg type="(aiia{ss}iaiiasib)" direction="in"/><arg type="u" direction="in"/>
    <arg type="i" direction="in"/><arg type="b" direction="in"/>
    <arg type="a(so)" direction="out"/>
  </method>
</interface>
</node>)xml";

// An application on the accessibility bus. One thread answers every call in turn, each
// after `delay`, as a toolkit's main loop does; a frozen one answers nothing but the list
// of its windows.
class FakePeer {
 public:
  // Blocks on the future until the thread has joined the bus and registered, or failed, so
  // `name()` is final when the constructor returns, and the promise on this stack outlives its
  // use.
  FakePeer(Tree tree, milliseconds delay, bool frozen, const char* own = nullptr)
      : tree_(std::move(tree)), delay_(delay), frozen_(frozen) {
    std::promise<std::string> ready;
    auto name = ready.get_future();
    thread_ = std::thread([this, own, &ready] { serve(own, ready); });
    name_ = name.get();
  }
  // The join waits for `serve` to fail the held calls, release any owned name and close its
  // connection.
  ~FakePeer() {
    if (loop_) g_main_loop_quit(loop_);
    thread_.join();
  }
  FakePeer(const FakePeer&) = delete;
  FakePeer& operator=(const FakePeer&) = delete;
  // Its unique bus name; empty when it could not take its place on the bus.
  const std::string& name() const { return name_; }

 private:
  // Its own context, pushed as the thread default, keeps every call to this peer on this one
  // thread, so calls are answered one after another and their delays add up.
  void serve(const char* own, std::promise<std::string>& ready) {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    GError* err = nullptr;
    // A message-bus connection says Hello, which gives the peer the unique name that the registry
    // lists.
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        std::getenv("AT_SPI_BUS_ADDRESS"),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    info_ = g_dbus_node_info_new_for_xml(kInterfaces, nullptr);
    // Static, so its address outlives this frame; the peer reaches the handler through the user
    // data instead.
    static const GDBusInterfaceVTable calls = {
        [](GDBusConnection*, const gchar*, const gchar* path, const gchar* iface,
           const gchar* method, GVariant* args, GDBusMethodInvocation* call, gpointer self) {
          static_cast<FakePeer*>(self)->answer(path, iface, method, args, call);
        },
        nullptr,
        nullptr,
        {}};
    // Enumeration lists no children, which is why DISPATCH_TO_UNENUMERATED_NODES is needed: any
    // path under the base then gets the three interfaces and this peer's `answer`.
    static const GDBusSubtreeVTable subtree = {
        [](GDBusConnection*, const gchar*, const gchar*, gpointer) { return g_new0(gchar*, 1); },
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, gpointer self) {
          const GDBusNodeInfo* node = static_cast<FakePeer*>(self)->info_;
          // The interfaces array ends in a null pointer, so g_strv_length counts its entries. The
          // extra zeroed slot ends the returned array.
          const guint n = g_strv_length(reinterpret_cast<gchar**>(node->interfaces));
          auto** out = g_new0(GDBusInterfaceInfo*, n + 1);
          for (guint i = 0; i < n; ++i) out[i] = g_dbus_interface_info_ref(node->interfaces[i]);
          return out;
        },
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
           gpointer* out_self, gpointer self) -> const GDBusInterfaceVTable* {
          *out_self = self;
          return &calls;
        },
        {}};
    std::string name;
    guint id = 0;
    if (bus) {
      // Without this, the connection closing would end the whole test process.
      g_dbus_connection_set_exit_on_close(bus, FALSE);
      // Every node under the base has all the interfaces; what it lacks it answers as unknown.
      id = g_dbus_connection_register_subtree(bus, kBase, &subtree,
                                              G_DBUS_SUBTREE_FLAGS_DISPATCH_TO_UNENUMERATED_NODES,
                                              this, nullptr, nullptr);
      name = g_dbus_connection_get_unique_name(bus);
      // Flag 4 forbids queueing, so if another peer still holds the name the reply is not 1, the
      // name is cleared and the caller's assertion fails.
      if (own && !request_name(bus, "RequestName", g_variant_new("(su)", own, 4u))) name.clear();
    } else {
      g_error_free(err);
    }
    // Made before the promise is set, so the destructor always finds it.
    loop_ = g_main_loop_new(context, FALSE);
    ready.set_value(name);
    if (bus) {
      g_main_loop_run(loop_);
      // A frozen peer's calls are answered only here, with an error, once the loop has been told
      // to quit.
      for (auto* call : held_) {
        g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.DBus.Error.Failed",
                                                   "the application ended");
      }
      g_dbus_connection_unregister_subtree(bus, id);
      // Released before the next test's fake registry asks for the name.
      if (own) request_name(bus, "ReleaseName", g_variant_new("(s)", own));
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    g_dbus_node_info_unref(info_);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  // Synchronous, waiting at most 5 s. A failed call or any other reply code gives false.
  static bool request_name(GDBusConnection* bus, const char* method, GVariant* args) {
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method, args,
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (!reply) return false;
    guint32 code = 0;
    g_variant_get(reply, "(u)", &code);
    g_variant_unref(reply);
    return code == 1;  // the primary owner now, or released
  }

  // For example, ref_of("w3") gives (this peer's name, base/w3), and ref_of(":1.7") gives (":1.7",
  // base/root).
  GVariant* ref_of(const std::string& node) const {
    if (node.starts_with(":"))
      return g_variant_new("(so)", node.c_str(), (std::string(kBase) + "/root").c_str());
    return g_variant_new("(so)", name_.c_str(), (std::string(kBase) + "/" + node).c_str());
  }

  // The first node at or under `from` that has the focus.
  const Node* focused_under(const std::string& from, std::string& found) const {
    const auto it = tree_.find(from);
    if (it == tree_.end()) return nullptr;
    for (auto s : it->second.states) {
      if (s == ATSPI_STATE_FOCUSED) {
        found = from;
        return &it->second;
      }
    }
    for (const auto& child : it->second.children) {
      if (focused_under(child, found)) return &tree_.at(found);
    }
    return nullptr;
  }

  void answer(const std::string& path, const std::string& iface, const std::string& method,
              GVariant* args, GDBusMethodInvocation* call) {
    const std::string node = path.substr(path.rfind('/') + 1);
    // A frozen peer still lists its windows but keeps every other call unanswered, so a client
    // waits until its own timeout.
    if (frozen_ && !(node == "root" && method == "GetChildren")) {
      held_.push_back(call);
      return;
    }
    // The sleep comes before the lookup, so errors for unknown nodes are delayed too.
    std::this_thread::sleep_for(delay_);
    const auto it = tree_.find(node);
    if (it == tree_.end()) {
      g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.DBus.Error.UnknownObject",
                                                 path.c_str());
      return;
    }
    const Node& n = it->second;
    GVariant* reply = nullptr;
    if (method == "GetChildren") {
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("a(so)"));
      for (const auto& c : n.children) g_variant_builder_add_value(&b, ref_of(c));
      reply = g_variant_new("(a(so))", &b);
    } else if (method == "GetState") {
      guint32 words[2] = {0, 0};
      // The state set is a 64-bit field in two words: state s sets bit s % 32 of word s / 32, so
      // 35 sets bit 3 of the second word.
      for (auto s : n.states) words[s / 32] |= 1u << (s % 32);
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("au"));
      for (auto w : words) g_variant_builder_add(&b, "u", w);
      reply = g_variant_new("(au)", &b);
    } else if (method == "GetRole") {
      reply = g_variant_new("(u)", static_cast<guint32>(n.role));
    } else if (method == "GetLocalizedRoleName") {
      reply = g_variant_new("(s)", n.role_name.c_str());
    } else if (iface == "org.freedesktop.DBus.Properties" && method == "Get") {
      // Whatever property is asked for, the node's name comes back.
      reply = g_variant_new("(v)", g_variant_new_string(n.name.c_str()));
    } else if (method == "Contains" || method == "GetAccessibleAtPoint") {
      gint32 x = 0, y = 0;
      guint32 coords = 0;
      g_variant_get(args, "(iiu)", &x, &y, &coords);
      if (method == "Contains") {
        reply = g_variant_new("(b)", n.box.has(x, y));
      } else {
        // Only direct children are tried, in order, and the first whose box holds the point wins;
        // with none, the reply is the null object. The sink and unref free the unused default.
        GVariant* hit = g_variant_new("(so)", name_.c_str(), "/org/a11y/atspi/null");
        for (const auto& c : n.children) {
          if (tree_.contains(c) && tree_.at(c).box.has(x, y)) {
            g_variant_unref(g_variant_ref_sink(hit));
            hit = ref_of(c);
            break;
          }
        }
        // Wraps the (so) reference in the one-element tuple the reply needs.
        reply = g_variant_new_tuple(&hit, 1);
      }
    } else if (method == "GetMatches") {
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("a(so)"));
      std::string found;
      // The match rule is ignored: at most one result, the first focused node under the children
      // in order, never the node asked itself.
      for (const auto& c : n.children) {
        if (focused_under(c, found)) {
          g_variant_builder_add_value(&b, ref_of(found));
          break;
        }
      }
      reply = g_variant_new("(a(so))", &b);
    }
    // Only reached for a method that none of the branches above handles.
    if (!reply) {
      g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.DBus.Error.UnknownMethod",
                                                 method.c_str());
      return;
    }
    g_dbus_method_invocation_return_value(call, reply);
  }

  Tree tree_;
  milliseconds delay_;
  bool frozen_;
  std::string name_;
  GDBusNodeInfo* info_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::vector<GDBusMethodInvocation*> held_;  // only the peer's thread touches these
  std::thread thread_;
};

// `count` windows away from the point, every `showing_every`-th of them on screen.
Tree windows_away(int count, int showing_every) {
  Tree t;
  for (int i = 0; i < count; ++i) {
    const std::string w = "w" + std::to_string(i);
    t["root"].children.push_back(w);
    Node& n = t[w];
    n.box = {1200 + (i % 10) * 20, 700 + (i / 10) * 20, 16, 16};
    if (i % showing_every == 0) n.states = {ATSPI_STATE_SHOWING, ATSPI_STATE_VISIBLE};
  }
  return t;
}

// The window looked for, in the `at`-th place of the application's windows: over the point
// with a button under it, and a password field with the focus.
Tree with_target(Tree t, size_t at = 0, bool active = true) {
  // `at` is clamped to the list's size, so an empty tree just gets the target; an at of 10 makes
  // it the 11th of 60 windows.
  auto& windows = t["root"].children;
  windows.insert(windows.begin() + static_cast<std::ptrdiff_t>(std::min(at, windows.size())),
                 "target");
  // Fields in declaration order: children, states, role, role name, name, box.
  t["target"] = {{"button", "secret"},
                 {ATSPI_STATE_SHOWING, ATSPI_STATE_VISIBLE},
                 ATSPI_ROLE_FRAME,
                 "frame",
                 "Velmar",
                 {400, 300, 400, 300}};
  // Only the last scene leaves the target without ACTIVE.
  if (active) t["target"].states.push_back(ATSPI_STATE_ACTIVE);
  t["button"] = {{},
                 {ATSPI_STATE_SHOWING, ATSPI_STATE_VISIBLE},
                 ATSPI_ROLE_PUSH_BUTTON,
                 "push button",
                 "Press me",
                 {450, 350, 200, 100}};
  t["secret"] = {{},
                 {ATSPI_STATE_SHOWING, ATSPI_STATE_VISIBLE, ATSPI_STATE_FOCUSED},
                 ATSPI_ROLE_PASSWORD_TEXT,
                 "password text",
                 "",
                 {450, 500, 200, 40}};
  return t;
}

// A window over the point ahead of the others, showing but not active.
Tree with_cover(Tree t) {
  // Put first so that the root's point query finds it before the target: its box 0..999 holds the
  // point.
  t["root"].children.insert(t["root"].children.begin(), "cover");
  t["cover"] = {{},
                {ATSPI_STATE_SHOWING, ATSPI_STATE_VISIBLE},
                ATSPI_ROLE_FRAME,
                "frame",
                "Cover",
                {0, 0, 1000, 1000}};
  return t;
}

struct App {
  Tree tree;
  bool frozen = false;
};

struct Scene {
  const char* what;
  // The registry peer gets the same delay, so discovering the applications costs one delayed call
  // per request too.
  milliseconds delay;  // of every answer, the registry's as well
  std::vector<App> apps;
  ElementInfo element;
  bool password;
};

// In each scene the applications start first, then a registry peer that owns
// org.a11y.atspi.Registry and lists their unique names, so the library finds them through it. Both
// queries are then timed separately against kLatest.
TEST(DISABLED_AccessibilityPeersChild, AnswerInTimeAndRight) {
  const ElementInfo button{"Press me", "push button", false};
  const Scene scenes[] = {
      {"a frozen application with 150 windows ahead of the one looked for",
       milliseconds(0),
       {{windows_away(150, 1), true}, {with_target({}), false}},
       button,
       true},
      {"an inactive window over the point ahead of the active one",
       milliseconds(0),
       {{with_target(with_cover({}), 1), false}},
       button,
       true},
      {"only a frozen application", milliseconds(0), {{windows_away(150, 1), true}}, {}, false},
      // Of one application's windows, every fourth is showing; that one is asked the point.
      {"every answer takes 15 ms: the active window under the point among 60",
       milliseconds(15),
       {{with_target(windows_away(59, 4), 10), false}},
       button,
       true},
      {"every answer takes 15 ms: an inactive window under the point among 60",
       milliseconds(15),
       {{with_target(windows_away(59, 4), 10, false), false}},
       button,
       false},
  };
  for (const auto& scene : scenes) {
    SCOPED_TRACE(scene.what);
    // Declared before registry_peer, so they end after it: the registry name is released before
    // the applications leave and before the next scene asks for it.
    std::vector<std::unique_ptr<FakePeer>> apps;
    Tree registry;
    for (const auto& app : scene.apps) {
      apps.push_back(std::make_unique<FakePeer>(app.tree, scene.delay, app.frozen));
      ASSERT_FALSE(apps.back()->name().empty());
      registry["root"].children.push_back(apps.back()->name());
    }
    FakePeer registry_peer(registry, scene.delay, false, "org.a11y.atspi.Registry");
    ASSERT_FALSE(registry_peer.name().empty()) << "the registry's name was taken";
    // Made after every peer and the registry are on the bus.
    auto a11y = make_atspi_accessibility();

    auto start = Clock::now();
    const auto element = a11y->element_at_point(kX, kY);
    const auto inspect_took = Clock::now() - start;
    start = Clock::now();
    const bool password = a11y->focused_is_password();
    const auto focus_took = Clock::now() - start;

    EXPECT_EQ(element.name, scene.element.name);
    EXPECT_EQ(element.role, scene.element.role);
    EXPECT_EQ(element.password, scene.element.password);
    EXPECT_EQ(password, scene.password);
    using std::chrono::duration_cast;
    EXPECT_LE(inspect_took, kLatest)
        << "inspection took " << duration_cast<milliseconds>(inspect_took).count() << " ms";
    EXPECT_LE(focus_took, kLatest)
        << "the focus query took " << duration_cast<milliseconds>(focus_took).count() << " ms";
  }
}

}  // namespace
}  // namespace velmar
