#pragma once
// A page's call as the host bridge sends it: long texts and bytes first, in parts of their
// own, then the call message that names them. Each message stays small, so the event loop
// is never held long by one, and a long text is kept once, never parsed whole.
//
// Messages, each one JSON text:
//   {"text": "<slice>", "end": true|false}  the next slice of a long text; the first
//                                           also "of": the text's length
//   {"bytes": "<Base64 slice>"}             the next slice of the bytes payload; the
//                                           first also "of": the bytes' count
//   {"cmd": name, "args": {...}, "long": [key, ...], "bytes": true}
//     the call; each key of "long" takes the next long text, "bytes" the bytes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "shell/shell.hpp"

namespace velmar::shell {

// The most one call may carry, its messages together, counted in bytes of UTF-8 as they
// arrive and refused before it is parsed.
inline constexpr size_t kMaxCallBytes = size_t{256} << 20;

// The answer to a call past kMaxCallBytes.
std::string too_large_text();

class CallIntake {
 public:
  struct Call {
    std::string command;
    Payload payload;
  };
  struct PartTaken {};
  // A call when the message completes one; PartTaken for a part; else the refusal, which
  // also forgets the parts so far. A refused part refuses its call too.
  using Outcome = std::variant<PartTaken, Call, std::string>;
  Outcome take(std::string_view message);

 private:
  Outcome refuse(std::string text);
  Outcome refuse_part(std::string text);
  // The size a first part announces in "of", or 0 when it announces none that may be true.
  size_t announced(const JsonIn& first_part) const;
  void reset();

  size_t size_ = 0;                     // bytes of the call's messages so far
  std::optional<std::string> refused_;  // a part was refused: so is the rest of its call
  std::string open_;                    // the long text being received
  std::vector<std::string> texts_;
  std::vector<uint8_t> bytes_;
};

}  // namespace velmar::shell
