/*
 * Checks how read_action turns parsed JSON into an Action or an exact refusal text, through one
 * parameterised test fed by an accepted set and a refused set of cases. Each case pins a result:
 * either the Action built, or the wording of the refusal together with which check fires first
 * (tag, field type, missing field or element count). Separate tests cover visit_variant's
 * duplicate-field refusal, describe_json_value's naming of each JSON kind, and how the perform
 * command wraps a bad action in its own error prefix.
 */
#include <gtest/gtest.h>

#include "app/host/json_reader.hpp"
#include "app/see_act/action.hpp"
#include "fakes/fake_app.hpp"

namespace velmar {
namespace {

// One JSON text and its expected outcome; which alternative the variant holds decides the branch
// the test takes, an Action for acceptance and a string for the exact refusal.
struct ReadCase {
  const char* json;
  std::variant<Action, std::string> want;  // the action, or the refusal text
};

// Test names show the JSON read.
void PrintTo(const ReadCase& c, std::ostream* os) {
  *os << c.json;
}

// Shared end of every unknown-variant refusal: the nine accepted tag names in a fixed order,
// appended after the text naming the bad tag, so a change to the accepted tags shows up in one
// place.
const std::string kUnknownTail =
    ", expected one of `click`, `double_click`, `right_click`, `move`, `drag`, `type`, `key`, "
    "`scroll`, `wait`";

class ActionRead : public testing::TestWithParam<ReadCase> {};

TEST_P(ActionRead, ReadsOrRefuses) {
  const auto& c = GetParam();
  // The text is parsed before reading, so every case must be valid JSON; only read_action's
  // handling of the parsed value is under test.
  const auto got = read_action(JsonIn::parse(c.json));
  // get_if yields null when the case holds a string, which sends it to the refusal branch.
  if (const auto* want = std::get_if<Action>(&c.want)) {
    // ASSERT stops before an empty result is dereferenced, and the streamed error names the
    // unexpected refusal.
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, *want);
  } else {
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), std::get<std::string>(c.want));
  }
}

// Accepted forms: an object tagged by "type" with its keys in any order, or an array whose first
// element is the tag and whose rest are the fields in order. Extra keys are ignored even when
// ill-typed (text 7 on move, x true on type), the i32 limits -2147483648 and 2147483647 pass, and
// wait takes an integer or a negative number of seconds as a double.
INSTANTIATE_TEST_SUITE_P(
    Accepted, ActionRead,
    testing::Values(
        ReadCase{R"({"type": "click", "x": 10, "y": 20, "target": "Save"})", Click{10, 20}},
        ReadCase{R"({"type": "double_click", "x": -5, "y": 2147483647})",
                 DoubleClick{-5, 2147483647}},
        ReadCase{R"({"y": -2147483648, "type": "right_click", "x": 0})",
                 RightClick{0, -2147483648}},
        ReadCase{R"({"type": "move", "x": 1, "y": 2, "text": 7})", Move{1, 2}},
        ReadCase{R"(["drag", 1, 2, 3, 4])", Drag{1, 2, 3, 4}},
        ReadCase{R"({"type": "type", "text": "", "x": true})", Type{""}},
        ReadCase{R"(["key", "ctrl+c"])", Key{"ctrl+c"}},
        ReadCase{R"({"type": "scroll", "x": 1, "y": 2, "direction": "up", "amount": 3})",
                 Scroll{1, 2, "up", 3}},
        ReadCase{R"(["wait", 2])", Wait{2.0}},
        ReadCase{R"({"type": "wait", "seconds": 2})", Wait{2.0}},
        ReadCase{R"({"type": "wait", "seconds": -1.5})", Wait{-1.5}},
        // A repeated name keeps its last value.
        ReadCase{R"({"type": "click", "x": 1, "x": 9, "y": 2})", Click{9, 2}},
        ReadCase{R"({"type": "x", "type": "move", "x": 1, "y": 2})", Move{1, 2}}));

