// The canonical bytes of the files review document, written straight from the state: the same bytes
// as canonical_json(files_review_document(...)) without building a value tree. Object members are
// written in ascending key order by hand; each identity is one text built from its sorted fact texts.

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "core/json/write.h"
#include "core/project_dataset/review_hash.h"
#include "core/project_dataset/review_hash_internal.h"
#include "core/project_dataset/review_identity.h"

namespace corv::review_hash {

namespace {

using project_dataset::FilesReviewRow;
using project_dataset::PendingSummary;
using project_state::IdentityObject;
using project_state::ProjectControlState;
using review_identity::enum_text;
using review_identity::fact_text;
using scan_cache::ProjectFileObservation;
using detail::blocking_code;
using detail::find_in;
using detail::fingerprint_text;
using detail::mode_text;
using detail::receipt_present;
using detail::stable_sorted;

// Writes `"key":` with a leading comma unless it is the first member.
class Members {
 public:
  // The opening brace is written at construction, so a nested object must be constructed only
  // after the outer key that holds it has been written.
  explicit Members(std::string& out) : out_(out) { out_ += '{'; }
  // Returns the shared output so that the caller can append the value. Exactly one value must
  // follow each call, and calls must come in ascending key order, because nothing here sorts or
  // checks the names.
  std::string& key(std::string_view name) {
    if (!first_) out_ += ',';
    first_ = false;
    json::append_string(out_, name);
    out_ += ':';
    return out_;
  }
  void text(std::string_view name, std::string_view value) { json::append_string(key(name), value); }
  void flag(std::string_view name, bool value) { key(name) += value ? "true" : "false"; }
  // The text goes in unescaped, so it must already be complete JSON: an identity text, "[]" or the
  // quoted result of absent_text. Plain strings belong in text().
  void raw(std::string_view name, std::string_view canonical) { key(name) += canonical; }
  // Must be called by hand, once, after the last member; there is no destructor that would add the
  // closing brace.
  void close() { out_ += '}'; }

