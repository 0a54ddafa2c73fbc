/*
 * Checks the JSON reading that command arguments go through. describe_json_value names a value by
 * its kind and literal for error texts. read_i32, read_string, read_bool and read_f64 either
 * convert a value or answer an "invalid type" or "invalid value" text naming what was found and
 * what was expected.
 */
#include "app/host/json_reader.hpp"

#include <gtest/gtest.h>

namespace velmar {
namespace {

TEST(JsonReader, NamesEveryKindOfValue) {
  const std::pair<const char*, const char*> cases[] = {
      {"null", "null"},
      {"true", "boolean `true`"},
      {"false", "boolean `false`"},
      {"5", "integer `5`"},
      {"-7", "integer `-7`"},
      {"18446744073709551615", "integer `18446744073709551615`"},
      {"1.5", "floating point `1.5`"},
      {"5.0", "floating point `5.0`"},
      {"1e3", "floating point `1000.0`"},
      {"1e21", "floating point `1e21`"},
      {"-2.5e-8", "floating point `-2.5e-8`"},
      {"0.1", "floating point `0.1`"},
      {"18446744073709551616", "floating point `18446744073709551616.0`"},
      {R"("a\"b\\c\n")", R"(string "a\"b\\c\n")"},
      {R"("سلام")", "string \"سلام\""},
      {R"("\u0001")", R"(string "\u{1}")"},
      {R"("\u007f")", R"(string "\u{7f}")"},
      // The C1 controls too; the characters after them are not controls.
      {R"("a\u0080b\u0085\u009f\u00a0é")", "string \"a\\u{80}b\\u{85}\\u{9f}\u00a0é\""},
      {"[1]", "sequence"},
      {"{}", "map"},
  };
  for (const auto& [text, what] : cases) {
    EXPECT_EQ(describe_json_value(JsonIn::parse(text)), what) << text;
  }
}

// Only integers from -2^31 to 2^31-1 are read. Integers outside that range are an "invalid value",
// while floats, even whole ones like 5.0, are an "invalid type".
TEST(JsonReader, ReadsSigned32BitIntegersOnly) {
  const std::pair<const char*, const char*> refused[] = {
      {"2147483648", "invalid value: integer `2147483648`, expected i32"},
      {"-2147483649", "invalid value: integer `-2147483649`, expected i32"},
      {"3.5", "invalid type: floating point `3.5`, expected i32"},
      {"5.0", "invalid type: floating point `5.0`, expected i32"},
      {"1e3", "invalid type: floating point `1000.0`, expected i32"},
      {"true", "invalid type: boolean `true`, expected i32"},
      {"\"5\"", "invalid type: string \"5\", expected i32"},
      {"null", "invalid type: null, expected i32"},
  };
  for (const auto& [text, error] : refused) {
    auto r = read_i32(JsonIn::parse(text));
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), error);
  }
  EXPECT_EQ(read_i32(JsonIn::parse("2147483647")), 2147483647);
  EXPECT_EQ(read_i32(JsonIn::parse("-2147483648")), -2147483648);
  EXPECT_EQ(read_i32(JsonIn::parse("-5")), -5);
}

// read_f64 also takes integers ("2" gives 2.0). read_bool refuses both 1 and the string "true".
TEST(JsonReader, StringsBooleansAndDoubles) {
  EXPECT_EQ(read_string(JsonIn::parse("\"\"")), "");
  EXPECT_EQ(read_string(JsonIn::parse("1")).error(),
            "invalid type: integer `1`, expected a string");
  EXPECT_EQ(read_bool(JsonIn::parse("false")), false);
  EXPECT_EQ(read_bool(JsonIn::parse("1")).error(), "invalid type: integer `1`, expected a boolean");
  EXPECT_EQ(read_bool(JsonIn::parse("\"true\"")).error(),
            "invalid type: string \"true\", expected a boolean");
  EXPECT_EQ(read_f64(JsonIn::parse("2")), 2.0);
  EXPECT_EQ(read_f64(JsonIn::parse("-0.25")), -0.25);
  EXPECT_EQ(read_f64(JsonIn::parse("null")).error(), "invalid type: null, expected f64");
}

}  // namespace
}  // namespace velmar
