#pragma once

// The Files review: what the Files view shows of a project, computed as a pure function of a
// `ProjectControlState` that the caller has just loaded (it is never stored). One row per accepted
// file of the registry, in registry order, telling whether the file is in the Dataset now and after
// the queued choices, what the last scan and the last records build saw of it, what applying the
// reviewed change would do to it and which header facts changed since the build; around the rows the
// pending summary, the missing-file cleanup paths, the bulk toggles, the state of the Apply and Scan
// files buttons, the repair facts and the review id an apply must quote back.
//
// The same row builder serves the pending-sync flags of the session's Dataset status and the
// staleness check of an apply, so an apply judges exactly what the user reviewed.
//
// Everything here is pure and cannot fail; callers hold the project operation lock, so the state
// cannot change underneath. The enumeration texts below are the ones written in the review's JSON form
// and hashed into its id.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/files/inspection_records.h"
#include "core/json/codec.h"
#include "core/json/value.h"
#include "core/project_control/json_file_error.h"
#include "core/project_control/project_state.h"

namespace corv::project_dataset {

using project_json::JsonFileError;
using project_state::ProjectControlState;

// ---- Enumerations (index order = declaration order) ----

enum class ReviewInclusion { included, excluded, not_applicable };  // rows use only the first two
enum class QueuedInclusion { included, excluded, none };
enum class ScanEvidenceState { successful, problem, missing, unknown, unsupported, out_of_scope };
enum class RecordsBuildStatus { loaded, load_failed, unavailable, not_attempted };
enum class DatasetAction { none, pending_add, pending_remove, pending_refresh, pending_retry, blocked };
enum class FilePrimaryStatus {
  unsupported,
  out_of_scope,
  missing,
  scan_problem,
  load_failed,
  unavailable,
  scan_required,
};
enum class ProjectControlEffect { none, baseline_update, repair_receipt_replace };
enum class RecordsEffect { none, rebuild, records_only_rebuild, repair_rebuild };
enum class PrimaryAction { none, apply_changes, rebuild_dataset };
enum class ScanState { available, running, blocked_repair_without_dataset_receipt };  // never `running` here

// The persisted diagnostic enumerations, value for value.
using FileDiagnosticSeverity = files::DiagnosticSeverity;
using FileDiagnosticStage = files::DiagnosticStage;

// The JSON text of any enumeration of the review ("pending_add", "scan_required", ...).
template <class E>
std::string_view text_of(E value);

// ---- Records ----

struct FileDiagnostic {
  FileDiagnosticSeverity severity = FileDiagnosticSeverity::error;
  FileDiagnosticStage stage = FileDiagnosticStage::resolution;
  std::string code;
  std::string identity;
  std::string message;
  bool operator==(const FileDiagnostic&) const = default;

  static FileDiagnostic from_wire(const files::DiagnosticWire& wire);
};

// One compared header fact; `previous` and `current` are a JSON text, an unsigned number or null.
struct MetadataHighlight {
  std::string field;
  json::Value previous;
  json::Value current;
  bool operator==(const MetadataHighlight&) const = default;
};

struct ToggleState {
  bool can_set_included_true = false;
  bool can_set_included_false = false;
  std::vector<std::string> disabled_reasons;  // ascending, each once
  bool operator==(const ToggleState&) const = default;

  // Reasons "missing" (missing flag), "scan_scope_problem" (resolution issue) and one per evidence
  // state (problem "scan_problem", missing "missing", unknown "scan_required", unsupported
  // "unsupported", out_of_scope "out_of_scope"), whatever the inclusion. Including is allowed only
  // for an excluded file with successful evidence, not missing and without resolution issue;
  // excluding is allowed for every included file.
  static ToggleState for_row(ReviewInclusion effective_inclusion, bool missing, ScanEvidenceState evidence,
                             bool has_resolution_issue);
};

struct FilesReviewRow {
  std::string path;
  ReviewInclusion effective_inclusion = ReviewInclusion::included;
  ReviewInclusion accepted_inclusion = ReviewInclusion::included;
  QueuedInclusion queued_inclusion = QueuedInclusion::none;
  ScanEvidenceState scan_evidence_state = ScanEvidenceState::unknown;
  DatasetAction dataset_action = DatasetAction::none;
  RecordsBuildStatus records_build_status = RecordsBuildStatus::not_attempted;
  std::optional<std::uint64_t> record_count;        // the build result's, when the report has one
  std::optional<FilePrimaryStatus> primary_status;  // none when nothing calls for attention
  std::optional<json::Value> filesystem_evidence;   // JSON form of the evidence shown
  std::optional<json::Value> inspection;            // JSON form of the evidence shown
  std::vector<FileDiagnostic> diagnostics;
  std::vector<MetadataHighlight> metadata_highlights;  // ascending by field
  ToggleState toggle;
  bool operator==(const FilesReviewRow&) const = default;
};

// The five pending actions, keyed by their texts in ascending byte order.
inline constexpr std::array<DatasetAction, 5> kCountedDatasetActions = {
    DatasetAction::blocked, DatasetAction::pending_add, DatasetAction::pending_refresh,
    DatasetAction::pending_remove, DatasetAction::pending_retry};

struct PendingSummary {
  std::map<std::string, std::uint64_t> dataset_actions;  // always the five keys of kCountedDatasetActions
  ProjectControlEffect project_control_effect = ProjectControlEffect::none;
  RecordsEffect records_effect = RecordsEffect::none;
  std::uint64_t cleanup_path_count = 0;
  bool blocked = false;
  std::vector<std::string> block_codes;  // ascending, each once
  bool operator==(const PendingSummary&) const = default;

