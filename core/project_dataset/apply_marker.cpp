/*
 * Checks that an apply marker already loaded into memory is well formed and names only paths under
 * the control directory. `validate_marker` drives the checks: identity and phase first, then the
 * project-state refs, then the records database refs that `records_change` and the phase call for.
 * The first failure ends the run with a coded `JsonFileError`. No digest is computed here, so
 * passing says nothing about whether the files match their fingerprints; disk is consulted only to
 * look for sidecars beside a database with a legacy proof.
 */
#include "core/project_dataset/apply_marker.h"

#include <algorithm>
#include <optional>
#include <string>

#include "core/project_control/project_control.h"

namespace corv::apply_marker {

namespace fs = std::filesystem;

namespace {

using Status = std::expected<void, JsonFileError>;

// Paths refused by `resolve_helper_path` get the untrusted code; the other refusals built here get
// this one.
constexpr std::string_view kInvalid = "apply_marker_invalid";
constexpr std::string_view kUntrusted = "apply_marker_untrusted_paths";
// Closed list: `validate_marker` refuses any other phase. "preparing" also has its own rule in
// `validate_records_refs`, so renaming it here means changing it there.
constexpr std::string_view kPhases[] = {"preparing", "prepared", "replacing", "complete"};

fs::path marker_path(const fs::path& control_dir) { return control_dir / project_control::kApplyMarkerFileName; }

std::unexpected<JsonFileError> refuse(const fs::path& control_dir, std::string_view code, std::string message) {
  return std::unexpected(JsonFileError::coded(code, std::move(message), marker_path(control_dir)));
}

// For validators that are not given the control directory and so cannot name the marker file in
// the error.
std::unexpected<JsonFileError> refuse_without_path(std::string message) {
  return std::unexpected(JsonFileError::coded(kInvalid, std::move(message)));
}

// 64 digits are the 32 bytes of a SHA-256; uppercase hex is refused.
bool is_lower_hex_digest(std::string_view value) {
  return value.size() == 64 &&
         std::ranges::all_of(value, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// "C:" or "C:name": a drive-relative prefix.
bool is_drive_prefix(std::string_view component) {
  return component.size() >= 2 && component[1] == ':' &&
         ((component[0] >= 'a' && component[0] <= 'z') || (component[0] >= 'A' && component[0] <= 'Z'));
}

bool is_recognized(const ApplyMarkerFile& marker) {
  return marker.schema_version == 1 && marker.marker_kind == "apply" && marker.operation == "project_sync_apply" &&
         !marker.marker_id.empty() && !marker.apply_id.empty() && !marker.created_at.empty();
}

// Legacy proofs say nothing about the sidecars, so none may exist (a file, or DuckDB's spill
// directory "<name>.tmp").
Status check_no_legacy_sidecars(const fs::path& database) {
  // Entries 1 and 2 are the sidecars; the database itself is entry 0 and is not looked at.
  const auto artifacts = project_control::records_db_artifact_paths(database);
  for (const auto& sidecar : {artifacts[1], artifacts[2]}) {
    auto exists = project_control::path_exists(sidecar);
    // A failed lookup is returned as an error and not taken as absence.
    if (!exists) return std::unexpected(exists.error());
    if (*exists) {
      return std::unexpected(JsonFileError::coded(
          kInvalid, "legacy apply marker cannot prove the state of records database sidecars", database));
    }
  }
  return {};
}

Status validate_records_refs(const fs::path& control_dir, const ApplyMarkerFile& marker) {
  const auto& pre = marker.pre.records_db;
  const auto& post = marker.post.records_db;
  if (!marker.records_change) {
    if (pre || post) return refuse(control_dir, kInvalid, "baseline-only apply marker must not include records database refs");
    return {};
  }
  // With a pre ref, a post ref is required in every phase. Without one, the marker passes only
  // while "preparing", and still needs post. So "prepared" with post alone is refused, and past
  // this check `post` always has a value, which the final dereference relies on.
  const bool allowed = pre ? post.has_value() : (marker.phase == "preparing" && post.has_value());
  if (!allowed) {
    return refuse(control_dir, kInvalid,
                  "records-changing apply marker must include the records database refs required by its phase");
  }
  if (pre) {
    if (auto checked = validate_records_db_ref(control_dir, *pre, kRoleBackup, marker.pre.records_build_id); !checked) {
      return checked;
    }
  }
  return validate_records_db_ref(control_dir, *post, kRoleTemp, marker.post.records_build_id);
}

}  // namespace

std::expected<fs::path, JsonFileError> resolve_helper_path(const fs::path& control_dir, std::string_view helper_path) {
  if (helper_path.empty() || helper_path.front() == '/' || helper_path.front() == '\\') {
    return refuse(control_dir, kUntrusted, "apply marker helper path must be relative to the project data directory");
  }
  std::size_t start = 0;
  bool first = true;
  // Compares whole components, split at either slash on every platform. "a/../b" fails at its
  // second component, while "a..b" passes as an ordinary name. Doubled or trailing separators give
  // empty components, which pass.
  while (start <= helper_path.size()) {
    const std::size_t end = std::min(helper_path.find_first_of("/\\", start), helper_path.size());
    const std::string_view component = helper_path.substr(start, end - start);
    // A "." inside the path names the folder it stands in and is read past; a leading one, a drive
    // and a ".." anywhere are refused.
    if (component == ".." || (first && (component == "." || is_drive_prefix(component)))) {
      return refuse(control_dir, kUntrusted,
                    "apply marker helper path must not contain parent or special components");
    }
    first = false;
    start = end + 1;
  }
  // Joined as written: an inner "." stays in the result, and links are not resolved.
  return control_dir / fs::path(std::string(helper_path));
}

Status validate_fingerprint(const MarkerFingerprint& fingerprint) {
  if (fingerprint.algorithm != "sha256" || !is_lower_hex_digest(fingerprint.value)) {
    return refuse_without_path("apply marker fingerprint must be a lowercase SHA-256 digest");
  }
  return {};
}

Status validate_artifact_proof(const MarkerArtifactProof& proof) {
  // A present artifact needs a digest and an absent one must not carry one.
  if (proof.present != proof.fingerprint.has_value()) {
    return refuse_without_path("apply marker artifact presence does not agree with its fingerprint");
  }
  if (proof.fingerprint) return validate_fingerprint(*proof.fingerprint);
  return {};
}

std::expected<std::array<MarkerArtifactProof, 3>, JsonFileError> artifact_proofs_of(const MarkerRecordsDbRef& ref) {
  // Equal flags mean both proof forms or neither, and each case is refused.
  if (ref.artifacts.has_value() == ref.fingerprint.has_value()) {
    return refuse_without_path(
        "apply marker records database ref must contain exactly one current or legacy artifact proof");
  }
  // The order main, wal, tmp must match the structured binding in `validate_records_db_ref`.
  if (ref.artifacts) return std::array{ref.artifacts->main, ref.artifacts->wal, ref.artifacts->tmp};
  // A legacy ref has one digest, taken as that of a present main file; the sidecars get empty
  // proofs, which `check_no_legacy_sidecars` then backs up on disk.
  return std::array{MarkerArtifactProof{true, ref.fingerprint}, MarkerArtifactProof{}, MarkerArtifactProof{}};
}

Status validate_project_state_ref(const fs::path& control_dir, const MarkerProjectStateRef& ref,
                                  std::string_view expected_role) {
  if (auto resolved = resolve_helper_path(control_dir, ref.path); !resolved) return std::unexpected(resolved.error());
  if (auto fingerprint = validate_fingerprint(ref.fingerprint); !fingerprint) return fingerprint;
  if (ref.path_role != expected_role) {
    return refuse(control_dir, kInvalid, "apply marker project-state ref has an invalid path role");
  }
  return {};
}

Status validate_records_db_ref(const fs::path& control_dir, const MarkerRecordsDbRef& ref,
                               std::string_view expected_role, std::string_view expected_records_build_id) {
  auto database = resolve_helper_path(control_dir, ref.path);
  if (!database) return std::unexpected(database.error());
  auto proofs = artifact_proofs_of(ref);
  if (!proofs) return std::unexpected(proofs.error());
  for (const auto& proof : *proofs) {
    if (auto consistent = validate_artifact_proof(proof); !consistent) return consistent;
  }
  if (!ref.artifacts) {
    if (auto sidecars = check_no_legacy_sidecars(*database); !sidecars) return sidecars;
  }
  const auto& [main, wal, tmp] = *proofs;
  // A temp ref must have its main file. A backup ref may record main as absent, but then both
  // sidecars must be absent too: main absent with wal present is refused.
  const bool identity_holds = ref.path_role == expected_role && ref.records_build_id == expected_records_build_id &&
                              (expected_role != kRoleTemp || main.present) &&
                              (main.present || (!wal.present && !tmp.present));
  if (!identity_holds) {
    return refuse(control_dir, kInvalid, "apply marker records database ref has invalid identity or artifact fields");
  }
  return {};
}

Status validate_marker(const fs::path& control_dir, const ApplyMarkerFile& marker) {
  if (!is_recognized(marker)) return refuse(control_dir, kInvalid, "apply marker is not recognized");
  if (std::ranges::find(kPhases, marker.phase) == std::end(kPhases)) {
    return refuse(control_dir, kInvalid, "apply marker phase is not recognized");
  }
  // Pre refs must carry the backup role and post refs the temp role, so swapped refs are refused.
  if (auto pre = validate_project_state_ref(control_dir, marker.pre.project_state, kRoleBackup); !pre) return pre;
  if (auto post = validate_project_state_ref(control_dir, marker.post.project_state, kRoleTemp); !post) return post;
  return validate_records_refs(control_dir, marker);
}

}  // namespace corv::apply_marker
