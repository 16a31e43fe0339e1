#pragma once

// The files rescan workflow (Scan files), the long job behind the `files_rescan` command: it logs the
// run as the operation "files.rescan_project" (always logged), has the session run the scan and its
// commit, records which project files the scan added (data-model transition
// "project_dataset.rescan_project"), refreshes the session and answers the scan's outcome with the
// joined warnings. It never touches the records database.
//
// The caller holds the project operation lock for the whole run; progress messages reach the sink
// on the calling thread, sent by the scan itself (the workflow sends none).

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/json/value.h"
#include "core/operation_log/operation_log.h"
#include "core/project_dataset/progress.h"
#include "core/project_dataset/scan_publication.h"
#include "core/project_dataset/workflows/workflow_error.h"

namespace corv::workflows {

// What the rescan needs of the backend session. The session implements it over its services; every
// call is made on the workflow's thread while the caller holds the project operation lock.
class RescanSession {
 public:
  virtual ~RescanSession() = default;

  virtual operation_log::Operation start_operation(std::string_view name, bool always_log,
                                                   json::Value start_payload) = 0;
  virtual void record_data_model_transition(std::string_view name, json::Value payload) = 0;
  virtual bool has_open_project() const = 0;
  virtual std::filesystem::path data_dir() const = 0;
  virtual std::optional<std::filesystem::path> project_path() const = 0;
  // In repair mode refuses a scan without a usable Dataset receipt; retries a pending apply cleanup;
  // then runs `scan_publication::commit_scan` with the session's recovery hooks.
  virtual std::expected<scan_publication::ScanCommitOutcome, WorkflowError> run_scan_commit(
      const std::filesystem::path& data_dir, const std::filesystem::path& project_root,
      const project_dataset::FilesRescanProgressSink& sink) = 0;
  // Reloads the Dataset status and Files state into the session.
  virtual std::expected<void, WorkflowError> refresh_project_session() = 0;
  virtual void set_session_refresh_required(bool required) = 0;
};

struct RescanOutcome {
  // The scan's outcome; its warning is the scan's warning joined with the refresh warning.
  scan_publication::ScanCommitOutcome scan;
  bool session_refreshed = false;
};

// Without an open project: `blocked` "no_project_open: files_rescan requires an open project
// folder." (logged with {"project_open": false}); a project closed meanwhile: `blocked`
// "files_rescan requires an open project folder." (not logged); a scan failure passes through
// unchanged (logged with {"records_db_unchanged": true}). A failed refresh does not fail the run: it
// sets the session's refresh-required flag and adds "The scan completed, but the backend project
// session could not refresh: " + the error's text to the warning.
std::expected<RescanOutcome, WorkflowError> rescan_project(RescanSession& session,
                                                           const project_dataset::FilesRescanProgressSink& sink);

}  // namespace corv::workflows
