#pragma once

// The runner through which every core command passes: it logs the command as the operation
// "command.NAME", dispatches it, and returns the dispatcher's outcome unchanged, as a value tree
// (execute_command) or as compact text written straight from the answer (execute_command_text: the
// form the transports carry).

#include <expected>
#include <functional>
#include <optional>
#include <string_view>

#include "core/command_error/command_error.h"
#include "core/commands/answer.h"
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

// The same run with the answer as compact text, byte for byte json::compact of what execute_command
// answers, written without building its value tree where the route answers a record. The log
// records the same summary.
std::expected<std::string, CommandError> execute_command_text(backend_session::BackendServices& services,
                                                              std::string_view name, std::optional<json::Value> args);

// As above with the arguments still as JSON text (nullopt: no argument value). A route that reads
// its arguments from text (see dispatch.h) gets them as they are; for every other route they are
// parsed first, and text that is not one JSON document fails as InvalidArgs "NAME: MESSAGE" with
// the parser's message and position.
std::expected<std::string, CommandError> execute_command_text_args(backend_session::BackendServices& services,
                                                                   std::string_view name,
                                                                   std::optional<std::string_view> args_json);

// A command the caller runs itself instead of the dispatcher (a long job, whose progress goes to its
// own sink): `run` gives the route's outcome, logged and answered exactly as execute_command /
// execute_command_text answer a dispatched command `name`.
CommandResult execute_run_command(backend_session::BackendServices& services, std::string_view name,
                                  const std::function<RouteResult()>& run);
std::expected<std::string, CommandError> execute_run_command_text(backend_session::BackendServices& services,
                                                                  std::string_view name,
                                                                  const std::function<RouteResult()>& run);

// True for the nine commands that change state; they are logged however short they were.
bool is_mutating_command(std::string_view name);

// The log summary of an answer: {"result_kind": "null" | "array" | "object" | "scalar"}, with
// "result_len" for arrays and "result_keys" (the keys in the object's order) for objects.
json::Value result_summary(const json::Value& answer);

}  // namespace corv::commands
