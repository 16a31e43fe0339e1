#pragma once

// "scan-cache.json": the latest scan's observation of each project file, and the comparisons that
// decide whether a file's evidence changed.
//
// Keys of `file_observations_by_path` are canonical project file paths; time texts have the form
// YYYY-MM-DDTHH:MM:SSZ and are never parsed. Absent optional members are omitted from the text and
// from value trees (never written as null); inside an inspection result the absent facts are null.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>

#include "core/files/inspection_records.h"
#include "core/json/codec.h"
#include "core/project_control/json_file_error.h"
#include "core/records_db/content_fingerprint.h"

namespace corv::scan_cache {

// A digest of a file's whole content: "sha256" and 64 lower-case hexadecimal digits.
using ContentFingerprint = records_db::ContentFingerprint;

// Size and last-write time of a file (seconds may be negative; nanoseconds below one second).
struct FilesystemEvidence {
  std::uint64_t size_bytes = 0;
  std::int64_t mtime_unix_seconds = 0;
  std::uint32_t mtime_nanos = 0;
  bool operator==(const FilesystemEvidence&) const = default;
};

struct CompletedFullScan {
  std::string scan_id;       // "scan-" + nanoseconds since the epoch
  std::string completed_at;  // time text
  std::string scope;         // only "project_tree" is valid
  bool operator==(const CompletedFullScan&) const = default;
};

// One scan's evidence about one project file.
struct ProjectFileObservation {
  std::string observed_at;
  std::optional<std::string> last_confirmed_at;
  std::optional<ContentFingerprint> content_fingerprint;
  std::optional<FilesystemEvidence> filesystem_evidence;
  std::optional<files::InspectionResult> inspection_result;
  std::optional<files::StructuredIssueWire> problem;  // the one problem that stopped the scan of the file
  bool operator==(const ProjectFileObservation&) const = default;
};

using ObservationMap = std::map<std::string, ProjectFileObservation>;

struct ScanCacheFile {
  std::uint32_t schema_version = 1;
  ObservationMap file_observations_by_path;
  std::optional<CompletedFullScan> latest_completed_full_scan;
  bool operator==(const ScanCacheFile&) const = default;

  // Schema version 1, no observations, no completed scan: a new project's cache, and what a loader
  // uses when the file is missing or unusable.
  static ScanCacheFile empty() { return {}; }
};

// The scan cache a loaded project state holds. Copies share one object, and the object they point
// to is never changed: the loader gives every state loaded from the same scan-cache text the object
// it parsed once, and what is derived from the cache alone may be kept by that object's identity
// (shared()). edit() is the only way to change a cache: it first gives this holder its own copy
// unless it is the object's only holder.
class SharedScanCache {
 public:
  SharedScanCache() : file_(std::make_shared<ScanCacheFile>()) {}
  SharedScanCache(ScanCacheFile file) : file_(std::make_shared<ScanCacheFile>(std::move(file))) {}  // NOLINT: implicit

  const ScanCacheFile& operator*() const { return *file_; }
  const ScanCacheFile* operator->() const { return file_.get(); }

  // The cache, to change in place; no other holder sees the change.
  ScanCacheFile& edit() {
    if (file_.use_count() != 1) file_ = std::make_shared<ScanCacheFile>(std::as_const(*file_));
    return *file_;
  }

  // The object itself: two holders with the same object hold equal caches, and it stays unchanged
  // while anyone holds it.
  std::shared_ptr<const ScanCacheFile> shared() const { return file_; }

  bool operator==(const SharedScanCache& other) const { return *file_ == *other.file_; }

