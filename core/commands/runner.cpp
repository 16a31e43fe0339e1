#include "core/commands/runner.h"

#include <array>
#include <string>

#include "core/backend_session/backend_services.h"
#include "core/commands/dispatch.h"

namespace corv::commands {

bool is_mutating_command(std::string_view name) {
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

CommandResult execute_command(backend_session::BackendServices& services, std::string_view name,
                              std::optional<json::Value> args) {
  const json::Value start_payload = {{"command", std::string(name)}};
  auto operation = services.start_operation("command." + std::string(name), is_mutating_command(name), start_payload);

  CommandResult result = dispatch_command(services, name, std::move(args));
  if (result) {
    operation.finish_success(result_summary(*result));
  } else {
    operation.finish_failure(result.error().display(), start_payload);
  }
  return result;
}

}  // namespace corv::commands
