#pragma once

// Test seam of the scan publication: a hook called after each step where a crash leaves a distinct
// set of files, so that fault-injection tests can end the process there (e.g. with _exit in a forked
// child) and check what recovery makes of it. Not for production use; process-wide, not synchronised.

namespace corv::scan_publication::testing {

enum class Step {
  stale_files_removed,     // a leftover marker and backup are gone; nothing else changed
  backup_copied,           // the scan backup holds the previous scan cache
  marker_written,          // the scan marker holds the new project state
  scan_cache_replaced,     // "scan-cache.json" holds the new cache
  project_state_replaced,  // "project-state.json" holds the new state
  marker_retired,          // the marker was renamed to the tombstone
  backup_removed,          // cleanup removed the backup; the tombstone remains
  tombstone_removed,       // cleanup removed the tombstone
  recovery_decided,        // recovery restored or completed the documents; the marker remains
};

using StepHook = void (*)(Step step);

// Installs `hook` (nullptr removes it).
void set_step_hook(StepHook hook);

}  // namespace corv::scan_publication::testing
