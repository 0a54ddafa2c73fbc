#include "shell/call_intake.hpp"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/utf8.hpp"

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
  EXPECT_TRUE(part_taken(intake.take(text_part(1, 0, "ab", false, 6))));
  // A call with no parts is taken at once, in the middle of another's parts.
  EXPECT_EQ(args_of(intake.take(R"({"cmd":"agent_stop","args":{"k":1}})")), (JsonIn{{"k", 1}}));
  EXPECT_TRUE(part_taken(intake.take(bytes_part(2, 0, "AAEC", 4))));
  // A slice is taken as it stands: a line break, quotes and backslashes are its own.
  EXPECT_TRUE(part_taken(intake.take(text_part(1, 1, "c\n\"\\", true))));
  // Its length is in UTF-16 units: a pair of surrogates counts two.
  EXPECT_TRUE(part_taken(intake.take(text_part(1, 2, "سلام😀", true, 6))));
  EXPECT_TRUE(part_taken(intake.take(bytes_part(2, 1, "/w=="))));
  EXPECT_EQ(args_of(intake.take(R"({"cmd":"app_version"})")), JsonIn::object());

  auto text_call = intake.take(
      call_of(1, 3, R"("cmd":"save_download","args":{"name":"x"},"long":["data","b"])"));
  ASSERT_TRUE(std::holds_alternative<CallIntake::Call>(text_call)) << refusal(text_call);
  EXPECT_EQ(std::get<CallIntake::Call>(text_call).command, "save_download");
  EXPECT_EQ(args_of(text_call), (JsonIn{{"name", "x"}, {"data", "abc\n\"\\"}, {"b", "سلام😀"}}));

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
       {text_part(1, 0, "a", false, 2), text_part(1, 0, "b", true),
        call_of(1, 2, R"("cmd":"x","args":{},"long":["a"])")},
       amiss},
      {"a part out of turn",
       {text_part(1, 0, "a", false, 2), text_part(1, 2, "b", true), long_a},
       amiss},
      {"the last part missing",
       {text_part(1, 0, "a", false, 2), text_part(1, 1, "b", true),
        call_of(1, 3, R"("cmd":"x","args":{},"long":["a"])")},
       amiss},
      {"bytes call while a text is unfinished",
       {text_part(1, 0, "a", false, 2), call_of(1, 1, R"("cmd":"x","bytes":true)")},
       amiss},
      {"bytes call of texts",
       {text_part(1, 0, "a", true, 1), call_of(1, 1, R"("cmd":"x","bytes":true)")},
       amiss},
      {"long call while bytes are pending", {bytes_part(1, 0, "AAEC", 3), long_a}, amiss},
      {"a text among bytes",
       {bytes_part(1, 0, "AAEC", 3), text_part(1, 1, "a", true),
        call_of(1, 2, R"("cmd":"x","bytes":true)")},
       amiss},
      {"fewer keys than texts",
       {text_part(1, 0, "a", true, 1), text_part(1, 1, "b", true, 1),
        call_of(1, 2, R"("cmd":"x","args":{},"long":["a"])")},
       amiss},
      {"more keys than texts",
       {text_part(1, 0, "a", true, 1), call_of(1, 1, R"("cmd":"x","args":{},"long":["a","b"])")},
       amiss},
      {"a text unfinished", {text_part(1, 0, "a", false, 2), long_a}, amiss},
      {"texts and no keys",
       {text_part(1, 0, "a", true, 1), call_of(1, 1, R"("cmd":"x","args":{})")},
       amiss},
      {"a key twice",
       {text_part(1, 0, "a", true, 1), text_part(1, 1, "b", true, 1),
        call_of(1, 2, R"("cmd":"x","args":{},"long":["a","a"])")},
       amiss},
      {"a key the arguments hold",
       {text_part(1, 0, "a", true, 1), call_of(1, 1, R"("cmd":"x","args":{"a":1},"long":["a"])")},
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
       {text_part(1, 0, "a", true, 1), R"({"call":1,"parts":1,"cmd":"x","call":2})"},
       not_message},
      // A text or bytes brings what its first part announced, no more and no less.
      {"a text's first part without its length", {text_part(1, 0, "a", true), long_a}, not_message},
      {"bytes' first part without their count",
       {bytes_part(1, 0, "AAEC"), call_of(1, 1, R"("cmd":"x","bytes":true)")},
       not_message},
      {"a first part longer than its text", {text_part(1, 0, "abc", true, 2), long_a}, amiss},
      {"a text longer than it announced",
       {text_part(1, 0, "ab", false, 3), text_part(1, 1, "cd", true),
        call_of(1, 2, R"("cmd":"x","args":{},"long":["a"])")},
       amiss},
      {"a text shorter than it announced",
       {text_part(1, 0, "ab", false, 5), text_part(1, 1, "c", true),
        call_of(1, 2, R"("cmd":"x","args":{},"long":["a"])")},
       amiss},
      {"a text's length in bytes, not units", {text_part(1, 0, "سلام", true, 8), long_a}, amiss},
      {"a pair of surrogates counted as one unit", {text_part(1, 0, "😀", true, 1), long_a}, amiss},
      {"a first part of more bytes than announced",
       {bytes_part(1, 0, "AAEC", 2), call_of(1, 1, R"("cmd":"x","bytes":true)")},
       amiss},
      {"more bytes than announced",
       {bytes_part(1, 0, "AAEC", 4), bytes_part(1, 1, "AAEC"),
        call_of(1, 2, R"("cmd":"x","bytes":true)")},
       amiss},
      {"fewer bytes than announced",
       {bytes_part(1, 0, "AAEC", 4), call_of(1, 1, R"("cmd":"x","bytes":true)")},
       amiss},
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
    EXPECT_TRUE(part_taken(intake.take(text_part(1, 0, "new", true, 3)))) << c.what;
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

  // In parts: a text of three bytes a unit is announced within the bound, and its parts
  // past the bound are dropped, their call refused.
  std::string slice;
  for (int i = 0; i < 1 << 18; ++i) slice += "€";
  Outcome last;
  int seq = 0;
  for (size_t sent = 0; sent <= kMaxCallBytes; sent += slice.size()) {
    last = intake.take(text_part(1, seq, slice, false, seq == 0 ? 200 << 20 : -1));
    ++seq;
    if (sent + slice.size() <= kMaxCallBytes) {
      ASSERT_TRUE(part_taken(last)) << refusal(last);
    }
  }
  EXPECT_EQ(refusal(last), "the call is larger than 256 MiB");
  EXPECT_EQ(refusal(intake.take(call_of(1, seq, R"("cmd":"x","args":{},"long":["a"])"))),
            "the call is larger than 256 MiB");
  EXPECT_EQ(args_of(intake.take(R"({"cmd":"x","args":{}})")), JsonIn::object());

  // A call message too large to be read still ends its parts: they are freed, and the id
  // starts afresh.
  const std::string ascii(1 << 20, 'a');
  const size_t start = heap_in_use();
  ASSERT_TRUE(part_taken(intake.take(text_part(2, 0, ascii, false, 100 << 20))));
  EXPECT_GT(heap_in_use(), start + (90 << 20));
  {
    std::string too_large = call_of(2, 1, R"("cmd":"x","args":{"pad":")");
    too_large += std::string(kMaxCallBytes, 'p') + "\"}";
    EXPECT_EQ(refusal(intake.take(too_large)), "the call is larger than 256 MiB");
  }
  EXPECT_LT(heap_in_use(), start + (1 << 20));
  EXPECT_TRUE(part_taken(intake.take(text_part(2, 0, "b", true, 1))));
  EXPECT_EQ(args_of(intake.take(call_of(2, 1, R"("cmd":"x","args":{},"long":["a"])"))),
            (JsonIn{{"a", "b"}}));
}

