// Values derived from a loaded state, and writing the state back.

#include <algorithm>

#include "core/project_control/project_control.h"
#include "core/project_control/project_json.h"
#include "core/project_control/project_paths.h"
#include "core/project_control/project_state.h"
#include "core/project_control/validate_common.h"

namespace corv::project_state {

namespace fs = std::filesystem;

// Absence from the observation map means something only after a completed full scan; before one,
// every path would look unobserved. In repair mode the stored receipt has been set aside, so the
// answer is false for any path.
bool ProjectControlState::is_unreceipted_scope_path(std::string_view path) const {
  return !repair_reason && project_paths::is_governed_receiver_log_path(path) &&
         scan_cache->latest_completed_full_scan.has_value() &&
         !scan_cache->file_observations_by_path.contains(std::string(path));
}

DatasetStatus dataset_status(const ProjectControlState& state, const DatasetHooks& hooks) {
  DatasetStatus status;
  status.accepted_project_revision = state.accepted_project_revision;
  status.records_build_id = state.receipt.records_build_id;
  if (const auto& scan = state.scan_cache->latest_completed_full_scan) {
    status.last_scan_time = scan->completed_at;
  }
  // The time of applying wins over the time of building; a receipt holding only built_at reports
  // that one.
  status.last_sync_time = state.receipt.applied_at ? state.receipt.applied_at : state.receipt.built_at;
  // The hook is optional; without it the pending flags keep their default values.
  if (hooks.pending_sync_flags) {
    status.pending = hooks.pending_sync_flags(state);
  }
  return status;
}

// Works on a copy, so queued choices show in the result while the state keeps them separate from
// the accepted records.
std::vector<AcceptedFileRecord> effective_accepted_files(const ProjectControlState& state) {
  std::vector<AcceptedFileRecord> files = state.accepted_files;
  for (auto& file : files) {
    // A queued choice replaces the accepted one in either direction; a choice for a path that is
    // not accepted has no effect, since only accepted files are visited.
    if (const auto queued = state.queued_inclusion_choices_by_path.find(file.path);
        queued != state.queued_inclusion_choices_by_path.end()) {
      file.included = queued->second;
    }
  }
  std::ranges::stable_sort(files, {}, &AcceptedFileRecord::path);
  return files;
}

std::vector<AcceptedFileRecord> dataset_relevant_files(const ProjectControlState& state) {
  std::vector<AcceptedFileRecord> files = effective_accepted_files(state);
  // Both conditions are needed: an excluded file the last scan did observe stays, and so does an
  // included file without an observation.
  std::erase_if(files, [&](const AcceptedFileRecord& file) {
    return !file.included && state.is_unreceipted_scope_path(file.path);
  });
  return files;
}

std::set<std::string> effective_included_path_set(const ProjectControlState& state) {
  std::set<std::string> paths;
  // The unfiltered list is enough, because dataset_relevant_files drops only excluded files, which
  // this set leaves out anyway.
  for (const auto& file : effective_accepted_files(state)) {
    if (file.included) {
      paths.insert(file.path);
    }
  }
  return paths;
}

// Picks one observation per relevant file, preferring the current scan and falling back to the
// evidence accepted with the receipt. Excluded files that are still relevant are covered too, not
// just the included ones.
scan_cache::ObservationMap included_observations(const ProjectControlState& state) {
  scan_cache::ObservationMap observations;
  const auto& scanned = state.scan_cache->file_observations_by_path;
  const auto& accepted = state.receipt.accepted_scan_evidence_by_path;
  for (const auto& file : dataset_relevant_files(state)) {
    const auto current = scanned.find(file.path);
    // A "not_found" entry counts as no current observation, so the file's accepted evidence is
    // used instead. Any other problem is kept as the current observation.
    const bool missing = current != scanned.end() && current->second.problem &&
                         current->second.problem->stage == files::DiagnosticStage::resolution &&
                         current->second.problem->code == "not_found";
    if (current != scanned.end() && !missing) {
      // emplace keeps an existing entry, so if a path occurred twice the first observation would
      // stay.
      observations.emplace(file.path, current->second);
    } else if (const auto baseline = accepted.find(file.path); baseline != accepted.end()) {
      // A file with neither a usable current observation nor accepted evidence gets no entry, so
      // callers cannot assume one for each relevant file.
      observations.emplace(file.path, baseline->second);
    }
  }
  return observations;
}

std::expected<std::string, JsonFileError> require_receipt_text(const ProjectStateDatasetSection& receipt,
                                                               std::string_view field) {
  // Any field name other than "applied_at" selects built_at, so callers must pass one of these two
  // names; the name is also used in the error text.
  const std::optional<std::string>& text = field == "applied_at" ? receipt.applied_at : receipt.built_at;
  const std::string name(field);
  if (!text) {
    return std::unexpected(JsonFileError::coded(
        "malformed_dataset_receipt", "project-state dataset " + name + " is required before publication"));
  }
  if (detail::is_blank(*text)) {
    return std::unexpected(JsonFileError::coded(
        "malformed_dataset_receipt", "project-state dataset " + name + " must not be empty before publication"));
  }
  return *text;
}

// Turns the optional receipt times into the required ones of the file. applied_at is checked
// first, so when both are missing the error names that one.
std::expected<ProjectStateFile, JsonFileError> assemble_for_write(const ProjectStateHeader& header,
                                                                  const ProjectStateStagingSection& staging,
                                                                  const ProjectStateDatasetSection& receipt) {
  auto applied_at = require_receipt_text(receipt, "applied_at");
  if (!applied_at) {
    return std::unexpected(applied_at.error());
  }
  auto built_at = require_receipt_text(receipt, "built_at");
  if (!built_at) {
    return std::unexpected(built_at.error());
  }
  // The members are filled by position, and the two times are both strings: swapping them would
  // still compile and store each under the other's name.
  return ProjectStateFile{header.schema_version,
                          header.accepted_project_revision,
                          {header.accepted_files},
                          staging,
                          {receipt.records_build_id, std::move(*applied_at), std::move(*built_at),
                           receipt.parser_identity, receipt.ingestion_engine_identity, receipt.records_build_report,
                           receipt.accepted_scan_evidence_by_path}};
}

std::expected<void, JsonFileError> write_sections(const fs::path& control_dir, const ProjectStateHeader& header,
                                                  const ProjectStateStagingSection& staging,
                                                  const ProjectStateDatasetSection& receipt) {
  auto document = assemble_for_write(header, staging, receipt);
  // An incomplete receipt stops here, before the writer is called, so the existing state file
  // stays as it was.
  if (!document) {
    return std::unexpected(document.error());
  }
  return project_json::write_project_state_atomic(control_dir / project_control::kProjectStateFileName, *document);
}

// Saves only the header, staging and receipt; the scan cache has its own file and write function,
// and the repair reason is not stored.
std::expected<void, JsonFileError> write(const fs::path& control_dir, const ProjectControlState& state) {
  return write_sections(control_dir, state.header(), state.staging(), state.receipt);
}

}  // namespace corv::project_state
