#pragma once

// The runner through which every core command passes: it logs the command as the operation
// "command.NAME", dispatches it, and returns the dispatcher's outcome unchanged.

#include <expected>
#include <optional>
#include <string_view>

#include "core/command_error/command_error.h"
#include "core/json/value.h"

namespace corv::backend_session {
class BackendServices;
}

namespace corv::commands {

using CommandResult = std::expected<json::Value, CommandError>;

// Runs one command to completion on the calling thread. Any number may run at once; the runner
// takes no lock of its own. A record that the operation log cannot write never changes the outcome.
CommandResult execute_command(backend_session::BackendServices& services, std::string_view name,
                              std::optional<json::Value> args);

// True for the nine commands that change state; they are logged however short they were.
bool is_mutating_command(std::string_view name);

// The log summary of an answer: {"result_kind": "null" | "array" | "object" | "scalar"}, with
// "result_len" for arrays and "result_keys" (the keys in the object's order) for objects.
json::Value result_summary(const json::Value& answer);

}  // namespace corv::commands
