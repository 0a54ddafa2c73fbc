#include "shell/call_intake.hpp"

#include <fmt/format.h>

#include <utility>

#include "base/base64.hpp"
#include "shell/json.hpp"

namespace velmar::shell {

namespace {

constexpr std::string_view kNotAMessage = "the call is not a message of the host bridge";
constexpr std::string_view kNotBytes = "the call's bytes are not bytes";
constexpr std::string_view kPartsAmiss = "the call's long texts do not match its parts";

}  // namespace

std::string too_large_text() {
  return fmt::format("the call is larger than {} MiB", kMaxCallBytes >> 20);
}

void CallIntake::reset() {
  size_ = 0;
  refused_.reset();
  open_ = std::string();
  texts_.clear();
  bytes_ = std::vector<uint8_t>();
}

CallIntake::Outcome CallIntake::refuse(std::string text) {
  reset();
  return text;
}

CallIntake::Outcome CallIntake::refuse_part(std::string text) {
  reset();
  refused_ = text;
  return text;
}

size_t CallIntake::announced(const JsonIn& first_part) const {
  // No more room is made than the rest of the call may still bring.
  const auto of = first_part.find("of");
  if (of == first_part.end() || !of->is_number_unsigned() ||
      of->get<uint64_t>() > kMaxCallBytes - size_) {
    return 0;
  }
  return of->get<size_t>();
}

CallIntake::Outcome CallIntake::take(std::string_view message) {
  // A refused part refuses its call: the parts after it are dropped unread, and the call
  // that follows them gets the same refusal.
  const bool is_call = message.starts_with("{\"cmd\"");
  if (refused_) {
    if (is_call) return refuse(*refused_);
    return *refused_;
  }
  // Counted before it is parsed: a call past the limit is never read.
  size_ += message.size();
  if (size_ > kMaxCallBytes) {
    if (is_call) return refuse(too_large_text());
    return refuse_part(too_large_text());
  }
  JsonIn msg = JsonIn::parse(message, nullptr, false);
  if (!msg.is_object()) return refuse(std::string(kNotAMessage));

  if (const auto slice = msg.find("text"); slice != msg.end() && !msg.contains("cmd")) {
    const auto end = msg.find("end");
    if (!slice->is_string() || end == msg.end() || !end->is_boolean()) {
      return refuse_part(std::string(kNotAMessage));
    }
    // The first slice tells the text's length in UTF-16 units, a floor of its UTF-8 size.
    if (open_.empty()) open_.reserve(announced(msg));
    open_ += slice->get_ref<const std::string&>();
    if (end->get<bool>()) texts_.push_back(std::exchange(open_, std::string()));
    return PartTaken{};
  }
  if (const auto slice = msg.find("bytes"); slice != msg.end() && !msg.contains("cmd")) {
    // Each slice is whole groups of four characters, so each decodes alone.
    if (!slice->is_string()) return refuse_part(std::string(kNotBytes));
    // The first slice tells the bytes' count.
    if (bytes_.empty()) bytes_.reserve(announced(msg));
    auto decoded = decode_base64(slice->get_ref<const std::string&>());
    if (!decoded) return refuse_part(std::string(kNotBytes));
    bytes_.insert(bytes_.end(), decoded->begin(), decoded->end());
    return PartTaken{};
  }

  const auto cmd = msg.find("cmd");
  if (cmd == msg.end() || !cmd->is_string()) return refuse(std::string(kNotAMessage));
  Call call{cmd->get<std::string>(), JsonIn::object()};
  if (const auto bytes = msg.find("bytes"); bytes != msg.end()) {
    if (*bytes != true || !texts_.empty()) return refuse(std::string(kNotBytes));
    call.payload = std::move(bytes_);
    reset();
    return call;
  }
  auto args = msg.find("args");
  if (args != msg.end()) {
    const auto long_keys = msg.find("long");
    if (long_keys != msg.end()) {
      if (!args->is_object() || !long_keys->is_array() || long_keys->size() != texts_.size() ||
          !open_.empty()) {
        return refuse(std::string(kPartsAmiss));
      }
      for (size_t i = 0; i < texts_.size(); ++i) {
        const auto& key = (*long_keys)[i];
        if (!key.is_string()) return refuse(std::string(kPartsAmiss));
        (*args)[key.get<std::string>()] = std::move(texts_[i]);
      }
    } else if (!texts_.empty() || !open_.empty() || !bytes_.empty()) {
      return refuse(std::string(kPartsAmiss));
    }
    call.payload = std::move(*args);
  } else if (!texts_.empty() || !open_.empty() || !bytes_.empty()) {
    return refuse(std::string(kPartsAmiss));
  }
  reset();
  return call;
}

}  // namespace velmar::shell