  static PendingSummary build(const std::vector<FilesReviewRow>& rows, const ProjectControlState& state,
                              std::uint64_t cleanup_path_count);
};

struct TogglePolicy {
  std::vector<std::string> bulk_set_included_true_paths;   // ascending
  std::vector<std::string> bulk_set_included_false_paths;  // ascending
  bool bulk_set_included_true_enabled = false;
  bool bulk_set_included_false_enabled = false;
  std::vector<std::string> disabled_reasons;  // always empty
  bool operator==(const TogglePolicy&) const = default;

  static TogglePolicy from_rows(const std::vector<FilesReviewRow>& rows);
};

struct ApplyAffordance {
  PrimaryAction primary_action = PrimaryAction::none;
  bool enabled = false;
  bool requires_cleanup_confirmation = false;
  bool blocked = false;
  std::vector<std::string> disabled_reasons;
  bool operator==(const ApplyAffordance&) const = default;

  static ApplyAffordance from_summary(const PendingSummary& summary);
};

struct RecoveryReason {
  std::string code;
  std::string message;
  bool operator==(const RecoveryReason&) const = default;
};

struct RepairContext {
  bool repair_mode = false;
  bool dataset_receipt_usable = true;
  bool dataset_queries_enabled = true;
  std::optional<RecoveryReason> records_db_recovery_reason;  // "dataset_state_recovery_required"
  bool operator==(const RepairContext&) const = default;

  static RepairContext of(const ProjectControlState& state);
};

struct FilesReview {
  std::string files_review_id;  // "files-review-v1:sha256:" + 64 hexadecimal digits
  std::vector<FilesReviewRow> rows;
  PendingSummary pending_summary;
  std::vector<std::string> cleanup_paths;
  TogglePolicy toggle_policy;
  ApplyAffordance apply_affordance;
  ScanState scan_state = ScanState::available;
  RepairContext repair_context;
  bool operator==(const FilesReview&) const = default;

  static FilesReview build(const ProjectControlState& state);
  static std::vector<FilesReviewRow> rows_of(const ProjectControlState& state);

  // Succeeds without an id, or when `files_review_id` equals the id of the review built from `state`
  // byte for byte; otherwise `stale_files_review_id` "Files review is stale; refresh the Files view
  // before updating the Dataset", without a path.
  static std::expected<void, JsonFileError> ensure_current(const ProjectControlState& state,
                                                           const std::optional<std::string>& files_review_id);
};

inline constexpr std::string_view kStaleFilesReviewCode = "stale_files_review_id";
inline constexpr std::string_view kStaleFilesReviewMessage =
    "Files review is stale; refresh the Files view before updating the Dataset";

// ---- What the state implies beyond the rows ----

// The accepted files that are missing in the scan (`is_missing_in_scan`) and effectively excluded,
// in ascending byte order: the records an apply drops from the registry.
std::vector<std::string> missing_cleanup_paths(const ProjectControlState& state);

// Whether an apply would change the accepted baseline or the receipt: a queued choice or a cleanup
// path exists, or some registry file's scan observation differs from its accepted evidence (in
// content for an accepted-included file with a problem-free, fingerprinted observation; in any
// evidence, recorded problem included, for an accepted-excluded file).
bool has_baseline_change(const ProjectControlState& state, std::uint64_t cleanup_path_count);

// The three flags of the session's Dataset status.
struct SyncFlags {
  bool sync_needed = false;           // either of the next two
  bool dataset_sync_needed = false;   // some row is pending_add, pending_remove, pending_refresh or pending_retry
  bool registry_sync_needed = false;  // has_baseline_change
  bool operator==(const SyncFlags&) const = default;
};

SyncFlags pending_sync_flags(const ProjectControlState& state);
// The same from the state's rows already built (`FilesReview::rows_of(state)`).
SyncFlags pending_sync_flags(const ProjectControlState& state, const std::vector<FilesReviewRow>& rows);

// One accepted file with the evidence a row shows for it (zeros and absent facts when none).
struct AcceptedFileEvidence {
  std::filesystem::path path;
  std::uint64_t size_bytes = 0;
  std::int64_t mtime_unix_seconds = 0;
  std::uint32_t mtime_nanos = 0;
  files::InspectionResult inspection;
  bool operator==(const AcceptedFileEvidence&) const = default;
};

// The effective accepted files that are not missing in the scan, with their shown evidence, sorted
// by path component by component ("a/b.csv" before "a.csv").
std::vector<AcceptedFileEvidence> accepted_files_with_observations(const ProjectControlState& state);

}  // namespace corv::project_dataset

