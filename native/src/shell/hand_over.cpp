/*
 * Writes and reads the message a later start sends to the running instance. encode_hand_over puts
 * a 4-byte little-endian length before the JSON body holding args and cwd. On the reading side,
 * hand_over_length checks the announced length against kMaxHandOver before any body is collected,
 * and decode_hand_over then parses only the body that follows.
 */
#include "shell/hand_over.hpp"

#include "shell/json.hpp"

namespace velmar::shell {

std::string encode_hand_over(const HandOver& hand) {
  JsonIn body = {{"args", hand.args}, {"cwd", hand.cwd}};
  // Invalid UTF-8 in an argument or the folder is replaced instead of throwing, so any bytes still
  // encode.
  const std::string text = body.dump(-1, ' ', false, JsonIn::error_handler_t::replace);
  const auto size = static_cast<uint32_t>(text.size());
  std::string out(4, '\0');
  // The least significant byte comes first: a 300-byte body gives the head bytes 2C 01 00 00.
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((size >> (8 * i)) & 0xff);
  return out + text;
}

std::expected<HandOver, std::string> decode_hand_over(const std::string& body) {
  // Parsing runs with exceptions off, so text that is not JSON yields a discarded value that is
  // refused below.
  const JsonIn j = JsonIn::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::unexpected("the hand-over is not JSON");
  const auto args = j.find("args");
  const auto cwd = j.find("cwd");
  if (args == j.end() || !args->is_array() || cwd == j.end() || !cwd->is_string()) {
    return std::unexpected("the hand-over lacks its arguments or folder");
  }
  HandOver hand;
  for (const auto& a : *args) {
    if (!a.is_string()) return std::unexpected("an argument of the hand-over is not a text");
    hand.args.push_back(a.get<std::string>());
  }
  hand.cwd = cwd->get<std::string>();
  return hand;
}

std::expected<uint32_t, std::string> hand_over_length(const char (&head)[4]) {
  uint32_t size = 0;
  for (int i = 0; i < 4; ++i) {
    size |= static_cast<uint32_t>(static_cast<uint8_t>(head[i])) << (8 * i);
  }
  if (size > kMaxHandOver) return std::unexpected("the hand-over announces too long a message");
  return size;
}

}  // namespace velmar::shell
