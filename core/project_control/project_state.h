#pragma once

// "project-state.json" — the accepted project state: the accepted files and their inclusion, the
// inclusion changes queued but not applied, and the Dataset receipt describing the published records
// database — and the loading of a control directory into one validated `ProjectControlState`.
//
// Every path in the document is a canonical project file path (see project_paths.h); paths compare
// and sort as byte strings. Time texts (YYYY-MM-DDTHH:MM:SSZ) are never parsed, only required to be
// non-blank. Readers accept any key order: a membership update rewrites the document from a value tree
// whose keys are sorted at every level.
//
// Loading reads, never writes. Every failure is a coded `JsonFileError` carrying the path of the
// document it concerns (canonical-path failures carry none), or the strict reader's failure.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/json/codec.h"
#include "core/json/value.h"
#include "core/project_control/build_receipt.h"
#include "core/project_control/json_file_error.h"
#include "core/project_control/scan_cache.h"

namespace corv::project_state {

using project_json::JsonFileError;

inline constexpr std::string_view kInitialProjectRevision = "project-rev-initial";
inline constexpr std::string_view kInitialRecordsBuildId = "records-build-initial";

// ---- Records of the document ----

struct AcceptedFileRecord {
  std::string path;
  bool included = false;  // part of the Dataset, or accepted but excluded
  bool operator==(const AcceptedFileRecord&) const = default;
};

struct ProjectStateRegistrySection {
  std::vector<AcceptedFileRecord> accepted_files;  // order preserved; a path at most once
  bool operator==(const ProjectStateRegistrySection&) const = default;
};

// Queued inclusion per accepted path; each differs from that file's current `included`.
struct ProjectStateStagingSection {
  std::map<std::string, bool> queued_inclusion_choices_by_path;
  bool operator==(const ProjectStateStagingSection&) const = default;

  // {"queued_inclusion_choices_by_path": {path: included, ...}}.
  json::Value to_value() const;
  json::Value into_value() &&;
};

// The Dataset receipt in memory. `applied_at` and `built_at` are absent only before a new control
// directory's first write; a receipt is written only with both present and non-blank.
struct ProjectStateDatasetSection {
  std::string records_build_id;
  std::optional<std::string> applied_at;
  std::optional<std::string> built_at;
  IdentityObject parser_identity;
  IdentityObject ingestion_engine_identity;
  RecordsBuildReport records_build_report;
  scan_cache::ObservationMap accepted_scan_evidence_by_path;  // the baseline later scans compare with
  bool operator==(const ProjectStateDatasetSection&) const = default;

  // "records-build-initial", this build's identities, no times, an empty report and no evidence.
  static ProjectStateDatasetSection initial();
};

// The Dataset receipt as the document holds it: both times plain, required texts.
struct DatasetReceiptDocument {
  std::string records_build_id;
  std::string applied_at;
  std::string built_at;
  IdentityObject parser_identity;
  IdentityObject ingestion_engine_identity;
  RecordsBuildReport records_build_report;
  scan_cache::ObservationMap accepted_scan_evidence_by_path;
  bool operator==(const DatasetReceiptDocument&) const = default;
};

// The head of the document that travels with the registry.
struct ProjectStateHeader {
  std::uint32_t schema_version = 1;
  std::string accepted_project_revision;
  std::vector<AcceptedFileRecord> accepted_files;
  bool operator==(const ProjectStateHeader&) const = default;
};

// The whole document, in written key order.
struct ProjectStateFile {
  std::uint32_t schema_version = 1;
  std::string accepted_project_revision;
  ProjectStateRegistrySection registry;
  ProjectStateStagingSection staging;
  DatasetReceiptDocument dataset;
  bool operator==(const ProjectStateFile&) const = default;
};

// Schema version 1, "project-rev-initial", no accepted files.
ProjectStateHeader initial_header();

// ---- Loaded state and what is derived from it ----

struct ProjectControlState {
  std::uint32_t schema_version = 1;
  std::string accepted_project_revision;
  std::vector<AcceptedFileRecord> accepted_files;
  std::map<std::string, bool> queued_inclusion_choices_by_path;
  ProjectStateDatasetSection receipt;  // the initial receipt when repair set the stored one aside
  scan_cache::SharedScanCache scan_cache;  // shared with other states loaded from the same scan-cache text
  // Only in repair mode: the display text of the failure that set the stored receipt aside.
  std::optional<std::string> repair_reason;

