// The files review document and its id.

#include "core/project_dataset/review_hash.h"

#include <algorithm>
#include <map>
#include <set>

#include "core/project_dataset/review_hash_internal.h"
#include "core/project_dataset/review_identity.h"

namespace corv::review_hash {

namespace {

using project_dataset::FilesReviewRow;
using project_dataset::PendingSummary;
using project_dataset::ReviewInclusion;
using project_dataset::ScanEvidenceState;
using project_state::IdentityObject;
using project_state::ProjectControlState;
using review_identity::enum_text;
using scan_cache::ProjectFileObservation;

using Value = json::Value;
using detail::blocking_code;
using detail::find_in;
using detail::mode_text;
using detail::receipt_present;
using detail::stable_sorted;

// Stands in for a missing value so that its key stays in the document. The text is part of the
// digested bytes, so changing it changes review ids.
const Value kAbsent = std::string(review_identity::kAbsent);

// Keeps the order it is given. Callers that pass the same texts in another order get another
// document, and so another id.
Value array_of_texts(const std::vector<std::string>& texts) {
  Value array = Value::array();
  for (const auto& text : texts) array.push_back(text);
  return array;
}

Value identity_object(const IdentityObject& identity) {
  return Value{{"type", identity.type}, {"version", identity.version}};
}

Value registry_entry(const std::string& path, bool included) { return Value{{"included", included}, {"path", path}}; }

Value registry_entries(const ProjectControlState& state) {
  Value entries = Value::array();
  // The sort yields pointers to the records in `state`, and the entries are built from them
  // without reordering the registry itself.
  for (const auto* record : stable_sorted(state.accepted_files, [](const auto& r) { return r.path; })) {
    entries.push_back(registry_entry(record->path, record->included));
  }
  return entries;
}

// No sort happens here; the order by path comes from iterating the container itself.
Value queued_entries(const ProjectControlState& state) {
  Value entries = Value::array();
  for (const auto& [path, included] : state.queued_inclusion_choices_by_path) {
    entries.push_back(registry_entry(path, included));
  }
  return entries;
}

Value full_scan(const ProjectControlState& state) {
  const auto& scan = state.scan_cache->latest_completed_full_scan;
  // Without a completed full scan the found paths stay empty even if the cache holds observations.
  // Those observations still enter the document through `observation_identities`.
  if (!scan) return Value{{"found_paths", Value::array()}, {"scope", "none"}, {"state", "absent"}};
  Value found = Value::array();
  for (const auto& [path, observation] : state.scan_cache->file_observations_by_path) found.push_back(path);
  return Value{{"found_paths", std::move(found)}, {"scope", scan->scope}, {"state", "present"}};
}

Value row_entries(const ProjectControlState& state, const std::vector<FilesReviewRow>& rows,
                  const std::vector<std::string>& cleanup_paths) {
  // Built once so that each row's eligibility is a set lookup instead of a search through the
  // whole list.
  const std::set<std::string> cleanup(cleanup_paths.begin(), cleanup_paths.end());
  Value entries = Value::array();
  // The sort is stable, so rows with an equal path would keep their incoming order, and that order
  // would show in the document.
  for (const auto* row : stable_sorted(rows, [](const FilesReviewRow& r) { return r.path; })) {
    entries.push_back(Value{
        {"baseline_capture_eligible", baseline_capture_eligible(state, row->path)},
        {"blocking_code", blocking_code(*row)},
        {"dataset_action", enum_text(row->dataset_action)},
        {"effective_inclusion", enum_text(row->effective_inclusion)},
        {"missing_cleanup_eligible", cleanup.contains(row->path)},
        {"path", row->path},
        {"scan_evidence_state", enum_text(row->scan_evidence_state)},
    });
  }
  return entries;
}

using detail::ResultsByPath;

// Describes one path from up to three sources, each of which may lack it. The baseline prefers the
// current observation and falls back to the accepted evidence. The record identity also prefers
// the current observation but falls back to the build report's result, not to the accepted
// evidence. For example, a path known only from the build report gets a record identity while its
// baseline and problem read as absent.
Value observation_identity_entry(const ProjectControlState& state, const ResultsByPath& results,
                                 const std::string& path) {
  const ProjectFileObservation* current = find_in(state.scan_cache->file_observations_by_path, path);
  const ProjectFileObservation* accepted = find_in(state.receipt.accepted_scan_evidence_by_path, path);
  // `find_in` returns a pointer to the stored map value, and that value is itself a pointer to a
  // result, hence the double indirection here and in the dereference below.
  const auto* const* result = find_in(results, path);

  Value baseline = current    ? baseline_identity(path, *current)
                   : accepted ? baseline_identity(path, *accepted)
                              : kAbsent;
  // A current observation decides alone: if it has no fingerprint the record identity is absent,
  // even when the build report has a result for the path.
  Value record = current  ? observation_record_identity(path, *current)
                 : result ? report_record_identity(path, (*result)->record_identity)
                          : kAbsent;
  Value problem = kAbsent;
  if (current && current->problem) {
    problem = problem_identity(path, *current->problem);
  } else if (accepted && accepted->problem) {
    problem = problem_identity(path, *accepted->problem);
  }
  return Value{{"baseline_identity", std::move(baseline)},
               {"path", path},
               {"problem_identity", std::move(problem)},
               {"record_identity", std::move(record)}};
}

Value observation_identities(const ProjectControlState& state) {
  ResultsByPath results;  // the first result of each path
  // This call also fills `results`, so it must run before any entry is built. The set yields each
  // path once, in ascending order, whichever sources know it.
  const std::set<std::string> paths = detail::observed_paths(state, results);
  Value entries = Value::array();
  for (const auto& path : paths) entries.push_back(observation_identity_entry(state, results, path));
  return entries;
}

// Orders the diagnostics by their own canonical text, so the order in which a report lists them
// does not reach the id. Only code, identity, severity and stage take part.
Value diagnostic_identities(const std::vector<files::DiagnosticWire>& diagnostics) {
  std::vector<std::pair<std::string, Value>> keyed;
  for (const auto& d : diagnostics) {
    Value identity{{"code", d.code}, {"identity", d.identity}, {"severity", enum_text(d.severity)},
                   {"stage", enum_text(d.stage)}};
    // `std::move` is only a cast here. The value is moved from inside `emplace_back`, after
    // `canonical_json` has already read it, so the order in which the arguments are evaluated does
    // not matter.
    keyed.emplace_back(review_identity::canonical_json(identity), std::move(identity));
  }
  // Compares the text alone, so the values need no ordering. Equal diagnostics are kept, not
  // merged, so their number counts.
  std::ranges::stable_sort(keyed, {}, &std::pair<std::string, Value>::first);
  Value entries = Value::array();
  for (auto& [text, identity] : keyed) entries.push_back(std::move(identity));
  return entries;
}

Value report_rows(const project_state::RecordsBuildReport& report) {
  Value entries = Value::array();
  for (const auto* result : stable_sorted(report.file_results, [](const auto& r) { return r.path; })) {
    // The record count is written as decimal text rather than as a JSON number, so 12 records
    // become "12".
    entries.push_back(Value{{"diagnostic_identities", diagnostic_identities(result->diagnostics)},
                            {"path", result->path},
                            {"record_count", std::to_string(result->record_count)},
                            {"record_identity", report_record_identity(result->path, result->record_identity)},
                            {"status", enum_text(result->status)}});
  }
  return entries;
}

Value accepted_evidence_entries(const scan_cache::ObservationMap& evidence) {
  Value entries = Value::array();
  for (const auto& [path, observation] : evidence) {
    // Takes the identity stored in the problem itself, not the object that `problem_identity`
    // builds for the `observation_identities` entries.
    Value problem = observation.problem ? Value(observation.problem->identity) : kAbsent;
    entries.push_back(Value{{"baseline_identity", baseline_identity(path, observation)},
                            {"path", path},
                            {"problem_identity", std::move(problem)}});
  }
  return entries;
}

Value dataset_receipt(const ProjectControlState& state) {
  // Needs both a repair reason and a receipt without times. Without a repair reason the receipt is
  // reported as usable even if it has neither time. The unavailable form keeps the same keys, with
  // absent texts and empty arrays in place of the values.
  if (state.repair_reason && !receipt_present(state)) {
    return Value{{"accepted_project_revision", kAbsent}, {"accepted_scan_evidence", Value::array()},
                 {"ingestion_engine_identity", kAbsent},  {"parser_identity", kAbsent},
                 {"records_build_id", kAbsent},           {"records_build_report_rows", Value::array()},
                 {"state", "unavailable"}};
  }
  const auto& receipt = state.receipt;
  return Value{{"accepted_project_revision", state.accepted_project_revision},
               {"accepted_scan_evidence", accepted_evidence_entries(receipt.accepted_scan_evidence_by_path)},
               {"ingestion_engine_identity", identity_object(receipt.ingestion_engine_identity)},
               {"parser_identity", identity_object(receipt.parser_identity)},
               {"records_build_id", receipt.records_build_id},
               {"records_build_report_rows", report_rows(receipt.records_build_report)},
               {"state", "usable"}};
}

// Takes the parser and ingestion engine identities from the running program, while
// `dataset_receipt` takes those stored in the receipt. A program with a new parser version
// therefore gives a new id for an unchanged project. Whether cleanup needs confirmation follows
// the summary's count, not the length of the list passed beside it.
Value apply_effect(const PendingSummary& summary, const std::vector<std::string>& cleanup_paths) {
  return Value{{"block_codes", array_of_texts(summary.block_codes)},
               {"blocked", summary.blocked},
               {"cleanup_confirmation_required", summary.cleanup_path_count != 0},
               {"cleanup_paths", array_of_texts(cleanup_paths)},
               {"ingestion_engine_identity", identity_object(IdentityObject::current_ingestion_engine())},
               {"parser_identity", identity_object(IdentityObject::current_parser())},
               {"project_control_effect", enum_text(summary.project_control_effect)},
               {"records_effect", enum_text(summary.records_effect)}};
}

}  // namespace

namespace detail {

// Merges the paths of the scan cache, the accepted evidence and the build report. `results`
// receives pointers into `state`, so the state must outlive them and its file results must not be
// changed meanwhile.
std::set<std::string> observed_paths(const ProjectControlState& state, ResultsByPath& results) {
  std::set<std::string> paths;
  for (const auto& [path, observation] : state.scan_cache->file_observations_by_path) paths.insert(path);
  for (const auto& [path, observation] : state.receipt.accepted_scan_evidence_by_path) paths.insert(path);
  for (const auto& result : state.receipt.records_build_report.file_results) {
    paths.insert(result.path);
    // `emplace` leaves an existing entry alone, which is what makes the first of several results
    // for one path win; assigning by key would keep the last.
    results.emplace(result.path, &result);
  }
  return paths;
}

bool receipt_present(const ProjectControlState& state) {
  // Either time is enough to count the receipt as present.
  return state.receipt.applied_at.has_value() || state.receipt.built_at.has_value();
}

std::string_view mode_text(const ProjectControlState& state) {
  // Without a repair reason the receipt is not consulted. The text
  // "repair_without_dataset_receipt" arises under the same condition that makes `dataset_receipt`
  // report "unavailable", so the two must change together.
  if (!state.repair_reason) return "normal";
  return receipt_present(state) ? "repair_with_dataset_receipt" : "repair_without_dataset_receipt";
}

std::string_view blocking_code(const FilesReviewRow& row) {
  using S = ScanEvidenceState;
  // Only a file that is effectively included can block. A missing included file gives
  // "included_file_scan_problem", while a missing file that is not included gives "none".
  if (row.effective_inclusion != ReviewInclusion::included) return "none";
  switch (row.scan_evidence_state) {
    case S::successful: return "none";
    case S::problem:
    case S::missing: return "included_file_scan_problem";
    case S::unknown: return "included_file_scan_unknown";
    case S::unsupported: return "unsupported_included_file";
    case S::out_of_scope: return "out_of_scope_included_file";
  }
  return "none";
}

std::string fingerprint_text(const scan_cache::ContentFingerprint& fingerprint) {
  return fingerprint.algorithm + ":" + fingerprint.value;
}

}  // namespace detail

bool baseline_capture_eligible(const ProjectControlState& state, std::string_view path) {
  const std::string key(path);
  const ProjectFileObservation* observation = find_in(state.scan_cache->file_observations_by_path, key);
  // The test comes first because a path the cache does not hold is not eligible, even when
  // accepted evidence exists for it.
  return observation &&
         scan_cache::observation_differs(observation, find_in(state.receipt.accepted_scan_evidence_by_path, key));
}

// `files_review_canonical_bytes` writes the canonical form of this same document without calling
// this function. A key, value or order changed here must be changed there too, or the document no
// longer matches the bytes that are digested.
Value files_review_document(const ProjectControlState& state, const std::vector<FilesReviewRow>& rows,
                            const PendingSummary& summary, const std::vector<std::string>& cleanup_paths) {
  Value document = Value::object();
  document["schema"] = "files-review-v1";
  document["mode"] = mode_text(state);
  document["project_state_schema_version"] = "1";
  // Depends on a completed full scan, not on whether the cache holds observations, in step with
  // the state that `full_scan` reports.
  document["scan_cache_schema_version"] = state.scan_cache->latest_completed_full_scan ? "1" : "absent";
  document["accepted_project_revision"] = state.accepted_project_revision;
  document["accepted_file_registry"] = registry_entries(state);
  document["queued_inclusion_choices"] = queued_entries(state);
  document["full_scan"] = full_scan(state);
  document["rows"] = row_entries(state, rows, cleanup_paths);
  document["observation_identities"] = observation_identities(state);
  document["dataset_receipt"] = dataset_receipt(state);
  document["apply_effect"] = apply_effect(summary, cleanup_paths);
  return document;
}

std::string files_review_id(const ProjectControlState& state, const std::vector<FilesReviewRow>& rows,
                            const PendingSummary& summary, const std::vector<std::string>& cleanup_paths) {
  // Digests the directly written bytes; the value tree from `files_review_document` is not built
  // on this path.
  const std::string bytes = files_review_canonical_bytes(state, rows, summary, cleanup_paths);
  return std::string(kFilesReviewIdPrefix) + review_identity::sha256_hex(bytes);
}

}  // namespace corv::review_hash
