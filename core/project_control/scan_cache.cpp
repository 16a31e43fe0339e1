/*
 * Compares observations of project files and checks a scan cache against the rules it must keep.
 * The three pointer comparisons share one evidence comparison and differ in whether filesystem
 * evidence and recorded problems count, while the map comparison works on JSON value trees. A
 * cache is checked in two steps, first for its own coherence and then against the accepted paths,
 * which is the order the state loader uses. Writing runs neither check, so whoever changes a cache
 * must keep the rules.
 */
#include "core/project_control/scan_cache.h"

#include "core/project_control/project_control.h"
#include "core/project_control/project_json.h"
#include "core/project_control/project_paths.h"
#include "core/project_control/validate_common.h"

namespace corv::scan_cache {

namespace fs = std::filesystem;
using files::DiagnosticStage;
using project_json::JsonFileError;
using project_state::detail::issue_identity_matches;
using project_state::detail::observation_times_problem;

namespace {

using Status = std::expected<void, JsonFileError>;

// Presence is compared first, so b is read only when both hold a value: two absent values are
// equal, absent against 5 differs, and 5 against 5 does not.
template <class T>
bool optionals_differ(const std::optional<T>& a, const std::optional<T>& b) {
  return a.has_value() != b.has_value() || (a && *a != *b);
}

// Step 3 of the evidence comparison, for two present observations.
bool present_evidence_differs(const ProjectFileObservation& first, const ProjectFileObservation& second,
                              bool with_filesystem) {
  // A file rewritten with the same bytes keeps its fingerprint but may get a new last-write time,
  // so it can differ with the filesystem evidence and be equal without it.
  return optionals_differ(first.content_fingerprint, second.content_fingerprint) ||
         (with_filesystem && optionals_differ(first.filesystem_evidence, second.filesystem_evidence)) ||
         optionals_differ(first.inspection_result, second.inspection_result);
}

bool evidence_differs(const ProjectFileObservation* first, const ProjectFileObservation* second,
                      bool with_filesystem) {
  // This makes the argument order matter: null against a fingerprinted, problem-free observation
  // gives false, and the same pair swapped gives true.
  if (first == nullptr) {
    return false;
  }
  if (second == nullptr) {
    return !first->problem && first->content_fingerprint.has_value();
  }
  return present_evidence_differs(*first, *second, with_filesystem);
}

fs::path cache_path(const fs::path& control_dir) { return control_dir / project_control::kScanCacheFileName; }

JsonFileError incoherent(const fs::path& control_dir, std::string message) {
  return JsonFileError::coded("incoherent_scan_cache", std::move(message), cache_path(control_dir));
}

bool records_resolution_problem(const ProjectFileObservation& observation) {
  return observation.problem && observation.problem->stage == DiagnosticStage::resolution;
}

Status check_observation(const fs::path& control_dir, const std::string& key, const ProjectFileObservation& observation) {
  if (auto canonical = project_paths::check_canonical_path("scan-cache observation path", key); !canonical) {
    return canonical;
  }
  // The texts passed to fail start with a space because they are appended directly to this label.
  const std::string label = "scan-cache observation for " + key;
  const auto fail = [&](std::string_view what) {
    return std::unexpected(incoherent(control_dir, label + std::string(what)));
  };
  if (auto times = observation_times_problem(observation)) {
    return fail(*times);
  }
  if (const auto& problem = observation.problem) {
    if (problem->stage == DiagnosticStage::load) {
      return fail(" stores a load-stage problem");
    }
    if (!issue_identity_matches(problem->stage, problem->code, problem->identity)) {
      return fail(" has mismatched problem identity");
    }
    // A path the scan did not find is expressed by having no entry at all, which is what
    // is_unreceipted_scope_path relies on.
    if (problem->code == "not_found") {
      return fail(" stores missing-path evidence");
    }
  }
  // Outside the governed log paths only a resolution-stage problem may be stored, and "not_found"
  // has already been refused above.
  if (!project_paths::is_governed_receiver_log_path(key) && !records_resolution_problem(observation)) {
    return fail(" stores non-resolution evidence outside current scan scope");
  }
  return {};
}

}  // namespace

bool observation_evidence_differs(const ProjectFileObservation* first, const ProjectFileObservation* second) {
  return evidence_differs(first, second, true);
}

bool observation_content_differs(const ProjectFileObservation* first, const ProjectFileObservation* second) {
  return evidence_differs(first, second, false);
}

bool observation_differs(const ProjectFileObservation* first, const ProjectFileObservation* second) {
  if (first == nullptr) {
    return false;
  }
  // On this branch a problem in the second observation is not looked at; only a difference in the
  // evidence itself counts.
  if (!first->problem) {
    return observation_evidence_differs(first, second);
  }
  if (second == nullptr || !second->problem) {
    return true;
  }
  const auto& a = *first->problem;
  const auto& b = *second->problem;
  if (a.stage != b.stage || a.code != b.code || a.identity != b.identity) {
    return true;
  }
  // Both pointers are non-null here and both problems match, so only the evidence can still
  // differ.
  return present_evidence_differs(*first, *second, true);
}

bool observation_maps_differ(const ObservationMap& first, const ObservationMap& second) {
  auto a = json::to_value(first);
  auto b = json::to_value(second);
  // A map that cannot be converted has no tree to compare: one failure counts as a difference, two
  // failures as none.
  if (!a || !b) {
    return a.has_value() != b.has_value();
  }
  return *a != *b;
}

Status validate_completed_scan(const fs::path& control_dir, const ScanCacheFile& cache) {
  if (cache.schema_version != 1) {
    return std::unexpected(JsonFileError::coded(
        "unsupported_project_schema", "unsupported scan-cache schema version " + std::to_string(cache.schema_version),
        cache_path(control_dir)));
  }
  if (!cache.latest_completed_full_scan && !cache.file_observations_by_path.empty()) {
    return std::unexpected(incoherent(control_dir, "scan-cache observations require completed full-scan metadata"));
  }
  // The map iterates in key order, so with several bad observations the one with the smallest path
  // is reported.
  for (const auto& [key, observation] : cache.file_observations_by_path) {
    if (auto checked = check_observation(control_dir, key, observation); !checked) {
      return checked;
    }
  }
  // Metadata may be absent here only when there are no observations, so the empty cache of a new
  // project passes.
  if (const auto& scan = cache.latest_completed_full_scan) {
    if (scan->scan_id.empty() || scan->completed_at.empty()) {
      return std::unexpected(incoherent(control_dir, "completed scan-cache metadata requires a scan_id and completed_at"));
    }
    if (scan->scope != "project_tree") {
      return std::unexpected(incoherent(control_dir, "completed scan-cache scope must be " +
                                                         project_paths::debug_form("project_tree") + ", got " +
                                                         project_paths::debug_form(scan->scope)));
    }
  }
  return {};
}

// Checks only registry membership and scan scope; schema, times and problem identity are left to
// validate_completed_scan, which callers run first.
Status validate_observations(const fs::path& control_dir, const std::set<std::string>& accepted_paths,
                             const ScanCacheFile& cache) {
  for (const auto& [key, observation] : cache.file_observations_by_path) {
    if (!accepted_paths.contains(key)) {
      return std::unexpected(
          incoherent(control_dir, "scan-cache observation for " + key + " is outside the accepted file registry"));
    }
    if (!project_paths::is_governed_receiver_log_path(key) && !records_resolution_problem(observation)) {
      return std::unexpected(
          incoherent(control_dir, "scan-cache observation for " + key + " is outside current scan scope"));
    }
  }
  return {};
}

// The cache is written as given. One that breaks the rules is replaced by the empty cache at the
// next load, which loses its observations.
Status write(const fs::path& control_dir, const ScanCacheFile& cache) {
  return project_json::write_scan_cache_atomic(cache_path(control_dir), cache);
}

}  // namespace corv::scan_cache