  ProjectStateHeader header() const;
  ProjectStateStagingSection staging() const;

  // True when the state has no repair reason, `path` is a governed receiver-log path, the scan cache
  // holds a completed full scan and no observation for `path`.
  bool is_unreceipted_scope_path(std::string_view path) const;
  bool is_missing_in_scan(std::string_view path) const { return is_unreceipted_scope_path(path); }
};

// The three pending-sync flags of the Files review, in order.
struct PendingSyncFlags {
  bool sync_needed = false;           // either of the next two
  bool dataset_sync_needed = false;   // a file row has add, remove, refresh or retry pending
  bool registry_sync_needed = false;  // queued choices, missing-file cleanup paths, or scan evidence
                                      // that differs from the accepted evidence
  bool operator==(const PendingSyncFlags&) const = default;
};

struct DatasetStatus {
  std::string dataset_name = "dataset_default";
  std::string accepted_project_revision;
  std::string records_build_id;
  std::optional<std::string> last_scan_time;  // the completed full scan's completed_at
  std::optional<std::string> last_sync_time;  // applied_at, else built_at
  PendingSyncFlags pending;
  bool operator==(const DatasetStatus&) const = default;
};

// What a records database must match: loaded files sorted by path, the summary's record count, and
// the number of file results (saturating at 4294967295).
struct RecordsReceipt {
  std::string accepted_project_revision;
  std::string records_build_id;
  std::vector<RecordsProjectFileReceipt> project_files;
  std::uint64_t record_count = 0;
  std::uint32_t file_result_count = 0;
  bool operator==(const RecordsReceipt&) const = default;
};

// What loading needs from the Dataset layer above the project store. An empty function means
// "nothing to do": no interrupted publication to recover, no pending Dataset action.
struct DatasetHooks {
  std::function<std::expected<void, JsonFileError>(const std::filesystem::path& control_dir)>
      recover_interrupted_scan;
  std::function<std::expected<void, JsonFileError>(const std::filesystem::path& control_dir)>
      recover_interrupted_apply;
  std::function<PendingSyncFlags(const ProjectControlState&)> pending_sync_flags;
};

DatasetStatus dataset_status(const ProjectControlState& state, const DatasetHooks& hooks = {});

// Accepted files with each queued choice applied (choices for unlisted paths ignored), by path.
std::vector<AcceptedFileRecord> effective_accepted_files(const ProjectControlState& state);
// The effective files without the excluded ones for which `is_unreceipted_scope_path` holds.
std::vector<AcceptedFileRecord> dataset_relevant_files(const ProjectControlState& state);
// Paths of the effective files whose inclusion is true.
std::set<std::string> effective_included_path_set(const ProjectControlState& state);
inline std::set<std::string> effective_accepted_path_set(const ProjectControlState& state) {
  return effective_included_path_set(state);
}
// Each dataset-relevant path's evidence: the scan cache's observation, unless it records the
// resolution-stage "not_found" problem; else the receipt's accepted evidence; neither: left out.
scan_cache::ObservationMap included_observations(const ProjectControlState& state);

// ---- Loading ----

// Reads and validates "project-state.json" (the scan cache is left empty). With `repair`, an
// unusable Dataset receipt is replaced by the initial one and its failure kept as `repair_reason`;
// a document that cannot be read, or whose registry or staging is wrong, always fails.
std::expected<ProjectControlState, JsonFileError> load(const std::filesystem::path& control_dir, bool repair);

// `load`, then the scan cache (missing or unusable: the empty cache, never a failure), then the
// cross-checks of receipt, registry and scan cache; with `repair` a failure with a records-recovery
// code sets the receipt aside as `load` does.
// The last successful load is kept with the two files' exact texts and handed out again while both
// files hold those same bytes, so repeated loads of an unchanged directory do not parse it again.
std::expected<ProjectControlState, JsonFileError> load_control_state(const std::filesystem::path& control_dir,
                                                                     bool repair);

// A loaded state with the number of the load that parsed it: every fresh parse gets a new number
// and a load answered from the kept state gets that state's number, so two equal numbers always
// mean the same state (same directory, flag and texts). Numbers start at 1 and never repeat.
// The state is shared with the kept load and never changed; a caller that needs its own copy to
// change uses `load_control_state`.
struct NumberedControlState {
  std::shared_ptr<const ProjectControlState> state;
  std::uint64_t number = 0;
};

// `load_control_state` with the number of the state it gives.
std::expected<NumberedControlState, JsonFileError> load_numbered_control_state(
    const std::filesystem::path& control_dir, bool repair);

// Finishes an interrupted scan publication, then an interrupted apply, then `load_control_state`.
std::expected<ProjectControlState, JsonFileError> recover_and_load_with_flag(const std::filesystem::path& control_dir,
                                                                             bool repair, const DatasetHooks& hooks);
std::expected<ProjectControlState, JsonFileError> recover_and_load(const std::filesystem::path& control_dir,
                                                                   const DatasetHooks& hooks);
// `recover_and_load_with_flag` with the number of the state it gives.
std::expected<NumberedControlState, JsonFileError> recover_and_load_numbered(const std::filesystem::path& control_dir,
                                                                             bool repair, const DatasetHooks& hooks);

// `load_control_state` with repair on and no recovery: the status and the repair reason.
std::expected<std::pair<DatasetStatus, std::optional<std::string>>, JsonFileError> load_dataset_status(
    const std::filesystem::path& control_dir, const DatasetHooks& hooks = {});

// `load` with repair off, reduced to what a records database must match.
std::expected<RecordsReceipt, JsonFileError> load_records_receipt(const std::filesystem::path& control_dir);

// ---- Validation of the sections (also used by the Dataset workflows before they publish) ----

// Schema version 1, non-blank revision, canonical and unique accepted paths.
std::expected<void, JsonFileError> validate_registry(const std::filesystem::path& control_dir,
                                                     const ProjectStateHeader& header);
// Canonical keys, each an accepted path whose `included` differs from the queued choice.
std::expected<void, JsonFileError> validate_staging(const std::filesystem::path& control_dir,
                                                    const ProjectStateHeader& header,
                                                    const ProjectStateStagingSection& staging);
// Canonical evidence keys, each an accepted path.
std::expected<void, JsonFileError> validate_accepted_scan_evidence(const std::filesystem::path& control_dir,
                                                                   const ProjectStateHeader& header,
                                                                   const ProjectStateDatasetSection& receipt);
// The receipt's own rules: texts, identities, evidence observations, file results, summary.
std::expected<void, JsonFileError> validate_receipt(const std::filesystem::path& control_dir,
                                                    const ProjectStateDatasetSection& receipt);
// Registry and staging; unless `repair`, then the receipt, its evidence keys against the registry
// and its build-report paths against the included accepted paths.
std::expected<void, JsonFileError> validate_receipt_against_registry(const std::filesystem::path& control_dir,
                                                                     const ProjectStateHeader& header,
                                                                     const ProjectStateStagingSection& staging,
                                                                     const ProjectStateDatasetSection& receipt,
                                                                     bool repair);

// True exactly for the fifteen failure codes that put a project into records recovery.
bool is_records_recovery_error_code(std::string_view code);

// Coded failure with the path of "project-state.json" in `control_dir`.
JsonFileError receipt_failure(const std::filesystem::path& control_dir, std::string_view code, std::string message);

// ---- Writing ----

// The document to write from its three parts. `applied_at`, then `built_at`, must be present
// ("project-state dataset NAME is required before publication") and non-blank ("... must not be
// empty before publication"), code `malformed_dataset_receipt`; nothing is written on failure.
std::expected<ProjectStateFile, JsonFileError> assemble_for_write(const ProjectStateHeader& header,
                                                                  const ProjectStateStagingSection& staging,
                                                                  const ProjectStateDatasetSection& receipt);
// A copy of `applied_at` or `built_at` (by `field`), refused as `assemble_for_write` refuses it.
std::expected<std::string, JsonFileError> require_receipt_text(const ProjectStateDatasetSection& receipt,
                                                               std::string_view field);

// Assembles and writes "project-state.json" in `control_dir` atomically.
std::expected<void, JsonFileError> write_sections(const std::filesystem::path& control_dir,
                                                  const ProjectStateHeader& header,
                                                  const ProjectStateStagingSection& staging,
                                                  const ProjectStateDatasetSection& receipt);
std::expected<void, JsonFileError> write(const std::filesystem::path& control_dir, const ProjectControlState& state);

// ---- Identifiers and times ----

// The current UTC time as YYYY-MM-DDTHH:MM:SSZ (whole seconds); a clock before the epoch gives
// "1970-01-01T00:00:00Z".
std::string utc_now_string();
// The UTC text of `seconds` since the epoch (negative counts as 0).
std::string utc_text_of(std::int64_t seconds);
// Nanoseconds since the epoch, 0 before it.
std::uint64_t unix_nanos_now();
// "project-rev-" + `unix_nanos_now()` in decimal; two revisions drawn in one process always differ.
std::string new_project_revision();

}  // namespace corv::project_state

