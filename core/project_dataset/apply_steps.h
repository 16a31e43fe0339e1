#pragma once

// Internal to the Dataset publication, recovery and cleanup: reports a reached step to the test seam.

#include "core/project_dataset/apply_steps_testing.h"

namespace corv::apply_marker::detail {

void reached(testing::ApplyStep step);

}  // namespace corv::apply_marker::detail
