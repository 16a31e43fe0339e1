#pragma once

// The validity rules of an apply marker ("apply-marker.json") and of its committed-cleanup tombstone
// (".apply-committed-cleanup.json"): what must hold before a Dataset publication, its recovery or
// its cleanup acts on a decoded `ApplyMarkerFile`.
//
// Every check returns the first failure it finds as a coded `JsonFileError`: code
// `apply_marker_invalid`, or `apply_marker_untrusted_paths` for helper paths. The failure's path is
// the control directory's "apply-marker.json" (also when the tombstone is checked), except: the
// fingerprint-format, proof-consistency and exactly-one-proof failures carry none, and the legacy
// sidecar failure carries the resolved database path. Checks read the file system only to look for
// the sidecars of a legacy records-database ref; nothing is written.

#include <array>
#include <expected>
#include <filesystem>
#include <string_view>

#include "core/project_control/apply_marker_records.h"
#include "core/project_control/json_file_error.h"

namespace corv::apply_marker {

using project_json::JsonFileError;

inline constexpr std::string_view kRoleBackup = "backup";
inline constexpr std::string_view kRoleTemp = "temp";

// The whole marker, in order: recognition (schema 1, kind "apply", operation "project_sync_apply",
// non-empty marker id, apply id and creation time), phase ("preparing", "prepared", "replacing",
// "complete"), the pre project-state ref (role "backup"), the post one (role "temp"), then the
// records-database refs that `records_change` and the phase require.
std::expected<void, JsonFileError> validate_marker(const std::filesystem::path& control_dir,
                                                   const ApplyMarkerFile& marker);

// A project-state ref: helper path, fingerprint, then role.
std::expected<void, JsonFileError> validate_project_state_ref(const std::filesystem::path& control_dir,
                                                              const MarkerProjectStateRef& ref,
                                                              std::string_view expected_role);

// A records-database ref: helper path; exactly one proof form; each proof main, wal, tmp; for the
// legacy form, no ".duckdb.wal" / ".duckdb.tmp" entry of any kind beside the database; then the role,
// the side's build id, a present main proof for role "temp", and no present sidecar without a main.
std::expected<void, JsonFileError> validate_records_db_ref(const std::filesystem::path& control_dir,
                                                           const MarkerRecordsDbRef& ref,
                                                           std::string_view expected_role,
                                                           std::string_view expected_records_build_id);

// A proof is present exactly when it has a fingerprint, and a fingerprint is "sha256" with 64
// lower-case hexadecimal digits.
std::expected<void, JsonFileError> validate_artifact_proof(const MarkerArtifactProof& proof);

// The fingerprint alone: "sha256" and 64 characters of 0-9 and a-f.
std::expected<void, JsonFileError> validate_fingerprint(const MarkerFingerprint& fingerprint);

// The proofs main, wal, tmp of a ref: its `artifacts`, or for the legacy form a present main with the
// legacy fingerprint and absent sidecars. Both forms or neither: the exactly-one-proof failure.
std::expected<std::array<MarkerArtifactProof, 3>, JsonFileError> artifact_proofs_of(const MarkerRecordsDbRef& ref);

// `helper_path` joined to the control directory. It must be non-empty and relative ("apply marker
// helper path must be relative to the project data directory") and consist of plain names only, "\"
// counting as a separator: no leading "." component, no ".." component anywhere and no drive prefix
// ("apply marker helper path must not contain parent or special components"); a "." further in is
// read past.
std::expected<std::filesystem::path, JsonFileError> resolve_helper_path(const std::filesystem::path& control_dir,
                                                                        std::string_view helper_path);

}  // namespace corv::apply_marker
