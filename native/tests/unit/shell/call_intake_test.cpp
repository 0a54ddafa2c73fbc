#include "shell/call_intake.hpp"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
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
JsonIn args_of(const Outcome& o) {
  const auto* call = std::get_if<CallIntake::Call>(&o);
  if (!call) return JsonIn("refused: " + refusal(o));
  const auto* args = std::get_if<JsonIn>(&call->payload);
  return args ? *args : JsonIn("bytes");
}

// The messages as the bridge writes them.
std::string text_part(int call, int seq, std::string_view slice, bool end, long of = -1) {
  std::string header = R"({"call":)" + std::to_string(call) + R"(,"seq":)" + std::to_string(seq) +
                       R"(,"end":)" + (end ? "true" : "false");
  if (of >= 0) header += R"(,"of":)" + std::to_string(of);
  return header + "}\n" + std::string(slice);
}
std::string bytes_part(int call, int seq, std::string_view base64, long of = -1) {
  std::string header = R"({"call":)" + std::to_string(call) + R"(,"seq":)" + std::to_string(seq) +
                       R"(,"bytes":true)";
  if (of >= 0) header += R"(,"of":)" + std::to_string(of);
  return header + "}\n" + std::string(base64);
}
std::string call_of(int call, int parts, std::string_view rest) {
  return R"({"call":)" + std::to_string(call) + R"(,"parts":)" + std::to_string(parts) + "," +
         std::string(rest) + "}";
}

// What the process holds on its heap, large blocks included.
#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's own count (GCC ships no header that declares it).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

// What the heap holds now, in bytes; AddressSanitizer keeps the heap's accounts itself.
size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

TEST(CallIntake, EachCallTakesItsOwnPartsWhateverComesBetween) {
  CallIntake intake;
  EXPECT_TRUE(part_taken(intake.take(text_part(1, 0, "ab", false, 4))));
  // A call with no parts is taken at once, in the middle of another's parts.
  EXPECT_EQ(args_of(intake.take(R"({"cmd":"agent_stop","args":{"k":1}})")), (JsonIn{{"k", 1}}));
  EXPECT_TRUE(part_taken(intake.take(bytes_part(2, 0, "AAEC", 4))));
  // A slice is taken as it stands: a line break, quotes and backslashes are its own.
  EXPECT_TRUE(part_taken(intake.take(text_part(1, 1, "c\n\"\\", true))));
  EXPECT_TRUE(part_taken(intake.take(text_part(1, 2, "سلام", true, 4))));
  EXPECT_TRUE(part_taken(intake.take(bytes_part(2, 1, "/w=="))));
  EXPECT_EQ(args_of(intake.take(R"({"cmd":"app_version"})")), JsonIn::object());

  auto text_call = intake.take(
      call_of(1, 3, R"("cmd":"save_download","args":{"name":"x"},"long":["data","b"])"));
  ASSERT_TRUE(std::holds_alternative<CallIntake::Call>(text_call)) << refusal(text_call);
  EXPECT_EQ(std::get<CallIntake::Call>(text_call).command, "save_download");
  EXPECT_EQ(args_of(text_call), (JsonIn{{"name", "x"}, {"data", "abc\n\"\\"}, {"b", "سلام"}}));

  auto bytes = intake.take(call_of(2, 2, R"("cmd":"app_version","bytes":true)"));
  ASSERT_TRUE(std::holds_alternative<CallIntake::Call>(bytes)) << refusal(bytes);
  EXPECT_EQ(std::get<std::vector<uint8_t>>(std::get<CallIntake::Call>(bytes).payload),
            (std::vector<uint8_t>{0, 1, 2, 255}));
  // Empty bytes have no parts.
  auto none = intake.take(call_of(3, 0, R"("cmd":"app_version","bytes":true)"));
  ASSERT_TRUE(std::holds_alternative<CallIntake::Call>(none)) << refusal(none);
  EXPECT_TRUE(std::get<std::vector<uint8_t>>(std::get<CallIntake::Call>(none).payload).empty());
}