 private:
  std::string& out_;
  bool first_ = true;
};

// Writes `[`, each element through `write`, `]`.
template <class Range, class Write>
void write_array(std::string& out, const Range& range, Write write) {
  // The callback gets only the element and must append one JSON value to this same string itself.
  // An empty range gives "[]".
  out += '[';
  bool first = true;
  for (const auto& element : range) {
    if (!first) out += ',';
    first = false;
    write(element);
  }
  out += ']';
}

void write_texts(std::string& out, const std::vector<std::string>& texts) {
  write_array(out, texts, [&](const std::string& text) { json::append_string(out, text); });
}

// The quotes are part of the result, which lets it pass through Members::raw in the places where
// an identity object could stand.
std::string absent_text() {
  std::string out;
  json::append_string(out, review_identity::kAbsent);
  return out;
}

void write_identity_object(std::string& out, const IdentityObject& identity) {
  Members members(out);
  members.text("type", identity.type);
  members.text("version", identity.version);
  members.close();
}

// Text twin of problem_identity: both must list the same fact names and values, or the two ways of
// producing the document stop giving equal bytes.
std::string problem_identity_text(std::string_view path, const files::StructuredIssueWire& problem) {
  return review_identity::identity_text(
      "problem", {fact_text("path", path), fact_text("problem.stage", enum_text(problem.stage)),
                  fact_text("problem.code", problem.code), fact_text("problem.identity", problem.identity)});
}

// Follows baseline_identity case by case: problem first, then absent without filesystem evidence,
// then the facts. A change to the facts or their names in one has to be made in the other too.
std::string baseline_identity_text(std::string_view path, const ProjectFileObservation& observation) {
  if (observation.problem) return problem_identity_text(path, *observation.problem);
  if (!observation.filesystem_evidence) return absent_text();
  const auto& evidence = *observation.filesystem_evidence;
  std::vector<std::string> facts = {fact_text("path", path),
                                    fact_text("filesystem.size_bytes", std::to_string(evidence.size_bytes)),
                                    fact_text("filesystem.mtime_unix_seconds", std::to_string(evidence.mtime_unix_seconds)),
                                    fact_text("filesystem.mtime_nanos", std::to_string(evidence.mtime_nanos))};
  if (observation.content_fingerprint) {
    facts.push_back(fact_text("content_fingerprint", fingerprint_text(*observation.content_fingerprint)));
  }
  if (observation.inspection_result) {
    // A result without a JSON form is skipped here just as in baseline_identity; the remaining
    // facts still make an identity.
    if (auto value = json::to_value(*observation.inspection_result)) {
      review_identity::flatten_fact_texts(facts, "inspection", *value);
    }
  }
  return review_identity::identity_text("successful_baseline", std::move(facts));
}

// Whether two observations give the same baseline identity for one path (times never enter it).
bool same_baseline(const ProjectFileObservation& a, const ProjectFileObservation& b) {
  // A true answer lets of_accepted reuse the text of the current observation, so each field that
  // baseline_identity_text reads must be compared here. A false answer costs only a fresh
  // computation, which is why observations with problems are simply never matched.
  return !a.problem && !b.problem && a.filesystem_evidence == b.filesystem_evidence &&
         a.content_fingerprint == b.content_fingerprint && a.inspection_result == b.inspection_result;
}

// Text twin of observation_record_identity; the fingerprint alone decides between an identity and
// the absent text.
std::string observation_record_identity_text(std::string_view path, const ProjectFileObservation& observation) {
  if (!observation.content_fingerprint) return absent_text();
  return review_identity::identity_text(
      "successful_record",
      {fact_text("path", path), fact_text("content_fingerprint", fingerprint_text(*observation.content_fingerprint))});
}

std::string report_record_identity_text(std::string_view path,
                                        const std::optional<project_state::RecordIdentity>& record_identity) {
  if (!record_identity || !record_identity->content_fingerprint) return absent_text();
  std::vector<std::string> facts = {
      fact_text("path", path), fact_text("content_fingerprint", fingerprint_text(*record_identity->content_fingerprint))};
  // Names are prefixed as in report_record_identity. The order of this loop does not matter,
  // because identity_text sorts the facts and drops repeats.
  for (const auto& [name, value] : record_identity->inspection_facts) {
    review_identity::flatten_fact_texts(facts, "inspection." + name, value);
  }
  return review_identity::identity_text("successful_record", std::move(facts));
}

// The baseline identity texts of the scan cache observations, by path, with the scan cache object
// they were computed from. A text depends on its path and observation alone, and that object does
// not change while it is held here, so the next review of a state holding the same object (every
// state loaded until the scan-cache file changes) starts from these texts.
struct KeptBaselines {
  // Holding the pointer keeps the object alive, so its address cannot be reused by a later scan
  // cache; this is what makes comparing pointers enough to recognise the same object.
  std::shared_ptr<const scan_cache::ScanCacheFile> scan_cache;
  // The map is const once published. It is replaced as a whole and not edited, so a reader that
  // has copied the pointer can go on reading without the lock.
  std::shared_ptr<const std::map<std::string, std::string>> texts;
};

// Guards the two pointers of kept_baselines, which must change together. It is held just long
// enough to copy or replace them, not while texts are computed.
std::mutex kept_baselines_mutex;
KeptBaselines kept_baselines;  // under kept_baselines_mutex

// The baseline identity texts of one state, each computed once per path and observation; those of
// the scan cache's observations come from and go to the kept texts of its object.
class Baselines {
 public:
  // Takes over the kept texts only when they belong to the very object this state holds; otherwise
  // kept_ stays null and texts are computed as they are asked for.
  explicit Baselines(const ProjectControlState& state) : scan_cache_(state.scan_cache.shared()) {
    const std::scoped_lock lock(kept_baselines_mutex);
    if (kept_baselines.scan_cache == scan_cache_) kept_ = kept_baselines.texts;
  }

  // `observation` is the scan cache's observation of `path`.
  const std::string& of_current(const std::string& path, const ProjectFileObservation& observation) {
    // The lookup goes by path alone and does not compare the observation. Passing one that is not
    // the scan cache's own would store its text under the path and serve it to later reviews as
    // well.
    if (kept_) {
      if (const std::string* text = find_in(*kept_, path)) return *text;
    }
    // try_emplace adds an empty text only for a new path, so the work is done once per path. The
    // returned reference stays good while more paths are added, because std::map does not move its
    // nodes.
    auto [it, added] = computed_.try_emplace(path);
    if (added) it->second = baseline_identity_text(path, observation);
    return it->second;
  }

