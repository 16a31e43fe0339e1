#pragma once

// The payloads of the Files commands (files_list, files_set_included, files_rescan and
// project_sync_apply): their argument records, the JSON form of the Files review, the scan counts and
// the answer object the four commands build around the review.
//
// Answer values are JSON value trees whose objects keep their keys in ascending byte order at every
// depth. Every record of the review is written with all of its keys: an absent optional value is
// null, a list an array ([] when empty), an enumeration its text (files_review.h). One encoder serves
// every command, so the review reads the same in every answer, and its texts are the ones the review
// id is computed from. Writing cannot fail for any value the review holds.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "core/json/codec.h"
#include "core/json/value.h"
#include "core/project_dataset/files_review.h"
#include "core/project_dataset/scan_publication.h"

namespace corv::project_dataset {

// ---- Argument records (array forms: fields in declaration order) ----

// Unknown keys ignored; array form "struct FilesRescanArgs with 1 element".
struct FilesRescanArgs {
  std::optional<std::filesystem::path> expected_project_root;
  bool operator==(const FilesRescanArgs&) const = default;
};

// Unknown keys ignored; array form "struct FilesSetIncludedArgs with 3 elements".
struct FilesSetIncludedArgs {
  std::vector<std::filesystem::path> paths;  // rows' paths, or any path that resolves into the project
  bool included = false;
  std::optional<std::filesystem::path> expected_project_root;
  bool operator==(const FilesSetIncludedArgs&) const = default;
};

// Unknown keys refused, naming the four keys; array form "struct ProjectSyncApplyArgs with 4 elements".
struct ProjectSyncApplyArgs {
  std::string files_review_id;
  std::optional<std::set<std::string>> cleanup_paths;  // a set: duplicates collapse, ascending
  std::optional<std::string> cleanup_confirmation_id;
  std::optional<std::filesystem::path> expected_project_root;
  bool operator==(const ProjectSyncApplyArgs&) const = default;
};

// ---- Scan counts ----

// The counts of a completed Scan files run, as the scan commit reports them.
using ScanSummary = scan_publication::ScanSummary;

// ---- JSON forms ----

// The value trees of the records below; their text is written by the record codec from the same
// descriptions (the json::Record specialisations at the end of this header).
json::Value to_value(const FilesReview& review);
json::Value to_value(const FilesReviewRow& row);
// {"code", "identity", "message", "severity", "stage"}; also the per-file diagnostics of the
// project_sync_apply answer.
json::Value to_value(const FileDiagnostic& diagnostic);
json::Value to_value(const ScanSummary& summary);

// ---- Answer object ----

// The answer of the four Files commands: `kind` and the keys a command's situation calls for. An
// absent member is left out of the answer, except `warning` when `warning_written_as_null` is set
// (the project_sync_apply success answer), where an absent warning is written as null. Its value
// tree (to_value) and its compact text (the record codec through json::Codec below, as
// commands::answer_record writes it) come from one writer, so the two forms cannot differ.
struct FilesCommandOutcome {
  std::string kind;  // the outcome, e.g. "staged", "no_op", "scanned", "applied", "blocked"
  std::optional<std::string> code;
  std::optional<std::string> message;
  std::optional<std::string> warning;
  bool warning_written_as_null = false;
  std::optional<json::Value> status;  // the session's ProjectStatus, already in its JSON form
  std::shared_ptr<const FilesReview> projection;  // shared with the session's kept review
  std::optional<ScanSummary> scan_summary;
  std::optional<std::vector<std::string>> changed_paths;
  std::optional<std::vector<std::string>> pruned_paths;
  std::optional<std::vector<std::string>> cleanup_paths;
  std::optional<std::string> cleanup_confirmation_id;
  std::optional<std::vector<FileDiagnostic>> diagnostics;
  std::optional<json::Value> attempted_files;  // per-file objects, already in their JSON form

  // json::to_value of the outcome.
  json::Value to_value() const;
};

}  // namespace corv::project_dataset

