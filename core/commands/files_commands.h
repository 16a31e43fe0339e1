#pragma once

// The Files commands: `files_list` (the Files view of the open project), `files_set_included` (queue
// accepted files for inclusion in or exclusion from the Dataset) and `files_rescan` (Scan files), and
// the pieces other commands reuse: the no-project answer, the request-project guard, the block-code
// classification of workflow failures and the warning append.
//
// Every answer is a `FilesCommandOutcome` object (keys in ascending byte order). Refusals a user can
// act on are answers with `kind` "blocked" and a `code`, not command failures; failures remain for
// arguments that cannot be read, a poisoned project operation lock, a Files view that cannot be
// loaded and workflow failures without a block code.
//
// Each command holds the project operation lock from before its open-project test until its answer
// is complete, the scan and the membership write included.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/commands/runner.h"
#include "core/json/value.h"
#include "core/project_dataset/files_payloads.h"
#include "core/project_dataset/files_review.h"
#include "core/project_dataset/progress.h"
#include "core/project_dataset/workflows/workflow_error.h"

namespace corv::commands {

// {"kind": "blocked", "code": "no_project_open", "message": "An open project is required for this
// command."}.
json::Value no_project_open_answer();

// `files_rescan` as the shell's long job runs it: logged as the runner logs a command (operation
// "command.files_rescan", always written), with every progress message of the scan handed to `sink`
// on the calling thread before the answer. No default root is filled in: arguments without
// `expected_project_root` are answered as a stale request.
CommandResult run_files_rescan_logged(backend_session::BackendServices& services,
                                      const project_dataset::FilesRescanArgs& args,
                                      const project_dataset::FilesRescanProgressSink& sink);
// The same with the answer as compact text, byte for byte json::compact of the value, written
// without building it (the shell's form).
std::expected<std::string, CommandError> run_files_rescan_logged_text(
    backend_session::BackendServices& services, const project_dataset::FilesRescanArgs& args,
    const project_dataset::FilesRescanProgressSink& sink);

// `files_rescan` with an argument value read as the dispatcher reads it (absent, null or without
// `expected_project_root`: the open project's folder), logged and reporting progress as
// `run_files_rescan_logged` does, answered as compact text. The headless driver streams a rescan
// through this.
std::expected<std::string, CommandError> execute_files_rescan(backend_session::BackendServices& services,
                                                              std::optional<json::Value> args,
                                                              const project_dataset::FilesRescanProgressSink& sink);

}  // namespace corv::commands

namespace corv::commands::files {

using workflows::WorkflowError;

// ---- The membership change ----

struct SetIncludedOutcome {
  std::optional<std::string> warning;  // the membership write's and the refresh's, joined
  bool session_refreshed = false;
  std::vector<std::string> keys;  // the requested paths as the project keys they resolved to
};

// Resolves `paths` into project keys, writes their queued inclusion and refreshes the session,
// logged as the operation "files.set_included" (with the transition "project_dataset.set_included"
// once the write succeeded). A path that does not resolve: Blocked "invalid_project_relative_path:
// files_set_included: ..." and nothing is written. A failed refresh does not fail the change: it
// leaves the session marked for refresh and becomes part of the warning. Failures before and during
// the write leave no "files.set_included" record.
std::expected<SetIncludedOutcome, WorkflowError> set_included(backend_session::BackendServices& services,
                                                             const std::vector<std::filesystem::path>& paths,
                                                             bool included);

// ---- Shared pieces ----

// None when the request may go on (also when no project is open: callers test that themselves);
// otherwise {"kind": "blocked", "code": "stale_project_request", "message": "The Files request no
// longer matches the active project."}: the expected root is absent, cannot be canonicalised, or is
// another folder than the open project's.
std::optional<json::Value> check_request_project(const backend_session::BackendServices& services,
                                                 const std::optional<std::filesystem::path>& expected_root);

// The code of a failure that may be answered as "blocked": the code its text carries
// (`error_code_from_message`) when it is one of scan_cleanup_pending, apply_cleanup_pending,
// unknown_accepted_file, records_recovery_required, non_toggleable_accepted_file,
// invalid_project_relative_path, membership_outcome_unconfirmed, scan_publication_recovery_failed.
std::optional<std::string> membership_block_code(const WorkflowError& error);

// `text` alone, or the existing warning, one space and `text`.
std::string append_warning(std::optional<std::string> existing, std::string_view text);

// (changed, pruned): of the requested project keys, those whose row's queued inclusion differs
// after the change and is a choice (or whose row disappeared), and those whose queued choice was
// dropped. Both ascending, each once.
std::pair<std::vector<std::string>, std::vector<std::string>> membership_path_changes(
    const project_dataset::FilesReview& before, const project_dataset::FilesReview& after,
    const std::vector<std::string>& requested);

// The path as text (bytes that are not UTF-8 as U+FFFD) with every "\" replaced by "/".
std::string normalize_path_separators(const std::filesystem::path& path);

// ---- The rescan ----

// The command itself, without its operation record; `sink` receives the scan's progress messages.
RouteResult files_rescan(backend_session::BackendServices& services, const project_dataset::FilesRescanArgs& args,
                           const project_dataset::FilesRescanProgressSink& sink);

// "partial_scan" / "duplicate_project_file_target" for an internal failure whose message begins with
// that code and ":"; none otherwise.
std::optional<std::string> partial_scan_code(const WorkflowError& error);

// {"kind": "blocked", "code": "scan_outcome_unconfirmed", "message": the failure's text} for a failure
// whose block code is scan_publication_recovery_failed; none otherwise.
std::optional<json::Value> scan_outcome_unconfirmed_answer(const WorkflowError& error);

}  // namespace corv::commands::files
