#pragma once
// A page's call as the host bridge sends it. A call with long texts or bytes sends them
// first, in parts of their own that name the call, then the call message; other calls are
// one message and are taken at once, whatever call's parts are still coming. Each message
// stays small, so the event loop is never held long by one, and a part's payload is taken
// as it stands: only its short header is parsed.
//
// Messages, each one text:
//   <header>"\n"<slice>  a part: the header is JSON on one line, the slice the rest
//     {"call": id, "seq": n, "end": true|false}  the next slice of a long text of call id;
//                                                 the first slice of each text also has
//                                                 "of": the text's length
//     {"call": id, "seq": n, "bytes": true}       the next Base64 slice of its bytes; the
//                                                 first also "of": the bytes' count
//     seq counts the call's parts from 0.
//   {"cmd": name, "args": {...}}  a call, one JSON text without a line break
//   {"call": id, "parts": n, "cmd": name, "args": {...}, "long": [key, ...]}
//   {"call": id, "parts": n, "cmd": name, "bytes": true}
//     the call of those n parts, its id leading; each key of "long" takes the next long
//     text, "bytes" the bytes.
// A text or bytes brings exactly what its first part announced. A call whose announced
// texts or bytes cannot fit within kMaxCallBytes is refused at that part, and the bridge
// sends nothing more of it but its call message.
//
// The messages are UTF-8, as the backend's string conversion gives them; a message it
// could not convert is answered with unreadable_text(), and its call is then refused for
// the part missing.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "shell/shell.hpp"

namespace velmar::shell {

// The most one call may carry, its messages together, counted in bytes of UTF-8 as they
// arrive and refused before it is parsed. What the parts of all calls still waiting for
// them hold together stays within it as well.
inline constexpr size_t kMaxCallBytes = size_t{256} << 20;
// Calls of one page whose parts are coming at once; the page's bridge sends one at a time.
inline constexpr size_t kMaxOpenCalls = 16;

// The answer to a call past kMaxCallBytes.
std::string too_large_text();
// The answer to a message that is no message of the host bridge.
std::string not_a_message_text();
// The answer to a text message the backend could not read (a lone surrogate).
std::string unreadable_text();

class CallIntake {
 public:
  struct Call {
    std::string command;
    Payload payload;
  };
  struct PartTaken {};
  // A call when the message completes one; PartTaken for a part; else the refusal. A
  // refused part refuses its call: its buffers are freed, its later parts dropped unread,
  // and its call message gets the same refusal. Never throws: a failed allocation refuses
  // the call.
  using Outcome = std::variant<PartTaken, Call, std::string>;
  Outcome take(std::string_view message);

 private:
  struct Open {
    size_t seq = 0;       // parts taken
    size_t size = 0;      // bytes of its messages so far
    size_t reserved = 0;  // bytes its buffers hold
    std::optional<std::string> refused;
    std::optional<bool> of_bytes;  // what its parts carry, known from the first
    bool in_text = false;          // a long text is being received
    size_t left = 0;               // UTF-16 units of that text, or bytes, still to come
    std::string text;
    std::vector<std::string> texts;
    std::vector<uint8_t> bytes;
  };
  using Opens = std::map<uint64_t, Open>;

  Outcome take_part(std::string_view header, std::string_view payload, size_t message_size);
  Outcome take_call(std::string_view message);
  Outcome append(Open& call, const JsonIn& header, std::string_view payload);
  Outcome refuse(Open& call, std::string text);
  // Capacity for `needed` elements at least, `wanted` if the bound leaves room, for a buffer
  // of `call`; false when the bound leaves too little.
  template <class Buffer>
  bool make_room(Open& call, Buffer& buffer, size_t needed, size_t wanted);
  // Takes the call's entry out of the intake; its buffers go with the value.
  Open extract(Opens::iterator it);

  Opens open_;           // by call id
  size_t reserved_ = 0;  // bytes all open calls' buffers hold
};

}  // namespace velmar::shell