// Any number with a fraction or exponent is a float and never an i32, even 5.0 or 1e3; an integer
// too large for 64 bits is also read as a float. Integers outside the i32 range are refused as an
// invalid value rather than an invalid type, and tags are matched case-sensitively.
INSTANTIATE_TEST_SUITE_P(
    Refused, ActionRead,
    testing::Values(
        ReadCase{R"({"type": "click", "x": 10.5, "y": 20})",
                 "invalid type: floating point `10.5`, expected i32"},
        ReadCase{R"({"type": "click", "x": 5.0, "y": 20})",
                 "invalid type: floating point `5.0`, expected i32"},
        ReadCase{R"({"type": "click", "x": 1e3, "y": 20})",
                 "invalid type: floating point `1000.0`, expected i32"},
        ReadCase{R"({"type": "click", "x": 1e21, "y": 20})",
                 "invalid type: floating point `1e21`, expected i32"},
        ReadCase{R"({"type": "click", "x": 18446744073709551616, "y": 20})",
                 "invalid type: floating point `18446744073709551616.0`, expected i32"},
        ReadCase{R"({"type": "click", "x": 3000000000, "y": 0})",
                 "invalid value: integer `3000000000`, expected i32"},
        ReadCase{R"({"type": "click", "x": -2147483649, "y": 0})",
                 "invalid value: integer `-2147483649`, expected i32"},
        ReadCase{R"({"type": "click", "x": true, "y": 0})",
                 "invalid type: boolean `true`, expected i32"},
        ReadCase{R"({"type": "click", "x": "1", "y": 0})",
                 "invalid type: string \"1\", expected i32"},
        ReadCase{R"({"type": "click", "x": [], "y": 0})", "invalid type: sequence, expected i32"},
        ReadCase{R"({"type": "click", "x": {}, "y": 0})", "invalid type: map, expected i32"},
        ReadCase{R"({"type": "wait", "seconds": null})", "invalid type: null, expected f64"},
        ReadCase{R"({"type": "wait", "seconds": "2"})", "invalid type: string \"2\", expected f64"},
        ReadCase{R"({"type": "type", "text": 5})", "invalid type: integer `5`, expected a string"},
        ReadCase{R"({"type": "key", "keys": false})",
                 "invalid type: boolean `false`, expected a string"},
        ReadCase{R"({"type": "type", "text": -7})",
                 "invalid type: integer `-7`, expected a string"},
        ReadCase{R"({"type": "type", "text": 1.5})",
                 "invalid type: floating point `1.5`, expected a string"},
        ReadCase{R"({"type": "Click", "x": 1, "y": 1})", "unknown variant `Click`" + kUnknownTail},
        ReadCase{R"({"type": "ask_user", "question": "?"})",
                 "unknown variant `ask_user`" + kUnknownTail},
        ReadCase{R"({"type": 1, "x": 1, "y": 1})",
                 "invalid type: integer `1`, expected variant identifier"},
        ReadCase{R"({"type": null})", "invalid type: null, expected variant identifier"},
        ReadCase{R"({"x": 1})", "missing field `type`"}, ReadCase{R"({})", "missing field `type`"},
        ReadCase{"5", "invalid type: integer `5`, expected internally tagged enum Action"},
        ReadCase{"null", "invalid type: null, expected internally tagged enum Action"},
        ReadCase{R"("click")",
                 "invalid type: string \"click\", expected internally tagged enum Action"},
        // The tag is settled before any field is looked at.
        ReadCase{R"({"a": true, "type": "nope"})", "unknown variant `nope`" + kUnknownTail},
        // Fields in ascending byte order of their names.
        ReadCase{R"({"type": "drag", "y": false, "x": true, "x2": 0, "y2": 0})",
                 "invalid type: boolean `true`, expected i32"},
        ReadCase{R"({"type": "drag", "y2": null, "x2": "a", "x": 0, "y": 0})",
                 "invalid type: string \"a\", expected i32"},
        ReadCase{R"({"type": "scroll", "x": 1, "y": 2})", "missing field `direction`"},
        ReadCase{R"({"type": "scroll", "amount": 1, "direction": "up", "x": 1})",
                 "missing field `y`"},
        ReadCase{R"({"type": "scroll", "y": 1, "amount": null})",
                 "invalid type: null, expected i32"},
        ReadCase{R"({"type": "wait"})", "missing field `seconds`"},
        ReadCase{R"({"type": "type", "x": 1})", "missing field `text`"},
        ReadCase{R"(["click", 1])",
                 "invalid length 1, expected struct variant Action::Click with 2 elements"},
        ReadCase{R"(["double_click"])",
                 "invalid length 0, expected struct variant Action::DoubleClick with 2 elements"},
        ReadCase{R"(["right_click", 0])",
                 "invalid length 1, expected struct variant Action::RightClick with 2 elements"},
        ReadCase{R"(["move"])",
                 "invalid length 0, expected struct variant Action::Move with 2 elements"},
        ReadCase{R"(["drag", 1, 2, 3])",
                 "invalid length 3, expected struct variant Action::Drag with 4 elements"},
        ReadCase{R"(["type"])",
                 "invalid length 0, expected struct variant Action::Type with 1 element"},
        ReadCase{R"(["key"])",
                 "invalid length 0, expected struct variant Action::Key with 1 element"},
        ReadCase{R"(["scroll", 1, 2, "up"])",
                 "invalid length 3, expected struct variant Action::Scroll with 4 elements"},
        ReadCase{R"(["wait"])",
                 "invalid length 0, expected struct variant Action::Wait with 1 element"},
        ReadCase{R"(["click", 1, 2, 3])", "invalid length 3, expected 2 elements in sequence"},
        ReadCase{R"(["type", "a", "b"])", "invalid length 2, expected 1 element in sequence"},
        ReadCase{R"(["drag", 1, 2, 3, 4, {}, null])",
                 "invalid length 6, expected 4 elements in sequence"},
        // A bad element is met before the count is.
        ReadCase{R"(["scroll", 1, true])", "invalid type: boolean `true`, expected i32"},
        ReadCase{R"([])", "missing field `type`"},
        ReadCase{R"([7, 1, 2])", "invalid type: integer `7`, expected variant identifier"},
        ReadCase{R"(["Wait", 1])", "unknown variant `Wait`" + kUnknownTail}));

