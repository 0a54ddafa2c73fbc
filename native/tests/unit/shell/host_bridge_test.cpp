/*
 * Tests HostBridge through a fake app and fake windows. Each test posts a page message with
 * receive, collects the single answer the bridge sends to its sink, and compares it with an
 * {"ok":…} or {"err":…} envelope. One dispatcher, shared by all fixture tests, stands in for the
 * program's commands and records each command name it is handed, so a test can show that a refused
 * message never reached it. The tests check grants by label and origin, the page's UTF-16 length,
 * nesting depth, calls split into parts, event listeners and held events, window commands and
 * native listeners.
 */
#include "shell/host_bridge.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/utf8.hpp"
#include "fakes/bare_app.hpp"
#include "fakes/fake_bridge_window.hpp"

namespace velmar::shell {
namespace {

using fake::FakeBridgeWindow;

// Every key the tests call, granted to the app-origin page of "main" only.
PermissionAuthority main_only() {
  PermissionAuthority authority;
  // One grant value shared by every key: a local origin and the single window label "main", with
  // the two trailing fields left empty.
  const CommandGrant main_local{OriginKind::local, {"main"}, {}, {}};
  for (const char* key : {"echo", "later", "boom", "quiet", "unknown", "plugin:event|listen",
                          "plugin:event|unlisten", "plugin:window|start_dragging",
                          "plugin:window|internal_toggle_maximize", "plugin:app|version"}) {
    // Each key maps to a one-element list, so another label or a remote page under "main" matches
    // nothing here.
    authority.grants.allowed[key] = {main_local};
  }
  return authority;
}

// Builds the text without escaping, so cmd and args must already be valid JSON in place;
// message("echo") gives {"cmd":"echo","args":{}}.
std::string message(std::string_view cmd, std::string_view args = "{}") {
  return R"({"cmd":")" + std::string(cmd) + R"(","args":)" + std::string(args) + "}";
}

class Bridge : public ::testing::Test {
 protected:
  Bridge() {
    // echo answers its arguments, later answers from another thread, boom throws, quiet
    // drops its call, and every other name is not the program's.
    bridge.set_dispatcher([this](App& app, InvokeCall& call) {
      // The dispatcher must be handed the same app the bridge was built with.
      EXPECT_EQ(&app, &this->app);
      // Recorded before any branch, so commands holds every call that got past the bridge's own
      // checks, including unknown and throwing ones.
      commands.push_back(call.command);
      if (call.command == "echo") {
        call.responder.resolve(to_out(std::get<JsonIn>(call.payload)));
      } else if (call.command == "later") {
        // The responder is moved into a thread, so the answer comes after the dispatcher has
        // returned; post or the destructor joins that thread.
        workers.emplace_back([responder = std::move(call.responder)]() mutable {
          responder.resolve(Json("from a task"));
        });
      } else if (call.command == "boom") {
        // The bridge answers this with err("task panicked: boom").
        throw std::runtime_error("boom");
      } else if (call.command != "quiet") {
        // false tells the bridge the name is not the program's, and it answers "Command … not
        // found".
        return false;
      }
      // Returning true without resolving, as quiet does, makes the bridge answer that the command
      // ended without an answer.
      return true;
    });
  }
  ~Bridge() override {
    // Joins workers a test started without going through post, so no thread outlives the fixture.
    for (auto& t : workers) t.join();
  }

  // Sends one message as the backend read it; answers its one answer, parsed.
  JsonIn post(FakeBridgeWindow& window, const PageMessage& m) {
    // The counter and promise are shared because the sink can run after this call returns, when a
    // worker answers.
    auto count = std::make_shared<int>(0);
    auto answer = std::make_shared<std::promise<std::string>>();
    auto got = answer->get_future();
    bridge.receive(window, m, [count, answer](std::string text) {
      // Only the first answer fulfils the promise, since a second set_value would throw; later
      // ones are only counted.
      if ((*count)++ == 0) answer->set_value(std::move(text));
    });
    // Waits at most 20 seconds, so a bridge that never answers fails the test instead of hanging
    // it.
    if (got.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "no answer";
      return JsonIn();
    }
    // Joining before the check lets any second answer from a worker be counted.
    for (auto& t : workers) t.join();
    workers.clear();
    EXPECT_EQ(*count, 1) << "answered more than once";
    return JsonIn::parse(got.get());
  }
  // A text as the page posted it: its UTF-16 length is the text's own.
  JsonIn post(FakeBridgeWindow& window, std::string_view text) {
    // count_utf16_units gives the length a page would report for this text, so it passes the
    // bridge's length check.
    return post(window, PageMessage{text, count_utf16_units(text)});
  }

