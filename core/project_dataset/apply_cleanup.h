#pragma once

// Internal to the apply recovery: the parts of the leftover pass and of the committed cleanup that
// never fail (their problems leave files for a later run).

#include <filesystem>

#include "core/project_control/project_state.h"

namespace corv::apply_marker::cleanup {

// Removes the regular files named ".apply-cleanup-retired-*" in `control_dir`; a directory or link of
// that name, or a removal that fails, ends the sweep. Confirms the directory when something went.
void sweep_retired_names(const std::filesystem::path& control_dir);

// Removes what a publication interrupted before its marker existed leaves behind and nothing refers
// to any longer: the two project-state helpers and the `remove_helper_temporaries` files. Only
// called while neither the marker nor the tombstone exists. Failures are ignored.
void remove_unreferenced_helpers(const std::filesystem::path& control_dir);

// Removes the ".tmp-" siblings that an interrupted write or restoration leaves: those of the marker,
// the two project-state helpers, "project-state.json" and the live records files. Only called while
// no write is in flight (callers hold the project's locks). Failures are ignored.
void remove_helper_temporaries(const std::filesystem::path& control_dir);

// Whether the database at `db_path` opens read-only and matches `receipt`; it is closed again.
bool live_database_verifies(const std::filesystem::path& db_path, const project_state::RecordsReceipt& receipt);

}  // namespace corv::apply_marker::cleanup