  // Accepted evidence often cannot be assumed equal to the current observation, so it is compared
  // first. On a match the shared text is used; otherwise the text is built afresh and not stored,
  // because computed_ may hold only texts of the scan cache's observations. Returns a copy, unlike
  // of_current.
  std::string of_accepted(const std::string& path, const ProjectFileObservation& observation) {
    const ProjectFileObservation* current = find_in(scan_cache_->file_observations_by_path, path);
    if (current && same_baseline(*current, observation)) return of_current(path, *current);
    return baseline_identity_text(path, observation);
  }

  // Keeps the texts computed here with those kept before, for the next review of the same scan
  // cache object. The texts handed out before are not to be used after this.
  void keep() {
    // Nothing new was computed, so whatever is kept already stays in place and no map is copied.
    if (computed_.empty()) return;
    // The earlier map may be in use by another review, so it is copied rather than extended. With
    // no earlier map an empty one is started.
    auto texts = kept_ ? std::make_shared<std::map<std::string, std::string>>(*kept_)
                       : std::make_shared<std::map<std::string, std::string>>();
    // Moves the nodes across without copying the texts. No path clashes, since of_current computes
    // only paths that kept_ lacks.
    texts->merge(computed_);
    const std::scoped_lock lock(kept_baselines_mutex);
    // When two reviews end at about the same time the later assignment wins; texts found only in
    // the other map are computed again when next needed.
    kept_baselines = {scan_cache_, std::move(texts)};
  }

