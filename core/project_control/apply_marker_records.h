#pragma once

// The records of "apply-marker.json" and of its committed-cleanup tombstone
// ".apply-committed-cleanup.json": a durable description of a Dataset publication in flight, naming
// the helper files of the pre-apply and post-apply sides and the SHA-256 fingerprints that prove them.
//
// The decoders enforce only the JSON shape; the validity rules of a marker (recognised kind and
// phase, safe helper paths, well-formed fingerprints, the records-database refs its phase needs) are
// checked before anything relies on a marker. Absent optional members are omitted, never null.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "core/json/codec.h"

namespace corv::apply_marker {

// "sha256" and the digest as 64 lower-case hexadecimal digits.
struct MarkerFingerprint {
  std::string algorithm;
  std::string value;
  bool operator==(const MarkerFingerprint&) const = default;
};

// Whether a file existed when the proof was taken, and its fingerprint exactly when it did.
struct MarkerArtifactProof {
  bool present = false;
  std::optional<MarkerFingerprint> fingerprint;
  bool operator==(const MarkerArtifactProof&) const = default;
};

// Proofs of a records database's three files: the database, ".duckdb.wal" and ".duckdb.tmp".
struct MarkerRecordsDbArtifacts {
  MarkerArtifactProof main;
  MarkerArtifactProof wal;
  MarkerArtifactProof tmp;
  bool operator==(const MarkerRecordsDbArtifacts&) const = default;
};

// A records-database helper: role "backup" (pre) or "temp" (post), a path relative to the control
// directory, and exactly one of the current proof form (`artifacts`) and the legacy one
// (`fingerprint`, never written).
struct MarkerRecordsDbRef {
  std::string path_role;
  std::string path;
  std::optional<MarkerRecordsDbArtifacts> artifacts;
  std::optional<MarkerFingerprint> fingerprint;
  std::string records_build_id;
  bool operator==(const MarkerRecordsDbRef&) const = default;
};

// A project-state helper: ".apply-pre-project-state.json" ("backup") or
// ".apply-post-project-state.json" ("temp").
struct MarkerProjectStateRef {
  std::string path_role;
  std::string path;
  MarkerFingerprint fingerprint;
  bool operator==(const MarkerProjectStateRef&) const = default;
};

struct ApplyMarkerSide {
  MarkerProjectStateRef project_state;
  std::string accepted_project_revision;
  std::string records_build_id;
  std::optional<MarkerRecordsDbRef> records_db;
  bool operator==(const ApplyMarkerSide&) const = default;
};

struct ApplyMarkerFile {
  std::uint32_t schema_version = 1;
  std::string marker_kind;  // "apply"
  std::string marker_id;    // "apply-marker-" + pid + "-" + nanoseconds since the epoch
  std::string operation;    // "project_sync_apply"
  std::string phase;        // "preparing", "prepared", "replacing" or "complete"
  std::string created_at;   // time text of the first write
  std::string apply_id;     // the same text as marker_id
  ApplyMarkerSide pre;
  ApplyMarkerSide post;
  bool records_change = false;
  bool operator==(const ApplyMarkerFile&) const = default;
};

}  // namespace corv::apply_marker

namespace corv::json {

template <>
struct Record<apply_marker::MarkerFingerprint> {
  using T = apply_marker::MarkerFingerprint;
  static constexpr std::string_view name = "MarkerFingerprint";
  static constexpr auto unknown_keys = UnknownKeys::reject;
  static constexpr auto fields = std::tuple{field("algorithm", &T::algorithm), field("value", &T::value)};
};

template <>
struct Record<apply_marker::MarkerArtifactProof> {
  using T = apply_marker::MarkerArtifactProof;
  static constexpr std::string_view name = "MarkerArtifactProof";
  static constexpr auto unknown_keys = UnknownKeys::reject;
  static constexpr auto fields =
      std::tuple{field("present", &T::present), field("fingerprint", &T::fingerprint, omit_when_absent)};
};

template <>
struct Record<apply_marker::MarkerRecordsDbArtifacts> {
  using T = apply_marker::MarkerRecordsDbArtifacts;
  static constexpr std::string_view name = "MarkerRecordsDbArtifacts";
  static constexpr auto unknown_keys = UnknownKeys::reject;
  static constexpr auto fields = std::tuple{field("main", &T::main), field("wal", &T::wal), field("tmp", &T::tmp)};
};

template <>
struct Record<apply_marker::MarkerRecordsDbRef> {
  using T = apply_marker::MarkerRecordsDbRef;
  static constexpr std::string_view name = "MarkerRecordsDbRef";
  static constexpr auto unknown_keys = UnknownKeys::reject;
  static constexpr auto fields = std::tuple{
      field("path_role", &T::path_role), field("path", &T::path), field("artifacts", &T::artifacts, omit_when_absent),
      field("fingerprint", &T::fingerprint, omit_when_absent), field("records_build_id", &T::records_build_id)};
};

template <>
struct Record<apply_marker::MarkerProjectStateRef> {
  using T = apply_marker::MarkerProjectStateRef;
  static constexpr std::string_view name = "MarkerProjectStateRef";
  static constexpr auto unknown_keys = UnknownKeys::reject;
  static constexpr auto fields =
      std::tuple{field("path_role", &T::path_role), field("path", &T::path), field("fingerprint", &T::fingerprint)};
};

template <>
struct Record<apply_marker::ApplyMarkerSide> {
  using T = apply_marker::ApplyMarkerSide;
  static constexpr std::string_view name = "ApplyMarkerSide";
  static constexpr auto unknown_keys = UnknownKeys::reject;
  static constexpr auto fields =
      std::tuple{field("project_state", &T::project_state),
                 field("accepted_project_revision", &T::accepted_project_revision),
                 field("records_build_id", &T::records_build_id), field("records_db", &T::records_db, omit_when_absent)};
};

template <>
struct Record<apply_marker::ApplyMarkerFile> {
  using T = apply_marker::ApplyMarkerFile;
  static constexpr std::string_view name = "ApplyMarkerFile";
  static constexpr auto unknown_keys = UnknownKeys::reject;
  static constexpr auto fields = std::tuple{
      field("schema_version", &T::schema_version), field("marker_kind", &T::marker_kind),
      field("marker_id", &T::marker_id),           field("operation", &T::operation),
      field("phase", &T::phase),                   field("created_at", &T::created_at),
      field("apply_id", &T::apply_id),             field("pre", &T::pre),
      field("post", &T::post),                     field("records_change", &T::records_change)};
};

}  // namespace corv::json
