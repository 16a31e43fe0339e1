/*
 * Drives one rescan through the session in a fixed order: project check, scan with commit,
 * transition record, refresh, refresh-required flag. Failures up to the scan return early and
 * leave that flag as it was. Once the scan has succeeded the run counts as a success, and a
 * refresh problem survives only as the flag and as warning text.
 */
#include "core/project_dataset/workflows/rescan.h"

#include <utility>

namespace corv::workflows {

std::string WorkflowError::text() const {
  switch (kind) {
    case Kind::invalid_args: return "invalid args: " + message;
    case Kind::blocked: return message;
    case Kind::internal: return "internal error: " + message;
  }
  // Reached only if kind holds a value outside the enumerators above; leaving out a default label
  // lets compilers warn about an unhandled one.
  return message;
}

std::optional<std::string> join_messages(std::optional<std::string> first, std::optional<std::string> second) {
  // "A" and "B" give "A B"; a single message is returned as it is, and two empty ones give an
  // empty result.
  if (first && second) return *first + " " + *second;
  return first ? std::move(first) : std::move(second);
}

namespace {

json::Value added_ids_payload(const scan_publication::ScanCommitOutcome& outcome) {
  json::Value ids = json::Value::array();
  for (const std::uint32_t id : outcome.added_project_file_ids) ids.push_back(id);
  return {{"added_project_file_count", outcome.added_project_file_ids.size()}, {"added_project_file_ids", ids}};
}

}  // namespace

std::expected<RescanOutcome, WorkflowError> rescan_project(RescanSession& session,
                                                           const project_dataset::FilesRescanProgressSink& sink) {
  operation_log::Operation operation =
      session.start_operation("files.rescan_project", true, json::Value{{"command", "files_rescan"}});
  if (!session.has_open_project()) {
    const auto error = WorkflowError::blocked("no_project_open: files_rescan requires an open project folder.");
    operation.finish_failure_with_workflow_error(error.text(), json::Value{{"project_open", false}});
    return std::unexpected(error);
  }
  const std::filesystem::path data_dir = session.data_dir();
  const auto project = session.project_path();
  if (!project) return std::unexpected(WorkflowError::blocked("files_rescan requires an open project folder."));

  auto scanned = session.run_scan_commit(data_dir, *project, sink);
  if (!scanned) {
    operation.finish_failure_with_workflow_error(scanned.error().text(), json::Value{{"records_db_unchanged", true}});
    return std::unexpected(scanned.error());
  }
  // Must come before scanned is moved into outcome, since the payload reads its ids. Being ahead
  // of the refresh, it is recorded even when the refresh fails.
  session.record_data_model_transition("project_dataset.rescan_project", added_ids_payload(*scanned));

  RescanOutcome outcome{std::move(*scanned), true};
  std::optional<std::string> refresh_warning;
  if (auto refreshed = session.refresh_project_session(); !refreshed) {
    outcome.session_refreshed = false;
    refresh_warning = "The scan completed, but the backend project session could not refresh: " + refreshed.error().text();
  }
  // Written after either refresh result, so a good refresh also clears a flag left by an earlier
  // run.
  session.set_session_refresh_required(!outcome.session_refreshed);
  outcome.scan.warning = join_messages(std::move(outcome.scan.warning), std::move(refresh_warning));

  // A missing warning is logged as JSON null, which keeps the key present in each success entry.
  const json::Value warning = outcome.scan.warning ? json::Value(*outcome.scan.warning) : json::Value(nullptr);
  operation.finish("success", std::nullopt,
                   json::Value{{"added_project_file_count", outcome.scan.added_project_file_ids.size()},
                               {"warning", warning}});
  return outcome;
}

}  // namespace corv::workflows