TEST(CallIntake, AnyRefusedPartRefusesItsCallAndNothingOfItIsLeft) {
  const std::string amiss = "the call's long texts do not match its parts";
  const std::string not_bytes = "the call's bytes are not bytes";
  const std::string not_message = "the call is not a message of the host bridge";
  const std::string long_a = call_of(1, 1, R"("cmd":"x","args":{},"long":["a"])");
  const struct {
    const char* what;
    std::vector<std::string> messages;  // of call 1, its call message last
    std::string refused;
  } cases[] = {
      // The backend could not read the first part (a lone surrogate): the rest is no text.
      {"first part missing",
       {text_part(1, 1, "QUJD", true), call_of(1, 2, R"("cmd":"x","args":{},"long":["a"])")},
       amiss},
      {"a part twice",
       {text_part(1, 0, "a", false), text_part(1, 0, "b", true),
        call_of(1, 2, R"("cmd":"x","args":{},"long":["a"])")},
       amiss},
      {"a part out of turn",
       {text_part(1, 0, "a", false), text_part(1, 2, "b", true), long_a},
       amiss},
      {"the last part missing",
       {text_part(1, 0, "a", false), text_part(1, 1, "b", true),
        call_of(1, 3, R"("cmd":"x","args":{},"long":["a"])")},
       amiss},
      {"bytes call while a text is unfinished",
       {text_part(1, 0, "a", false), call_of(1, 1, R"("cmd":"x","bytes":true)")},
       amiss},
      {"bytes call of texts",
       {text_part(1, 0, "a", true), call_of(1, 1, R"("cmd":"x","bytes":true)")},
       amiss},
      {"long call while bytes are pending", {bytes_part(1, 0, "AAEC"), long_a}, amiss},
      {"a text among bytes",
       {bytes_part(1, 0, "AAEC"), text_part(1, 1, "a", true),
        call_of(1, 2, R"("cmd":"x","bytes":true)")},
       amiss},
      {"fewer keys than texts",
       {text_part(1, 0, "a", true), text_part(1, 1, "b", true),
        call_of(1, 2, R"("cmd":"x","args":{},"long":["a"])")},
       amiss},
      {"more keys than texts",
       {text_part(1, 0, "a", true), call_of(1, 1, R"("cmd":"x","args":{},"long":["a","b"])")},
       amiss},
      {"a text unfinished", {text_part(1, 0, "a", false), long_a}, amiss},
      {"texts and no keys",
       {text_part(1, 0, "a", true), call_of(1, 1, R"("cmd":"x","args":{})")},
       amiss},
      {"a key twice",
       {text_part(1, 0, "a", true), text_part(1, 1, "b", true),
        call_of(1, 2, R"("cmd":"x","args":{},"long":["a","a"])")},
       amiss},
      {"a key the arguments hold",
       {text_part(1, 0, "a", true), call_of(1, 1, R"("cmd":"x","args":{"a":1},"long":["a"])")},
       amiss},
      {"a part not Base64",
       {bytes_part(1, 0, "AA="), bytes_part(1, 1, "AAEC"),
        call_of(1, 2, R"("cmd":"x","bytes":true)")},
       not_bytes},
      {"a part of neither kind",
       {R"({"call":1,"seq":0})"
        "\nab",
        text_part(1, 1, "a", true), long_a},
       not_message},
      {"a text part without its end",
       {R"({"call":1,"seq":0,"end":1})"
        "\nab",
        text_part(1, 1, "a", true), long_a},
       not_message},
      {"a call naming another id",
       {text_part(1, 0, "a", true), R"({"call":1,"parts":1,"cmd":"x","call":2})"},
       not_message},
  };
  CallIntake intake;
  for (const auto& c : cases) {
    std::string first;
    Outcome last;
    for (const auto& m : c.messages) {
      last = intake.take(m);
      if (first.empty() && !part_taken(last)) first = refusal(last);
    }
    EXPECT_EQ(refusal(last), c.refused) << c.what;
    // Every message after the first refusal carried that refusal.
    EXPECT_EQ(first, c.refused) << c.what;
    // Nothing of the refused call is left: the same id starts afresh, and a plain call is
    // taken as it is.
    EXPECT_TRUE(part_taken(intake.take(text_part(1, 0, "new", true)))) << c.what;
    EXPECT_EQ(args_of(intake.take(long_a)), (JsonIn{{"a", "new"}})) << c.what;
    EXPECT_EQ(args_of(intake.take(R"({"cmd":"x","args":{"k":1}})")), (JsonIn{{"k", 1}})) << c.what;
  }
  for (const char* unrelated : {"not json", "{\"call\":1}", "{}\nx"}) {
    EXPECT_EQ(refusal(intake.take(unrelated)), not_message) << unrelated;
  }
}

