#pragma once

// Internal to the scan publication: reports a reached step to the test seam.

#include "core/project_dataset/scan_publication_testing.h"

namespace corv::scan_publication::detail {

void reached(testing::Step step);

}  // namespace corv::scan_publication::detail
