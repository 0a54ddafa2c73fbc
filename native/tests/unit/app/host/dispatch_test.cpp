/*
 * Drives the command dispatcher through fake::call on a fresh FakeApp per test, whose events()
 * records what calls emit. It covers lookup by exact name, argument reading with the framework's
 * error texts, refusal of byte payloads, and a nesting limit checked before any body runs. It also
 * covers many concurrent asynchronous calls, TaskPools turning a thrown exception into an error
 * text, Responder's rule of one answer per call, and the error text helpers.
 */
#include "app/host/dispatch.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>

#include "app/host/errors.hpp"
#include "fakes/fake_app.hpp"

namespace velmar {
namespace {

using fake::call;

class Dispatch : public ::testing::Test {
 protected:
  fake::FakeApp app;
};

// These commands answer fixed values and emit no event.
TEST_F(Dispatch, ConstantAnswersTouchNothing) {
  EXPECT_EQ(call(app, "platform_name", JsonIn::object()), Json("windows"));
  auto perms = call(app, "perms", JsonIn::object());
  ASSERT_TRUE(perms);
  EXPECT_EQ(perms->dump(), R"({"screen":true,"accessibility":true})");
  EXPECT_EQ(call(app, "app_version", JsonIn::object()), Json("0.4.0"));
  EXPECT_TRUE(app.events().empty());
}

// Own command names are looked up whole and by case. Framework keys are not in the table, and each
// unknown name gets "Command <name> not found".
TEST_F(Dispatch, NamesAreMatchedWholeAndByCase) {
  for (const char* name : {"Watch", "watch ", "capture2", "", "plugin:event|listen"}) {
    EXPECT_EQ(call(app, name, JsonIn::object()).error(), fmt::format("Command {} not found", name));
  }
}

// find_command answers the address of the table row itself, and the set catches a name listed
// twice.
TEST_F(Dispatch, TableNamesEachCommandOnce) {
  std::set<std::string_view> names;
  for (const auto& c : kCommands) {
    EXPECT_TRUE(names.insert(c.name).second) << c.name;
    EXPECT_EQ(find_command(c.name), &c);
  }
}

struct Refusal {
  const char* command;
  const char* args;
  const char* error;
};

// Arguments are read in declared order, and the first failure is the answer: agent_start with {}
// names goal, and with only goal it names key. A missing key, a wrong type (named as
// describe_json_value names it) and an out-of-range i32 each have their own text. A non-object
// payload such as "[]" reads as the first key missing.
TEST_F(Dispatch, RefusesArgumentsWithTheFrameworkTexts) {
  const Refusal cases[] = {
      {"watch", R"({"on":1})",
       "invalid args `on` for command `watch`: invalid type: integer `1`, expected a boolean"},
      {"watch", R"({"on":"true"})",
       "invalid args `on` for command `watch`: invalid type: string \"true\", expected a boolean"},
      {"watch", "{}",
       "invalid args `on` for command `watch`: command watch missing required key on"},
      {"agent_start", "{}",
       "invalid args `goal` for command `agent_start`: command agent_start missing required key "
       "goal"},
      {"agent_start", R"({"goal":"abc"})",
       "invalid args `key` for command `agent_start`: command agent_start missing required key "
       "key"},
      {"agent_start", R"({"goal":5,"key":7})",
       "invalid args `goal` for command `agent_start`: invalid type: integer `5`, expected a "
       "string"},
      {"report", "{}",
       "invalid args `detail` for command `report`: command report missing required key detail"},
      {"inspect", R"({"x":2147483648,"y":0})",
       "invalid args `x` for command `inspect`: invalid value: integer `2147483648`, expected i32"},
      {"inspect", R"({"x":3.5,"y":0})",
       "invalid args `x` for command `inspect`: invalid type: floating point `3.5`, expected i32"},
      {"inspect", R"({"x":1})",
       "invalid args `y` for command `inspect`: command inspect missing required key y"},
      {"save_download", R"({"name":"a"})",
       "invalid args `data` for command `save_download`: command save_download missing required "
       "key data"},
      {"open_url", "[]",
       "invalid args `url` for command `open_url`: command open_url missing required key url"},
      {"set_mode", R"({"mode":null})",
       "invalid args `mode` for command `set_mode`: invalid type: null, expected a string"},
      {"frame", R"({"on":[true]})",
       "invalid args `on` for command `frame`: invalid type: sequence, expected a boolean"},
      {"key_set", R"({"key":{}})",
       "invalid args `key` for command `key_set`: invalid type: map, expected a string"},
  };
  for (const auto& c : cases) {
    auto r = call(app, c.command, JsonIn::parse(c.args));
    ASSERT_FALSE(r) << c.command << " " << c.args;
    EXPECT_EQ(r.error(), c.error);
  }
}

// A bytes payload is refused at the first declared argument, since each argument needs a JSON
// value.
TEST_F(Dispatch, RefusesABytesPayloadForTheFirstArgument) {
  EXPECT_EQ(fake::call_bytes(app, "watch").error(),
            "invalid args `on` for command `watch`: command watch expected a value for key on but "
            "the IPC call used a bytes payload");
  EXPECT_EQ(fake::call_bytes(app, "inspect").error(),
            "invalid args `x` for command `inspect`: command inspect expected a value for key x "
            "but the IPC call used a bytes payload");
  // Commands without arguments never look at the payload.
  EXPECT_EQ(fake::call_bytes(app, "platform_name"), Json("windows"));
}

// A body that runs answers its own text, never an argument refusal.
bool reached_body(const shell::Result<Json>& r) {
  // Argument refusals all begin with "invalid args", so any other answer shows that the body ran.
  return r || !r.error().starts_with("invalid args");
}

// report's detail accepts null, i32 accepts negatives, unknown keys are ignored and empty strings
// pass.
TEST_F(Dispatch, AcceptsWhatTheBodiesTake) {
  EXPECT_TRUE(reached_body(call(app, "report", JsonIn::parse(R"({"detail":null})"))));
  EXPECT_TRUE(reached_body(call(app, "inspect", JsonIn::parse(R"({"x":-5,"y":0})"))));
  EXPECT_TRUE(
      reached_body(call(app, "watch", JsonIn::parse(R"({"on":false,"extra":[1,2],"z":null})"))));
  EXPECT_TRUE(reached_body(call(app, "agent_start", JsonIn::parse(R"({"goal":"","key":""})"))));
}

// {"<key>": [[…]]} with `levels` arrays: levels + 1 levels with the arguments object.
JsonIn nested_arguments(const char* key, size_t levels) {
  // For example, ("detail", 2) gives {"detail":[[]]}, which is three levels counting the outer
  // object.
  return JsonIn::parse(
      fmt::format(R"({{"{}":{}{}}})", key, std::string(levels, '['), std::string(levels, ']')));
}

// Depth counts the arguments object itself. 127 arrays plus the object make 128, the limit, and
// are accepted. 128 arrays make 129 and are refused, for both the synchronous report and the
// pooled perform.
TEST_F(Dispatch, RefusesArgumentsNestedDeeperThanTheLimitBeforeAnyBody) {
  app.add_window("main");
  ASSERT_EQ(kMaxArgumentDepth, 128u);
  // The deepest payload accepted reaches the main window whole.
  ASSERT_EQ(call(app, "report", nested_arguments("detail", 127)), Json(nullptr));
  ASSERT_EQ(app.events().size(), 1u);
  EXPECT_EQ(app.events()[0].payload.dump(), std::string(127, '[') + std::string(127, ']'));
  app.clear_events();

  const auto refusal =
      std::unexpected(std::string("the call's arguments nest deeper than 128 levels"));
  for (size_t levels : {size_t{128}, size_t{100'000}}) {
    // A synchronous body and one that would run on the task pool.
    EXPECT_EQ(call(app, "report", nested_arguments("detail", levels)), refusal) << levels;
    EXPECT_EQ(call(app, "perform", nested_arguments("action", levels)), refusal);
  }
  // Objects count like arrays: [1, {"k": … {}}] with 127 objects is one level too deep.
  std::string objects = "{}";
  // The loop wraps "{}" 126 times, giving 127 objects. With the arguments object and the array
  // around them that is 129 levels.
  for (int i = 1; i < 127; ++i) objects = R"({"k":)" + objects + "}";
  EXPECT_EQ(call(app, "report", JsonIn::parse(R"({"detail":[1,)" + objects + "]}")), refusal);
  EXPECT_TRUE(app.events().empty());
  // Nothing was left behind: the next call is answered as always.
  EXPECT_EQ(call(app, "platform_name", JsonIn::object()), Json("windows"));
}

// Each of the 16 threads counts one when its call came back with a value or a non-empty error, so
// a total of 16 means no call was lost or left waiting.
TEST_F(Dispatch, AsyncCommandsAnswerFromThePool) {
  // Many overlapping calls each get exactly one answer.
  std::vector<std::thread> threads;
  std::atomic<int> answered{0};
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&] {
      auto r = call(app, "request_perm", JsonIn::parse(R"({"kind":"screen"})"));
      answered += r.has_value() || !r.error().empty();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(answered, 16);
}

// run_blocking catches the exception and answers "task panicked: " followed by its what() text.
// The same pool still runs the next task and answers its value.
TEST(TaskPools, APanickedTaskIsAnsweredWithItsText) {
  shell::TaskPools pools;
  auto r = pools.run_blocking([]() -> int { throw std::runtime_error("boom"); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "task panicked: boom");
  EXPECT_EQ(pools.run_blocking([] { return 7; }), 7);
}

// The first resolve is delivered and the later reject is ignored. A Responder destroyed without
// answering delivers an error itself, so its caller gets an answer.
TEST(Responder, AnswersOnceAndNeverLeavesACallHanging) {
  std::vector<shell::Result<Json>> answers;
  {
    shell::Responder r([&](shell::Result<Json> a) { answers.push_back(std::move(a)); });
    r.resolve(Json(1));
    r.reject("late");
  }
  {
    shell::Responder dropped([&](shell::Result<Json> a) { answers.push_back(std::move(a)); });
  }
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0], Json(1));
  EXPECT_FALSE(answers[1]);
}

}  // namespace
}  // namespace velmar

namespace velmar {
namespace {

// shell_error_text passes the text unchanged. io_error_text appends "(os error N)" to the system
// message; here N is the numeric value of the system's permission-denied error code.
TEST(ErrorTexts, PassPlatformTextsOn) {
  EXPECT_EQ(shell_error_text("task panicked: boom"), "task panicked: boom");
  EXPECT_EQ(io_error_text(std::make_error_code(std::errc::permission_denied)),
            "Permission denied (os error 13)");
}

}  // namespace
}  // namespace velmar