TEST(CallIntake, ACallPastTheBoundIsRefusedUnread) {
  CallIntake intake;
  // One message too many, not even JSON: refused for its size, not its form.
  const std::string huge(kMaxCallBytes + 1, '[');
  EXPECT_EQ(refusal(intake.take(huge)), "the call is larger than 256 MiB");

  // In parts: those past the bound are dropped, and their call refused.
  const std::string slice(1 << 20, 'a');
  Outcome last;
  int seq = 0;
  for (size_t sent = 0; sent <= kMaxCallBytes; sent += slice.size()) {
    last = intake.take(text_part(1, seq++, slice, false));
  }
  EXPECT_EQ(refusal(last), "the call is larger than 256 MiB");
  EXPECT_EQ(refusal(intake.take(call_of(1, seq, R"("cmd":"x","args":{},"long":["a"])"))),
            "the call is larger than 256 MiB");
  EXPECT_EQ(args_of(intake.take(R"({"cmd":"x","args":{}})")), JsonIn::object());

  // A call message too large to be read still ends its parts: they are freed, and the id
  // starts afresh.
  const size_t start = heap_in_use();
  ASSERT_TRUE(part_taken(intake.take(text_part(2, 0, slice, false, 100 << 20))));
  EXPECT_GT(heap_in_use(), start + (90 << 20));
  {
    std::string too_large = call_of(2, 1, R"("cmd":"x","args":{"pad":")");
    too_large += std::string(kMaxCallBytes, 'p') + "\"}";
    EXPECT_EQ(refusal(intake.take(too_large)), "the call is larger than 256 MiB");
  }
  EXPECT_LT(heap_in_use(), start + (1 << 20));
  EXPECT_TRUE(part_taken(intake.take(text_part(2, 0, "b", true))));
  EXPECT_EQ(args_of(intake.take(call_of(2, 1, R"("cmd":"x","args":{},"long":["a"])"))),
            (JsonIn{{"a", "b"}}));
}

