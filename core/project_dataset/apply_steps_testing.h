#pragma once

// Test seam of the Dataset publication, its side installation, recovery and cleanup: a hook called
// after each step where a crash leaves a distinct set of files, so that fault-injection tests can end
// the process there (SIGKILL in a forked child) and check what recovery makes of it. Together with
// the hooks of the atomic document writer and of the durable copy, every file-system step of a
// publication is a crash point. Not for production use; process-wide and not synchronised.

namespace corv::apply_marker::testing {

enum class ApplyStep {
  // records build
  working_db_created,    // the working database exists with its schema
  ingest_finished,       // the included files are loaded into the working database
  working_db_finalized,  // roll-ups, build row and checkpoint done; the database is still open
  working_db_closed,     // the working database is closed, about to be installed
  // installation
  helpers_written,      // both project-state helpers exist; no marker yet
  marker_written,       // "apply-marker.json" was written (any phase)
  records_file_placed,  // one live records file was replaced or displaced (main, wal, tmp)
  records_installed,    // all three live records files are in place; project state not yet
  state_installed,      // "project-state.json" was replaced; the post side is installed
  // recovery and cleanup
  side_restored,         // recovery installed a side from its helpers
  marker_retired,        // the marker was renamed to the tombstone
  helper_retired,        // one replay helper was moved to its retired name
  cleanup_file_removed,  // one retired, displaced or work file was deleted
  tombstone_removed,     // the tombstone is gone; the cleanup is complete
};

using ApplyStepHook = void (*)(ApplyStep step);

// Installs `hook` (nullptr removes it).
void set_apply_step_hook(ApplyStepHook hook);

}  // namespace corv::apply_marker::testing