  fake::BareApp app;
  HostBridge bridge{app, main_only()};
  FakeBridgeWindow main{"main"};
  std::vector<std::string> commands;
  std::vector<std::thread> workers;
};

JsonIn ok(JsonIn value) {
  return {{"ok", std::move(value)}};
}
JsonIn err(std::string text) {
  return {{"err", std::move(text)}};
}

TEST_F(Bridge, AnswersEachCallOnceInItsEnvelope) {
  const struct {
    std::string text;
    JsonIn answer;
  } cases[] = {
      {message("echo", R"({"a":[1,"b"]})"), ok({{"a", {1, "b"}}})},
      {message("later"), ok("from a task")},
      {message("unknown"), err("Command unknown not found")},
      {message("boom"), err("task panicked: boom")},
      {message("quiet"), err("the command ended without an answer")},
      {message("plugin:app|version"),
       err("Command plugin:app|version is not supported by this window framework")},
      {"[1]", err(not_a_message_text())},
  };
  // The string overload of post gives each case a matching UTF-16 length.
  for (const auto& c : cases) EXPECT_EQ(post(main, c.text), c.answer) << c.text;
  // A message that is not a text is none of the bridge's.
  EXPECT_EQ(post(main, PageMessage{}), err(not_a_message_text()));
}

TEST_F(Bridge, GrantsGoByTheWindowsLabelAndThePagesOrigin) {
  FakeBridgeWindow agent("agent");
  // Same label as main, but a remote origin, so only the origin differs.
  FakeBridgeWindow remote("main");
  remote.origin = OriginKind::remote;
  for (auto* window : {&agent, &remote}) {
    for (const char* cmd : {"echo", "no_such", "plugin:event|listen"}) {
      // An unknown key, a granted one and a plugin one are refused alike, before the dispatcher
      // runs.
      EXPECT_EQ(post(*window, message(cmd)), err(not_allowed_text(cmd)))
          << window->label() << " " << cmd;
    }
  }
  EXPECT_TRUE(commands.empty());
  // echo with args {} answers an empty object.
  EXPECT_EQ(post(main, message("echo")), ok(JsonIn::object()));
  EXPECT_EQ(commands, std::vector<std::string>{"echo"});
}

TEST_F(Bridge, ATextThePageCountsLongerIsNotValidUnicode) {
  // The page posted {"cmd":"echo","args":{"t":"a\uD800b"}}; WebKit's UTF-8 of it stops
  // before the lone surrogate, five units short.
  const std::string_view cut = R"({"cmd":"echo","args":{"t":"a)";
  // The page's count is five more than the bytes received, so the counts disagree and the text is
  // refused.
  EXPECT_EQ(post(main, PageMessage{cut, cut.size() + 5}), err(unreadable_text()));
  // Counted in UTF-16: a pair of surrogates is two units, and the message goes through.
  const std::string text = message("echo", R"({"t":"😀"})");
  // 😀 is four UTF-8 bytes but two UTF-16 units, so the page's count is the byte size less two.
  EXPECT_EQ(post(main, PageMessage{text, text.size() - 2}), ok({{"t", "😀"}}));
  EXPECT_EQ(commands, std::vector<std::string>{"echo"});
}

TEST_F(Bridge, PartsAreTakenPerWindowAndTheirCallComesWhole) {
  FakeBridgeWindow other("main");
  // One part of call 1: a header line, then its text "abc"; the bridge answers null to a stored
  // part.
  const std::string part = "{\"call\":1,\"seq\":0,\"end\":true,\"of\":3}\nabc";
  // The call names one part and one long text "t", filled from the parts stored for the same
  // window, so echo answers {"t":"abc"}.
  const std::string call = R"({"call":1,"parts":1,"cmd":"echo","args":{},"long":["t"]})";
  EXPECT_EQ(post(main, part), ok(nullptr));
  // The other window has no parts of call 1.
  EXPECT_EQ(post(other, call), err("the call's long texts do not match its parts"));
  EXPECT_EQ(post(main, call), ok({{"t", "abc"}}));
  // A page that ended takes its parts with it.
  EXPECT_EQ(post(main, part), ok(nullptr));
  // The part was stored again, and page_ended clears it, so the same call no longer matches.
  main.page_ended();
  EXPECT_EQ(post(main, call), err("the call's long texts do not match its parts"));
}

TEST_F(Bridge, ArgumentsNestedTooDeepAreRefusedBeforeTheGrant) {
  // nested(n) puts n empty arrays inside an object; 127 arrays is accepted and 128 is refused.
  const auto nested = [](size_t levels) {
    return R"({"d":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
  };
  FakeBridgeWindow agent("agent");
  EXPECT_EQ(post(main, message("echo", nested(128))), err(too_deep_text()));
  // The agent window has no grant, yet the answer is too_deep_text, so depth is checked before the
  // grant.
  EXPECT_EQ(post(agent, message("echo", nested(100'000))), err(too_deep_text()));
  EXPECT_EQ(post(main, message("plugin:event|listen", nested(128))), err(too_deep_text()));
  EXPECT_TRUE(commands.empty());
  EXPECT_EQ(post(main, message("echo", nested(127))).at("ok").at("d").dump(),
            std::string(127, '[') + std::string(127, ']'));
  // check_depth also takes a byte vector, and a three-byte one passes.
  EXPECT_TRUE(check_depth(std::vector<uint8_t>(3)));
}

TEST_F(Bridge, ListenersGetTheirEventsUntilTheyUnlistenOrThePageEnds) {
  const JsonIn first = post(main, message("plugin:event|listen", R"({"event":"probe"})"));
  const JsonIn second = post(main, message("plugin:event|listen", R"({"event":"probe"})"));
  ASSERT_TRUE(first.at("ok").is_number_unsigned()) << first;
  const uint64_t a = first.at("ok"), b = second.at("ok");
  // Two listens on the same event get different numeric ids, and both stay active.
  EXPECT_NE(a, b);
  EXPECT_TRUE(main.listening("probe"));
  EXPECT_FALSE(main.listening("other"));

  bridge.deliver(main, "other", "1");
  EXPECT_TRUE(main.scripts.empty());
  bridge.deliver(main, "probe", R"({"n":1})");
  ASSERT_EQ(main.scripts.size(), 1u);
  // One script carries both ids in listen order, with the payload text spliced in as given.
  EXPECT_EQ(main.scripts[0], "window.__HOST__&&window.__HOST__.__deliver([" + std::to_string(a) +
                                 "," + std::to_string(b) + R"(],"probe",{"n":1});)");

  // Unlistening by id a leaves only b to receive.
  EXPECT_EQ(post(main, message("plugin:event|unlisten",
                               R"({"event":"probe","eventId":)" + std::to_string(a) + "}")),
            ok(nullptr));
  main.scripts.clear();
  bridge.deliver(main, "probe", "2");
  EXPECT_EQ(main.scripts, std::vector<std::string>{"window.__HOST__&&window.__HOST__.__deliver([" +
                                                   std::to_string(b) + R"(],"probe",2);)"});
  // page_ended drops the remaining listener, so nothing is delivered afterwards.
  main.page_ended();
  EXPECT_FALSE(main.listening("probe"));
  main.scripts.clear();
  bridge.deliver(main, "probe", "3");
  EXPECT_TRUE(main.scripts.empty());
}

TEST_F(Bridge, AnEventHeldForTheNextPageReachesItsFirstListenerOnlyAfterTheListensAnswer) {
  // Builds the delivery script for the single id that a listen answer carried.
  auto script = [](const JsonIn& answer, std::string_view event, std::string_view payload) {
    return "window.__HOST__&&window.__HOST__.__deliver([" +
           std::to_string(answer.at("ok").get<uint64_t>()) + "]," + Json(event).dump() + "," +
           std::string(payload) + ");";
  };
  FakeBridgeWindow agent("agent");
  // hold_event checks the event name by the same rule as event_text.
  EXPECT_EQ(app.hold_event("main", "bad name", 1),
            std::unexpected(std::string(
                "invalid event name `bad name`: only alphanumeric, '-', '/', ':' and '_' are "
                "permitted")));
  ASSERT_TRUE(app.hold_event("main", "probe", Json{{"n", 1}}));
  // Holding again under the same window and name replaces the payload, so {"n":2} is what arrives.
  ASSERT_TRUE(app.hold_event("main", "probe", Json{{"n", 2}}));  // the newer one stands
  ASSERT_TRUE(app.hold_event("main", "gone", 3));
  app.drop_held_event("main", "gone");
  // A page already listening gets nothing of it; nor another event's listener, another
  // window's or a dropped one's.
  post(main, message("plugin:event|listen", R"({"event":"other"})"));
  post(main, message("plugin:event|listen", R"({"event":"gone"})"));
  // The agent window has no grant, so its listen is refused and takes nothing.
  EXPECT_TRUE(post(agent, message("plugin:event|listen", R"({"event":"probe"})")).contains("err"));
  EXPECT_TRUE(main.scripts.empty());
  EXPECT_TRUE(agent.scripts.empty());

  // The script runs after the answer, as the answer sink saw them.
  std::vector<std::string> order;
  const std::string listen = message("plugin:event|listen", R"({"event":"probe"})");
  // The sink runs before receive returns, and it checks that no script has run yet, so the held
  // event waits for the listen's answer.
  bridge.receive(main, PageMessage{listen, count_utf16_units(listen)}, [&](std::string text) {
    order.push_back(text);
    EXPECT_TRUE(main.scripts.empty()) << "the event went ahead of the answer";
  });
  ASSERT_EQ(order.size(), 1u);
  EXPECT_EQ(main.scripts,
            std::vector<std::string>{script(JsonIn::parse(order[0]), "probe", R"({"n":2})")});
  main.scripts.clear();
  post(main, message("plugin:event|listen", R"({"event":"probe"})"));
  EXPECT_TRUE(main.scripts.empty()) << "delivered once";
  // The first listen took the held event, so a second listen gets none and nothing stays held.
  EXPECT_EQ(app.take_held_event("main", "probe"), std::nullopt);
}

TEST_F(Bridge, ListenAndUnlistenRefuseWhatTheyCannotTake) {
  const struct {
    const char* cmd;
    const char* args;
    const char* error;
  } cases[] = {
      {"plugin:event|listen", "{}",
       "invalid args `event` for command `listen`: expected a string value"},
      {"plugin:event|listen", R"({"event":7})",
       "invalid args `event` for command `listen`: expected a string value"},
      {"plugin:event|listen", R"({"event":"bad name"})",
       "invalid event name `bad name`: only alphanumeric, '-', '/', ':' and '_' are permitted"},
      {"plugin:event|listen", R"({"event":""})",
       "invalid event name ``: only alphanumeric, '-', '/', ':' and '_' are permitted"},
      {"plugin:event|unlisten", R"({"eventId":1})",
       "invalid args `event` for command `unlisten`: expected a string value"},
      {"plugin:event|unlisten", R"({"event":"probe","eventId":-1})",
       "invalid args `eventId` for command `unlisten`: expected a number value"},
  };
  // Each malformed listen or unlisten is answered with its own error text.
  for (const auto& c : cases) {
    EXPECT_EQ(post(main, message(c.cmd, c.args)), err(c.error)) << c.cmd << " " << c.args;
  }
  // The refused name registered no listener.
  EXPECT_FALSE(main.listening("bad name"));
}

TEST_F(Bridge, TheWindowCommandsGoToTheCallingWindow) {
  EXPECT_EQ(post(main, message("plugin:window|start_dragging")), ok(nullptr));
  EXPECT_EQ(post(main, message("plugin:window|internal_toggle_maximize")), ok(nullptr));
  // internal_toggle_maximize reaches the window as toggle_maximize.
  EXPECT_EQ(main.commands, (std::vector<std::string>{"start_dragging", "toggle_maximize"}));
  // A failing window's own error text becomes the err answer.
  main.fail_commands = "the window is closed";
  EXPECT_EQ(post(main, message("plugin:window|start_dragging")), err("the window is closed"));
  // Window commands never pass through the dispatcher.
  EXPECT_TRUE(commands.empty());
}

TEST(BridgeEvents, AnEventTravelsAsItsPayloadsTextUnderAName) {
  // The answer is the payload's JSON text; the name is only checked.
  EXPECT_EQ(event_text("deep-link://new-url", Json::array({"velmar://x"})), R"(["velmar://x"])");
  // Text that is not UTF-8 still travels, replaced.
  EXPECT_EQ(event_text("agent", Json("a\xff")), "\"a\xEF\xBF\xBD\"");
  // An empty name, a space, a dot and a non-ASCII letter are each refused with the same message.
  for (const char* name : {"", "a b", "x.y", "é"}) {
    EXPECT_EQ(event_text(name, nullptr).error(),
              "invalid event name `" + std::string(name) +
                  "`: only alphanumeric, '-', '/', ':' and '_' are permitted");
  }
}

TEST(BridgeEvents, NativeListenersHearTheirEventOnly) {
  fake::BareApp app;
  // An empty authority is enough here, since native listen and notify are called directly.
  HostBridge bridge(app, PermissionAuthority{});
  std::vector<std::string> heard;
  bridge.listen("agent", [&](const std::string& text) { heard.push_back("1 " + text); });
  bridge.listen("agent", [&](const std::string& text) { heard.push_back("2 " + text); });
  bridge.listen("other", [&](const std::string& text) { heard.push_back("3 " + text); });
  bridge.notify("agent", "{}");
  // Both agent listeners hear the event in registration order, and the other event's listener does
  // not.
  EXPECT_EQ(heard, (std::vector<std::string>{"1 {}", "2 {}"}));
}

}  // namespace
}  // namespace velmar::shell
