#pragma once

// Decoding a command's argument value into its argument record, and turning an answer record into
// the answer value, with the command name joined to every failure.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/command_error/command_error.h"
#include "core/json/codec.h"
#include "core/json/value.h"

namespace corv::commands {

// An absent value is read as null. A failure is InvalidArgs "COMMAND: MESSAGE" with the decoder's
// message (never a position: the value was parsed before).
template <class T>
std::expected<T, CommandError> parse_args(std::string_view command, const std::optional<json::Value>& args) {
  static const json::Value null_value;
  auto decoded = json::from_value<T>(args ? *args : null_value);
  if (!decoded) {
    return std::unexpected(CommandError::invalid_args(std::string(command) + ": " + decoded.error().display()));
  }
  return std::move(*decoded);
}

// A failure (a path without a UTF-8 form) is Internal "COMMAND: serialize: MESSAGE".
template <class T>
std::expected<json::Value, CommandError> serialize_result(std::string_view command, const T& answer) {
  auto value = json::to_value(answer);
  if (!value) {
    return std::unexpected(CommandError::internal(std::string(command) + ": serialize: " + value.error().message));
  }
  return std::move(*value);
}

}  // namespace corv::commands
