#pragma once

// The two sides of an apply marker — the state before a Dataset publication ("pre") and after it
// ("post") — and the moves between their two places: installed ("project-state.json" and the main,
// wal and tmp files of "records.duckdb" in the control directory) and kept as helper files (the
// side's project-state helper and records helper named in the marker).
//
// A side is compared by the fingerprints and artifact proofs the marker holds for it; the records
// files count only when the marker's `records_change` is set. Records files are always handled in
// the order main, wal, tmp, and always before the project state that refers to them. A live records
// file that a side proves absent is moved to its displaced name (apply_artifacts.h), never deleted.
//
// Every operation stops at its first failure and returns it as a `JsonFileError`, leaving what it
// already moved, copied or displaced in place: the marker, still present, lets recovery finish or
// undo the step. Callers hold the project operation lock and the writer lock file, and make sure the
// records database is not open while its files are replaced.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>

#include "core/project_control/apply_marker_records.h"
#include "core/project_control/json_file_error.h"

namespace corv::apply_marker {

using project_json::JsonFileError;

// Whether the installed files match `side`: "project-state.json" matches its project-state
// fingerprint and, with `records_change`, the side has a records ref whose three proofs the files of
// "records.duckdb" match. The side's helper paths play no part.
std::expected<bool, JsonFileError> side_is_installed(const std::filesystem::path& control_dir,
                                                     const ApplyMarkerSide& side, bool records_change);

// Whether the side's helper files match it: the project-state helper its fingerprint and, with
// `records_change`, the records helper (which the side must name) its three proofs.
std::expected<bool, JsonFileError> side_helpers_intact(const std::filesystem::path& control_dir,
                                                       const ApplyMarkerSide& side, bool records_change);

// The publication's installation; moves, copies nothing. With `working_db` (a records change) the
// post side must carry a records ref (`apply_marker_invalid` "records-changing Apply marker is
// missing its post records proof", path "apply-marker.json"); each of its present proofs moves the
// working file over the live one, each absent proof displaces the live one. Then the post
// project-state helper is moved over "project-state.json". The post helpers are consumed.
std::expected<void, JsonFileError> install_post_side(const std::filesystem::path& control_dir,
                                                     const std::filesystem::path& post_project_state_helper,
                                                     const std::optional<std::filesystem::path>& working_db,
                                                     const ApplyMarkerFile& marker);

// Recovery's replay of `side` from its helpers, which stay in place: the helpers are proven first
// (a mismatch fails with `apply_marker_mixed_sides` before any live file is touched), then the
// records files are copied (each copy's fingerprint compared with its proof) or displaced, then the
// project-state helper is copied over "project-state.json". Repeating it changes nothing.
std::expected<void, JsonFileError> restore_side_from_helpers(const std::filesystem::path& control_dir,
                                                             const ApplyMarkerFile& marker, const ApplyMarkerSide& side,
                                                             bool records_change);

// The publication's last write: reports step 1 ("Writing recoverable publication state") through
// `step`, writes the marker with phase "complete" (a failed write is ignored: recovery reaches the
// same committed outcome from phase "replacing"), reports step 4 ("Dataset commit recorded;
// validating before cleanup"). Never fails.
void record_commit(const std::filesystem::path& control_dir, ApplyMarkerFile& marker,
                   const std::function<void(int step)>& step);

}  // namespace corv::apply_marker