 private:
  const std::shared_ptr<const scan_cache::ScanCacheFile> scan_cache_;
  std::shared_ptr<const std::map<std::string, std::string>> kept_;
  std::map<std::string, std::string> computed_;
};

// For the path "a.txt" and true this appends {"included":true,"path":"a.txt"}. Accepted files and
// queued choices share this form.
void write_registry_entry(std::string& out, const std::string& path, bool included) {
  Members members(out);
  members.flag("included", included);
  members.text("path", path);
  members.close();
}

void write_registry(std::string& out, const ProjectControlState& state) {
  // Sorting pointers leaves the state untouched; records with equal paths keep their relative
  // order.
  write_array(out, stable_sorted(state.accepted_files, [](const auto& r) -> const std::string& { return r.path; }),
              [&](const auto* record) { write_registry_entry(out, record->path, record->included); });
}

void write_queued(std::string& out, const ProjectControlState& state) {
  // There is no sort here: the entries appear in the order in which the container yields them.
  write_array(out, state.queued_inclusion_choices_by_path,
              [&](const auto& choice) { write_registry_entry(out, choice.first, choice.second); });
}

void write_full_scan(std::string& out, const ProjectControlState& state) {
  const auto& scan = state.scan_cache->latest_completed_full_scan;
  Members members(out);
  // found and out are the same string, so what the callback appends to out lands inside the
  // found_paths array.
  std::string& found = members.key("found_paths");
  if (scan) {
    write_array(found, state.scan_cache->file_observations_by_path,
                [&](const auto& entry) { json::append_string(out, entry.first); });
  } else {
    // Without a completed full scan the list is empty even if the cache holds observations, so
    // such observations do not pass for scan results.
    found += "[]";
  }
  members.text("scope", scan ? std::string_view(scan->scope) : std::string_view("none"));
  members.text("state", scan ? "present" : "absent");
  members.close();
}

void write_rows(std::string& out, const ProjectControlState& state, const std::vector<FilesReviewRow>& rows,
                const std::vector<std::string>& cleanup_paths) {
  // The set makes the test for each row a quick lookup instead of a walk through the whole list,
  // and repeated cleanup paths do no harm.
  const std::set<std::string> cleanup(cleanup_paths.begin(), cleanup_paths.end());
  write_array(out, stable_sorted(rows, [](const FilesReviewRow& r) -> const std::string& { return r.path; }),
              [&](const FilesReviewRow* row) {
                // Each row is one object whose members stand in ascending key order; a new member
                // has to go in at its sorted place, not at the end.
                Members members(out);
                members.flag("baseline_capture_eligible", baseline_capture_eligible(state, row->path));
                members.text("blocking_code", blocking_code(*row));
                members.text("dataset_action", enum_text(row->dataset_action));
                members.text("effective_inclusion", enum_text(row->effective_inclusion));
                members.flag("missing_cleanup_eligible", cleanup.contains(row->path));
                members.text("path", row->path);
                members.text("scan_evidence_state", enum_text(row->scan_evidence_state));
                members.close();
              });
}

using detail::ResultsByPath;

void write_observation_identities(std::string& out, const ProjectControlState& state, Baselines& baselines) {
  ResultsByPath results;  // the first result of each path
  // Fills results as a side effect, so it must run before the lookups below.
  const std::set<std::string> paths = detail::observed_paths(state, results);
  write_array(out, paths, [&](const std::string& path) {
    const ProjectFileObservation* current = find_in(state.scan_cache->file_observations_by_path, path);
    const ProjectFileObservation* accepted = find_in(state.receipt.accepted_scan_evidence_by_path, path);
    // The map's values are pointers themselves, so find_in gives a pointer to a pointer: null
    // means the path has no build result.
    const auto* const* result = find_in(results, path);
    Members members(out);
    // The scan cache's observation takes precedence for the baseline; accepted evidence is used
    // only when the cache has none for this path, and a path known from build results alone gets
    // the absent text.
    if (current) {
      members.raw("baseline_identity", baselines.of_current(path, *current));
    } else {
      members.raw("baseline_identity", accepted ? baselines.of_accepted(path, *accepted) : absent_text());
    }
    members.text("path", path);
    // The fallback differs from the one for the baseline: a current observation without a problem
    // does not end the search, so an accepted problem is still reported beside a clean current
    // baseline.
    if (current && current->problem) {
      members.raw("problem_identity", problem_identity_text(path, *current->problem));
    } else if (accepted && accepted->problem) {
      members.raw("problem_identity", problem_identity_text(path, *accepted->problem));
    } else {
      members.raw("problem_identity", absent_text());
    }
    // A current observation settles the choice: if it has no fingerprint the identity is absent,
    // even when a build result exists. The build result counts only for paths the scan cache
    // lacks, and accepted evidence is not consulted.
    members.raw("record_identity", current  ? observation_record_identity_text(path, *current)
                                   : result ? report_record_identity_text(path, (*result)->record_identity)
                                            : absent_text());
    members.close();
  });
}

// Returns the object as a separate text, because write_report_rows must sort the diagnostics
// before any of them goes into the output.
std::string diagnostic_identity_text(const files::DiagnosticWire& d) {
  std::string out;
  Members members(out);
  members.text("code", d.code);
  members.text("identity", d.identity);
  members.text("severity", enum_text(d.severity));
  members.text("stage", enum_text(d.stage));
  members.close();
  return out;
}

void write_report_rows(std::string& out, const project_state::RecordsBuildReport& report) {
  write_array(out, stable_sorted(report.file_results, [](const auto& r) -> const std::string& { return r.path; }),
              [&](const auto* result) {
                std::vector<std::string> diagnostics;
                for (const auto& d : result->diagnostics) diagnostics.push_back(diagnostic_identity_text(d));
                // Sorting the finished texts makes the bytes independent of the order in which
                // diagnostics were reported. Unlike the facts of an identity, repeats are kept, so
                // two equal diagnostics appear twice.
                std::ranges::stable_sort(diagnostics);
                Members members(out);
                write_array(members.key("diagnostic_identities"), diagnostics,
                            [&](const std::string& text) { out += text; });
                members.text("path", result->path);
                // The count is written as a JSON string, so 12 becomes "12" with quotes.
                members.text("record_count", std::to_string(result->record_count));
                members.raw("record_identity", report_record_identity_text(result->path, result->record_identity));
                members.text("status", enum_text(result->status));
                members.close();
              });
}

void write_dataset_receipt(std::string& out, const ProjectControlState& state, Baselines& baselines) {
  Members members(out);
  // Both conditions are needed: a repair reason with a receipt still present, or a missing receipt
  // without a repair reason, takes the usable branch below. This branch writes the same seven keys
  // in the same order, so the shape of the object does not depend on the state.
  if (state.repair_reason && !receipt_present(state)) {
    const std::string absent = absent_text();
    members.raw("accepted_project_revision", absent);
    members.raw("accepted_scan_evidence", "[]");
    members.raw("ingestion_engine_identity", absent);
    members.raw("parser_identity", absent);
    members.raw("records_build_id", absent);
    members.raw("records_build_report_rows", "[]");
    members.text("state", "unavailable");
    members.close();
    return;
  }
  const auto& receipt = state.receipt;
  members.text("accepted_project_revision", state.accepted_project_revision);
  write_array(members.key("accepted_scan_evidence"), receipt.accepted_scan_evidence_by_path, [&](const auto& entry) {
    const auto& [path, observation] = entry;
    Members evidence(out);
    // When the current observation matches, this puts its text into the shared cache, and
    // write_observation_identities then finds it there.
    evidence.raw("baseline_identity", baselines.of_accepted(path, observation));
    evidence.text("path", path);
    if (observation.problem) {
      // Here the member is the problem's own identity string, not the object that
      // problem_identity_text builds for the observation identities.
      evidence.text("problem_identity", observation.problem->identity);
    } else {
      evidence.raw("problem_identity", absent_text());
    }
    evidence.close();
  });
  write_identity_object(members.key("ingestion_engine_identity"), receipt.ingestion_engine_identity);
  write_identity_object(members.key("parser_identity"), receipt.parser_identity);
  members.text("records_build_id", receipt.records_build_id);
  write_report_rows(members.key("records_build_report_rows"), receipt.records_build_report);
  members.text("state", "usable");
  members.close();
}

void write_apply_effect(std::string& out, const PendingSummary& summary, const std::vector<std::string>& cleanup_paths) {
  Members members(out);
  write_texts(members.key("block_codes"), summary.block_codes);
  members.flag("blocked", summary.blocked);
  // Derived from the summary's count, while the paths below come from a separate argument; the
  // caller has to pass two that agree.
  members.flag("cleanup_confirmation_required", summary.cleanup_path_count != 0);
  write_texts(members.key("cleanup_paths"), cleanup_paths);
  // These are the running program's identities, whereas the dataset receipt carries those stored
  // in the state, so the text changes when the current ones do, even over an unchanged state.
  write_identity_object(members.key("ingestion_engine_identity"), IdentityObject::current_ingestion_engine());
  write_identity_object(members.key("parser_identity"), IdentityObject::current_parser());
  members.text("project_control_effect", enum_text(summary.project_control_effect));
  members.text("records_effect", enum_text(summary.records_effect));
  members.close();
}

}  // namespace

std::string files_review_canonical_bytes(const ProjectControlState& state, const std::vector<FilesReviewRow>& rows,
                                         const PendingSummary& summary, const std::vector<std::string>& cleanup_paths) {
  // Sized from the last text: a project's review text changes little from one review to the next,
  // and growing a text of many megabytes by doubling copies and faults it in over and over.
  static std::atomic<std::size_t> last_size{0};
  // Relaxed order is enough because the number is only a hint for the reservation; a stale value
  // or 0 on the first call affects allocation, not the bytes.
  const std::size_t expected = last_size.load(std::memory_order_relaxed);
  std::string out;
  // One eighth is added for growth: after a text of 8,000,000 bytes, 9,000,000 are requested.
  json::reserve_room(out, expected + expected / 8);
  // One object serves both the receipt and the observation identities, so a text computed for the
  // first is reused by the second.
  Baselines baselines(state);
  // The calls below follow ascending key order, for example "rows", "scan_cache_schema_version",
  // "schema". Reordering them would change the bytes and anything computed from them.
  Members members(out);
  write_registry(members.key("accepted_file_registry"), state);
  members.text("accepted_project_revision", state.accepted_project_revision);
  write_apply_effect(members.key("apply_effect"), summary, cleanup_paths);
  write_dataset_receipt(members.key("dataset_receipt"), state, baselines);
  write_full_scan(members.key("full_scan"), state);
  members.text("mode", mode_text(state));
  write_observation_identities(members.key("observation_identities"), state, baselines);
  members.text("project_state_schema_version", "1");
  write_queued(members.key("queued_inclusion_choices"), state);
  write_rows(members.key("rows"), state, rows, cleanup_paths);
  members.text("scan_cache_schema_version", state.scan_cache->latest_completed_full_scan ? "1" : "absent");
  members.text("schema", "files-review-v1");
  members.close();
  // Comes after the last section that asks for a baseline, since this call empties the texts
  // computed here into the kept map.
  baselines.keep();
  last_size.store(out.size(), std::memory_order_relaxed);
  return out;
}

}  // namespace corv::review_hash