TEST(CallIntake, ACallAnnouncedPastTheBoundIsRefusedAtThatPart) {
  const std::string too_large = "the call is larger than 256 MiB";
  const std::string mib(1 << 20, 'a');
  // Call 1's first part, of `length` bytes: the most a first part of call 1 may announce
  // then, of a text at one byte a unit, and of bytes at four characters of Base64 for three.
  const auto room_after = [](size_t length) { return kMaxCallBytes - length; };
  const std::string one_mib_text = text_part(1, 0, mib, true, 1 << 20);
  const struct {
    const char* what;
    std::vector<std::string> before;  // parts taken before the announcing one
    std::function<std::string(uint64_t extra)> announcing;
  } cases[] = {
      {"a text",
       {},
       [&](uint64_t extra) {
         const size_t length = text_part(1, 0, "a", false, 268435456).size();
         return text_part(1, 0, "a", false, static_cast<long>(1 + room_after(length) + extra));
       }},
      {"bytes",
       {},
       [&](uint64_t extra) {
         const size_t length = bytes_part(1, 0, "AAAA", 268435456).size();
         return bytes_part(1, 0, "AAAA", static_cast<long>(3 + room_after(length) / 4 * 3 + extra));
       }},
      {"a call's second text",
       {one_mib_text},
       [&](uint64_t extra) {
         const size_t length = one_mib_text.size() + text_part(1, 1, "a", false, 268435456).size();
         return text_part(1, 1, "a", false, static_cast<long>(1 + room_after(length) + extra));
       }},
  };
  for (const auto& c : cases) {
    for (const uint64_t extra : {0, 1}) {
      CallIntake intake;
      for (const auto& part : c.before) ASSERT_TRUE(part_taken(intake.take(part))) << c.what;
      const size_t start = heap_in_use();
      const Outcome first = intake.take(c.announcing(extra));
      if (extra == 0) {
        // Exactly what the bound leaves is taken.
        EXPECT_TRUE(part_taken(first)) << c.what << ": " << refusal(first);
        continue;
      }
      EXPECT_EQ(refusal(first), too_large) << c.what;
      // Refused before any room is made, and so are its later parts and its call message.
      EXPECT_LT(heap_in_use(), start + (1 << 20)) << c.what;
      const int next = static_cast<int>(c.before.size()) + 1;
      EXPECT_EQ(refusal(intake.take(text_part(1, next, "b", true))), too_large) << c.what;
      EXPECT_EQ(refusal(intake.take(call_of(1, next + 1, R"("cmd":"x","args":{},"long":["a"])"))),
                too_large)
          << c.what;
      EXPECT_TRUE(part_taken(intake.take(text_part(1, 0, "new", true, 3)))) << c.what;
    }
  }
}

