#include "shell/call_intake.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <new>
#include <type_traits>
#include <utility>

#include "base/base64.hpp"
#include "base/utf8.hpp"
#include "shell/json.hpp"

namespace velmar::shell {

namespace {

constexpr std::string_view kNotAMessage = "the call is not a message of the host bridge";
constexpr std::string_view kUnreadable = "the call carries a text that is not valid Unicode";
constexpr std::string_view kNotBytes = "the call's bytes are not bytes";
constexpr std::string_view kPartsAmiss = "the call's long texts do not match its parts";
constexpr std::string_view kNoMemory = "there is not enough memory for the call";
constexpr std::string_view kCallPrefix = "{\"call\":";
// Longer than any header the bridge writes: a longer one is not parsed.
constexpr size_t kMaxHeaderBytes = 256;

std::optional<uint64_t> count(const JsonIn& msg, const char* key) {
  const auto it = msg.find(key);
  if (it == msg.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<uint64_t>();
}

// The id a call message names as its first member, read without parsing the rest: a call
// too large to be parsed still ends its parts.
std::optional<uint64_t> leading_id(std::string_view message) {
  if (!message.starts_with(kCallPrefix)) return std::nullopt;
  uint64_t id = 0;
  size_t at = kCallPrefix.size();
  const size_t digits_end = std::min(message.size(), at + 19);  // below 2^64
  for (; at < digits_end && message[at] >= '0' && message[at] <= '9'; ++at) {
    id = id * 10 + static_cast<uint64_t>(message[at] - '0');
  }
  if (at == kCallPrefix.size() || at >= message.size() || message[at] != ',') return std::nullopt;
  return id;
}

size_t heap_bytes(const std::string& s) {
  // Short texts live inside the string object itself.
  return s.capacity() > std::string().capacity() ? s.capacity() + 1 : 0;
}
template <class T>
size_t heap_bytes(const std::vector<T>& v) {
  return v.capacity() * sizeof(T);
}

}  // namespace

std::string too_large_text() {
  return fmt::format("the call is larger than {} MiB", kMaxCallBytes >> 20);
}

std::string not_a_message_text() {
  return std::string(kNotAMessage);
}

std::string unreadable_text() {
  return std::string(kUnreadable);
}

CallIntake::Open CallIntake::extract(Opens::iterator it) {
  Open call = std::move(open_.extract(it).mapped());
  reserved_ -= call.reserved;
  return call;
}

CallIntake::Outcome CallIntake::refuse(Open& call, std::string text) {
  reserved_ -= call.reserved;
  // Moved out, so the buffers are freed here: assigning an empty string keeps its room.
  { const Open gone = std::move(call); }
  call = Open{};
  call.refused = text;
  return text;
}

template <class Buffer>
bool CallIntake::make_room(Open& call, Buffer& buffer, size_t needed, size_t wanted) {
  if (needed <= buffer.capacity()) return true;
  constexpr size_t unit = sizeof(typename Buffer::value_type);
  const size_t had = heap_bytes(buffer);
  const auto room = [&] {
    const size_t others = reserved_ - had;
    return others >= kMaxCallBytes ? 0 : (kMaxCallBytes - others) / unit;
  };
  if (needed > room()) {
    // The room finished texts hold beyond their length goes back first.
    for (auto& done : call.texts) {
      const size_t before = heap_bytes(done);
      done.shrink_to_fit();
      call.reserved -= before - heap_bytes(done);
      reserved_ -= before - heap_bytes(done);
    }
    if (needed > room()) return false;
  }
  const size_t target = std::max(needed, std::min(wanted, room()));
  if constexpr (std::is_same_v<Buffer, std::string>) {
    // reserve() on a string may double its room; a new one gets what it asks for.
    std::string grown;
    grown.reserve(target);
    grown.append(buffer);
    buffer.swap(grown);
  } else {
    buffer.reserve(target);
  }
  call.reserved = call.reserved - had + heap_bytes(buffer);
  reserved_ = reserved_ - had + heap_bytes(buffer);
  return true;
}

CallIntake::Outcome CallIntake::take(std::string_view message) {
  try {
    const size_t newline = message.find('\n');
    if (newline == std::string_view::npos) return take_call(message);
    return take_part(message.substr(0, newline), message.substr(newline + 1), message.size());
  } catch (const std::bad_alloc&) {
    // Past the calls' own buffers, which refuse their call where they grow.
    return std::string(kNoMemory);
  }
}

CallIntake::Outcome CallIntake::take_part(std::string_view header_text, std::string_view payload,
                                          size_t message_size) {
  if (header_text.size() > kMaxHeaderBytes) return std::string(kNotAMessage);
  const JsonIn header = JsonIn::parse(header_text, nullptr, false);
  const auto id = header.is_object() ? count(header, "call") : std::nullopt;
  const auto seq = id ? count(header, "seq") : std::nullopt;
  if (!seq) return std::string(kNotAMessage);
  auto it = open_.find(*id);
  if (it == open_.end()) {
    if (open_.size() >= kMaxOpenCalls) {
      return fmt::format("more than {} calls are waiting for their parts", kMaxOpenCalls);
    }
    it = open_.emplace(*id, Open{}).first;
  }
  Open& call = it->second;
  // A refused call's later parts are dropped unread.
  if (call.refused) return *call.refused;
  // Counted before it is read: a call past the bound is never read.
  call.size += message_size;
  if (call.size > kMaxCallBytes) return refuse(call, too_large_text());
  // A part missing (one the backend could not read) or out of turn refuses its call.
  if (*seq != call.seq) return refuse(call, std::string(kPartsAmiss));
  call.seq += 1;
  try {
    return append(call, header, payload);
  } catch (const std::bad_alloc&) {
    return refuse(call, std::string(kNoMemory));
  }
}

CallIntake::Outcome CallIntake::append(Open& call, const JsonIn& header, std::string_view payload) {
  // The first part of a text or bytes tells its length: one past what the call may still
  // bring is refused then, and a text or bytes never brings more or less than it told.
  const size_t may_come = kMaxCallBytes - call.size;
  const auto of = count(header, "of");
  if (const auto end = header.find("end"); end != header.end()) {
    if (!end->is_boolean()) return refuse(call, std::string(kNotAMessage));
    if (call.of_bytes == true) return refuse(call, std::string(kPartsAmiss));
    call.of_bytes = false;
    const size_t units = count_utf16_units(payload);
    const bool first = !call.in_text;
    if (first) {
      if (!of) return refuse(call, std::string(kNotAMessage));
      if (units > *of) return refuse(call, std::string(kPartsAmiss));
      // A unit still to come is a byte of a message at least.
      if (*of - units > may_come) return refuse(call, too_large_text());
      call.in_text = true;
      call.left = *of;
    }
    if (units > call.left || (end->get<bool>() && units != call.left)) {
      return refuse(call, std::string(kPartsAmiss));
    }
    call.left -= units;
    const size_t needed = call.text.size() + payload.size();
    // The length is in UTF-16 units, each one to three bytes of UTF-8: room for one a unit
    // at first; a later part that does not fit makes room for the rest at its own bytes a
    // unit, a quarter more at least, and never for more than three a unit.
    const size_t rest =
        first ? call.left
              : std::min(3 * call.left,
                         std::max((call.left * payload.size() + units - 1) / units, needed / 4));
    if (!make_room(call, call.text, needed, needed + std::min(rest, may_come))) {
      return refuse(call, too_large_text());
    }
    call.text.append(payload);
    if (end->get<bool>()) {
      if (!make_room(call, call.texts, call.texts.size() + 1, 2 * call.texts.size())) {
        return refuse(call, too_large_text());
      }
      call.texts.push_back(std::move(call.text));
      call.text = std::string();
      call.in_text = false;
    }
    return PartTaken{};
  }
  if (const auto bytes = header.find("bytes"); bytes != header.end() && *bytes == true) {
    if (call.of_bytes == false) return refuse(call, std::string(kPartsAmiss));
    const bool first = !call.of_bytes;
    call.of_bytes = true;
    // Each slice is whole groups of four characters, so each decodes alone.
    auto decoded = decode_base64(payload);
    if (!decoded) return refuse(call, std::string(kNotBytes));
    if (first) {
      if (!of) return refuse(call, std::string(kNotAMessage));
      if (decoded->size() > *of) return refuse(call, std::string(kPartsAmiss));
      // The bytes still to come are four characters of Base64 for every three.
      const uint64_t left = *of - decoded->size();
      if (left / 3 + (left % 3 != 0) > may_come / 4) return refuse(call, too_large_text());
      call.left = *of;
    }
    if (decoded->size() > call.left) return refuse(call, std::string(kPartsAmiss));
    call.left -= decoded->size();
    const size_t needed = call.bytes.size() + decoded->size();
    if (!make_room(call, call.bytes, needed, needed + call.left)) {
      return refuse(call, too_large_text());
    }
    call.bytes.insert(call.bytes.end(), decoded->begin(), decoded->end());
    return PartTaken{};
  }
  return refuse(call, std::string(kNotAMessage));
}

CallIntake::Outcome CallIntake::take_call(std::string_view message) {
  // The call message ends its parts, whatever it holds.
  const auto id = leading_id(message);
  const auto it = id ? open_.find(*id) : open_.end();
  Open parts = it != open_.end() ? extract(it) : Open{};
  if (parts.refused) return std::move(*parts.refused);
  // Counted before it is parsed: a call past the bound is never read.
  if (message.size() > kMaxCallBytes - parts.size) return too_large_text();
  try {
    JsonIn msg = JsonIn::parse(message, nullptr, false);
    if (!msg.is_object()) return std::string(kNotAMessage);
    const auto cmd = msg.find("cmd");
    if (cmd == msg.end() || !cmd->is_string()) return std::string(kNotAMessage);
    const auto named = count(msg, "call");
    const auto n = count(msg, "parts");
    if (named != id || named.has_value() != n.has_value()) return std::string(kNotAMessage);
    // Every part the call names has come, none is left over, none still open.
    const auto all_parts = [&](bool bytes_call) {
      return parts.seq == n.value_or(0) && !parts.in_text && parts.left == 0 &&
             parts.of_bytes.value_or(bytes_call) == bytes_call;
    };

    Call call{cmd->get<std::string>(), JsonIn::object()};
    if (const auto bytes = msg.find("bytes"); bytes != msg.end()) {
      if (*bytes != true || msg.contains("args") || msg.contains("long")) {
        return std::string(kNotBytes);
      }
      if (!all_parts(true)) return std::string(kPartsAmiss);
      call.payload = std::move(parts.bytes);
      return call;
    }
    if (!all_parts(false)) return std::string(kPartsAmiss);
    const auto args = msg.find("args");
    const auto long_keys = msg.find("long");
    if (long_keys != msg.end()) {
      if (args == msg.end() || !args->is_object() || !long_keys->is_array() ||
          long_keys->size() != parts.texts.size()) {
        return std::string(kPartsAmiss);
      }
      for (size_t i = 0; i < parts.texts.size(); ++i) {
        const auto& key = (*long_keys)[i];
        if (!key.is_string() || args->contains(key.get_ref<const std::string&>())) {
          return std::string(kPartsAmiss);
        }
        (*args)[key.get<std::string>()] = std::move(parts.texts[i]);
      }
    } else if (!parts.texts.empty()) {
      return std::string(kPartsAmiss);
    }
    if (args != msg.end()) call.payload = std::move(*args);
    return call;
  } catch (const std::bad_alloc&) {
    return std::string(kNoMemory);
  }
}

}  // namespace velmar::shell
