// Linked only into the fault-injection build of the driver (corvantiline-core-faults): when
// CORV_FAULT_SCAN_STEP names a step of the scan publication or its recovery, the process kills
// itself with SIGKILL the first time it reaches that step, as a crash or `kill -9` would end it there.

#include <signal.h>

#include <cstdlib>
#include <string_view>
#include <utility>

#include "core/project_dataset/scan_publication_testing.h"

namespace {

using corv::scan_publication::testing::Step;

constexpr std::pair<std::string_view, Step> kSteps[] = {
    {"stale_files_removed", Step::stale_files_removed},
    {"backup_copied", Step::backup_copied},
    {"marker_written", Step::marker_written},
    {"scan_cache_replaced", Step::scan_cache_replaced},
    {"project_state_replaced", Step::project_state_replaced},
    {"marker_retired", Step::marker_retired},
    {"backup_removed", Step::backup_removed},
    {"tombstone_removed", Step::tombstone_removed},
    {"recovery_decided", Step::recovery_decided},
};

Step fatal_step{};

void kill_at_fatal_step(Step step) {
  if (step == fatal_step) ::raise(SIGKILL);
}

const bool installed = [] {
  const char* name = std::getenv("CORV_FAULT_SCAN_STEP");
  if (!name) return false;
  for (const auto& [text, step] : kSteps) {
    if (text == name) {
      fatal_step = step;
      corv::scan_publication::testing::set_step_hook(kill_at_fatal_step);
      return true;
    }
  }
  return false;
}();

}  // namespace
