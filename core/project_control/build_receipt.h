#pragma once

// The receipt of a records build as the Dataset section of "project-state.json" holds it: what the
// build did with each included project file, the totals, and the identities of the parser and the
// ingestion engine. The records database keeps the same build id and identities in its build row.
//
// Rules of a valid receipt (checked when the project state is loaded): canonical, unique paths; a
// loaded result has a record identity; an unavailable one has record_count 0 and a diagnostic; a
// load_failed one has record_count 0, a diagnostic and a record identity; an identity has schema
// "record-identity-v1" and, unless unavailable, a content fingerprint; every diagnostic's identity is
// its stage name, ":" and its code; the summary equals the counts (saturating); identity texts are
// not blank.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/files/inspection_records.h"
#include "core/json/codec.h"
#include "core/json/value.h"
#include "core/project_control/scan_cache.h"

namespace corv::project_state {

inline constexpr std::string_view kRecordIdentitySchema = "record-identity-v1";

// A component name with its version.
struct IdentityObject {
  std::string type;
  std::string version;
  bool operator==(const IdentityObject&) const = default;

  // This build's components: {"corvantiline-fcsv", "0.8.7"}, {"corvantiline-duckdb-ingester", "0.8.7"}.
  static IdentityObject current_parser();
  static IdentityObject current_ingestion_engine();
  // The version "unknown" forms written into the first build row of a new records database.
  static IdentityObject placeholder_parser();
  static IdentityObject placeholder_ingestion_engine();

  // Exactly {"type":"…","version":"…"}.
  std::string serialize_compact() const;
};

enum class ProjectFileDiagnosticStatus { loaded, unavailable, load_failed };

std::string_view status_name(ProjectFileDiagnosticStatus status);

// The identity of the file content a build read.
struct RecordIdentity {
  std::string identity_schema;  // "record-identity-v1"
  std::optional<scan_cache::ContentFingerprint> content_fingerprint;
  std::map<std::string, json::Value> inspection_facts;  // free values; the system creates it empty
  bool operator==(const RecordIdentity&) const = default;

  // No identity without a fingerprint; else {"record-identity-v1", the fingerprint, no facts}.
  static std::optional<RecordIdentity> from_observation(const scan_cache::ProjectFileObservation& observation);
};

struct RecordsBuildFileResult {
  std::string path;
  std::optional<RecordIdentity> record_identity;
  ProjectFileDiagnosticStatus status = ProjectFileDiagnosticStatus::loaded;
  std::uint64_t record_count = 0;  // 0 unless loaded
  std::vector<files::DiagnosticWire> diagnostics;
  bool operator==(const RecordsBuildFileResult&) const = default;
};

struct RecordsBuildSummary {
  std::uint64_t attempted_file_count = 0;
  std::uint64_t loaded_file_count = 0;
  std::uint64_t failed_file_count = 0;  // unavailable and load_failed
  std::uint64_t record_count = 0;       // over the loaded results
  bool operator==(const RecordsBuildSummary&) const = default;
};

// A loaded file's (path, record_count), as the records database's _project_file rows hold it.
struct RecordsProjectFileReceipt {
  std::string path;
  std::uint64_t record_count = 0;
  auto operator<=>(const RecordsProjectFileReceipt&) const = default;
};

struct RecordsBuildReport {
  std::vector<RecordsBuildFileResult> file_results;  // ascending path order
  RecordsBuildSummary summary;
  bool operator==(const RecordsBuildReport&) const = default;

  // The (path, record_count) of the loaded results, in report order.
  std::vector<RecordsProjectFileReceipt> loaded_file_receipts() const;
  // The counts over `file_results`, each saturating at the largest 64-bit value.
  RecordsBuildSummary derived_summary() const;
};

}  // namespace corv::project_state

namespace corv::json {

template <>
struct Enum<project_state::ProjectFileDiagnosticStatus> {
  using E = project_state::ProjectFileDiagnosticStatus;
  static constexpr std::array variants = {variant("loaded", E::loaded), variant("unavailable", E::unavailable),
                                          variant("load_failed", E::load_failed)};
};

template <>
struct Record<project_state::IdentityObject> {
  using T = project_state::IdentityObject;
  static constexpr std::string_view name = "IdentityObject";
  static constexpr auto unknown_keys = UnknownKeys::reject;
  static constexpr auto fields = std::tuple{field("type", &T::type), field("version", &T::version)};
};

template <>
struct Record<project_state::RecordIdentity> {
  using T = project_state::RecordIdentity;
  static constexpr std::string_view name = "RecordIdentity";
  static constexpr auto unknown_keys = UnknownKeys::reject;
  static constexpr auto fields =
      std::tuple{field("identity_schema", &T::identity_schema),
                 field("content_fingerprint", &T::content_fingerprint, omit_when_absent),
                 field("inspection_facts", &T::inspection_facts)};
};

template <>
struct Record<project_state::RecordsBuildFileResult> {
  using T = project_state::RecordsBuildFileResult;
  static constexpr std::string_view name = "RecordsBuildFileResult";
  static constexpr auto unknown_keys = UnknownKeys::reject;
  static constexpr auto fields =
      std::tuple{field("path", &T::path), field("record_identity", &T::record_identity, omit_when_absent),
                 field("status", &T::status), field("record_count", &T::record_count),
                 field("diagnostics", &T::diagnostics)};
};

template <>
struct Record<project_state::RecordsBuildSummary> {
  using T = project_state::RecordsBuildSummary;
  static constexpr std::string_view name = "RecordsBuildSummary";
  static constexpr auto unknown_keys = UnknownKeys::reject;
  static constexpr auto fields =
      std::tuple{field("attempted_file_count", &T::attempted_file_count),
                 field("loaded_file_count", &T::loaded_file_count),
                 field("failed_file_count", &T::failed_file_count), field("record_count", &T::record_count)};
};

template <>
struct Record<project_state::RecordsBuildReport> {
  using T = project_state::RecordsBuildReport;
  static constexpr std::string_view name = "RecordsBuildReport";
  static constexpr auto unknown_keys = UnknownKeys::reject;
  static constexpr auto fields = std::tuple{field("file_results", &T::file_results), field("summary", &T::summary)};
};

}  // namespace corv::json
