/*
 * Wraps a command's run in one operation record: a start, the dispatch, then either a success with
 * a summary of the answer or a failure with the error's text. The public entry points differ in
 * where the answer comes from (the dispatcher, the dispatcher given JSON text, or a function of
 * the caller) and in the form they return, and they all go through run_logged. The text entry
 * points then pass its result through text_only, which drops the summary once it has been logged.
 */
#include "core/commands/runner.h"

#include <array>
#include <string>
#include <type_traits>

#include "core/backend_session/backend_services.h"
#include "core/commands/dispatch.h"

namespace corv::commands {

bool is_mutating_command(std::string_view name) {
  // The size is written by hand: a tenth name does not compile until the 9 is raised, and a size
  // larger than the list would leave an empty entry that matches an empty name.
  static constexpr std::array<std::string_view, 9> kMutating{
      "project_open",  "project_close", "project_sync_apply",        "files_rescan",
      "files_set_included", "settings_set", "metadata_set", "metadata_import_tag_sheet",
      "metadata_find_devices_from_logs",
  };
  for (auto mutating : kMutating) {
    if (mutating == name) return true;
  }
  return false;
}

// Records only the shape of an answer, so {"a": [1], "b": 2} gives the kind "object" and the keys
// "a" and "b" without their values. The answer tests compare this with the summary that into_text
// gives, so the two must change together.
json::Value result_summary(const json::Value& answer) {
  json::Value summary = json::Value::object();
  if (answer.is_null()) {
    summary["result_kind"] = "null";
  } else if (answer.is_array()) {
    summary["result_kind"] = "array";
    summary["result_len"] = static_cast<std::uint64_t>(answer.size());
  } else if (answer.is_object()) {
    summary["result_kind"] = "object";
    json::Value keys = json::Value::array();
    for (const auto& [key, value] : answer.items()) keys.push_back(key);
    summary["result_keys"] = std::move(keys);
  } else {
    summary["result_kind"] = "scalar";
  }
  return summary;
}

namespace {

// Logs the command around `dispatch` and turns its answer into the form `Form` asks for; a
// failure to write the answer is logged as the command's failure.
template <class Form, class Dispatch>
std::expected<Form, CommandError> run_logged(backend_session::BackendServices& services, std::string_view name,
                                             Dispatch dispatch) {
  const json::Value start_payload = {{"command", std::string(name)}};
  auto operation = services.start_operation("command." + std::string(name), is_mutating_command(name), start_payload);

  std::expected<Form, CommandError> result;
  if (RouteResult answer = dispatch(); !answer) {
    result = std::unexpected(std::move(answer.error()));
  } else if constexpr (std::is_same_v<Form, json::Value>) {
    result = std::move(*answer).into_value();
  } else {
    result = std::move(*answer).into_text();
  }
  // Tests the converted result rather than the dispatcher's answer, because into_value and
  // into_text can fail after a successful dispatch.
  if (!result) {
    operation.finish_failure(result.error().display(), start_payload);
  } else if constexpr (std::is_same_v<Form, json::Value>) {
    operation.finish_success(result_summary(*result));
  } else {
    // The summary can be moved out before the return because text_only, which receives every
    // AnswerText result, reads just the json member.
    operation.finish_success(std::move(result->summary));
  }
  return result;
}

std::expected<std::string, CommandError> text_only(std::expected<AnswerText, CommandError> answer) {
  if (!answer) return std::unexpected(std::move(answer.error()));
  return std::move(answer->json);
}

}  // namespace

CommandResult execute_command(backend_session::BackendServices& services, std::string_view name,
                              std::optional<json::Value> args) {
  // Capturing by reference and moving `args` are sound because run_logged calls the function
  // exactly once, before it returns.
  return run_logged<json::Value>(services, name, [&] { return dispatch_command(services, name, std::move(args)); });
}

std::expected<std::string, CommandError> execute_command_text(backend_session::BackendServices& services,
                                                              std::string_view name, std::optional<json::Value> args) {
  return text_only(
      run_logged<AnswerText>(services, name, [&] { return dispatch_command(services, name, std::move(args)); }));
}

CommandResult execute_run_command(backend_session::BackendServices& services, std::string_view name,
                                  const std::function<RouteResult()>& run) {
  return run_logged<json::Value>(services, name, run);
}

std::expected<std::string, CommandError> execute_run_command_text(backend_session::BackendServices& services,
                                                                  std::string_view name,
                                                                  const std::function<RouteResult()>& run) {
  return text_only(run_logged<AnswerText>(services, name, run));
}

std::expected<std::string, CommandError> execute_command_text_args(backend_session::BackendServices& services,
                                                                   std::string_view name,
                                                                   std::optional<std::string_view> args_json) {
  return text_only(
      run_logged<AnswerText>(services, name, [&] { return dispatch_command_text(services, name, args_json); }));
}

}  // namespace corv::commands