namespace corv::json {

template <>
struct Enum<project_dataset::ReviewInclusion> {
  using E = project_dataset::ReviewInclusion;
  static constexpr std::array variants = {variant("included", E::included), variant("excluded", E::excluded),
                                          variant("not_applicable", E::not_applicable)};
};

template <>
struct Enum<project_dataset::QueuedInclusion> {
  using E = project_dataset::QueuedInclusion;
  static constexpr std::array variants = {variant("included", E::included), variant("excluded", E::excluded),
                                          variant("none", E::none)};
};

template <>
struct Enum<project_dataset::ScanEvidenceState> {
  using E = project_dataset::ScanEvidenceState;
  static constexpr std::array variants = {variant("successful", E::successful), variant("problem", E::problem),
                                          variant("missing", E::missing),       variant("unknown", E::unknown),
                                          variant("unsupported", E::unsupported),
                                          variant("out_of_scope", E::out_of_scope)};
};

template <>
struct Enum<project_dataset::RecordsBuildStatus> {
  using E = project_dataset::RecordsBuildStatus;
  static constexpr std::array variants = {variant("loaded", E::loaded), variant("load_failed", E::load_failed),
                                          variant("unavailable", E::unavailable),
                                          variant("not_attempted", E::not_attempted)};
};

template <>
struct Enum<project_dataset::DatasetAction> {
  using E = project_dataset::DatasetAction;
  static constexpr std::array variants = {
      variant("none", E::none),
      variant("pending_add", E::pending_add),
      variant("pending_remove", E::pending_remove),
      variant("pending_refresh", E::pending_refresh),
      variant("pending_retry", E::pending_retry),
      variant("blocked", E::blocked)};
};

template <>
struct Enum<project_dataset::FilePrimaryStatus> {
  using E = project_dataset::FilePrimaryStatus;
  static constexpr std::array variants = {
      variant("unsupported", E::unsupported),   variant("out_of_scope", E::out_of_scope),
      variant("missing", E::missing),           variant("scan_problem", E::scan_problem),
      variant("load_failed", E::load_failed),   variant("unavailable", E::unavailable),
      variant("scan_required", E::scan_required)};
};

template <>
struct Enum<project_dataset::ProjectControlEffect> {
  using E = project_dataset::ProjectControlEffect;
  static constexpr std::array variants = {variant("none", E::none), variant("baseline_update", E::baseline_update),
                                          variant("repair_receipt_replace", E::repair_receipt_replace)};
};

template <>
struct Enum<project_dataset::RecordsEffect> {
  using E = project_dataset::RecordsEffect;
  static constexpr std::array variants = {variant("none", E::none), variant("rebuild", E::rebuild),
                                          variant("records_only_rebuild", E::records_only_rebuild),
                                          variant("repair_rebuild", E::repair_rebuild)};
};

template <>
struct Enum<project_dataset::PrimaryAction> {
  using E = project_dataset::PrimaryAction;
  static constexpr std::array variants = {variant("none", E::none), variant("apply_changes", E::apply_changes),
                                          variant("rebuild_dataset", E::rebuild_dataset)};
};

template <>
struct Enum<project_dataset::ScanState> {
  using E = project_dataset::ScanState;
  static constexpr std::array variants = {
      variant("available", E::available), variant("running", E::running),
      variant("blocked_repair_without_dataset_receipt", E::blocked_repair_without_dataset_receipt)};
};

}  // namespace corv::json

namespace corv::project_dataset {

template <class E>
std::string_view text_of(E value) {
  for (const auto& v : json::Enum<E>::variants) {
    if (v.value == value) return v.name;
  }
  return {};
}

}  // namespace corv::project_dataset
