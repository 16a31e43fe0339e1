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

json::Value to_value(const FilesReview& review);
json::Value to_value(const FilesReviewRow& row);
// {"code", "identity", "message", "severity", "stage"}; also the per-file diagnostics of the
// project_sync_apply answer.
json::Value to_value(const FileDiagnostic& diagnostic);
json::Value to_value(const ScanSummary& summary);

// ---- Answer object ----

// The answer of the four Files commands: `kind` and the keys a command's situation calls for. An
// absent member is left out of the answer, except `warning` when `warning_written_as_null` is set
// (the project_sync_apply success answer), where an absent warning is written as null.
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

}  // namespace corv::json
