#pragma once
// The one reader of JSON arguments: command arguments and the action model read their
// values here, so every mismatch is described in the same words.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "shell/json.hpp"
#include "shell/shell.hpp"

namespace velmar {

// The reader's naming of a value met: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"a\"", "sequence", "map".
std::string describe_json_value(const JsonIn& value);
// Shortest text that reads back to the same double, always with a fraction or an
// exponent: 1.5, 5.0, 1e21.
std::string shortest_double_text(double v);

std::string invalid_type(const JsonIn& value, std::string_view expected);
// The reader's sentences for structured values: "missing field `x`", "duplicate field `x`",
// "invalid length 1, expected ...", "unknown variant `x`, expected one of `a`, `b`".
std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);
std::string invalid_length(size_t n, std::string_view expected);
template <size_t N>
std::string unknown_variant(std::string_view name, const std::array<std::string_view, N>& variants);

std::expected<std::string, std::string> read_string(const JsonIn& value);
// The string in place, for long texts: valid while `value` lives.
std::expected<std::string_view, std::string> read_string_view(const JsonIn& value);
std::expected<bool, std::string> read_bool(const JsonIn& value);
std::expected<int32_t, std::string> read_i32(const JsonIn& value);
std::expected<double, std::string> read_f64(const JsonIn& value);
// Any JSON value, null included.
std::expected<JsonIn, std::string> read_any(const JsonIn& value);

// The arguments of one command call. Each read looks its key up and answers the value
// or the whole refusal text ("invalid args `{key}` for command `{command}`: {reason}").
template <size_t N>
std::string unknown_variant(std::string_view name,
                            const std::array<std::string_view, N>& variants) {
  std::string out = "unknown variant `" + std::string(name) + "`, expected one of ";
  for (size_t i = 0; i < N; ++i) {
    if (i) out += ", ";
    out += "`" + std::string(variants[i]) + "`";
  }
  return out;
}

class CommandArgs {
 public:
  CommandArgs(std::string_view command, const shell::Payload& payload)
      : command_(command), payload_(payload) {}

  template <class T, class Read>
  std::expected<T, std::string> read(std::string_view key, Read&& reader) const {
    auto raw = lookup(key);
    if (!raw) return std::unexpected(refusal(key, raw.error()));
    auto v = reader(**raw);
    if (!v) return std::unexpected(refusal(key, v.error()));
    return std::move(*v);
  }

  std::expected<std::string, std::string> string(std::string_view key) const {
    return read<std::string>(key, read_string);
  }
  // A string read in place, valid while the payload lives: a long text is not copied.
  std::expected<std::string_view, std::string> string_view(std::string_view key) const {
    return read<std::string_view>(key, read_string_view);
  }
  std::expected<bool, std::string> boolean(std::string_view key) const {
    return read<bool>(key, read_bool);
  }
  std::expected<int32_t, std::string> i32(std::string_view key) const {
    return read<int32_t>(key, read_i32);
  }
  // Any JSON value, null included; only a missing key is refused.
  std::expected<JsonIn, std::string> any(std::string_view key) const {
    return read<JsonIn>(key, read_any);
  }

 private:
  std::expected<const JsonIn*, std::string> lookup(std::string_view key) const;
  std::string refusal(std::string_view key, std::string_view reason) const;

  std::string command_;
  const shell::Payload& payload_;
};

}  // namespace velmar