TEST(CallIntake, ABufferHoldsWhatItsTextOrBytesBringAndNoMore) {
  const struct {
    const char* what;
    std::string unit;  // a character of the text, or a byte's Base64 group
    size_t count;      // characters of the text, or groups of three bytes
    bool bytes;
    std::string after;  // the second half of the text: other characters
    size_t over;        // what the buffer may hold past its text, in quarters of the text
  } cases[] = {
      {"a short text of ASCII", "a", 1 << 20, false, "", 0},
      {"a long text of ASCII", "a", 19 << 20, false, "", 0},
      {"Persian: two bytes a unit", "س", 1 << 20, false, "", 0},
      {"three bytes a unit", "€", 1 << 20, false, "", 0},
      {"pairs of surrogates: four bytes in two units", "😀", 1 << 19, false, "", 0},
      // A part past the room made grows it by a quarter at least.
      {"ASCII, then Persian", "a", 2 << 20, false, "س", 1},
      {"bytes", "AAEC", (19 << 20) / 3, true, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CallIntake intake;
    // The parts as the bridge sends them: 2^18 UTF-16 units, or 2^18 characters of Base64.
    const size_t unit_units = c.bytes ? 4 : count_utf16_units(c.unit);
    const size_t per_part = (size_t{1} << 18) / unit_units;
    std::string slice, second;
    for (size_t i = 0; i < per_part; ++i) slice += c.unit;
    for (size_t i = 0; i < per_part && !c.after.empty(); ++i) second += c.after;
    const size_t parts = c.count / per_part;
    const size_t half = c.after.empty() ? parts : parts / 2;
    const size_t units =
        half * count_utf16_units(slice) + (parts - half) * count_utf16_units(second);
    const size_t size = half * slice.size() + (parts - half) * second.size();
    const size_t byte_count = parts * per_part * 3;
    const size_t start = heap_in_use();
    for (size_t seq = 0; seq < parts; ++seq) {
      const std::string& part = seq < half ? slice : second;
      const int n = static_cast<int>(seq);
      const Outcome taken =
          c.bytes ? intake.take(bytes_part(1, n, part, seq ? -1 : static_cast<long>(byte_count)))
                  : intake.take(text_part(1, n, part, seq + 1 == parts,
                                          seq ? -1 : static_cast<long>(units)));
      ASSERT_TRUE(part_taken(taken)) << seq << ": " << refusal(taken);
    }
    const size_t held = heap_in_use() - start;
    const size_t whole = c.bytes ? byte_count : size;
    EXPECT_GE(held, whole);
    EXPECT_LE(held, whole + c.over * whole / 4 + (64 << 10));

    const Outcome call = intake.take(
        c.bytes ? call_of(1, static_cast<int>(parts), R"("cmd":"x","bytes":true)")
                : call_of(1, static_cast<int>(parts), R"("cmd":"x","args":{},"long":["a"])"));
    ASSERT_TRUE(std::holds_alternative<CallIntake::Call>(call)) << refusal(call);
    const Payload& payload = std::get<CallIntake::Call>(call).payload;
    if (c.bytes) {
      EXPECT_EQ(std::get<std::vector<uint8_t>>(payload).size(), byte_count);
    } else {
      const auto& text = std::get<JsonIn>(payload)["a"].get_ref<const std::string&>();
      EXPECT_EQ(text.size(), size);
      EXPECT_TRUE(text.ends_with(parts > half ? second : slice));
    }
  }
}

TEST(CallIntake, WhatOpenCallsHoldStaysWithinTheBoundAndARefusedCallFreesIt) {
  CallIntake intake;
  const size_t start = heap_in_use();
  // Each call announcing most of the bound: room is made only within what is left.
  const std::string kib(1 << 10, 'x');
  ASSERT_TRUE(part_taken(intake.take(text_part(1, 0, kib, false, 200 << 20))));
  ASSERT_TRUE(part_taken(intake.take(text_part(2, 0, kib, false, 200 << 20))));
  EXPECT_GT(heap_in_use(), start + (250 << 20));
  EXPECT_LE(heap_in_use(), start + kMaxCallBytes + (1 << 20));

  // Refused, each frees what it held.
  for (const int id : {1, 2}) {
    EXPECT_EQ(refusal(intake.take(text_part(id, 5, "", true))),
              "the call's long texts do not match its parts");
  }
  EXPECT_LT(heap_in_use(), start + (1 << 20));

  // Finished texts and the open one alike.
  ASSERT_TRUE(part_taken(intake.take(text_part(4, 0, std::string(1 << 20, 'z'), true, 1 << 20))));
  ASSERT_TRUE(part_taken(intake.take(text_part(4, 1, kib, false, 100 << 20))));
  EXPECT_GT(heap_in_use(), start + (100 << 20));
  EXPECT_EQ(refusal(intake.take(text_part(4, 5, "", true))),
            "the call's long texts do not match its parts");
  EXPECT_LT(heap_in_use(), start + (1 << 20));
}

TEST(CallIntake, AtMostSoManyCallsWaitForTheirParts) {
  CallIntake intake;
  for (size_t id = 1; id <= kMaxOpenCalls; ++id) {
    ASSERT_TRUE(part_taken(intake.take(text_part(static_cast<int>(id), 0, "a", true, 1))));
  }
  const int one_more = static_cast<int>(kMaxOpenCalls) + 1;
  EXPECT_EQ(refusal(intake.take(text_part(one_more, 0, "a", true, 1))),
            "more than 16 calls are waiting for their parts");
  EXPECT_EQ(refusal(intake.take(call_of(one_more, 1, R"("cmd":"x","args":{},"long":["a"])"))),
            "the call's long texts do not match its parts");
  // Once one of them is taken, another may begin.
  EXPECT_EQ(args_of(intake.take(call_of(1, 1, R"("cmd":"x","args":{},"long":["a"])"))),
            (JsonIn{{"a", "a"}}));
  EXPECT_TRUE(part_taken(intake.take(text_part(one_more, 0, "a", true, 1))));
}

// The process's address space now, in bytes.
size_t address_space() {
  std::ifstream in("/proc/self/statm");
  size_t pages = 0;
  in >> pages;
  return pages * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// The process's address space limited to what it holds now and `headroom` more.
bool limit_address_space(size_t headroom) {
  const rlim_t limit = address_space() + headroom;
  const struct rlimit cap = {limit, limit};
  return setrlimit(RLIMIT_AS, &cap) == 0;
}

// Exits 0 when every call past the address space is refused and the intake goes on.
[[noreturn]] void take_calls_past_the_address_space() {
  // Room for what runs now, not for a call of 200 MiB.
  if (!limit_address_space(64 << 20)) std::_Exit(2);
  CallIntake intake;
  const std::string slice(1 << 18, 'a');
  const std::string refused = refusal(intake.take(text_part(1, 0, slice, false, 200 << 20)));
  if (refused != "there is not enough memory for the call") std::_Exit(3);
  if (refusal(intake.take(text_part(1, 1, slice, true))) != refused) std::_Exit(4);
  if (refusal(intake.take(call_of(1, 2, R"("cmd":"x","args":{},"long":["a"])"))) != refused) {
    std::_Exit(5);
  }
  // Growing past what was made room for fails the same way: a text announced at 40 Mi
  // units of two bytes each. The next call is taken.
  std::string persian;
  for (int i = 0; i < 1 << 17; ++i) persian += "س";
  Outcome last;
  for (int seq = 0; seq < 320 && !std::holds_alternative<std::string>(last); ++seq) {
    last = intake.take(text_part(2, seq, persian, false, seq ? -1 : 40 << 20));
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

// Exits 0 when a text and bytes of about 19 MiB each arrive whole with 40 MiB to spare.
[[noreturn]] void take_long_calls_in_little_room() {
  if (!limit_address_space(40 << 20)) std::_Exit(2);
  CallIntake intake;
  constexpr size_t kParts = 76;       // of 2^18 units
  constexpr size_t kByteParts = 101;  // of 2^18 Base64 characters
  const std::string text(1 << 18, 'a');
  const std::string base64(1 << 18, 'A');
  for (size_t seq = 0; seq < kParts; ++seq) {
    const int n = static_cast<int>(seq);
    if (!part_taken(intake.take(text_part(1, n, text, seq + 1 == kParts, seq ? -1 : 19 << 20)))) {
      std::_Exit(3);
    }
  }
  {
    const Outcome call =
        intake.take(call_of(1, static_cast<int>(kParts), R"("cmd":"x","args":{},"long":["a"])"));
    const auto* taken = std::get_if<CallIntake::Call>(&call);
    if (!taken || std::get<JsonIn>(taken->payload)["a"].get_ref<const std::string&>().size() !=
                      size_t{19} << 20) {
      std::_Exit(4);
    }
  }
  for (size_t seq = 0; seq < kByteParts; ++seq) {
    const int n = static_cast<int>(seq);
    if (!part_taken(intake.take(
            bytes_part(1, n, base64, seq ? -1L : static_cast<long>(kByteParts * (3 << 16)))))) {
      std::_Exit(5);
    }
  }
  const Outcome call =
      intake.take(call_of(1, static_cast<int>(kByteParts), R"("cmd":"x","bytes":true)"));
  const auto* taken = std::get_if<CallIntake::Call>(&call);
  if (!taken || std::get<std::vector<uint8_t>>(taken->payload).size() != kByteParts * (3 << 16)) {
    std::_Exit(6);
  }
  std::_Exit(0);
}

TEST(CallIntakeDeathTest, ALongCallNeedsNoMoreRoomThanItBrings) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves its own address space";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(take_long_calls_in_little_room(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace velmar::shell
