// The rows of the Files review: one per registry accepted file, in registry order.

#include <algorithm>
#include <unordered_map>

#include "core/project_dataset/dataset_helpers.h"
#include "core/project_dataset/files_review.h"
#include "core/project_dataset/files_review_internal.h"

namespace corv::project_dataset {

namespace {

using files::StructuredIssueWire;
using project_state::IdentityObject;
using project_state::ProjectFileDiagnosticStatus;
using project_state::RecordIdentity;
using project_state::RecordsBuildFileResult;
using scan_cache::ProjectFileObservation;

// What one row is built from.
struct RowInputs {
  // The reference and the pointers borrow from the ProjectControlState and from the local lookups
  // of rows_of, so a RowInputs must not outlive the state. Only the resolution issue is held by
  // value.
  const project_state::AcceptedFileRecord& record;
  bool effective_included;
  // Null when no choice is queued for the path, which keeps "no choice" apart from a queued false.
  const bool* queued;
  const ProjectFileObservation* observation;
  const ProjectFileObservation* accepted;
  // Null when the records build report of the receipt has no entry for the path.
  const RecordsBuildFileResult* result;
  std::optional<StructuredIssueWire> resolution_issue;
  bool missing;
};

ReviewInclusion inclusion_of(bool included) {
  return included ? ReviewInclusion::included : ReviewInclusion::excluded;
}

// The first matching cause wins. A resolution issue hides both the missing flag and the
// observation, and the missing flag hides an observation that is still in the scan cache. Only a
// file with neither is judged by its observation, where no observation at all means unknown.
ScanEvidenceState evidence_state(const RowInputs& in) {
  if (in.resolution_issue) {
    return in.resolution_issue->code == "unsupported_extension" ? ScanEvidenceState::unsupported
                                                                 : ScanEvidenceState::out_of_scope;
  }
  if (in.missing) return ScanEvidenceState::missing;
  if (!in.observation) return ScanEvidenceState::unknown;
  return in.observation->problem ? ScanEvidenceState::problem : ScanEvidenceState::successful;
}

RecordsBuildStatus build_status(const RecordsBuildFileResult* result) {
  if (!result) return RecordsBuildStatus::not_attempted;
  switch (result->status) {
    case ProjectFileDiagnosticStatus::loaded: return RecordsBuildStatus::loaded;
    case ProjectFileDiagnosticStatus::unavailable: return RecordsBuildStatus::unavailable;
    case ProjectFileDiagnosticStatus::load_failed: return RecordsBuildStatus::load_failed;
  }
  // Reached only by a status value outside the three enumerators.
  return RecordsBuildStatus::not_attempted;
}

// The content the build read no longer matches the scan: no identity can be formed from the
// observation, the result has none, or the two differ.
bool record_identity_differs(const ProjectFileObservation& observation, const RecordsBuildFileResult& result) {
  const auto current = RecordIdentity::from_observation(observation);
  return !current || !result.record_identity || *current != *result.record_identity;
}

// The order of the tests sets the action. Inclusion comes first, so an excluded file is never
// blocked, even when it is missing. Evidence comes before the build result, so an included file
// with a scan problem is blocked whether or not it was built. Only then do the failed build, the
// changed content and the changed engine count.
DatasetAction dataset_action(const RowInputs& in, ScanEvidenceState evidence, RecordsBuildStatus status,
                             const project_state::ProjectStateDatasetSection& receipt) {
  // An entry in the last build report is enough for a removal, whatever its status. An excluded
  // file whose load failed is therefore also pending_remove.
  if (!in.effective_included) return in.result ? DatasetAction::pending_remove : DatasetAction::none;
  if (evidence != ScanEvidenceState::successful) return DatasetAction::blocked;
  if (!in.result) return DatasetAction::pending_add;
  if (status == RecordsBuildStatus::load_failed || status == RecordsBuildStatus::unavailable) {
    return DatasetAction::pending_retry;
  }
  if (in.observation && record_identity_differs(*in.observation, *in.result)) return DatasetAction::pending_refresh;
  // These identities belong to the receipt as a whole, not to one file. When either differs from
  // the current one, the included files that were loaded with successful evidence become
  // pending_refresh even if their content is unchanged.
  if (receipt.parser_identity != IdentityObject::current_parser()) return DatasetAction::pending_refresh;
  if (receipt.ingestion_engine_identity != IdentityObject::current_ingestion_engine()) {
    return DatasetAction::pending_refresh;
  }
  return DatasetAction::none;
}

// Inclusion plays no part here, so an excluded file can carry a status too. Build failures are
// tested before unknown evidence: a file without an observation whose last load failed shows
// load_failed, not scan_required.
std::optional<FilePrimaryStatus> primary_status(const RowInputs& in, ScanEvidenceState evidence,
                                                RecordsBuildStatus status) {
  if (in.resolution_issue) {
    return in.resolution_issue->code == "unsupported_extension" ? FilePrimaryStatus::unsupported
                                                                 : FilePrimaryStatus::out_of_scope;
  }
  if (evidence == ScanEvidenceState::missing) return FilePrimaryStatus::missing;
  if (evidence == ScanEvidenceState::problem) return FilePrimaryStatus::scan_problem;
  if (status == RecordsBuildStatus::load_failed) return FilePrimaryStatus::load_failed;
  if (status == RecordsBuildStatus::unavailable) return FilePrimaryStatus::unavailable;
  if (evidence == ScanEvidenceState::unknown) return FilePrimaryStatus::scan_required;
  return std::nullopt;
}

std::vector<FileDiagnostic> row_diagnostics(const RowInputs& in, ScanEvidenceState evidence,
                                            RecordsBuildStatus status) {
  using S = ScanEvidenceState;
  std::vector<FileDiagnostic> diagnostics;
  // Problems of the scan or the scope replace those of the build, as this branch returns before
  // the build diagnostics are read.
  if (evidence == S::problem || evidence == S::missing || evidence == S::unsupported || evidence == S::out_of_scope) {
    const StructuredIssueWire* issue = nullptr;
    // A problem recorded by the scan is preferred over the resolution issue. A missing file may
    // have neither, and then the row has no diagnostics although its state is missing.
    if (in.observation && in.observation->problem) {
      issue = &*in.observation->problem;
    } else if (in.resolution_issue) {
      issue = &*in.resolution_issue;
    }
    if (issue) {
      diagnostics.push_back(
          FileDiagnostic::from_wire(files::DiagnosticWire::from_issue(*issue, files::DiagnosticSeverity::error)));
    }
    return diagnostics;
  }
  if ((status == RecordsBuildStatus::load_failed || status == RecordsBuildStatus::unavailable) && in.result) {
    for (const auto& wire : in.result->diagnostics) diagnostics.push_back(FileDiagnostic::from_wire(wire));
  }
  return diagnostics;
}

template <class T>
std::optional<json::Value> value_of(const T& record) {
  // A record that cannot be converted to JSON is left out of the row instead of raising an error,
  // which keeps the building of rows free of failures.
  auto value = json::to_value(record);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// The evidence state and the build status are worked out first, because the action, the primary
// status, the diagnostics and the toggle are derived from them.
FilesReviewRow build_row(const RowInputs& in, const ProjectControlState& state) {
  FilesReviewRow row;
  row.path = in.record.path;
  row.accepted_inclusion = inclusion_of(in.record.included);
  row.effective_inclusion = inclusion_of(in.effective_included);
  row.queued_inclusion = !in.queued ? QueuedInclusion::none
                                    : (*in.queued ? QueuedInclusion::included : QueuedInclusion::excluded);
  row.scan_evidence_state = evidence_state(in);
  row.records_build_status = build_status(in.result);
  if (in.result) row.record_count = in.result->record_count;
  row.dataset_action = dataset_action(in, row.scan_evidence_state, row.records_build_status, state.receipt);
  row.primary_status = primary_status(in, row.scan_evidence_state, row.records_build_status);

  // The evidence shown can differ from the evidence judged. With a scan problem the row state is
  // problem, yet the facts displayed come from the accepted evidence when that is showable.
  const ProjectFileObservation* shown = review_detail::shown_evidence(in.observation, in.accepted);
  if (shown && shown->filesystem_evidence) row.filesystem_evidence = value_of(*shown->filesystem_evidence);
  if (shown && shown->inspection_result) row.inspection = value_of(*shown->inspection_result);

  row.diagnostics = row_diagnostics(in, row.scan_evidence_state, row.records_build_status);
  // This compares addresses, not contents: it holds when the scan observation is the one shown and
  // there is accepted evidence to compare it with. Falling back to the accepted evidence would
  // only compare it with itself.
  if (shown && in.accepted && shown != in.accepted) {
    row.metadata_highlights = review_detail::metadata_highlights(*in.accepted, *shown);
  }
  row.toggle = ToggleState::for_row(row.effective_inclusion, in.missing, row.scan_evidence_state,
                                    in.resolution_issue.has_value());
  return row;
}

// Returns a pointer into the map, or null when the key is absent. It stays valid only as long as
// the entry stays in the map.
template <class Map>
const typename Map::mapped_type* find_in(const Map& map, const std::string& key) {
  const auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

}  // namespace

namespace review_detail {

const ProjectFileObservation* shown_evidence(const ProjectFileObservation* observation,
                                             const ProjectFileObservation* accepted) {
  const auto showable = [](const ProjectFileObservation* o) {
    return o && !o->problem && o->content_fingerprint.has_value();
  };
  if (showable(observation)) return observation;
  if (showable(accepted)) return accepted;
  return nullptr;
}

}  // namespace review_detail

FileDiagnostic FileDiagnostic::from_wire(const files::DiagnosticWire& wire) {
  return {wire.severity, wire.stage, wire.code, wire.identity, wire.message};
}

// The effective inclusions and build results are indexed by path first, so each registry file
// needs only a lookup. state.scan_cache is dereferenced without a test and must be set.
std::vector<FilesReviewRow> FilesReview::rows_of(const ProjectControlState& state) {
  std::unordered_map<std::string, bool> effective;
  for (const auto& file : project_state::effective_accepted_files(state)) effective.emplace(file.path, file.included);
  std::unordered_map<std::string, const RecordsBuildFileResult*> results;
  // If a path occurred twice in the report, emplace would keep the first result.
  for (const auto& result : state.receipt.records_build_report.file_results) results.emplace(result.path, &result);

  std::vector<FilesReviewRow> rows;
  rows.reserve(state.accepted_files.size());
  for (const auto& record : state.accepted_files) {
    const auto result = results.find(record.path);
    const auto included = effective.find(record.path);
    // The initializers follow the member order of RowInputs. The observation and the accepted
    // evidence have the same pointer type, so swapping them would compile and silently reverse
    // their roles.
    const RowInputs in{record,
                       included == effective.end() ? record.included : included->second,
                       find_in(state.queued_inclusion_choices_by_path, record.path),
                       find_in(state.scan_cache->file_observations_by_path, record.path),
                       find_in(state.receipt.accepted_scan_evidence_by_path, record.path),
                       result == results.end() ? nullptr : result->second,
                       scope_issue_for_accepted_path(record.path),
                       state.is_missing_in_scan(record.path)};
    rows.push_back(build_row(in, state));
  }
  return rows;
}

// The included flag is not tested, so an excluded file in the effective list gets an entry as
// well, as long as it is not missing.
std::vector<AcceptedFileEvidence> accepted_files_with_observations(const ProjectControlState& state) {
  std::vector<AcceptedFileEvidence> list;
  for (const auto& file : project_state::effective_accepted_files(state)) {
    if (state.is_missing_in_scan(file.path)) continue;
    AcceptedFileEvidence entry;
    entry.path = file.path;
    const auto* shown = review_detail::shown_evidence(find_in(state.scan_cache->file_observations_by_path, file.path),
                                                      find_in(state.receipt.accepted_scan_evidence_by_path, file.path));
    if (shown && shown->filesystem_evidence) {
      entry.size_bytes = shown->filesystem_evidence->size_bytes;
      entry.mtime_unix_seconds = shown->filesystem_evidence->mtime_unix_seconds;
      entry.mtime_nanos = shown->filesystem_evidence->mtime_nanos;
    }
    if (shown && shown->inspection_result) entry.inspection = *shown->inspection_result;
    list.push_back(std::move(entry));
  }
  // The path type matters here. Compared as paths, the component "a" sorts before "a.csv", so
  // "a/b.csv" comes first; compared as plain strings, '.' sorts before '/' and the order would be
  // reversed.
  std::ranges::stable_sort(list, [](const auto& a, const auto& b) { return a.path < b.path; });
  return list;
}

}  // namespace corv::project_dataset
