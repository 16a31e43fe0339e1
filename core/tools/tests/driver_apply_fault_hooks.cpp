// Linked only into the fault-injection build of the driver (corvantiline-core-faults): when
// CORV_FAULT_APPLY_STEP is a number N, the process kills itself with SIGKILL at the N-th crash point
// of a Dataset publication, its recovery or its cleanup, as a crash or `kill -9` would end it there.
// Crash points, counted from the start of the process: every step of the apply seam, every stage of
// an atomic document write and every stage of a durable copy.

#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/project_control/atomic_write_testing.h"
#include "core/project_dataset/apply_artifacts_testing.h"
#include "core/project_dataset/apply_steps_testing.h"

namespace {

long fatal_point = 0;
long points_seen = 0;

void reach_point() {
  if (++points_seen == fatal_point) ::raise(SIGKILL);
}
void on_apply_step(corv::apply_marker::testing::ApplyStep) { reach_point(); }
void on_write(corv::project_json::testing::WriteStep, const std::filesystem::path&) { reach_point(); }
void on_copy(corv::apply_marker::testing::CopyStep, const std::filesystem::path&) { reach_point(); }

const bool installed = [] {
  const char* text = std::getenv("CORV_FAULT_APPLY_STEP");
  if (text == nullptr) return false;
  char* end = nullptr;
  fatal_point = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || fatal_point <= 0) return false;
  corv::apply_marker::testing::set_apply_step_hook(on_apply_step);
  corv::project_json::testing::set_write_step_hook(on_write);
  corv::apply_marker::testing::set_copy_step_hook(on_copy);
  return true;
}();

}  // namespace
