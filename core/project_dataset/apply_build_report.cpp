/*
 * Guards a records build against project files that change under it, and turns the build's result
 * into the next project state. `ingest_inputs` picks the files to read and checks them against the
 * reviewed scan; once they are ingested, `verify_built_sources` compares what was read with that
 * scan, and `verify_before_publication` repeats a cheaper check on the files alone.
 * `build_outcome` and `records_build_file_results` reduce the ingest result to one entry per file,
 * which `compose_records_change` places in a new receipt. The project state is only read along the
 * way; `apply_to` is the one function that writes to it.
 */
#include "core/project_dataset/apply_build_report.h"

#include <algorithm>
#include <map>
#include <utility>

#include "core/project_control/project_paths.h"
#include "core/project_dataset/apply_guards.h"
#include "core/project_dataset/apply_guards_internal.h"
#include "core/project_dataset/dataset_helpers.h"

namespace corv::apply_guards {

namespace fs = std::filesystem;
using scan_cache::ProjectFileObservation;

namespace {

constexpr std::string_view kScanAgain = "; scan files again before updating Dataset records";

// Returns `std::unexpected` itself, so one helper serves functions with different result types.
std::unexpected<JsonFileError> fail(std::string_view code, std::string message,
                                    std::optional<fs::path> path = std::nullopt) {
  return std::unexpected(JsonFileError::coded(code, std::move(message), std::move(path)));
}

// The condition under which `ingest_inputs` hands a file to the build. The two verify functions
// use it to avoid demanding a build result for a file that was never an input.
bool ingested(const ProjectFileObservation& observation) {
  return !observation.problem && observation.content_fingerprint.has_value();
}

// The outcomes by their path in key form.
std::expected<std::map<std::string, const records_db::FileIngestOutcome*>, JsonFileError> outcomes_by_key(
    const records_db::IngestResult& ingest) {
  // The values point into `ingest.outcomes`, so the map must not outlive the ingest result. If two
  // outcomes normalize to the same key, the later one wins.
  std::map<std::string, const records_db::FileIngestOutcome*> by_key;
  for (const auto& outcome : ingest.outcomes) {
    auto key = project_paths::normalize_relative_path(outcome.path);
    if (!key) return std::unexpected(key.error());
    by_key[std::move(*key)] = &outcome;
  }
  return by_key;
}

// The checks run from the coarsest to the finest, so the message names the first thing that is
// lacking: no attempt, no fingerprint, an unusable one, different bytes. The observation must have
// a content fingerprint, as it is dereferenced without a test; the caller ensures this through
// `ingested`.
std::expected<void, JsonFileError> check_built_fingerprint(const fs::path& folder, const std::string& key,
                                                           const ProjectFileObservation& observation,
                                                           const records_db::FileIngestOutcome* outcome) {
  const std::string file = "included project file " + key;
  if (!outcome) {
    return fail("stale_file_observation", file + " was not attempted during records build" + std::string(kScanAgain),
                detail::absolute_of(folder, key));
  }
  if (!outcome->content_fingerprint) {
    return fail("stale_file_observation",
                file + " records build did not produce a content fingerprint" + std::string(kScanAgain));
  }
  const auto& built = *outcome->content_fingerprint;
  // An incomplete digest covers only part of the file. Rejected here, it gets its own message
  // instead of being reported as changed bytes.
  if (built.content_fingerprint.algorithm != "sha256" || !built.complete) {
    return fail("stale_file_observation",
                file + " records build did not read a complete SHA-256 content fingerprint" + std::string(kScanAgain));
  }
  if (built.content_fingerprint != *observation.content_fingerprint) {
    return fail("stale_file_observation",
                file + " bytes did not match the reviewed scan evidence during records build" + std::string(kScanAgain),
                detail::absolute_of(folder, key));
  }
  return {};
}

}  // namespace

// Goes through the included paths and not through the outcomes, so a file the build left out is
// noticed. It stops at the first file that fails, in key order.
std::expected<void, JsonFileError> verify_built_sources(const fs::path& project_folder,
                                                        const ProjectControlState& state,
                                                        const std::set<std::string>& included_paths,
                                                        const records_db::IngestResult& ingest) {
  auto outcomes = outcomes_by_key(ingest);
  if (!outcomes) return std::unexpected(outcomes.error());
  const std::set<std::string> accepted = detail::accepted_path_set(state);
  for (const std::string& key : included_paths) {
    if (!accepted.contains(key)) return fail("dangling_reference", "records-build project file " + key + " not found");
    const ProjectFileObservation* observation = detail::observation_of(state, key);
    // A missing observation is an error here, whereas `ingest_inputs` and
    // `verify_before_publication` pass over such a file.
    if (!observation) {
      return fail("stale_file_observation", "records-build project file " + key +
                                                " has no reviewed scan evidence; scan files before updating "
                                                "Dataset records");
    }
    // A file whose scan ended in a problem, or that has no fingerprint, has nothing to compare;
    // `build_outcome` still lists it.
    if (!ingested(*observation)) continue;
    const auto found = outcomes->find(key);
    // A null outcome means the build returned nothing for this key, which the check below reports
    // as not attempted.
    const auto* outcome = found == outcomes->end() ? nullptr : found->second;
    if (auto checked = check_built_fingerprint(project_folder, key, *observation, outcome); !checked) return checked;
    // The fingerprint check covers the bytes the build read; this one looks at the project folder
    // again, to catch a file that changed after it was read.
    auto matches = matches_reviewed_observation(project_folder, key, *observation);
    if (!matches) return std::unexpected(matches.error());
    if (!*matches) {
      return fail("stale_file_observation",
                  "included project file " + key + " changed while records were being built" + std::string(kScanAgain),
                  detail::absolute_of(project_folder, key));
    }
  }
  return {};
}

// Compares filesystem evidence only and needs no ingest result, which makes it cheap enough to run
// just before publishing. Files that were not ingested are skipped before the registry check, so a
// missing accepted record matters only for a file that went into the build.
std::expected<void, JsonFileError> verify_before_publication(const fs::path& project_folder,
                                                             const ProjectControlState& state,
                                                             const std::set<std::string>& included_paths) {
  const std::set<std::string> accepted = detail::accepted_path_set(state);
  for (const std::string& key : included_paths) {
    const ProjectFileObservation* observation = detail::observation_of(state, key);
    if (!observation || !ingested(*observation)) continue;
    if (!accepted.contains(key)) return fail("dangling_reference", "records-build project file " + key + " not found");
    auto current = current_filesystem_evidence(project_folder, key);
    if (!current) return std::unexpected(current.error());
    // The order protects the dereferences: missing reviewed evidence or a vanished file ends the
    // test before the two values are compared. All three cases give the same error.
    if (!observation->filesystem_evidence || !current->has_value() || **current != *observation->filesystem_evidence) {
      return fail("stale_file_observation",
                  "included project file " + key + " changed before records build publication" +
                      std::string(kScanAgain),
                  detail::absolute_of(project_folder, key));
    }
  }
  return {};
}

}  // namespace corv::apply_guards