TEST(CallIntake, WhatOpenCallsHoldStaysWithinTheBoundAndARefusedCallFreesIt) {
  CallIntake intake;
  const size_t start = heap_in_use();
  // Each text announcing nearly the whole bound: room is made only within what is left.
  for (int seq = 0; seq < 2000; ++seq) {
    ASSERT_TRUE(part_taken(intake.take(text_part(1, seq, "", true, 268000000))));
  }
  // A second call announcing as much gets no more than what is left either.
  ASSERT_TRUE(part_taken(intake.take(text_part(2, 0, "x", false, 268000000))));
  EXPECT_LE(heap_in_use(), start + kMaxCallBytes + (1 << 20));

  // Refused, each frees what it held, finished texts and the open one alike.
  EXPECT_EQ(refusal(intake.take(text_part(1, 0, "", true))),
            "the call's long texts do not match its parts");
  ASSERT_TRUE(part_taken(intake.take(text_part(3, 0, "y", false, 200 << 20))));
  EXPECT_GT(heap_in_use(), start + (190 << 20));
  EXPECT_EQ(refusal(intake.take(text_part(3, 5, "", true))),
            "the call's long texts do not match its parts");
  EXPECT_EQ(refusal(intake.take(text_part(2, 5, "", true))),
            "the call's long texts do not match its parts");
  EXPECT_LT(heap_in_use(), start + (1 << 20));

  // A text longer than it announced grows within the bound and arrives whole.
  const std::string slice(1 << 20, 'z');
  for (int seq = 0; seq < 8; ++seq) {
    ASSERT_TRUE(part_taken(intake.take(text_part(4, seq, slice, seq == 7, seq ? -1 : 10))));
  }
  const JsonIn args = args_of(intake.take(call_of(4, 8, R"("cmd":"x","args":{},"long":["a"])")));
  ASSERT_TRUE(args.contains("a")) << args;
  EXPECT_EQ(args["a"].get_ref<const std::string&>().size(), size_t{8} << 20);
}

TEST(CallIntake, AtMostSoManyCallsWaitForTheirParts) {
  CallIntake intake;
  for (size_t id = 1; id <= kMaxOpenCalls; ++id) {
    ASSERT_TRUE(part_taken(intake.take(text_part(static_cast<int>(id), 0, "a", true))));
  }
  const int one_more = static_cast<int>(kMaxOpenCalls) + 1;
  EXPECT_EQ(refusal(intake.take(text_part(one_more, 0, "a", true))),
            "more than 16 calls are waiting for their parts");
  EXPECT_EQ(refusal(intake.take(call_of(one_more, 1, R"("cmd":"x","args":{},"long":["a"])"))),
            "the call's long texts do not match its parts");
  // Once one of them is taken, another may begin.
  EXPECT_EQ(args_of(intake.take(call_of(1, 1, R"("cmd":"x","args":{},"long":["a"])"))),
            (JsonIn{{"a", "a"}}));
  EXPECT_TRUE(part_taken(intake.take(text_part(one_more, 0, "a", true))));
}

// The process's address space now, in bytes.
size_t address_space() {
  std::ifstream in("/proc/self/statm");
  size_t pages = 0;
  in >> pages;
  return pages * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// Exits 0 when every call past the address space is refused and the intake goes on.
[[noreturn]] void take_calls_past_the_address_space() {
  // Room for what runs now, not for a call of 200 MiB.
  const rlim_t limit = address_space() + (64 << 20);
  const struct rlimit cap = {limit, limit};
  if (setrlimit(RLIMIT_AS, &cap) != 0) std::_Exit(2);
  CallIntake intake;
  const std::string slice(1 << 18, 'a');
  const std::string refused = refusal(intake.take(text_part(1, 0, slice, false, 200 << 20)));
  if (refused != "there is not enough memory for the call") std::_Exit(3);
  if (refusal(intake.take(text_part(1, 1, slice, true))) != refused) std::_Exit(4);
  if (refusal(intake.take(call_of(1, 2, R"("cmd":"x","args":{},"long":["a"])"))) != refused) {
    std::_Exit(5);
  }
  // Growing without an announced length fails the same way, and the next call is taken.
  Outcome last;
  for (int seq = 0; seq < 1000 && !std::holds_alternative<std::string>(last); ++seq) {
    last = intake.take(text_part(2, seq, slice, false));
  }
  if (refusal(last) != refused) std::_Exit(6);
  if (args_of(intake.take(R"({"cmd":"x","args":{"k":1}})")) != JsonIn{{"k", 1}}) std::_Exit(7);
  std::_Exit(0);
}

TEST(CallIntakeDeathTest, AFailedAllocationRefusesTheCallAndTheProgramGoesOn) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer ends the process when memory runs out instead of failing "
                  "the allocation";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(take_calls_past_the_address_space(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace velmar::shell
