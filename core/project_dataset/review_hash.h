#pragma once

// The review identities of one file's evidence and the files review id.
//
// The files review id is "files-review-v1:sha256:" followed by the lower-case SHA-256 digest of the
// canonical bytes (review_identity.h) of the files review document: everything an apply acts on or is
// blocked by — the mode and receipt usability, the accepted revision, the registry and the queued
// choices (sorted by path), the completed full scan's scope and scanned paths, each row's path,
// effective inclusion, evidence state, Dataset action, blocking code and cleanup and baseline-capture
// eligibility (sorted by path), the review identities of every path the scan cache, the accepted
// evidence or the build report knows, the receipt's build id, identities, evidence and report, the
// pending effects and block codes, the cleanup paths and this program's parser and ingestion engine.
// Times, messages, counts of the pending summary, the build summary and the order of the registry
// never enter it, so a rescan that re-confirms the same evidence keeps the id and any change an apply
// would act on changes it.
//
// All functions are pure and cannot fail.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/files/inspection_records.h"
#include "core/json/value.h"
#include "core/project_control/build_receipt.h"
#include "core/project_control/project_state.h"
#include "core/project_control/scan_cache.h"
#include "core/project_dataset/files_review.h"

namespace corv::review_hash {

inline constexpr std::string_view kFilesReviewIdPrefix = "files-review-v1:sha256:";

// Identity kind "problem": facts "path", "problem.stage", "problem.code", "problem.identity".
json::Value problem_identity(std::string_view path, const files::StructuredIssueWire& problem);

// The problem identity when the observation records a problem; else, with filesystem evidence, kind
// "successful_baseline" with "path", the three "filesystem.*" numbers in decimal, "content_fingerprint"
// ("ALGORITHM:VALUE") when present and the inspection result flattened under "inspection" when
// present; else the text "absent".
json::Value baseline_identity(std::string_view path, const scan_cache::ProjectFileObservation& observation);

// Kind "successful_record" with exactly "path" and "content_fingerprint"; "absent" without a fingerprint.
json::Value observation_record_identity(std::string_view path, const scan_cache::ProjectFileObservation& observation);

// Kind "successful_record" with "path", "content_fingerprint" and each inspection fact flattened under
// "inspection." + its name; "absent" without an identity or without a fingerprint.
json::Value report_record_identity(std::string_view path,
                                   const std::optional<project_state::RecordIdentity>& record_identity);

// True when the scan cache holds an observation for `path` and scan_cache::observation_differs finds it
// different from the receipt's accepted evidence for `path` (passed as absent when there is none).
bool baseline_capture_eligible(const project_state::ProjectControlState& state, std::string_view path);

// The files review document whose canonical bytes the id digests.
json::Value files_review_document(const project_state::ProjectControlState& state,
                                  const std::vector<project_dataset::FilesReviewRow>& rows,
                                  const project_dataset::PendingSummary& summary,
                                  const std::vector<std::string>& cleanup_paths);

// canonical_json(files_review_document(...)), written directly from the state without a value tree.
std::string files_review_canonical_bytes(const project_state::ProjectControlState& state,
                                         const std::vector<project_dataset::FilesReviewRow>& rows,
                                         const project_dataset::PendingSummary& summary,
                                         const std::vector<std::string>& cleanup_paths);

// kFilesReviewIdPrefix followed by the SHA-256 digest of files_review_canonical_bytes.
std::string files_review_id(const project_state::ProjectControlState& state,
                            const std::vector<project_dataset::FilesReviewRow>& rows,
                            const project_dataset::PendingSummary& summary,
                            const std::vector<std::string>& cleanup_paths);

}  // namespace corv::review_hash