namespace corv::apply_publication {

namespace fs = std::filesystem;
namespace detail = apply_guards::detail;
using project_state::ProjectFileDiagnosticStatus;
using scan_cache::ProjectFileObservation;

namespace {

std::unexpected<JsonFileError> fail(std::string_view code, std::string message,
                                    std::optional<fs::path> path = std::nullopt) {
  return std::unexpected(JsonFileError::coded(code, std::move(message), std::move(path)));
}

files::DiagnosticWire load_diagnostic(std::string code, std::string message) {
  return project_dataset::make_diagnostic(files::DiagnosticSeverity::error, files::DiagnosticStage::load,
                                          std::move(code), std::move(message));
}

// The entry of a path that has an accepted record and an observation.
RecordsBuildEntry entry_of(const std::string& key, const ProjectFileObservation& observation,
                           const std::map<std::string, std::string>& failed,
                           const std::map<std::string, std::uint64_t>& loaded) {
  // Starts as a failed load with no records, so a branch below only has to change what differs.
  // The order of the branches is the precedence: a scan problem, then an ingest error, then a
  // loaded count.
  RecordsBuildEntry entry{key, ProjectFileDiagnosticStatus::load_failed, 0, {}};
  if (observation.problem) {
    entry.diagnostics.push_back(
        files::DiagnosticWire::from_issue(*observation.problem, files::DiagnosticSeverity::error));
    // Only a problem at the resolution stage makes the file unavailable. A problem at another
    // stage keeps the status `load_failed`.
    if (observation.problem->stage == files::DiagnosticStage::resolution) {
      entry.status = ProjectFileDiagnosticStatus::unavailable;
    }
  } else if (const auto error = failed.find(key); error != failed.end()) {
    entry.diagnostics.push_back(load_diagnostic("record_parse_error", error->second));
  } else if (const auto count = loaded.find(key); count != loaded.end()) {
    // Being present in `loaded` is what counts, so a file that was read without yielding a row is
    // loaded with a count of 0.
    entry.status = ProjectFileDiagnosticStatus::loaded;
    entry.record_count = count->second;
  } else {
    // Reached when the build gave neither an error nor parse totals for the path, or no outcome at
    // all. The diagnostic keeps such a file from looking like a failure without a cause.
    entry.diagnostics.push_back(load_diagnostic("not_loaded", "project file was not loaded into records.duckdb"));
  }
  return entry;
}

// Fills a throwaway report so that the totals come from the same `derived_summary` that
// `compose_records_change` uses for the receipt. Identities and diagnostics are left empty in it.
project_state::RecordsBuildSummary summary_of(const std::vector<RecordsBuildEntry>& entries) {
  project_state::RecordsBuildReport report;
  for (const auto& entry : entries) report.file_results.push_back({entry.path, {}, entry.status, entry.record_count, {}});
  return report.derived_summary();
}

}  // namespace

// The 32-bit FNV-1a hash of the key's bytes. The id depends on nothing but the key, so a file
// keeps it from build to build whatever other files are included. The key "a" gives 3826002220,
// and an empty key gives the start value 2166136261.
std::uint32_t project_file_id_of(std::string_view key) {
  std::uint32_t hash = 2166136261u;
  for (const char c : key) {
    // The cast keeps a byte such as 0xC3 at 195. Where `char` is signed it would otherwise widen
    // to 0xFFFFFFC3 and flip the upper bits too, giving different ids on different platforms.
    hash ^= static_cast<unsigned char>(c);
    // Unsigned multiplication wraps modulo 2^32, which the hash relies on.
    hash *= 16777619u;
  }
  // Zero is moved to 1, so a caller never gets 0 as an id.
  return hash == 0 ? 1 : hash;
}

// Lists the files to ingest in key order and fails on the first one that no longer matches its
// reviewed evidence, before any record is built from it. The result can be empty when no included
// file is fit for ingest.
std::expected<std::vector<records_db::IngestInput>, JsonFileError> ingest_inputs(
    const fs::path& project_folder, const ProjectControlState& state, const std::set<std::string>& included_paths) {
  const std::set<std::string> accepted = detail::accepted_path_set(state);
  std::vector<records_db::IngestInput> inputs;
  for (const std::string& key : included_paths) {
    const ProjectFileObservation* observation = detail::observation_of(state, key);
    // Skipped without an error: these files have no reviewed content to build from.
    // `build_outcome` reports those with an observation through their diagnostics.
    if (!observation || observation->problem || !observation->content_fingerprint) continue;
    if (!accepted.contains(key)) return fail("dangling_reference", "included project file " + key + " not found");
    // Without reviewed evidence there is nothing to hold the current file against, so the file is
    // refused instead of being read unchecked.
    if (!observation->filesystem_evidence) {
      return fail("stale_file_observation", "included project file " + key +
                                                " has no reviewed filesystem evidence; scan files before updating "
                                                "Dataset records");
    }
    auto current = apply_guards::current_filesystem_evidence(project_folder, key);
    if (!current) return std::unexpected(current.error());
    const fs::path absolute = detail::absolute_of(project_folder, key);
    // An empty optional means the file is not there now, as opposed to an error while looking. It
    // is tested first because the comparison below dereferences it.
    if (!current->has_value()) {
      return fail("stale_file_observation",
                  "included project file " + key +
                      " is no longer available under the reviewed scan evidence; scan files again before updating "
                      "Dataset records",
                  absolute);
    }
    if (**current != *observation->filesystem_evidence) {
      return fail("stale_file_observation",
                  "included project file " + key +
                      " changed before records build input ingest; scan files again before updating Dataset records",
                  absolute);
    }
    // The key travels with the absolute path, so the outcomes can be matched to the included paths
    // again after the ingest.
    inputs.push_back({key, absolute, project_file_id_of(key)});
  }
  return inputs;
}

// Gives each included path exactly one entry, including files that were never ingested. It is
// stricter than `ingest_inputs`: a path without an observation is an error here, because
// `entry_of` needs one.
std::expected<RecordsBuildOutcome, JsonFileError> build_outcome(const std::set<std::string>& included_paths,
                                                                const ProjectControlState& state,
                                                                const records_db::IngestResult& ingest,
                                                                std::string_view records_build_id) {
  // Both maps use `outcome.path` as it stands, without the normalizing of `outcomes_by_key`, so an
  // entry is found only if the ingest returned the path in key form.
  std::map<std::string, std::string> failed;
  std::map<std::string, std::uint64_t> loaded;
  for (const auto& outcome : ingest.outcomes) {
    // An error outweighs parse totals, so a file that failed partway is not also counted as
    // loaded. An outcome with neither enters no map and ends as "not_loaded".
    if (outcome.error) {
      failed[outcome.path] = *outcome.error;
    } else if (outcome.parse_totals) {
      // The rows appended to the record tables: what `_project_file.record_count` holds.
      loaded[outcome.path] = outcome.timings.rows_ingested;
    }
  }
  const std::set<std::string> accepted = detail::accepted_path_set(state);
  RecordsBuildOutcome result;
  result.records_build_id = std::string(records_build_id);
  for (const std::string& key : included_paths) {
    if (!accepted.contains(key)) return fail("dangling_reference", "included project file " + key + " not found");
    const ProjectFileObservation* observation = detail::observation_of(state, key);
    if (!observation) return fail("dangling_reference", "included project file " + key + " has no observation");
    result.entries.push_back(entry_of(key, *observation, failed, loaded));
  }
  // Derived after the loop, since the totals have to cover all entries.
  result.summary = summary_of(result.entries);
  return result;
}

// Turns the entries into the form the receipt stores by adding a record identity to each. An entry
// that has lost its accepted record or its observation is dropped without an error, so the result
// may be shorter than `outcome.entries`.
std::vector<project_state::RecordsBuildFileResult> records_build_file_results(const ProjectControlState& state,
                                                                              const RecordsBuildOutcome& outcome,
                                                                              const records_db::IngestResult& ingest) {
  const auto identities = record_identities_by_path(ingest.outcomes);
  const std::set<std::string> accepted = detail::accepted_path_set(state);
  std::vector<project_state::RecordsBuildFileResult> results;
  for (const auto& entry : outcome.entries) {
    const ProjectFileObservation* observation = detail::observation_of(state, entry.path);
    if (!observation || !accepted.contains(entry.path)) continue;
    project_state::RecordsBuildFileResult result{entry.path, std::nullopt, entry.status, entry.record_count,
                                                 entry.diagnostics};
    // The identity from the build comes first, as it rests on the bytes actually read. The scan
    // observation serves only when the build left no complete fingerprint, for instance for a file
    // with a scan problem.
    if (const auto identity = identities.find(entry.path); identity != identities.end()) {
      result.record_identity = identity->second;
    } else {
      result.record_identity = project_state::RecordIdentity::from_observation(*observation);
    }
    results.push_back(std::move(result));
  }
  // Fixes the stored order by path, whatever order the caller's entries had.
  std::ranges::sort(results, {}, &project_state::RecordsBuildFileResult::path);
  return results;
}

// Replaces just the members assigned here and leaves the rest of `state` alone, `repair_reason`
// among them. A caller that wants a repair reason gone must clear it separately.
void NewProjectState::apply_to(ProjectControlState& state) const {
  state.schema_version = header.schema_version;
  state.accepted_project_revision = header.accepted_project_revision;
  state.accepted_files = header.accepted_files;
  state.queued_inclusion_choices_by_path = staging.queued_inclusion_choices_by_path;
  state.receipt = receipt;
}

namespace {

// Revision, registry and staging of an update that makes a new revision when `new_revision`.
NewProjectState new_head(const ProjectControlState& state, bool new_revision) {
  // `staging` keeps its default value, so `apply_to` replaces the queued inclusion choices with
  // that default for each kind of update.
  NewProjectState next;
  next.header.schema_version = state.schema_version;
  // A rebuild without a baseline change keeps the accepted revision, so only a changed baseline
  // shows as a new one.
  next.header.accepted_project_revision =
      new_revision ? project_state::new_project_revision() : state.accepted_project_revision;
  // The registry is cut down to the dataset-relevant files and sorted by path, even when the
  // revision stays the same.
  next.header.accepted_files = project_state::dataset_relevant_files(state);
  std::ranges::sort(next.header.accepted_files, {}, &project_state::AcceptedFileRecord::path);
  return next;
}

}  // namespace

// Builds the state that follows a new records database. The build id, times, identities and report
// always come from this build; the accepted evidence and `applied_at` move only under the
// condition below.
NewProjectState compose_records_change(const ProjectControlState& state, const RecordsBuildFacts& build,
                                       std::vector<project_state::RecordsBuildFileResult> file_results,
                                       bool baseline_change) {
  // A repair also accepts the current evidence, though it makes no new revision. With
  // `baseline_change` false and a repair reason set, the revision stays, while `applied_at` and
  // the accepted evidence are renewed.
  const bool accept_evidence = baseline_change || state.repair_reason.has_value();
  NewProjectState next = new_head(state, baseline_change);
  auto& receipt = next.receipt;
  receipt.records_build_id = build.records_build_id;
  // `applied_at` tells when the evidence was accepted and `built_at` when the records were made. A
  // plain rebuild therefore moves only `built_at`.
  receipt.applied_at = accept_evidence ? std::optional(build.now_text) : state.receipt.applied_at;
  receipt.built_at = build.now_text;
  receipt.parser_identity = build.parser_identity;
  receipt.ingestion_engine_identity = build.ingestion_engine_identity;
  receipt.records_build_report.file_results = std::move(file_results);
  // Has to follow the assignment of `file_results`, from which the summary is derived.
  receipt.records_build_report.summary = receipt.records_build_report.derived_summary();
  // Carrying the old evidence over keeps a plain rebuild from silently accepting scan results that
  // are newer than the baseline.
  receipt.accepted_scan_evidence_by_path =
      accept_evidence ? project_state::included_observations(state) : state.receipt.accepted_scan_evidence_by_path;
  return next;
}

// Accepts a new baseline while the records database stays as it is. The old receipt is copied
// first and two members are then overwritten, so the build id, `built_at` and the file report
// still describe the existing database.
NewProjectState compose_baseline_only(const ProjectControlState& state, std::string_view now_text) {
  NewProjectState next = new_head(state, true);
  next.receipt = state.receipt;
  next.receipt.applied_at = std::string(now_text);
  next.receipt.accepted_scan_evidence_by_path = project_state::included_observations(state);
  return next;
}

// Identifies files by what the build read. An outcome's error is not consulted, so a file that was
// read completely but failed to parse still gets an identity.
std::map<std::string, project_state::RecordIdentity> record_identities_by_path(
    std::span<const records_db::FileIngestOutcome> outcomes) {
  std::map<std::string, project_state::RecordIdentity> identities;
  for (const records_db::FileIngestOutcome& outcome : outcomes) {
    // A partial fingerprint is left out, as it would identify only the part that was read;
    // `records_build_file_results` then falls back to the observation.
    if (!outcome.content_fingerprint || !outcome.content_fingerprint->complete) continue;
    project_state::RecordIdentity identity;
    identity.identity_schema = std::string(project_state::kRecordIdentitySchema);
    identity.content_fingerprint = outcome.content_fingerprint->content_fingerprint;
    // If a path occurs twice, the later complete outcome replaces the earlier one.
    identities.insert_or_assign(outcome.path, std::move(identity));
  }
  return identities;
}


}  // namespace corv::apply_publication
