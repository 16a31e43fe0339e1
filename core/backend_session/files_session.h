#pragma once

// The Files side of the backend session: the Files view of the open project, the two error mappings
// that lie between the project files, the commands and the Dataset workflows, the adapters through
// which the membership change and the files rescan act on the open project, and the project refresh
// that reloads the session's Dataset status and accepted files after a change on disk.
//
// Every operation here runs on its command's thread while that command holds the project operation
// lock; each session field is read or written under its own lock, one at a time. Nothing here
// touches the records database.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/backend_session/backend_services.h"
#include "core/command_error/command_error.h"
#include "core/project_control/json_file_error.h"
#include "core/project_control/project_state.h"
#include "core/project_dataset/files_review.h"
#include "core/project_dataset/progress.h"
#include "core/project_dataset/scan_publication.h"
#include "core/project_dataset/workflows/rescan.h"
#include "core/project_dataset/workflows/workflow_error.h"

namespace corv::backend_session {

using workflows::WorkflowError;

class SessionAcceptedFiles;  // project_session.h

// ---- Error mappings ----

// I/O form: Internal "io_error: TEXT"; JSON form: Internal "malformed_json: TEXT"; coded form:
// "CODE: MESSAGE", plus " at PATH" with a path, Blocked for the records-recovery codes and the codes of
// the gates a user can clear (writer_busy, apply_cleanup_pending, stale_files_review_id,
// unknown_accepted_file, invalid_project_relative_path, ...), Internal for every other code.
commands::CommandError project_dataset_error_to_command_error(const project_json::JsonFileError& error);

// InvalidArgs, Blocked and Internal keep their kind and message; UnknownCommand becomes Internal
// "unexpected command error in workflow adapter: " + its display text.
WorkflowError workflow_error_from_command_error(const commands::CommandError& error);

// Both mappings in turn: how every adapter reports a failure of the project files.
WorkflowError workflow_error_from_file_error(const project_json::JsonFileError& error);

// ---- The Files view ----

// The Files review of the open project. Without one: Blocked "files_list requires an open project
// folder." (whatever the caller). With `refresh`, an interrupted scan and apply publication are
// finished first and, while an apply cleanup is pending, the cleanup is retried (the session's pending
// flag then tells whether it still failed; the failure itself is not reported). Without `refresh` the
// state is loaded as it stands. A load failure is mapped by `project_dataset_error_to_command_error`.
// While the records database needs recovery the review offers the rebuild: records effect
// repair_rebuild, primary action rebuild_dataset, enabled unless blocked (then the block codes are its
// disabled reasons), repair mode on, queries off, and the session's recovery text as the reason.
std::expected<std::shared_ptr<const project_dataset::FilesReview>, commands::CommandError> files_projection(
    BackendServices& services, bool refresh);

// The Files review of a numbered state (`project_state::load_numbered_control_state`), as
// FilesReview::build gives it. The review of the last number asked for is kept, so the loads of one
// unchanged state (a refresh after a change, then the answer's view, then the next files_list)
// build it once. The review is shared with the kept one and never changed.
std::shared_ptr<const project_dataset::FilesReview> files_review_of(const project_state::NumberedControlState& loaded);

// ---- Adapters of the membership change and the rescan ----

// The open project's folder / the session data directory, or Blocked "COMMAND requires an open
// project folder.".
std::expected<std::filesystem::path, WorkflowError> workflow_project_path(const BackendServices& services,
                                                                          std::string_view command);
std::expected<std::filesystem::path, WorkflowError> workflow_data_dir(const BackendServices& services,
                                                                      std::string_view command);

// True while the records database state is `recovery_required`.
bool is_recovery_required(const BackendServices& services);

// Without a pending apply cleanup succeeds at once, without looking at the disk. Otherwise retries the
// committed cleanup in `control_dir`: success clears the pending flag; failure keeps it and answers
// Blocked "apply_cleanup_pending: " + the retry's failure text.
std::expected<void, WorkflowError> retry_pending_apply_cleanup(BackendServices& services,
                                                               const std::filesystem::path& control_dir);

// Retries a pending apply cleanup (its failure drops the request), then validates the project keys
// and writes their queued choices (`membership::stage_inclusion_changes`, tolerating an unusable
// Dataset receipt when `repair`). Success: the membership write's optional warning.
std::expected<std::optional<std::string>, WorkflowError> set_membership(BackendServices& services,
                                                                        const std::filesystem::path& control_dir,
                                                                        const std::vector<std::string>& keys,
                                                                        bool included, bool repair);

// While the records database needs recovery, refuses a scan without a usable Dataset receipt
// (Blocked "repair_scan_unavailable: repair scan requires a usable Dataset receipt"); retries a
// pending apply cleanup; then scans `project_root` and publishes the result into `control_dir`,
// reporting progress through `sink`.
std::expected<scan_publication::ScanCommitOutcome, WorkflowError> run_scan_commit(
    BackendServices& services, const std::filesystem::path& control_dir, const std::filesystem::path& project_root,
    const project_dataset::FilesRescanProgressSink& sink);

// ---- Project refresh ----

// The state of `control_dir` as the refresh reads it: loaded with the repair flag while the records
// database needs recovery.
std::expected<project_state::NumberedControlState, WorkflowError> load_refresh_state(
    const BackendServices& services, const std::filesystem::path& control_dir);
// The Dataset status of a loaded state (the repair note dropped).
project_state::DatasetStatus refresh_project_status(const project_state::NumberedControlState& loaded);
// The effective accepted files of a loaded state with their scan evidence (worked out when read).
std::shared_ptr<const SessionAcceptedFiles> refresh_files_state(const project_state::NumberedControlState& loaded);
// Stores both in the session and clears the refresh-required flag. Neither the database, its state
// nor the state generation changes.
void apply_refreshed_session(BackendServices& services, project_state::DatasetStatus status,
                             std::shared_ptr<const SessionAcceptedFiles> accepted_files);

// "project_refresh": reloads the Dataset status and the accepted files of the open project and
// installs both. Without a project: Blocked "project_refresh requires an open project folder.". A
// failure installs nothing.
std::expected<void, WorkflowError> refresh_project_session(BackendServices& services);

// The rescan workflow's view of the session.
class RescanSessionAdapter final : public workflows::RescanSession {
 public:
  explicit RescanSessionAdapter(BackendServices& services) : services_(services) {}

  operation_log::Operation start_operation(std::string_view name, bool always_log, json::Value start_payload) override;
  void record_data_model_transition(std::string_view name, json::Value payload) override;
  bool has_open_project() const override;
  std::filesystem::path data_dir() const override;
  std::optional<std::filesystem::path> project_path() const override;
  std::expected<scan_publication::ScanCommitOutcome, WorkflowError> run_scan_commit(
      const std::filesystem::path& data_dir, const std::filesystem::path& project_root,
      const project_dataset::FilesRescanProgressSink& sink) override;
  std::expected<void, WorkflowError> refresh_project_session() override;
  void set_session_refresh_required(bool required) override;

 private:
  BackendServices& services_;
};

}  // namespace corv::backend_session
