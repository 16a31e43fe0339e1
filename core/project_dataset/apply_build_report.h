#pragma once

// What a records build of a Dataset update loads and how it reports it: the ingest inputs of the
// included files, the per-file outcome of the build (status, record count, diagnostics), the file
// results the Dataset receipt keeps, and the new project state an update publishes — for a records
// change and for a baseline-only update.
//
// A file's record count is the number of its rows loaded into the nine record tables (record types
// the database does not load are neither stored nor counted), so the receipt agrees with the
// database's `_project_file` rows.
//
// Everything here is pure except `ingest_inputs`, which reads file metadata (never contents).
// Failures are coded `JsonFileError`s; where one carries a path it is the project folder joined
// with the key.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <span>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/files/inspection_records.h"
#include "core/project_control/build_receipt.h"
#include "core/project_control/json_file_error.h"
#include "core/project_control/project_state.h"
#include "core/records_db/ingest.h"

namespace corv::apply_publication {

using project_json::JsonFileError;
using project_state::ProjectControlState;

// The project-file id of a key: FNV-1a 32-bit over its bytes, 0 replaced by 1. The same key gives
// the same id in every build.
std::uint32_t project_file_id_of(std::string_view key);

// One `IngestInput` per included path whose observation is problem-free and fingerprinted (others
// are skipped: the build report shows them), after checking that it is accepted
// (`dangling_reference`), has reviewed filesystem evidence and that the file still has exactly that
// evidence (`stale_file_observation`). Files are not read.
std::expected<std::vector<records_db::IngestInput>, JsonFileError> ingest_inputs(
    const std::filesystem::path& project_folder, const ProjectControlState& state,
    const std::set<std::string>& included_paths);

// One included path's result in a build.
struct RecordsBuildEntry {
  std::string path;
  project_state::ProjectFileDiagnosticStatus status = project_state::ProjectFileDiagnosticStatus::loaded;
  std::uint64_t record_count = 0;
  std::vector<files::DiagnosticWire> diagnostics;
  bool operator==(const RecordsBuildEntry&) const = default;
};

struct RecordsBuildOutcome {
  std::string records_build_id;
  std::vector<RecordsBuildEntry> entries;  // one per included path, in path order
  project_state::RecordsBuildSummary summary;
  bool operator==(const RecordsBuildOutcome&) const = default;
};

// The outcome of each included path: its scan problem (unavailable at the resolution stage, else
// load_failed), the ingest's failure ("record_parse_error"), loaded with the file's record count, or
// not loaded ("not_loaded"); and the summary. A path that is not accepted or has no observation
// fails (`dangling_reference`).
std::expected<RecordsBuildOutcome, JsonFileError> build_outcome(const std::set<std::string>& included_paths,
                                                                const ProjectControlState& state,
                                                                const records_db::IngestResult& ingest,
                                                                std::string_view records_build_id);

// The receipt's file results, ascending by path: each entry with the record identity of the bytes
// the ingest read completely, else the identity of the path's observation.
std::vector<project_state::RecordsBuildFileResult> records_build_file_results(const ProjectControlState& state,
                                                                              const RecordsBuildOutcome& outcome,
                                                                              const records_db::IngestResult& ingest);

// The project state an update publishes, in the parts the writer assembles.
struct NewProjectState {
  project_state::ProjectStateHeader header;
  project_state::ProjectStateStagingSection staging;
  project_state::ProjectStateDatasetSection receipt;

  // Puts the revision, registry, staging and receipt into `state` (the scan cache stays).
  void apply_to(ProjectControlState& state) const;
};

// The build's identities and time, as the build row records them.
struct RecordsBuildFacts {
  std::string records_build_id;
  std::string now_text;  // `built_at`, and the new `applied_at` where one is made
  project_state::IdentityObject parser_identity = project_state::IdentityObject::current_parser();
  project_state::IdentityObject ingestion_engine_identity = project_state::IdentityObject::current_ingestion_engine();
};

// A records change: the dataset-relevant files as registry, no queued choice, and the new receipt
// with this build's id, time, identities and report. With `baseline_change` (or a Dataset recovery
// text) a new revision, `applied_at` and accepted scan evidence; otherwise those stay as they are.
NewProjectState compose_records_change(const ProjectControlState& state, const RecordsBuildFacts& build,
                                       std::vector<project_state::RecordsBuildFileResult> file_results,
                                       bool baseline_change);

// A baseline-only update: a new revision, registry and staging as for a records change, and the
// current receipt with `applied_at` `now_text` and the new accepted scan evidence.
NewProjectState compose_baseline_only(const ProjectControlState& state, std::string_view now_text);

// path -> {"record-identity-v1", the file's fingerprint, no facts} for every ingest outcome whose
// fingerprint is complete, loaded or not; a later outcome of the same path wins.
std::map<std::string, project_state::RecordIdentity> record_identities_by_path(
    std::span<const records_db::FileIngestOutcome> outcomes);

}  // namespace corv::apply_publication
