// The new control state of a scan: counts, registry, staging, accepted evidence and revision.

#include <algorithm>

#include "core/files/inspection.h"
#include "core/project_control/project_paths.h"
#include "core/project_dataset/scan_commit_derive.h"

namespace corv::scan_publication {

using project_state::AcceptedFileRecord;
using project_state::ProjectControlState;
using scan_cache::ObservationMap;
using scan_cache::ProjectFileObservation;

namespace {

// The pointer refers into the map and holds while the map lives and the entry stays in it. Unlike
// operator[], a lookup of an absent key adds nothing.
template <class Map>
const typename Map::mapped_type* find_in(const Map& map, const std::string& key) {
  const auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

// Null counts as not clean, so the result of find_in can be passed in directly.
bool is_clean_with_fingerprint(const ProjectFileObservation* observation) {
  return observation != nullptr && !observation->problem && observation->content_fingerprint;
}

// Problems of other stages are still stored as observations, but they do not add to the count of
// inspection failures.
bool is_read_or_inspection_problem(const ProjectFileObservation& observation) {
  return observation.problem && (observation.problem->stage == files::DiagnosticStage::read ||
                                 observation.problem->stage == files::DiagnosticStage::inspection);
}

// B: excluded records, not staged for inclusion, in scan scope, and not observed by this scan.
std::set<std::string> missing_excluded_paths(const ProjectControlState& loaded, const ObservationMap& observations) {
  std::set<std::string> missing;
  for (const auto& record : loaded.accepted_files) {
    // Included records stay even when their file is gone; a scan drops excluded ones at most.
    if (record.included) continue;
    const bool* staged = find_in(loaded.queued_inclusion_choices_by_path, record.path);
    // A queued true keeps the record, because the user's choice to include it is pending; a queued
    // false is treated like no choice. Paths outside the scan's scope are skipped because a
    // missing observation says nothing about them.
    if ((staged != nullptr && *staged) || !project_paths::is_governed_receiver_log_path(record.path)) continue;
    // An observation with a problem is enough to keep the record: a file that exists but cannot be
    // read is not missing.
    if (!observations.contains(record.path)) missing.insert(record.path);
  }
  return missing;
}

ScanSummary count_scan(const ProjectControlState& loaded, const std::set<std::string>& added,
                       const std::set<std::string>& missing, const ObservationMap& observations) {
  ScanSummary summary;
  for (const auto& path : added) {
    // A new file with a read problem does not count here but as an inspection failure below; it
    // still enters the registry.
    if (is_clean_with_fingerprint(find_in(observations, path))) ++summary.accepted_valid_new_files;
  }
  for (const auto& [path, observation] : observations) {
    if (is_read_or_inspection_problem(observation)) ++summary.inspection_failures;
  }
  summary.removed_missing_excluded_files = missing.size();
  for (const auto& record : loaded.accepted_files) {
    if (added.contains(record.path) || missing.contains(record.path)) continue;
    const ProjectFileObservation* observation = find_in(observations, record.path);
    if (!is_clean_with_fingerprint(observation)) continue;
    // The comparison is with the receipt, not with the previous scan cache. An included file that
    // changed once is therefore counted again by later scans for as long as the receipt keeps its
    // old evidence.
    const ProjectFileObservation* accepted = find_in(loaded.receipt.accepted_scan_evidence_by_path, record.path);
    if (scan_cache::observation_evidence_differs(observation, accepted)) ++summary.updated_file_details;
  }
  return summary;
}

std::vector<AcceptedFileRecord> new_registry(const ProjectControlState& loaded, const std::set<std::string>& added,
                                             const std::set<std::string>& missing) {
  std::vector<AcceptedFileRecord> registry;
  for (const auto& record : loaded.accepted_files) {
    if (!missing.contains(record.path)) registry.push_back(record);
  }
  // New files enter as excluded, so a scan by itself does not add a file to the included set.
  for (const auto& path : added) registry.push_back({path, false});
  // Sorting is required: remaining_choices searches the registry by binary search, and derive_scan
  // compares it with the loaded one element by element.
  std::ranges::sort(registry, {}, &AcceptedFileRecord::path);
  return registry;
}

// Drops choices for paths the registry no longer holds. A queued true keeps its record from being
// dropped, so where a record goes missing in this scan, the choice lost with it is false.
std::map<std::string, bool> remaining_choices(const std::map<std::string, bool>& choices,
                                              const std::vector<AcceptedFileRecord>& registry) {
  std::map<std::string, bool> kept;
  for (const auto& [path, included] : choices) {
    if (std::ranges::binary_search(registry, path, {}, &AcceptedFileRecord::path)) kept.emplace(path, included);
  }
  return kept;
}

ObservationMap new_accepted_evidence(const ProjectControlState& loaded, const std::vector<AcceptedFileRecord>& registry,
                                     const ObservationMap& observations, const std::map<std::string, bool>& choices) {
  ObservationMap evidence;
  for (const auto& record : registry) {
    // A record without usable evidence gets no entry at all, so the evidence map can hold fewer
    // paths than the registry.
    auto entry = carry_over_accepted_evidence(record, loaded.receipt.accepted_scan_evidence_by_path, observations,
                                              choices);
    if (entry) evidence.insert_or_assign(std::move(entry->first), std::move(entry->second));
  }
  return evidence;
}

}  // namespace

std::uint32_t project_file_id(std::string_view path) {
  // This is the standard FNV-1a starting value, so an empty path returns 2166136261 and the path
  // "a" returns 3826002220.
  std::uint32_t hash = 2166136261u;
  for (const char c : path) {
    // The cast matters where char is signed: byte 0xE9 would otherwise be extended to 0xFFFFFFE9
    // and alter the upper bits, giving other ids for non-ASCII paths.
    hash ^= static_cast<unsigned char>(c);
    // Unsigned overflow wraps modulo 2^32, and the hash depends on that.
    hash *= 16777619u;
  }
  return hash == 0 ? 1 : hash;
}

std::optional<std::pair<std::string, ProjectFileObservation>> carry_over_accepted_evidence(
    const AcceptedFileRecord& record, const ObservationMap& previous_evidence, const ObservationMap& scan_observations,
    const std::map<std::string, bool>& queued_choices) {
  const ProjectFileObservation* previous = find_in(previous_evidence, record.path);
  const bool* queued = find_in(queued_choices, record.path);
  // The queued choice wins even over the opposite flag: a record marked included but queued as
  // false is handled as excluded.
  const bool included = queued != nullptr ? *queued : record.included;
  const ProjectFileObservation* current = find_in(scan_observations, record.path);
  const ProjectFileObservation* kept = previous;
  // An included file keeps its old evidence, so a change on disk is not accepted just by scanning.
  // If it has no old evidence it gets none, even when this scan observed it. An excluded file that
  // was not observed keeps what it had.
  if (!included && current != nullptr && scan_cache::observation_differs(current, previous)) kept = current;
  if (kept == nullptr) return std::nullopt;
  // Returns a copy, because kept points into one of the caller's maps.
  return std::pair{record.path, *kept};
}

namespace detail {

// With a registry of b and d and discovered paths a, b and c, the result is a, b, c, d. The record
// for b is the registry's own, so its included flag survives.
std::vector<AcceptedFileRecord> scan_candidates(const ProjectControlState& loaded,
                                                const std::vector<std::string>& discovered) {
  std::vector<AcceptedFileRecord> candidates = loaded.accepted_files;
  std::set<std::string> known;
  for (const auto& record : loaded.accepted_files) known.insert(record.path);
  for (const auto& path : discovered) {
    if (!known.contains(path)) candidates.push_back({path, false});
  }
  std::ranges::stable_sort(candidates, {}, &AcceptedFileRecord::path);
  return candidates;
}

ProjectFileObservation confirmed_observation(const ProjectFileObservation* previous, ProjectFileObservation current) {
  // The null test comes first because the comparisons after it dereference previous. One differing
  // field is enough to take the current observation whole.
  if (previous == nullptr || previous->content_fingerprint != current.content_fingerprint ||
      previous->filesystem_evidence != current.filesystem_evidence ||
      previous->inspection_result != current.inspection_result || previous->problem != current.problem) {
    return current;
  }
  // Starts from the old observation, so its fields outside the comparison keep their old values.
  ProjectFileObservation kept = *previous;
  kept.last_confirmed_at = std::move(current.last_confirmed_at);
  return kept;
}

// Builds the result in a fixed order: added and missing paths, the counts, then registry, choices
// and evidence, each using what came before. The loaded state is left unchanged and stays the
// reference for the counts and for the revision.
DerivedScan derive_scan(const ProjectControlState& loaded, FolderPass pass, scan_cache::CompletedFullScan completed) {
  DerivedScan derived;
  std::set<std::string> added;
  std::set<std::string> known;
  for (const auto& record : loaded.accepted_files) known.insert(record.path);
  for (const auto& path : pass.discovered) {
    if (!known.contains(path)) {
      added.insert(path);
      derived.added_project_file_ids.insert(project_file_id(path));
    }
  }
  const std::set<std::string> missing = missing_excluded_paths(loaded, pass.observations);
  derived.summary = count_scan(loaded, added, missing, pass.observations);

  ProjectControlState& state = derived.state;
  // The full copy carries over whatever a scan does not derive, such as the rest of the receipt.
  state = loaded;
  state.accepted_files = new_registry(loaded, added, missing);
  state.queued_inclusion_choices_by_path = remaining_choices(loaded.queued_inclusion_choices_by_path,
                                                             state.accepted_files);
  // Needs the new registry and the pruned choices, so it has to follow both assignments above.
  state.receipt.accepted_scan_evidence_by_path =
      new_accepted_evidence(loaded, state.accepted_files, pass.observations, state.queued_inclusion_choices_by_path);
  // The revision moves when the registry or the accepted evidence changes. The scan cache takes no
  // part, so an included file that merely changed on disk leaves the revision as it was.
  const bool unchanged = state.accepted_files == loaded.accepted_files &&
                         !scan_cache::observation_maps_differ(state.receipt.accepted_scan_evidence_by_path,
                                                              loaded.receipt.accepted_scan_evidence_by_path);
  if (!unchanged) state.accepted_project_revision = project_state::new_project_revision();
  // Comes last because it moves the observations out of pass, and the steps above still read them.
  state.scan_cache = scan_cache::ScanCacheFile{loaded.scan_cache->schema_version, std::move(pass.observations),
                                               std::move(completed)};
  return derived;
}

}  // namespace detail

}  // namespace corv::scan_publication
