// The metadata route: metadata_get and metadata_set. Each command holds the project operation lock
// for its whole run; a save also holds the mutation lock and then makes running records queries stop
// as superseded. Both answer their record to be written straight as text; metadata_set also reads
// its document straight from the arguments' text.

#include <optional>
#include <string>
#include <thread>

#include "core/backend_session/backend_services.h"
#include "core/commands/codec.h"
#include "core/commands/metadata_commands.h"
#include "core/commands/routes.h"
#include "core/expanded_metadata/key_ordered.h"
#include "core/project_history/project_history.h"

namespace corv::commands {
namespace {

namespace fs = std::filesystem;
using expanded_metadata::ExpandedMetadataError;
using expanded_metadata::MetadataResponse;

using metadata::project_guard;

// The answer record, written with every object's keys in ascending order: the text of its value
// tree without reordering any member.
using Answer = expanded_metadata::KeyOrdered<MetadataResponse>;

RouteResult answer(std::string_view command, metadata::MetadataResult result) {
  if (!result) return std::unexpected(metadata::to_command_error(result.error()));
  return answer_record(command, Answer{std::move(*result)});
}

RouteResult run_metadata_get(backend_session::BackendServices& services, std::string_view name,
                             const std::optional<json::Value>& args) {
  metadata::MetadataGetArgs parsed;
  if (args && !args->is_null()) {
    auto decoded = parse_args<metadata::MetadataGetArgs>(name, args);
    if (!decoded) return std::unexpected(decoded.error());
    parsed = std::move(*decoded);
  }
  auto guard = services.lock_project_operation(name);
  if (!guard) return std::unexpected(guard.error());
  if (auto r = project_guard(services, name, parsed.expected_project_root,
                             " was ignored because the active project changed before the metadata read completed.");
      !r) {
    return std::unexpected(r.error());
  }
  auto data_dir = services.require_open_data_dir(name);
  if (!data_dir) return std::unexpected(data_dir.error());
  return answer(name, metadata::metadata_get(*data_dir));
}

// metadata_set once its arguments are decoded (from a value or from text alike).
RouteResult run_metadata_set(backend_session::BackendServices& services, std::string_view name,
                             std::expected<metadata::MetadataSetArgs, CommandError> parsed) {
  if (!parsed) return std::unexpected(parsed.error());
  auto guard = services.lock_project_operation(name);
  if (!guard) return std::unexpected(guard.error());
  if (auto r = project_guard(services, name, parsed->expected_project_root,
                             " was ignored because the active project changed before the metadata save completed.");
      !r) {
    return std::unexpected(r.error());
  }
  auto data_dir = services.require_open_data_dir(name);
  if (!data_dir) return std::unexpected(data_dir.error());
  // The answer's text is written while the file is (the two take about as long), the same bytes
  // the record gives when written after.
  std::optional<AnswerText> text;
  auto saved = metadata::metadata_set(services.metadata_mutation_lock(), *data_dir, std::move(parsed->metadata),
                                      [&text](const MetadataResponse& response) {
                                        auto written = detail::write_answer_text<Answer>(
                                            [&](detail::SortedCompactWriter& writer) {
                                              expanded_metadata::key_ordered::write(writer, response);
                                            });
                                        if (written) text = std::move(*written);
                                      });
  if (!saved) return std::unexpected(metadata::to_command_error(saved.error()));
  services.invalidate_records_queries();
  return CommandAnswer::of_record(name, Answer{std::move(*saved)}, std::move(text));
}

}  // namespace

namespace metadata {

std::expected<void, CommandError> project_guard(backend_session::BackendServices& services, std::string_view command,
                                                const std::optional<fs::path>& expected_root,
                                                std::string_view mismatch) {
  if (!expected_root) return {};
  auto open_root = services.require_open_project(command);
  if (!open_root) return std::unexpected(open_root.error());
  if (!project_history::same_project_root(*open_root, *expected_root)) {
    return std::unexpected(CommandError::blocked(std::string(command) + std::string(mismatch)));
  }
  return {};
}

std::expected<platform::PoisoningMutex::Guard, ExpandedMetadataError> lock_metadata_mutation(
    platform::PoisoningMutex& lock) {
  auto guard = lock.lock();
  if (guard.poisoned()) return std::unexpected(ExpandedMetadataError::internal("expanded metadata mutation lock poisoned"));
  return guard;
}

MetadataResult metadata_get(const fs::path& data_dir) {
  auto document = expanded_metadata::read_file(data_dir);
  if (!document) return std::unexpected(document.error());
  return expanded_metadata::normalize_and_validate(std::move(*document),
                                                  expanded_metadata::ValidationScope::persisted_metadata);
}

MetadataResult metadata_set(platform::PoisoningMutex& mutation_lock, const fs::path& data_dir,
                            expanded_metadata::ExpandedMetadataFile document,
                            const std::function<void(const MetadataResponse&)>& alongside) {
  auto guard = lock_metadata_mutation(mutation_lock);
  if (!guard) return std::unexpected(guard.error());
  if (auto supported = expanded_metadata::unsupported_schema_version(document.schema_version); !supported) {
    return std::unexpected(supported.error());
  }
  auto response =
      expanded_metadata::normalize_and_validate(std::move(document), expanded_metadata::ValidationScope::command_payload);
  if (!response) return response;
  response->metadata.schema_version = expanded_metadata::kSchemaVersion;
  response->metadata.updated_at = expanded_metadata::utc_now_string();
  std::expected<void, ExpandedMetadataError> written;
  if (alongside) {
    std::jthread writer([&] { written = expanded_metadata::write_file(data_dir, response->metadata); });
    alongside(*response);
  } else {
    written = expanded_metadata::write_file(data_dir, response->metadata);
  }
  if (!written) return std::unexpected(written.error());
  return response;
}

CommandError to_command_error(const ExpandedMetadataError& error) {
  return error.kind == ExpandedMetadataError::Kind::invalid_args ? CommandError::invalid_args(error.message)
                                                                 : CommandError::internal(error.message);
}

}  // namespace metadata

RouteResult metadata_route(backend_session::BackendServices& services, std::string_view name,
                           std::optional<json::Value> args) {
  if (name == "metadata_get") return run_metadata_get(services, name, args);
  if (name == "metadata_set") return run_metadata_set(services, name, parse_args<metadata::MetadataSetArgs>(name, args));
  if (name == "metadata_import_tag_sheet") return metadata::run_import_tag_sheet(services, name, args);
  if (name == "metadata_find_devices_from_logs") return metadata::run_find_devices_from_logs(services, name, args);
  unreachable_route("metadata");
}

RouteResult metadata_set_text_route(backend_session::BackendServices& services, std::string_view name,
                                    std::optional<std::string_view> args_json) {
  return run_metadata_set(services, name, parse_args_text<metadata::MetadataSetArgs>(name, args_json));
}

}  // namespace corv::commands