namespace corv::json {

template <>
struct Record<project_state::AcceptedFileRecord> {
  using T = project_state::AcceptedFileRecord;
  static constexpr std::string_view name = "AcceptedFileRecord";
  static constexpr auto unknown_keys = UnknownKeys::reject;
  static constexpr auto fields = std::tuple{field("path", &T::path), field("included", &T::included)};
};

template <>
struct Record<project_state::ProjectStateRegistrySection> {
  using T = project_state::ProjectStateRegistrySection;
  static constexpr std::string_view name = "ProjectStateRegistrySection";
  static constexpr auto unknown_keys = UnknownKeys::reject;
  static constexpr auto fields = std::tuple{field("accepted_files", &T::accepted_files)};
};

template <>
struct Record<project_state::ProjectStateStagingSection> {
  using T = project_state::ProjectStateStagingSection;
  static constexpr std::string_view name = "ProjectStateStagingSection";
  static constexpr auto unknown_keys = UnknownKeys::reject;
  static constexpr auto fields = std::tuple{field("queued_inclusion_choices_by_path", &T::queued_inclusion_choices_by_path)};
};

template <>
struct Record<project_state::DatasetReceiptDocument> {
  using T = project_state::DatasetReceiptDocument;
  static constexpr std::string_view name = "ProjectStateDatasetSection";
  static constexpr auto unknown_keys = UnknownKeys::reject;
  static constexpr auto fields = std::tuple{
      field("records_build_id", &T::records_build_id),
      field("applied_at", &T::applied_at),
      field("built_at", &T::built_at),
      field("parser_identity", &T::parser_identity),
      field("ingestion_engine_identity", &T::ingestion_engine_identity),
      field("records_build_report", &T::records_build_report),
      field("accepted_scan_evidence_by_path", &T::accepted_scan_evidence_by_path)};
};

template <>
struct Record<project_state::ProjectStateFile> {
  using T = project_state::ProjectStateFile;
  static constexpr std::string_view name = "ProjectStateFile";
  static constexpr auto unknown_keys = UnknownKeys::reject;
  static constexpr auto fields =
      std::tuple{field("schema_version", &T::schema_version),
                 field("accepted_project_revision", &T::accepted_project_revision),
                 field("registry", &T::registry), field("staging", &T::staging), field("dataset", &T::dataset)};
};

}  // namespace corv::json
