// metadata_import_tag_sheet and metadata_find_devices_from_logs: the route frame around the
// tag-sheet import and the device search. Both hold the project operation lock for the whole
// command; a write also holds the mutation lock and then makes running records queries stop.

#include <algorithm>
#include <string>

#include "core/backend_session/backend_services.h"
#include "core/commands/codec.h"
#include "core/commands/metadata_commands.h"
#include "core/metadata_log_devices/metadata_log_devices.h"

namespace corv::commands::metadata {
namespace {

namespace fs = std::filesystem;
using expanded_metadata::ExpandedMetadataError;
using expanded_metadata::ExpandedMetadataFile;

// Updates the stored metadata document from a workbook or from the open records database. Each
// command first takes the project operation lock and passes its guards, then reads the document,
// works out the new content and saves only if there is something to save. The mutation lock is
// taken later, by the import for its second read and write and by metadata_set for the search.
// Running records queries are invalidated only after a successful write. Both reads of the import
// go through one helper, so an unsupported schema version is refused each time before the content
// is used.
std::expected<expanded_metadata::RevisedDocument, ExpandedMetadataError> read_supported(const fs::path& data_dir) {
  auto stored = expanded_metadata::read_file_revised(data_dir);
  if (!stored) return stored;
  if (auto supported = expanded_metadata::unsupported_schema_version(stored->document.schema_version); !supported) {
    return std::unexpected(supported.error());
  }
  return stored;
}

// The tail brings its own separator, a space or a colon, because nothing is put between it and the
// command name.
CommandError blocked(std::string_view name, std::string_view tail) {
  return CommandError::blocked(std::string(name) + std::string(tail));
}

// The records database of the open project with detections in it, or the refusal.
std::expected<records_db::RecordsDb, CommandError> searchable_records(backend_session::BackendServices& services,
                                                                      std::string_view name) {
  switch (services.records_db_state()) {
    case backend_session::RecordsDbState::closed:
      return std::unexpected(blocked(name, " requires an open records database."));
    case backend_session::RecordsDbState::recovery_required:
      return std::unexpected(blocked(
          name, ": dataset database needs repair: " + services.records_db_recovery_reason().value_or("records database requires repair")));
    case backend_session::RecordsDbState::ready:
      break;
  }
  // The state was ready, yet the database itself may still be absent, so this gets the same
  // refusal as the closed state.
  auto db = services.current_records_db();
  if (!db) return std::unexpected(blocked(name, " requires an open records database."));
  if (!db->has_det_records()) return std::unexpected(blocked(name, " requires a Dataset with DET records."));
  return std::move(*db);
}

}  // namespace

std::expected<TagSheetImport, ExpandedMetadataError> import_tag_sheet(platform::PoisoningMutex& mutation_lock,
                                                                      const fs::path& data_dir, const fs::path& workbook) {
  // Only the outcome of this read matters, its document is dropped. It refuses an unreadable or
  // unsupported file before the workbook is opened.
  if (auto stored = read_supported(data_dir); !stored) return std::unexpected(stored.error());
  auto table = metadata_tag_sheet_import::open_tag_sheet_file(workbook);
  if (!table) return std::unexpected(ExpandedMetadataError::invalid_args(table.error()));
  // Taken only after the workbook has been read, so other saves need not wait for that. The guard
  // lives to the end of the function and so covers the read, the merge and the write.
  auto guard = lock_metadata_mutation(mutation_lock);
  if (!guard) return std::unexpected(guard.error());
  // Another save may have replaced the file while the workbook was being read. Merging into the
  // first read would silently undo that save.
  auto stored = read_supported(data_dir);
  if (!stored) return std::unexpected(stored.error());
  // Normalises a copy, because the document as read is needed unchanged for the comparison that
  // decides on writing.
  ExpandedMetadataFile normalised = stored->document;
  expanded_metadata::normalize(normalised);
  auto before = expanded_metadata::validate(normalised, expanded_metadata::ValidationScope::persisted_metadata);
  if (!before) return std::unexpected(before.error());
  ExpandedMetadataFile merged = before->metadata;
  auto summary = metadata_tag_sheet_import::import_tag_sheet(merged, *table);
  if (!summary) return std::unexpected(ExpandedMetadataError::invalid_args(summary.error()));
  // Checks the document again with the sheet's values in it. A failure here returns before the
  // write, so the stored file stays as it was.
  auto after = expanded_metadata::validate(merged, expanded_metadata::ValidationScope::persisted_metadata);
  if (!after) return std::unexpected(after.error());
  TagSheetImport out;
  out.result.source_issues = before->source_issues;
  // Joins both issue lists without repeats, the earlier ones first: A, B before and B, C after
  // give A, B, C. An issue that the merge has removed is still reported.
  for (const auto& issue : after->source_issues) {
    if (std::find(out.result.source_issues.begin(), out.result.source_issues.end(), issue) == out.result.source_issues.end()) {
      out.result.source_issues.push_back(issue);
    }
  }
  out.result.metadata = std::move(after->metadata);
  out.result.metadata.schema_version = expanded_metadata::kSchemaVersion;
  out.result.import = *summary;
  // Starts as the revision that was read, which remains right if nothing is written; a write
  // replaces it below.
  out.revision = std::move(stored->revision);
  // The first test finds changes made by the merge, the second those made by normalising and
  // validating. The time is set only inside the branch: set earlier, it would make the documents
  // differ on its own and force a write for a sheet that adds nothing.
  if (out.result.metadata != before->metadata || before->metadata != stored->document) {
    out.result.metadata.updated_at = expanded_metadata::utc_now_string();
    auto written = expanded_metadata::write_file(data_dir, out.result.metadata);
    if (!written) return std::unexpected(written.error());
    out.written = true;
    out.revision = std::move(*written);
  }
  return out;
}

CommandResult run_import_tag_sheet(backend_session::BackendServices& services, std::string_view name,
                                   const std::optional<json::Value>& args) {
  auto parsed = parse_args<MetadataImportTagSheetArgs>(name, args);
  if (!parsed) return std::unexpected(parsed.error());
  auto lock = services.lock_project_operation(name);
  if (!lock) return std::unexpected(lock.error());
  // A missing root is refused here because project_guard compares roots only when one is given,
  // and this command may write.
  if (!parsed->expected_project_root) return std::unexpected(blocked(name, " requires an expected project root guard."));
  if (auto r = project_guard(services, name, parsed->expected_project_root,
                             " was ignored because the active project changed before the metadata import completed.");
      !r) {
    return std::unexpected(r.error());
  }
  auto data_dir = services.require_open_data_dir(name);
  if (!data_dir) return std::unexpected(data_dir.error());
  auto imported = import_tag_sheet(services.metadata_mutation_lock(), *data_dir, parsed->path);
  if (!imported) return std::unexpected(to_command_error(imported.error()));
  // An import that left the file alone does not disturb running queries.
  if (imported->written) services.invalidate_records_queries();
  if (parsed->with_revision) imported->result.revision = std::move(imported->revision);
  return serialize_result(name, imported->result);
}

CommandResult run_find_devices_from_logs(backend_session::BackendServices& services, std::string_view name,
                                         const std::optional<json::Value>& args) {
  auto parsed = parse_args<MetadataFindDevicesFromLogsArgs>(name, args);
  if (!parsed) return std::unexpected(parsed.error());
  auto lock = services.lock_project_operation(name);
  if (!lock) return std::unexpected(lock.error());
  // Applying demands a project root, while a preview may omit it. A root sent with a preview is
  // still checked.
  if (parsed->apply || parsed->expected_project_root) {
    if (!parsed->expected_project_root) return std::unexpected(blocked(name, " apply requires an expected project root guard."));
    if (auto r = project_guard(
            services, name, parsed->expected_project_root,
            " was ignored because the active project changed before receiver-log device mining completed.");
        !r) {
      return std::unexpected(r.error());
    }
  }
  auto db = searchable_records(services, name);
  if (!db) return std::unexpected(db.error());
  if (parsed->apply && !parsed->expected_records_build_id) {
    return std::unexpected(blocked(name, " apply requires an expected records build guard."));
  }
  // A preview may leave out the build id, but one that is given must match, so results are not
  // reported for a Dataset other than the one the caller meant.
  if (parsed->expected_records_build_id && *parsed->expected_records_build_id != db->records_build_id()) {
    return std::unexpected(
        blocked(name, " was ignored because the Dataset changed before receiver-log device mining completed."));
  }
  auto data_dir = services.require_open_data_dir(name);
  if (!data_dir) return std::unexpected(data_dir.error());
  auto stored = metadata_get(*data_dir);
  if (!stored) return std::unexpected(to_command_error(stored.error()));
  // Only an absent count falls back to 2; an explicit 0 is passed on as 0.
  auto plan = metadata_log_devices::find_devices_from_logs(stored->response.metadata, *db,
                                                           parsed->min_external_detection_count.value_or(2));
  if (!plan) return std::unexpected(CommandError::internal(plan.error().message));
  // Holds the document as stored, not as planned, so a preview shows the current metadata beside
  // the proposed changes. Only the preview is moved out of the plan; its metadata is still needed
  // for the save.
  metadata_log_devices::MetadataFindDevicesFromLogsResult answer{stored->response.metadata,
                                                                 stored->response.source_issues,
                                                                 std::move(plan->preview), std::nullopt};
  if (parsed->with_revision) answer.revision = stored->revision;
  if (!parsed->apply) return serialize_result(name, answer);
  // Conflicts are part of a preview's normal answer and become a refusal only when applying,
  // before anything is written.
  if (!answer.preview.conflicts.empty()) {
    return std::unexpected(blocked(
        name, " found receiver-log device conflicts. Resolve the conflicts before applying device mining."));
  }
  const auto& s = answer.preview.summary;
  // With all three counts at 0 there is nothing to save, so the answer equals the preview and the
  // file keeps its updated_at. A single update, 0 + 1 + 0, is enough to go on to the save.
  if (s.receiver_device_create_count + s.receiver_device_update_count + s.anonymous_device_create_count == 0) {
    return serialize_result(name, answer);
  }
  // metadata_set takes the mutation lock itself, so the search above runs without holding it.
  auto saved = metadata_set(services.metadata_mutation_lock(), *data_dir, std::move(plan->metadata));
  if (!saved) return std::unexpected(to_command_error(saved.error()));
  services.invalidate_records_queries();
  // Replaces the document, issues and revision read earlier with those of the save, so the caller
  // gets the new updated_at and a revision that matches the file as written.
  answer.metadata = std::move(saved->response.metadata);
  answer.source_issues = std::move(saved->response.source_issues);
  if (parsed->with_revision) answer.revision = std::move(saved->revision);
  return serialize_result(name, answer);
}

}  // namespace corv::commands::metadata
