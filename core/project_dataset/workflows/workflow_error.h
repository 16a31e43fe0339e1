#pragma once

// The error of the long Dataset workflows and of the session adapters they call, and the joining of
// their warnings.

#include <optional>
#include <string>

namespace corv::workflows {

struct WorkflowError {
  enum class Kind { invalid_args, blocked, internal };

  Kind kind = Kind::internal;
  std::string message;

  static WorkflowError invalid_args(std::string message) { return {Kind::invalid_args, std::move(message)}; }
  static WorkflowError blocked(std::string message) { return {Kind::blocked, std::move(message)}; }
  static WorkflowError internal(std::string message) { return {Kind::internal, std::move(message)}; }

  // "invalid args: " + message, the message alone when blocked, "internal error: " + message: the form
  // in which the error is embedded in other messages and log fields.
  std::string text() const;

  bool operator==(const WorkflowError&) const = default;
};

// Both present: the first, one space, the second; otherwise whichever is present; else none.
std::optional<std::string> join_messages(std::optional<std::string> first, std::optional<std::string> second);

}  // namespace corv::workflows
