#pragma once

// The one error type of every core command.

#include <string>
#include <string_view>

namespace corv::commands {

struct CommandError {
  enum class Kind {
    unknown_command,  // the name is not a command; the message is the name itself
    invalid_args,     // the arguments cannot be read, or an input value is refused
    blocked,          // a gate refused the command in the current state
    internal,         // a failure inside the system
  };

  Kind kind;
  std::string message;

  static CommandError unknown_command(std::string name) { return {Kind::unknown_command, std::move(name)}; }
  static CommandError invalid_args(std::string message) { return {Kind::invalid_args, std::move(message)}; }
  static CommandError blocked(std::string message) { return {Kind::blocked, std::move(message)}; }
  static CommandError internal(std::string message) { return {Kind::internal, std::move(message)}; }

  // The text the caller sees: "unknown command: NAME", "invalid args: MSG", the blocked message alone,
  // or "internal error: MSG". The operation log records the same text.
  std::string display() const;
  // Variant name with the quoted message, e.g. Blocked("files_list requires an open project folder.").
  std::string debug() const;

  friend bool operator==(const CommandError&, const CommandError&) = default;
};

}  // namespace corv::commands
