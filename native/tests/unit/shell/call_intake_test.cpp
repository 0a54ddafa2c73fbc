#include "shell/call_intake.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmar::shell {
namespace {

using Outcome = CallIntake::Outcome;

bool part_taken(const Outcome& o) {
  return std::holds_alternative<CallIntake::PartTaken>(o);
}
std::string refusal(const Outcome& o) {
  const auto* r = std::get_if<std::string>(&o);
  return r ? *r : "(no refusal)";
}

TEST(CallIntake, LongTextsAndBytesJoinTheirCall) {
  CallIntake intake;
  EXPECT_TRUE(part_taken(intake.take(R"({"text":"ab","end":false,"of":4})")));
  EXPECT_TRUE(part_taken(intake.take(R"({"text":"cd","end":true})")));
  EXPECT_TRUE(part_taken(intake.take(R"({"text":"سلام","end":true,"of":4})")));
  auto call = intake.take(R"({"cmd":"save_download","args":{"name":"x"},"long":["data","b"]})");
  ASSERT_TRUE(std::holds_alternative<CallIntake::Call>(call)) << refusal(call);
  const auto& got = std::get<CallIntake::Call>(call);
  EXPECT_EQ(got.command, "save_download");
  EXPECT_EQ(std::get<JsonIn>(got.payload),
            (JsonIn{{"name", "x"}, {"data", "abcd"}, {"b", "سلام"}}));

  EXPECT_TRUE(part_taken(intake.take(R"({"bytes":"AAEC"})")));
  EXPECT_TRUE(part_taken(intake.take(R"({"bytes":"/w=="})")));
  auto bytes = intake.take(R"({"cmd":"app_version","bytes":true})");
  ASSERT_TRUE(std::holds_alternative<CallIntake::Call>(bytes)) << refusal(bytes);
  EXPECT_EQ(std::get<std::vector<uint8_t>>(std::get<CallIntake::Call>(bytes).payload),
            (std::vector<uint8_t>{0, 1, 2, 255}));
}

TEST(CallIntake, PartsThatDoNotMatchTheirCallAreRefusedAndForgotten) {
  const std::vector<std::vector<std::string>> rounds = {
      {R"({"text":"a","end":true})", R"({"cmd":"x","args":{},"long":["a","b"]})"},
      {R"({"text":"a","end":false})", R"({"cmd":"x","args":{},"long":["a"]})"},
      {R"({"text":"a","end":true})", R"({"cmd":"x","args":{}})"},
      // A refused part refuses its call, and the parts between them are dropped.
      {R"({"bytes":"AA="})", R"({"bytes":"AAEC"})", R"({"cmd":"x","bytes":true})"},
      {R"({"text":1,"end":true})", R"({"text":"a","end":true})",
       R"({"cmd":"x","args":{},"long":["a"]})"},
      {R"({"bytes":"AAEC"})", R"({"cmd":"x","args":{}})"},
      {"not json"},
  };
  CallIntake intake;
  for (const auto& round : rounds) {
    Outcome last;
    for (const auto& m : round) last = intake.take(m);
    EXPECT_TRUE(std::holds_alternative<std::string>(last)) << round.back();
    // Nothing of the refused round is left for the next call.
    auto next = intake.take(R"({"cmd":"x","args":{"k":1}})");
    ASSERT_TRUE(std::holds_alternative<CallIntake::Call>(next)) << refusal(next);
    EXPECT_EQ(std::get<JsonIn>(std::get<CallIntake::Call>(next).payload), (JsonIn{{"k", 1}}));
  }
}

TEST(CallIntake, ACallPastTheBoundIsRefusedUnread) {
  CallIntake intake;
  // One message too many, not even JSON: refused for its size, not its form.
  const std::string huge(kMaxCallBytes + 1, '[');
  EXPECT_EQ(refusal(intake.take(huge)), "the call is larger than 256 MiB");

  // In parts: those past the bound are dropped, and their call refused.
  const std::string slice(1 << 20, 'a');
  const std::string part = R"({"text":")" + slice + R"(","end":false})";
  Outcome last;
  size_t sent = 0;
  while (sent <= kMaxCallBytes) {
    last = intake.take(part);
    sent += part.size();
  }
  EXPECT_EQ(refusal(last), "the call is larger than 256 MiB");
  EXPECT_EQ(refusal(intake.take(R"({"cmd":"x","args":{},"long":["a"]})")),
            "the call is larger than 256 MiB");
  auto next = intake.take(R"({"cmd":"x","args":{}})");
  EXPECT_TRUE(std::holds_alternative<CallIntake::Call>(next)) << refusal(next);
}

}  // namespace
}  // namespace velmar::shell
