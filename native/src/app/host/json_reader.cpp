/*
 * Reads command arguments out of a JSON payload and words every refusal the same way. Each reader
 * checks one value's kind and returns either the value or a sentence from invalid_type, which
 * names the value met through describe_json_value. CommandArgs::read first finds the key with
 * lookup, then wraps either kind of failure with refusal, e.g. "invalid args `x` for command
 * `inspect`: invalid type: string \"a\", expected i32".
 */
#include "app/host/json_reader.hpp"

#include <fmt/format.h>
#include <charconv>
#include <limits>

#include "base/utf8.hpp"

namespace velmar {

namespace {

// Quotes, backslashes and the control characters (C0, DEL and C1) are escaped.
std::string quote_text(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const size_t start = i;
      const auto scalar = decode_utf8(s, i);
      if (!scalar) {
        out += s[i++];
      } else if (*scalar <= 0x9F) {
        out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(*scalar));
      } else {
        out.append(s.substr(start, i - start));
      }
      continue;
    }
    ++i;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

}  // namespace

std::string shortest_double_text(double v) {
  char buf[64];
  // to_chars with no format gives the shortest text that reads back to v: 5.0 comes out as "5",
  // which gains ".0" below, and 1e21 as "1e+21".
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, end);
  // Infinities and NaN are returned exactly as to_chars writes them, with no fraction added.
  if (s == "inf" || s == "-inf" || s == "nan" || s == "-nan") return s;
  const auto e = s.find('e');
  if (e == std::string::npos) {
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
  }
  // "1e+21" -> "1e21", "1e-07" -> "1e-7"
  std::string mant = s.substr(0, e);
  std::string exp = s.substr(e + 1);
  std::string sign;
  if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) {
    if (exp[0] == '-') sign = "-";
    exp.erase(0, 1);
  }
  while (exp.size() > 1 && exp[0] == '0') exp.erase(0, 1);
  return mant + "e" + sign + exp;
}

std::string describe_json_value(const JsonIn& value) {
  switch (value.type()) {
    case JsonIn::value_t::null:
      return "null";
    case JsonIn::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case JsonIn::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<int64_t>());
    case JsonIn::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<uint64_t>());
    case JsonIn::value_t::number_float:
      return "floating point `" + shortest_double_text(value.get<double>()) + "`";
    case JsonIn::value_t::string:
      return "string " + quote_text(value.get_ref<const std::string&>());
    case JsonIn::value_t::array:
      return "sequence";
    case JsonIn::value_t::object:
      return "map";
    // Any other kind, such as binary, is named bytes.
    default:
      return "bytes";
  }
}

std::string invalid_type(const JsonIn& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_json_value(value), expected);
}

std::string missing_field(std::string_view name) {
  return fmt::format("missing field `{}`", name);
}

std::string duplicate_field(std::string_view name) {
  return fmt::format("duplicate field `{}`", name);
}

std::string invalid_length(size_t n, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", n, expected);
}

// Goes through read_string_view so the kind check and its refusal text are shared, then copies the
// text.
std::expected<std::string, std::string> read_string(const JsonIn& value) {
  auto v = read_string_view(value);
  if (!v) return std::unexpected(std::move(v.error()));
  return std::string(*v);
}

std::expected<std::string_view, std::string> read_string_view(const JsonIn& value) {
  if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
  return std::string_view(value.get_ref<const std::string&>());
}

std::expected<bool, std::string> read_bool(const JsonIn& value) {
  if (!value.is_boolean()) return std::unexpected(invalid_type(value, "a boolean"));
  return value.get<bool>();
}

std::expected<int32_t, std::string> read_i32(const JsonIn& value) {
  constexpr auto lo = std::numeric_limits<int32_t>::min();
  constexpr auto hi = std::numeric_limits<int32_t>::max();
  // Both integer kinds are accepted and range-checked against int32. For example, 2147483648 is
  // refused as "invalid value: integer `2147483648`, expected i32", while a float, even 1.0, is
  // refused by its kind.
  if (value.is_number_unsigned()) {
    const auto v = value.get<uint64_t>();
    if (v > static_cast<uint64_t>(hi)) {
      return std::unexpected(fmt::format("invalid value: integer `{}`, expected i32", v));
    }
    return static_cast<int32_t>(v);
  }
  if (value.is_number_integer()) {
    const auto v = value.get<int64_t>();
    if (v < lo || v > hi) {
      return std::unexpected(fmt::format("invalid value: integer `{}`, expected i32", v));
    }
    return static_cast<int32_t>(v);
  }
  return std::unexpected(invalid_type(value, "i32"));
}

std::expected<double, std::string> read_f64(const JsonIn& value) {
  // Any number kind, integer or float, is accepted and converted to double.
  if (!value.is_number()) return std::unexpected(invalid_type(value, "f64"));
  return value.get<double>();
}

std::expected<JsonIn, std::string> read_any(const JsonIn& value) {
  return value;
}

std::expected<const JsonIn*, std::string> CommandArgs::lookup(std::string_view key) const {
  // A bytes payload has no keys, so every lookup in it is refused with its own text.
  if (std::holds_alternative<std::vector<uint8_t>>(payload_)) {
    return std::unexpected(
        fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                    command_, key));
  }
  const auto& obj = std::get<JsonIn>(payload_);
  // A payload that is not an object falls through to the same refusal as a missing key.
  if (obj.is_object()) {
    auto it = obj.find(std::string(key));
    if (it != obj.end()) return &*it;
  }
  return std::unexpected(fmt::format("command {} missing required key {}", command_, key));
}

std::string CommandArgs::refusal(std::string_view key, std::string_view reason) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason);
}

}  // namespace velmar
