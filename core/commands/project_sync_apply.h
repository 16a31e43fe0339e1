#pragma once

// `project_sync_apply`, the command behind the Files view's Apply button: it checks that the request
// quotes the current Files review and, where missing files are to be cleaned up, the confirmation of
// exactly the reviewed path set; runs the sync apply workflow; and answers with what happened and
// the refreshed Files review.
//
// Nearly every outcome is an answer object (keys in ascending byte order) whose `kind` is one of
// "applied", "no_op", "blocked", "stale_files_state", "confirmation_required",
// "records_build_failed" and "repair_failed". Command failures remain for arguments that cannot be
// read, a poisoned project operation lock and a Files review that cannot be loaded before the apply.
//
// The command holds the project operation lock from its open-project test until its answer is
// complete; progress messages reach the sink on the calling thread while it runs.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/commands/runner.h"
#include "core/json/value.h"
#include "core/project_dataset/files_review.h"
#include "core/project_dataset/progress.h"
#include "core/project_dataset/workflows/workflow_error.h"

namespace corv::commands {

// `project_sync_apply` as the shell's long job runs it: logged as the runner logs a command
// (operation "command.project_sync_apply", always written), with the workflow's progress handed to
// `sink`. The result is the command's, unchanged.
CommandResult run_project_sync_apply_logged(backend_session::BackendServices& services,
                                            std::optional<json::Value> args,
                                            const project_dataset::ProjectSyncApplyProgressSink& sink);

}  // namespace corv::commands

namespace corv::commands::project {

// The command itself, without its operation record.
CommandResult project_sync_apply(backend_session::BackendServices& services, const std::optional<json::Value>& args,
                                 const project_dataset::ProjectSyncApplyProgressSink& sink);

// "missing-cleanup-v1:sha256:" + the SHA-256 of the canonical JSON of {"cleanup_path_count",
// "cleanup_paths", "confirmation_kind": "missing_file_cleanup", "files_review_id"}; `cleanup_paths`
// distinct and ascending.
std::string cleanup_confirmation_id(std::string_view files_review_id, const std::vector<std::string>& cleanup_paths);

// The answer to a failed workflow, by the code its text carries: stale state, confirmation required,
// a failed build (with the included rows' diagnostics and attempted files), or blocked. `review` is the
// one read before the apply; it is left out while the records database needs recovery. Fails only
// when the session's status has no JSON form (Internal "project_sync_apply: serialize: ...").
CommandResult sync_apply_result(const backend_session::BackendServices& services,
                              const project_dataset::FilesReview& review,
                              const std::vector<std::string>& cleanup_paths, const std::string& confirmation_id,
                              const workflows::WorkflowError& error);

}  // namespace corv::commands::project
