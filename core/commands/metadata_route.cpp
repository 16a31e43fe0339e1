// The metadata route: metadata_get and metadata_set. Each command holds the project operation lock
// for its whole run; a save also holds the mutation lock and then makes running records queries stop
// as superseded. Both answer their record to be written straight as text; metadata_set also reads
// its document straight from the arguments' text.

#include <future>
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
using Answer = expanded_metadata::KeyOrdered<metadata::MetadataAnswer>;

Answer answer_of(metadata::StoredMetadata stored, bool with_revision) {
  return Answer{{std::move(stored.response.metadata),
                 with_revision ? std::optional<std::string>(std::move(stored.revision)) : std::nullopt,
                 std::move(stored.response.source_issues)}};
}

RouteResult run_metadata_get(backend_session::BackendServices& services, std::string_view name,
                             const std::optional<json::Value>& args) {
  // No value means no guard; any value, null included, is decoded.
  metadata::MetadataGetArgs parsed;
  if (args) {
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
  auto stored = metadata::metadata_get(*data_dir);
  if (!stored) return std::unexpected(metadata::to_command_error(stored.error()));
  return answer_record(name, answer_of(std::move(*stored), parsed.with_revision));
}

using SetAnswer = expanded_metadata::KeyOrdered<metadata::MetadataSetAnswer>;

// The document written is the one sent but for `updated_at` (and the version it always gets).
bool same_but_updated_at(const expanded_metadata::ExpandedMetadataFile& written,
                         const expanded_metadata::ExpandedMetadataFile& sent) {
  return written.animals == sent.animals && written.stations == sent.stations && written.devices == sent.devices;
}

// The answer's text as metadata_set writes it alongside the file: the document (or its `updated_at`
// alone) with the revision once the file's text has given it and the issues, keys ascending as the
// record writes them.
std::optional<AnswerText> write_set_answer(const MetadataResponse& response, const std::function<std::string()>& revision,
                                           bool with_revision, bool document_omitted) {
  auto written = detail::write_answer_text<SetAnswer>([&](detail::SortedCompactWriter& writer) {
    writer.begin_object();
    if (!document_omitted) {
      writer.key("metadata");
      expanded_metadata::key_ordered::write(writer, response.metadata);
    }
    if (with_revision) {
      writer.key("revision");
      writer.string(revision());
    }
    writer.key("source_issues");
    expanded_metadata::key_ordered::write(writer, response.source_issues);
    if (document_omitted) {
      writer.key("updated_at");
      expanded_metadata::key_ordered::write(writer, response.metadata.updated_at);
    }
    writer.end_object();
  });
  if (!written) return std::nullopt;
  return std::move(*written);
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
  // What was sent, kept only to be compared with what is written.
  std::optional<expanded_metadata::ExpandedMetadataFile> sent;
  if (parsed->omit_unchanged_metadata) sent = parsed->metadata;
  bool document_omitted = false;
  // The answer's text is written while the file is (the two take about as long), the same bytes
  // the record gives when written after.
  std::optional<AnswerText> text;
  const bool with_revision = parsed->with_revision;
  auto saved = metadata::metadata_set(
      services.metadata_mutation_lock(), *data_dir, std::move(parsed->metadata), parsed->expected_revision,
      [&](const MetadataResponse& response, const std::function<std::string()>& revision) {
        document_omitted = sent && same_but_updated_at(response.metadata, *sent);
        sent.reset();
        text = write_set_answer(response, revision, with_revision, document_omitted);
      });
  if (!saved) return std::unexpected(metadata::to_command_error(saved.error()));
  services.invalidate_records_queries();
  metadata::MetadataSetAnswer answer{
      std::nullopt, with_revision ? std::optional<std::string>(std::move(saved->revision)) : std::nullopt,
      std::move(saved->response.source_issues), std::nullopt};
  if (document_omitted) {
    answer.updated_at = saved->response.metadata.updated_at;
  } else {
    answer.metadata = std::move(saved->response.metadata);
  }
  return CommandAnswer::of_record(name, SetAnswer{std::move(answer)}, std::move(text));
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
  auto stored = expanded_metadata::read_file_revised(data_dir);
  if (!stored) return std::unexpected(stored.error());
  auto response = expanded_metadata::normalize_and_validate(std::move(stored->document),
                                                           expanded_metadata::ValidationScope::persisted_metadata);
  if (!response) return std::unexpected(response.error());
  return StoredMetadata{std::move(*response), std::move(stored->revision)};
}

MetadataResult metadata_set(platform::PoisoningMutex& mutation_lock, const fs::path& data_dir,
                            expanded_metadata::ExpandedMetadataFile document,
                            const std::optional<std::string>& expected_revision, const Alongside& alongside) {
  auto guard = lock_metadata_mutation(mutation_lock);
  if (!guard) return std::unexpected(guard.error());
  if (auto supported = expanded_metadata::unsupported_schema_version(document.schema_version); !supported) {
    return std::unexpected(supported.error());
  }
  if (expected_revision) {
    auto stored = expanded_metadata::stored_revision(data_dir);
    if (!stored) return std::unexpected(stored.error());
    if (*stored != *expected_revision) {
      return std::unexpected(ExpandedMetadataError::invalid_args("metadata_set" + std::string(kStaleRevision)));
    }
  }
  auto response =
      expanded_metadata::normalize_and_validate(std::move(document), expanded_metadata::ValidationScope::command_payload);
  if (!response) return std::unexpected(response.error());
  response->metadata.schema_version = expanded_metadata::kSchemaVersion;
  response->metadata.updated_at = expanded_metadata::utc_now_string();
  // The file's text gives the revision before it is written; `alongside` waits for it only when it
  // asks.
  std::promise<std::expected<std::string, ExpandedMetadataError>> revision_promise;
  auto revision_future = revision_promise.get_future().share();
  std::expected<void, ExpandedMetadataError> written;
  auto write = [&] {
    auto text = expanded_metadata::file_text(response->metadata);
    if (!text) {
      revision_promise.set_value(std::unexpected(text.error()));
      written = std::unexpected(std::move(text.error()));
      return;
    }
    revision_promise.set_value(expanded_metadata::content_revision(*text));
    written = expanded_metadata::write_file_text(data_dir, *text);
  };
  if (alongside) {
    std::jthread writer(write);
    alongside(*response, [&revision_future] {
      const auto& revision = revision_future.get();
      return revision ? *revision : std::string();
    });
  } else {
    write();
  }
  if (!written) return std::unexpected(written.error());
  return StoredMetadata{std::move(*response), *revision_future.get()};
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
