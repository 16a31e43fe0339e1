#pragma once

// Internal to the scan commit: the pure part of a scan, from what the folder pass found to the new
// control state, without any file access. Split out so that it can be tested as data in, data out.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "core/project_control/project_state.h"
#include "core/project_control/scan_cache.h"
#include "core/project_dataset/scan_publication.h"

namespace corv::scan_publication::detail {

// What one pass over the project folder produced.
struct FolderPass {
  std::vector<std::string> discovered;      // D: the discovery's keys, sorted
  scan_cache::ObservationMap observations;  // the new scan cache's observations
};

// The registry records followed by {path, excluded} for each discovered path the registry lacks,
// sorted by path: the files a scan observes, in the order it observes them.
std::vector<project_state::AcceptedFileRecord> scan_candidates(const project_state::ProjectControlState& loaded,
                                                               const std::vector<std::string>& discovered);

struct DerivedScan {
  project_state::ProjectControlState state;  // registry, staging, evidence, revision and cache replaced
  ScanSummary summary;
  std::set<std::uint32_t> added_project_file_ids;
};

// The new control state of a scan of `loaded` that found `pass`, completed as `completed`.
DerivedScan derive_scan(const project_state::ProjectControlState& loaded, FolderPass pass,
                        scan_cache::CompletedFullScan completed);

// The observation to store for a file observed again: `previous` with only its last confirmation
// moved when the two agree in fingerprint, filesystem evidence, inspection result and problem;
// otherwise `current`.
scan_cache::ProjectFileObservation confirmed_observation(const scan_cache::ProjectFileObservation* previous,
                                                         scan_cache::ProjectFileObservation current);

}  // namespace corv::scan_publication::detail
