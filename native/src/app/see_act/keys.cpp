#include "app/see_act/keys.hpp"

#include <array>
#include <utility>

#include "app/host/texts.hpp"
#include "base/utf8.hpp"

namespace velmar {

namespace {

constexpr std::array<std::pair<std::string_view, uint32_t>, 44> kKeyNames{{
    {"alt", vk::MENU},       {"opt", vk::MENU},         {"option", vk::MENU},
    {"ctrl", vk::CONTROL},   {"control", vk::CONTROL},  {"cmd", vk::LWIN},
    {"win", vk::LWIN},       {"meta", vk::LWIN},        {"super", vk::LWIN},
    {"command", vk::LWIN},   {"shift", vk::SHIFT},      {"enter", vk::RETURN},
    {"return", vk::RETURN},  {"esc", vk::ESCAPE},       {"escape", vk::ESCAPE},
    {"tab", vk::TAB},        {"space", vk::SPACE},      {"backspace", vk::BACK},
    {"del", vk::DELETE_},    {"delete", vk::DELETE_},   {"home", vk::HOME},
    {"end", vk::END},        {"pageup", vk::PRIOR},     {"pagedown", vk::NEXT},
    {"up", vk::UP},          {"arrowup", vk::UP},       {"down", vk::DOWN},
    {"arrowdown", vk::DOWN}, {"left", vk::LEFT},        {"arrowleft", vk::LEFT},
    {"right", vk::RIGHT},    {"arrowright", vk::RIGHT}, {"f1", vk::F1},
    {"f2", vk::F1 + 1},      {"f3", vk::F1 + 2},        {"f4", vk::F1 + 3},
    {"f5", vk::F1 + 4},      {"f6", vk::F1 + 5},        {"f7", vk::F1 + 6},
    {"f8", vk::F1 + 7},      {"f9", vk::F1 + 8},        {"f10", vk::F1 + 9},
    {"f11", vk::F1 + 10},    {"f12", vk::F12},
}};

}  // namespace

std::optional<char32_t> single_character(std::string_view utf8) {
  if (utf8.empty()) return std::nullopt;
  size_t i = 0;
  auto c = decode_utf8(utf8, i);
  if (!c || i != utf8.size()) return std::nullopt;
  return c;
}

size_t count_characters(std::string_view utf8) {
  return count_scalar_values(utf8);
}

std::optional<InputKey> parse_key(std::string_view name) {
  for (const auto& [key_name, code] : kKeyNames) {
    if (key_name == name) return InputKey::named(code);
  }
  auto c = single_character(name);
  if (!c) return std::nullopt;
  char32_t ch = *c;
  if (ch >= U'A' && ch <= U'Z') ch += U'a' - U'A';
  if (ch >= U'a' && ch <= U'z') return InputKey::virtual_key(ch - U'a' + 0x41);
  if (ch >= U'0' && ch <= U'9') return InputKey::virtual_key(ch);
  return InputKey::character(ch);
}

std::expected<std::vector<InputKey>, std::string> parse_key_combo(std::string_view keys) {
  std::vector<InputKey> out;
  size_t start = 0;
  while (start <= keys.size()) {
    auto end = keys.find('+', start);
    if (end == std::string_view::npos) end = keys.size();
    const auto part = keys.substr(start, end - start);
    if (!part.empty()) {
      auto key = parse_key(part);
      if (!key) return std::unexpected(kUnknownKeyText + std::string(part));
      // Every key but the last is held: more keys than a hand holds is no combination, and
      // each would hold the connection longer.
      if (out.size() == kMostKeysInCombination) return std::unexpected(kTooManyKeysText);
      out.push_back(*key);
    }
    start = end + 1;
  }
  if (out.empty()) return std::unexpected(kNoKeysText);
  return out;
}

}  // namespace velmar
