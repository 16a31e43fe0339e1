// Around the rows of the Files review: the pending summary, the toggles, the Apply and Scan files
// affordances, the repair facts, and the review as a whole with its id.

#include <algorithm>
#include <set>

#include "core/project_dataset/files_review.h"
#include "core/project_dataset/review_hash.h"

namespace corv::project_dataset {

namespace {

using scan_cache::ProjectFileObservation;

// Sorting has to come first, since unique only drops equal neighbours. It returns the leftover
// tail, which is then erased.
std::vector<std::string> sorted_unique(std::vector<std::string> texts) {
  std::ranges::sort(texts);
  const auto [first, last] = std::ranges::unique(texts);
  texts.erase(first, last);
  return texts;
}

const ProjectFileObservation* find_observation(const scan_cache::ObservationMap& map, const std::string& path) {
  const auto it = map.find(path);
  return it == map.end() ? nullptr : &it->second;
}

// The block code an effectively included row with this evidence gives, if any.
std::optional<std::string_view> block_code(ScanEvidenceState evidence) {
  using S = ScanEvidenceState;
  // Missing and problem share one code, so a missing file and a file with a scan problem together
  // add a single entry to the block codes.
  switch (evidence) {
    case S::problem:
    case S::missing: return "included_file_scan_problem";
    case S::unknown: return "included_file_scan_unknown";
    case S::unsupported: return "unsupported_included_file";
    case S::out_of_scope: return "out_of_scope_included_file";
    case S::successful: return std::nullopt;
  }
  return std::nullopt;
}

// A blocked row is not pending work. Rows with the actions none and blocked give false, while
// blocked and pending_add give true, so a summary can be blocked and still announce a rebuild.
bool records_pending(const std::vector<FilesReviewRow>& rows) {
  return std::ranges::any_of(rows, [](const FilesReviewRow& row) {
    return row.dataset_action != DatasetAction::none && row.dataset_action != DatasetAction::blocked;
  });
}

// Whether this registry file's scan observation moves the accepted baseline.
bool file_changes_baseline(const project_state::AcceptedFileRecord& record, const ProjectControlState& state) {
  const auto* observation = find_observation(state.scan_cache->file_observations_by_path, record.path);
  // A file without an observation gives no ground for a change, even when accepted evidence exists
  // for it.
  if (!observation) return false;
  const auto* accepted = find_observation(state.receipt.accepted_scan_evidence_by_path, record.path);
  // An included file moves the baseline only through an observation that could replace its
  // accepted evidence, so a scan problem there changes nothing. For an excluded file, a newly
  // recorded problem is itself a difference. The accepted evidence passed on may be null in both
  // cases.
  if (record.included) {
    return !observation->problem && observation->content_fingerprint &&
           scan_cache::observation_content_differs(observation, accepted);
  }
  return scan_cache::observation_differs(observation, accepted);
}

bool receipt_has_time(const ProjectControlState& state) {
  return state.receipt.applied_at.has_value() || state.receipt.built_at.has_value();
}

// In repair mode a scan needs a receipt with at least one of the two times. RepairContext::of
// applies the same test to dataset_receipt_usable, so the two must change together.
ScanState scan_state_of(const ProjectControlState& state) {
  return state.repair_reason && !receipt_has_time(state) ? ScanState::blocked_repair_without_dataset_receipt
                                                         : ScanState::available;
}

}  // namespace

// The reasons are collected without looking at the inclusion, so an included file may list reasons
// although it can still be excluded. They explain why the file cannot be included.
ToggleState ToggleState::for_row(ReviewInclusion effective_inclusion, bool missing, ScanEvidenceState evidence,
                                 bool has_resolution_issue) {
  using S = ScanEvidenceState;
  std::vector<std::string> reasons;
  if (missing) reasons.emplace_back("missing");
  if (has_resolution_issue) reasons.emplace_back("scan_scope_problem");
  switch (evidence) {
    case S::problem: reasons.emplace_back("scan_problem"); break;
    case S::missing: reasons.emplace_back("missing"); break;
    case S::unknown: reasons.emplace_back("scan_required"); break;
    case S::unsupported: reasons.emplace_back("unsupported"); break;
    case S::out_of_scope: reasons.emplace_back("out_of_scope"); break;
    case S::successful: break;
  }
  ToggleState toggle;
  // The missing flag and the missing evidence state can each add "missing"; the duplicate is
  // removed here.
  toggle.disabled_reasons = sorted_unique(std::move(reasons));
  toggle.can_set_included_true = effective_inclusion == ReviewInclusion::excluded && evidence == S::successful &&
                                 !missing && !has_resolution_issue;
  toggle.can_set_included_false = effective_inclusion == ReviewInclusion::included;
  return toggle;
}

std::vector<std::string> missing_cleanup_paths(const ProjectControlState& state) {
  // The exclusion is read from the effective list, while the paths are taken from the registry, so
  // a file must satisfy both the missing test and the effective exclusion to be cleaned up.
  std::set<std::string> effective_excluded;
  for (const auto& file : project_state::effective_accepted_files(state)) {
    if (!file.included) effective_excluded.insert(file.path);
  }
  std::vector<std::string> paths;
  for (const auto& record : state.accepted_files) {
    if (state.is_missing_in_scan(record.path) && effective_excluded.contains(record.path)) paths.push_back(record.path);
  }
  // The registry order is dropped for a fixed one, because this list is also an input of the
  // review id.
  std::ranges::sort(paths);
  return paths;
}

bool has_baseline_change(const ProjectControlState& state, std::uint64_t cleanup_path_count) {
  // A queued choice is enough by its mere presence; it is not compared with the accepted
  // inclusion. The files are examined only when neither quick test decides.
  if (!state.queued_inclusion_choices_by_path.empty() || cleanup_path_count > 0) return true;
  return std::ranges::any_of(state.accepted_files,
                             [&](const auto& record) { return file_changes_baseline(record, state); });
}

PendingSummary PendingSummary::build(const std::vector<FilesReviewRow>& rows, const ProjectControlState& state,
                                     std::uint64_t cleanup_path_count) {
  PendingSummary summary;
  // The five counters start at zero so that their keys exist even when no row has the action.
  for (const DatasetAction action : kCountedDatasetActions) summary.dataset_actions[std::string(text_of(action))] = 0;
  std::set<std::string> codes;
  for (const auto& row : rows) {
    // Rows without an action are skipped, since indexing the map with "none" would create a sixth
    // key.
    if (row.dataset_action != DatasetAction::none) ++summary.dataset_actions[std::string(text_of(row.dataset_action))];
    // Excluded rows never block an apply. For rows made by rows_of, the remaining ones yield a
    // code exactly when their action is blocked, so the blocked flag agrees with the blocked
    // counter.
    if (row.effective_inclusion != ReviewInclusion::included) continue;
    if (const auto code = block_code(row.scan_evidence_state)) codes.emplace(*code);
  }
  summary.block_codes.assign(codes.begin(), codes.end());
  summary.blocked = !codes.empty();

  const bool baseline_change = has_baseline_change(state, cleanup_path_count);
  // Repair mode overrides the comparison: both effects are set to repair even when no row is
  // pending and the baseline is unchanged.
  if (state.repair_reason) {
    summary.project_control_effect = ProjectControlEffect::repair_receipt_replace;
    summary.records_effect = RecordsEffect::repair_rebuild;
  } else {
    summary.project_control_effect =
        baseline_change ? ProjectControlEffect::baseline_update : ProjectControlEffect::none;
    // The records effect follows the rows first. A baseline change with no pending row leaves it
    // at none, while a lone pending_retry with an unchanged baseline gives records_only_rebuild.
    summary.records_effect = !records_pending(rows) ? RecordsEffect::none
                             : baseline_change      ? RecordsEffect::rebuild
                                                    : RecordsEffect::records_only_rebuild;
  }
  summary.cleanup_path_count = cleanup_path_count;
  return summary;
}

// A path lands in at most one list, because ToggleState::for_row allows including only excluded
// files and excluding only included ones.
TogglePolicy TogglePolicy::from_rows(const std::vector<FilesReviewRow>& rows) {
  TogglePolicy policy;
  for (const auto& row : rows) {
    if (row.toggle.can_set_included_true) policy.bulk_set_included_true_paths.push_back(row.path);
    if (row.toggle.can_set_included_false) policy.bulk_set_included_false_paths.push_back(row.path);
  }
  std::ranges::sort(policy.bulk_set_included_true_paths);
  std::ranges::sort(policy.bulk_set_included_false_paths);
  policy.bulk_set_included_true_enabled = !policy.bulk_set_included_true_paths.empty();
  policy.bulk_set_included_false_enabled = !policy.bulk_set_included_false_paths.empty();
  return policy;
}

ApplyAffordance ApplyAffordance::from_summary(const PendingSummary& summary) {
  ApplyAffordance affordance;
  // Repair is tested first, because its effects would also satisfy the next condition and offer
  // apply_changes instead of a rebuild.
  if (summary.records_effect == RecordsEffect::repair_rebuild) {
    affordance.primary_action = PrimaryAction::rebuild_dataset;
  } else if (summary.records_effect != RecordsEffect::none ||
             summary.project_control_effect != ProjectControlEffect::none || summary.cleanup_path_count > 0) {
    affordance.primary_action = PrimaryAction::apply_changes;
  }
  affordance.blocked = summary.blocked;
  affordance.disabled_reasons = summary.block_codes;
  if (affordance.primary_action == PrimaryAction::none) {
    // The generic reason is added only when no block code explains the disabled button. If the
    // sole finding is an included file out of scope, the reason stays
    // "out_of_scope_included_file".
    if (affordance.disabled_reasons.empty()) affordance.disabled_reasons.emplace_back("no_apply_effect");
  } else {
    // A block disables the button but keeps its action, and the need for a cleanup confirmation is
    // reported even while blocked.
    affordance.enabled = !summary.blocked;
    affordance.requires_cleanup_confirmation = summary.cleanup_path_count > 0;
  }
  return affordance;
}

RepairContext RepairContext::of(const ProjectControlState& state) {
  RepairContext context;
  context.repair_mode = state.repair_reason.has_value();
  context.dataset_queries_enabled = !state.repair_reason;
  // Queries are off throughout repair mode, but the receipt still counts as usable when it carries
  // an applied or built time.
  context.dataset_receipt_usable = !state.repair_reason || receipt_has_time(state);
  if (state.repair_reason) {
    context.records_db_recovery_reason = RecoveryReason{"dataset_state_recovery_required", *state.repair_reason};
  }
  return context;
}

// The order follows the dependencies: the summary needs the rows and the number of cleanup paths,
// and the id needs all three. The toggle policy and the apply affordance are derived from the rows
// and the summary and are not passed to the hash.
FilesReview FilesReview::build(const ProjectControlState& state) {
  FilesReview review;
  review.rows = rows_of(state);
  review.cleanup_paths = missing_cleanup_paths(state);
  review.pending_summary = PendingSummary::build(review.rows, state, review.cleanup_paths.size());
  review.files_review_id =
      review_hash::files_review_id(state, review.rows, review.pending_summary, review.cleanup_paths);
  review.toggle_policy = TogglePolicy::from_rows(review.rows);
  review.apply_affordance = ApplyAffordance::from_summary(review.pending_summary);
  review.repair_context = RepairContext::of(state);
  review.scan_state = scan_state_of(state);
  return review;
}

std::expected<void, JsonFileError> FilesReview::ensure_current(const ProjectControlState& state,
                                                               const std::optional<std::string>& files_review_id) {
  if (!files_review_id) return {};
  // These steps must mirror build, with the same inputs to the hash. If the two drifted apart, an
  // unchanged state could give another id and a current review would be refused as stale.
  const auto rows = rows_of(state);
  const auto cleanup = missing_cleanup_paths(state);
  const auto summary = PendingSummary::build(rows, state, cleanup.size());
  if (review_hash::files_review_id(state, rows, summary, cleanup) == *files_review_id) return {};
  return std::unexpected(JsonFileError::coded(kStaleFilesReviewCode, std::string(kStaleFilesReviewMessage)));
}

SyncFlags pending_sync_flags(const ProjectControlState& state) {
  return pending_sync_flags(state, FilesReview::rows_of(state));
}

// The rows must come from this same state, since the pending flag is read from them and the
// baseline flag from the state. Blocked rows alone do not raise the pending flag.
SyncFlags pending_sync_flags(const ProjectControlState& state, const std::vector<FilesReviewRow>& rows) {
  const bool pending = records_pending(rows);
  // The cleanup paths matter only when no choice is queued; a queued choice decides alone.
  const bool queued = !state.queued_inclusion_choices_by_path.empty();
  const std::uint64_t cleanup = queued ? 0 : missing_cleanup_paths(state).size();
  const bool baseline = has_baseline_change(state, cleanup);
  // The values follow the field order of SyncFlags; all three are bool, so a wrong order would go
  // unnoticed by the compiler.
  return {pending || baseline, pending, baseline};
}

}  // namespace corv::project_dataset
