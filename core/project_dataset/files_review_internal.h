#pragma once

// Internal to the Files review: pieces shared by its row builder, its summaries and the review hash.

#include <vector>

#include "core/project_control/scan_cache.h"
#include "core/project_dataset/files_review.h"

namespace corv::project_dataset::review_detail {

// The evidence a row shows: the scan observation when it records no problem and has a content
// fingerprint, else the accepted evidence under the same test, else none.
const scan_cache::ProjectFileObservation* shown_evidence(const scan_cache::ProjectFileObservation* observation,
                                                         const scan_cache::ProjectFileObservation* accepted);

// The header facts that differ between the accepted evidence and the evidence shown, sorted by field.
std::vector<MetadataHighlight> metadata_highlights(const scan_cache::ProjectFileObservation& previous,
                                                   const scan_cache::ProjectFileObservation& current);

}  // namespace corv::project_dataset::review_detail