 private:
  std::shared_ptr<ScanCacheFile> file_;  // never null
};

// ---- Comparisons (pure; not symmetric; messages and times never compared by the first three) ----

// First absent: false. Second absent: true exactly when the first has no problem and has a
// fingerprint. Both present: true when fingerprints, filesystem evidence or inspection results
// differ (presence or any field).
bool observation_evidence_differs(const ProjectFileObservation* first, const ProjectFileObservation* second);
// The same without the filesystem evidence.
bool observation_content_differs(const ProjectFileObservation* first, const ProjectFileObservation* second);
// First absent: false. First without problem: `observation_evidence_differs`. First with a problem:
// true when the second is absent, has no problem, or a problem of another stage, code or identity;
// otherwise the evidence comparison of two present observations.
bool observation_differs(const ProjectFileObservation* first, const ProjectFileObservation* second);
// Whether the value trees of the two maps differ (every present member, times and messages included).
bool observation_maps_differ(const ObservationMap& first, const ObservationMap& second);

// ---- Validation of a stored cache (failures carry the path of "scan-cache.json") ----

// Schema version 1 (`unsupported_project_schema`); no observations without a completed scan; each
// observation's rules in key order (canonical key, times, problem stage/identity/code, scope); a
// completed scan's non-empty id and time and its scope "project_tree" (`incoherent_scan_cache`).
std::expected<void, project_json::JsonFileError> validate_completed_scan(const std::filesystem::path& control_dir,
                                                                         const ScanCacheFile& cache);

// Each observation key, in order, names an accepted file (any inclusion) and is inside the scan scope
// or records a resolution-stage problem (`incoherent_scan_cache`).
std::expected<void, project_json::JsonFileError> validate_observations(
    const std::filesystem::path& control_dir, const std::set<std::string>& accepted_paths,
    const ScanCacheFile& cache);

// ---- Writing ----

// Writes `cache` to "scan-cache.json" in `control_dir` with the atomic document writer.
std::expected<void, project_json::JsonFileError> write(const std::filesystem::path& control_dir,
                                                       const ScanCacheFile& cache);

}  // namespace corv::scan_cache

namespace corv::json {

template <>
struct Record<scan_cache::ContentFingerprint> {
  using T = scan_cache::ContentFingerprint;
  static constexpr std::string_view name = "ContentFingerprint";
  static constexpr auto unknown_keys = UnknownKeys::reject;
  static constexpr auto fields = std::tuple{field("algorithm", &T::algorithm), field("value", &T::value)};
};

template <>
struct Record<scan_cache::FilesystemEvidence> {
  using T = scan_cache::FilesystemEvidence;
  static constexpr std::string_view name = "FilesystemEvidence";
  static constexpr auto unknown_keys = UnknownKeys::reject;
  static constexpr auto fields = std::tuple{field("size_bytes", &T::size_bytes),
                                            field("mtime_unix_seconds", &T::mtime_unix_seconds),
                                            field("mtime_nanos", &T::mtime_nanos)};
};

template <>
struct Record<scan_cache::CompletedFullScan> {
  using T = scan_cache::CompletedFullScan;
  static constexpr std::string_view name = "CompletedFullScan";
  static constexpr auto unknown_keys = UnknownKeys::reject;
  static constexpr auto fields =
      std::tuple{field("scan_id", &T::scan_id), field("completed_at", &T::completed_at), field("scope", &T::scope)};
};

template <>
struct Record<scan_cache::ProjectFileObservation> {
  using T = scan_cache::ProjectFileObservation;
  static constexpr std::string_view name = "ProjectFileObservation";
  static constexpr auto unknown_keys = UnknownKeys::reject;
  static constexpr auto fields = std::tuple{
      field("observed_at", &T::observed_at),
      field("last_confirmed_at", &T::last_confirmed_at, defaulted | omit_when_absent),
      field("content_fingerprint", &T::content_fingerprint, omit_when_absent),
      field("filesystem_evidence", &T::filesystem_evidence, omit_when_absent),
      field("inspection_result", &T::inspection_result, omit_when_absent),
      field("problem", &T::problem, defaulted | omit_when_absent)};
};

template <>
struct Record<scan_cache::ScanCacheFile> {
  using T = scan_cache::ScanCacheFile;
  static constexpr std::string_view name = "ScanCacheFile";
  static constexpr auto unknown_keys = UnknownKeys::reject;
  static constexpr auto fields =
      std::tuple{field("schema_version", &T::schema_version),
                 field("file_observations_by_path", &T::file_observations_by_path),
                 field("latest_completed_full_scan", &T::latest_completed_full_scan, omit_when_absent)};
};

}  // namespace corv::json