// visit_variant is called directly with x listed twice, a list that parsed JSON never yields
// because a repeated key keeps its last value; the duplicate is still refused with its own text.
TEST(ActionRead, DuplicateFieldOfAVariantReader) {
  // The members hold pointers to this one value, so it must outlive them.
  const JsonIn one = 1;
  const ActionMembers members{{"x", &one}, {"x", &one}, {"y", &one}};
  const auto got = visit_variant(0, members);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), "duplicate field `x`");
}

// describe_json_value gives the kind and, for scalars, the value as written in refusals: an
// integral float keeps a .0, 1e21 stays in exponent form, and strings are re-escaped JSON-style.
TEST(JsonReader, NamesOfValues) {
  const std::pair<const char*, const char*> cases[] = {
      {"null", "null"},
      {"true", "boolean `true`"},
      {"false", "boolean `false`"},
      {"-12", "integer `-12`"},
      {"18446744073709551615", "integer `18446744073709551615`"},
      {"1.5", "floating point `1.5`"},
      {"5.0", "floating point `5.0`"},
      {"1e21", "floating point `1e21`"},
      {"-0.25", "floating point `-0.25`"},
      {R"("a\"b\\c\n")", R"(string "a\"b\\c\n")"},
      {"[1]", "sequence"},
      {R"({"a":1})", "map"},
  };
  // The JSON text is streamed on failure so the failing entry is named.
  for (const auto& [json, what] : cases) {
    EXPECT_EQ(describe_json_value(JsonIn::parse(json)), what) << json;
  }
}

// Runs through the fake dispatcher, so perform's wrapping is checked: the read error gets a prefix
// naming the argument and the command, and an absent action key gives the dispatcher's missing-key
// text under the same prefix.
TEST(ActionRead, PerformRefusesThroughTheDispatcher) {
  fake::FakeApp app;
  auto r = fake::call(app, "perform", JsonIn::parse(R"({"action": 5})"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(),
            "invalid args `action` for command `perform`: invalid type: integer `5`, expected "
            "internally tagged enum Action");
  r = fake::call(app, "perform", JsonIn::parse(R"({"other": 5})"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(),
            "invalid args `action` for command `perform`: command perform missing required key "
            "action");
}

}  // namespace
}  // namespace velmar