namespace corv::json {

template <>
struct Record<project_dataset::FilesRescanArgs> {
  using T = project_dataset::FilesRescanArgs;
  static constexpr std::string_view name = "FilesRescanArgs";
  static constexpr auto unknown_keys = UnknownKeys::skip;
  static constexpr auto fields = std::tuple{field("expected_project_root", &T::expected_project_root)};
};

template <>
struct Record<project_dataset::FilesSetIncludedArgs> {
  using T = project_dataset::FilesSetIncludedArgs;
  static constexpr std::string_view name = "FilesSetIncludedArgs";
  static constexpr auto unknown_keys = UnknownKeys::skip;
  static constexpr auto fields = std::tuple{field("paths", &T::paths), field("included", &T::included),
                                            field("expected_project_root", &T::expected_project_root)};
};

template <>
struct Record<project_dataset::ProjectSyncApplyArgs> {
  using T = project_dataset::ProjectSyncApplyArgs;
  static constexpr std::string_view name = "ProjectSyncApplyArgs";
  static constexpr auto unknown_keys = UnknownKeys::reject;
  static constexpr auto fields =
      std::tuple{field("files_review_id", &T::files_review_id), field("cleanup_paths", &T::cleanup_paths),
                 field("cleanup_confirmation_id", &T::cleanup_confirmation_id),
                 field("expected_project_root", &T::expected_project_root)};
};

// The Files review's records, written with every key. Fields are listed in ascending byte order of
// their wire names (not in declaration order), so their text comes out ordered as the value tree
// holds it; these records are written only, never read.

template <>
struct Record<project_dataset::FileDiagnostic> {
  using T = project_dataset::FileDiagnostic;
  static constexpr std::string_view name = "FileDiagnostic";
  static constexpr auto unknown_keys = UnknownKeys::reject;
  static constexpr auto fields = std::tuple{field("code", &T::code), field("identity", &T::identity),
                                            field("message", &T::message), field("severity", &T::severity),
                                            field("stage", &T::stage)};
};

template <>
struct Record<project_dataset::MetadataHighlight> {
  using T = project_dataset::MetadataHighlight;
  static constexpr std::string_view name = "MetadataHighlight";
  static constexpr auto unknown_keys = UnknownKeys::reject;
  static constexpr auto fields =
      std::tuple{field("current", &T::current), field("field", &T::field), field("previous", &T::previous)};
};

template <>
struct Record<project_dataset::ToggleState> {
  using T = project_dataset::ToggleState;
  static constexpr std::string_view name = "ToggleState";
  static constexpr auto unknown_keys = UnknownKeys::reject;
  static constexpr auto fields = std::tuple{field("can_set_included_false", &T::can_set_included_false),
                                            field("can_set_included_true", &T::can_set_included_true),
                                            field("disabled_reasons", &T::disabled_reasons)};
};

template <>
struct Record<project_dataset::FilesReviewRow> {
  using T = project_dataset::FilesReviewRow;
  static constexpr std::string_view name = "FilesReviewRow";
  static constexpr auto unknown_keys = UnknownKeys::reject;
  static constexpr auto fields = std::tuple{
      field("accepted_inclusion", &T::accepted_inclusion),
      field("dataset_action", &T::dataset_action),
      field("diagnostics", &T::diagnostics),
      field("effective_inclusion", &T::effective_inclusion),
      field("filesystem_evidence", &T::filesystem_evidence),
      field("inspection", &T::inspection),
      field("metadata_highlights", &T::metadata_highlights),
      field("path", &T::path),
      field("primary_status", &T::primary_status),
      field("queued_inclusion", &T::queued_inclusion),
      field("record_count", &T::record_count),
      field("records_build_status", &T::records_build_status),
      field("scan_evidence_state", &T::scan_evidence_state),
      field("toggle", &T::toggle)};
};

template <>
struct Record<project_dataset::PendingSummary> {
  using T = project_dataset::PendingSummary;
  static constexpr std::string_view name = "PendingSummary";
  static constexpr auto unknown_keys = UnknownKeys::reject;
  static constexpr auto fields =
      std::tuple{field("block_codes", &T::block_codes), field("blocked", &T::blocked),
                 field("cleanup_path_count", &T::cleanup_path_count), field("dataset_actions", &T::dataset_actions),
                 field("project_control_effect", &T::project_control_effect),
                 field("records_effect", &T::records_effect)};
};

template <>
struct Record<project_dataset::TogglePolicy> {
  using T = project_dataset::TogglePolicy;
  static constexpr std::string_view name = "TogglePolicy";
  static constexpr auto unknown_keys = UnknownKeys::reject;
  static constexpr auto fields =
      std::tuple{field("bulk_set_included_false_enabled", &T::bulk_set_included_false_enabled),
                 field("bulk_set_included_false_paths", &T::bulk_set_included_false_paths),
                 field("bulk_set_included_true_enabled", &T::bulk_set_included_true_enabled),
                 field("bulk_set_included_true_paths", &T::bulk_set_included_true_paths),
                 field("disabled_reasons", &T::disabled_reasons)};
};

template <>
struct Record<project_dataset::ApplyAffordance> {
  using T = project_dataset::ApplyAffordance;
  static constexpr std::string_view name = "ApplyAffordance";
  static constexpr auto unknown_keys = UnknownKeys::reject;
  static constexpr auto fields = std::tuple{
      field("blocked", &T::blocked), field("disabled_reasons", &T::disabled_reasons), field("enabled", &T::enabled),
      field("primary_action", &T::primary_action),
      field("requires_cleanup_confirmation", &T::requires_cleanup_confirmation)};
};

template <>
struct Record<project_dataset::RecoveryReason> {
  using T = project_dataset::RecoveryReason;
  static constexpr std::string_view name = "RecoveryReason";
  static constexpr auto unknown_keys = UnknownKeys::reject;
  static constexpr auto fields = std::tuple{field("code", &T::code), field("message", &T::message)};
};

template <>
struct Record<project_dataset::RepairContext> {
  using T = project_dataset::RepairContext;
  static constexpr std::string_view name = "RepairContext";
  static constexpr auto unknown_keys = UnknownKeys::reject;
  static constexpr auto fields =
      std::tuple{field("dataset_queries_enabled", &T::dataset_queries_enabled),
                 field("dataset_receipt_usable", &T::dataset_receipt_usable),
                 field("records_db_recovery_reason", &T::records_db_recovery_reason),
                 field("repair_mode", &T::repair_mode)};
};

template <>
struct Record<project_dataset::FilesReview> {
  using T = project_dataset::FilesReview;
  static constexpr std::string_view name = "FilesReview";
  static constexpr auto unknown_keys = UnknownKeys::reject;
  static constexpr auto fields =
      std::tuple{field("apply_affordance", &T::apply_affordance), field("cleanup_paths", &T::cleanup_paths),
                 field("files_review_id", &T::files_review_id), field("pending_summary", &T::pending_summary),
                 field("repair_context", &T::repair_context), field("rows", &T::rows),
                 field("scan_state", &T::scan_state), field("toggle_policy", &T::toggle_policy)};
};

template <>
struct Record<project_dataset::ScanSummary> {
  using T = project_dataset::ScanSummary;
  static constexpr std::string_view name = "ScanSummary";
  static constexpr auto unknown_keys = UnknownKeys::reject;
  static constexpr auto fields =
      std::tuple{field("accepted_valid_new_files", &T::accepted_valid_new_files),
                 field("inspection_failures", &T::inspection_failures),
                 field("removed_missing_excluded_files", &T::removed_missing_excluded_files),
                 field("updated_file_details", &T::updated_file_details)};
};

// The answer object: present members only, in ascending key order. S is json::Sink or a final sink
// type (the answer writer of core/commands), which the record encoders then call without virtual
// dispatch.
template <>
struct Codec<project_dataset::FilesCommandOutcome> {
  template <class S>
  static void encode(S& sink, const project_dataset::FilesCommandOutcome& outcome) {
    sink.begin_object();
    member(sink, "attempted_files", outcome.attempted_files);
    member(sink, "changed_paths", outcome.changed_paths);
    member(sink, "cleanup_confirmation_id", outcome.cleanup_confirmation_id);
    member(sink, "cleanup_paths", outcome.cleanup_paths);
    member(sink, "code", outcome.code);
    member(sink, "diagnostics", outcome.diagnostics);
    member(sink, "kind", outcome.kind);
    member(sink, "message", outcome.message);
    if (outcome.projection) member(sink, "projection", *outcome.projection);
    member(sink, "pruned_paths", outcome.pruned_paths);
    member(sink, "scan_summary", outcome.scan_summary);
    member(sink, "status", outcome.status);
    if (outcome.warning || outcome.warning_written_as_null) member(sink, "warning", outcome.warning, true);
    sink.end_object();
  }

 private:
  // An optional member is left out when absent, unless `absent_as_null`.
  template <class S, class M>
  static void member(S& sink, std::string_view key, const std::optional<M>& value, bool absent_as_null = false) {
    if (!value && !absent_as_null) return;
    sink.key(key);
    detail::encode_as(sink, value);
  }
  template <class S, class M>
  static void member(S& sink, std::string_view key, const M& value) {
    sink.key(key);
    detail::encode_as(sink, value);
  }
};

}  // namespace corv::json
