/*
 * Turns a command error into two texts: display() for the caller, where a blocked message stands
 * alone and the other kinds get a prefix, and debug() with the variant name around the quoted
 * message.
 */
#include "core/command_error/command_error.h"

namespace corv::commands {

std::string CommandError::display() const {
  switch (kind) {
    case Kind::unknown_command: return "unknown command: " + message;
    case Kind::invalid_args: return "invalid args: " + message;
    case Kind::blocked: return message;
    case Kind::internal: return "internal error: " + message;
  }
  // Reached only when kind holds a value outside the enumerators.
  return message;
}

std::string CommandError::debug() const {
  std::string_view variant;
  switch (kind) {
    case Kind::unknown_command: variant = "UnknownCommand"; break;
    case Kind::invalid_args: variant = "InvalidArgs"; break;
    case Kind::blocked: variant = "Blocked"; break;
    case Kind::internal: variant = "Internal"; break;
  }
  std::string out(variant);
  out += "(\"";
  for (char c : message) {
    // Turns a"b into a\"b; control characters such as a newline pass unchanged.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += "\")";
  return out;
}

}  // namespace corv::commands
