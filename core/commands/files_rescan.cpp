// files_rescan: Scan files of the open project, through the Files route or as a long job.

#include "core/backend_session/files_session.h"
#include "core/commands/codec.h"
#include "core/commands/files_answers.h"
#include "core/commands/files_commands.h"

namespace corv::commands {
namespace files {
namespace {

namespace session = backend_session;
using project_dataset::FilesCommandOutcome;
using project_dataset::FilesReview;
using project_dataset::FilesRescanArgs;
using project_dataset::FilesRescanProgressSink;

constexpr std::string_view kCommand = "files_rescan";

// An answer that carries the status now and a Files view.
RouteResult with_status_and_view(session::BackendServices& services, FilesCommandOutcome outcome,
                                 std::shared_ptr<const FilesReview> view) {
  // The status is read when the answer is built, so after a failed scan it shows the session as
  // the scan left it. If it cannot be read, the command fails with that error and the prepared
  // outcome is dropped.
  auto status = status_value(services, kCommand);
  if (!status) return std::unexpected(std::move(status.error()));
  outcome.status = std::move(*status);
  outcome.projection = std::move(view);
  return answer_record(kCommand, std::move(outcome));
}

// Builds the answer of a completed scan. Trouble in loading the view afterwards only adds to the
// warning, since the scan's result stands; a status that cannot be serialized still fails the
// command.
RouteResult scanned_answer(session::BackendServices& services, const workflows::RescanOutcome& scanned) {
  FilesCommandOutcome outcome{.kind = "scanned", .warning = scanned.scan.warning, .scan_summary = scanned.scan.summary};
  // Without a session refresh the status is left out, as the session would still describe the
  // project before the scan. The view below is tried either way.
  if (scanned.session_refreshed) {
    auto status = status_value(services, kCommand);
    if (!status) return std::unexpected(std::move(status.error()));
    outcome.status = std::move(*status);
  }
  if (auto view = session::files_projection(services, true)) {
    outcome.projection = std::move(*view);
  } else {
    outcome.warning = append_warning(std::move(outcome.warning),
                                     "The scan completed, but the Files projection could not refresh: " +
                                         view.error().display());
  }
  return answer_record(kCommand, std::move(outcome));
}

// Sorts a scan failure into an answer or a command failure. The tests run from the most specific
// to the most general, and their order matters.
RouteResult failed_scan_answer(session::BackendServices& services, const WorkflowError& error,
                                 std::shared_ptr<const FilesReview> pre_scan) {
  if (auto code = partial_scan_code(error)) {
    // A partial scan may have changed the Files view, so it is loaded again here; the one taken
    // before the scan is used only for the blocked answer at the end.
    auto fresh = session::files_projection(services, true);
    if (!fresh) return std::unexpected(std::move(fresh.error()));
    FilesCommandOutcome outcome{.kind = "partial_scan", .code = std::move(*code), .message = error.text()};
    return with_status_and_view(services, std::move(outcome), std::move(*fresh));
  }
  // Must come before the general block code test: scan_publication_recovery_failed is one of those
  // codes too, and would otherwise be answered under its own name with the view from before the
  // scan. This answer carries neither status nor view, and marks the session for refresh.
  if (auto unconfirmed = scan_outcome_unconfirmed_answer(error)) {
    services.set_session_refresh_required(true);
    return std::move(*unconfirmed);
  }
  auto code = membership_block_code(error);
  // A failure without a block code is not an answer the user can act on, so it becomes a command
  // failure of the same kind.
  if (!code) return std::unexpected(command_error_of(error));
  return with_status_and_view(services, blocked_outcome(std::move(*code), error.text()), std::move(pre_scan));
}

}  // namespace

RouteResult files_rescan(session::BackendServices& services, const FilesRescanArgs& args,
                           const FilesRescanProgressSink& sink) {
  auto lock = services.lock_project_operation(kCommand);
  if (!lock) return std::unexpected(std::move(lock.error()));
  // Tested before the request's root, because check_request_project lets a request pass when no
  // project is open.
  if (!services.has_open_project()) return no_project_open_answer();
  if (auto stale = check_request_project(services, args.expected_project_root)) return std::move(*stale);
  // Taken before the scan for two uses: its scan_state decides whether a scan may start, and a
  // scan that ends blocked is answered with this view. If it cannot be loaded, no scan runs.
  auto pre_scan = session::files_projection(services, true);
  if (!pre_scan) return std::unexpected(std::move(pre_scan.error()));
  if ((*pre_scan)->scan_state == project_dataset::ScanState::blocked_repair_without_dataset_receipt) {
    // Only the code is set; this blocked answer has no message.
    FilesCommandOutcome outcome{.kind = "blocked", .code = "repair_scan_unavailable"};
    return with_status_and_view(services, std::move(outcome), std::move(*pre_scan));
  }
  session::RescanSessionAdapter adapter(services);
  auto scanned = workflows::rescan_project(adapter, sink);
  if (!scanned) return failed_scan_answer(services, scanned.error(), std::move(*pre_scan));
  return scanned_answer(services, *scanned);
}

std::optional<std::string> partial_scan_code(const WorkflowError& error) {
  if (error.kind != WorkflowError::Kind::internal) return std::nullopt;
  for (std::string_view code : {"partial_scan", "duplicate_project_file_target"}) {
    // The colon must follow the code directly: "partial_scan: disk full" gives "partial_scan",
    // while "partial_scan_old: x" gives none. A message that is just the code leaves an empty
    // rest, which does not match either.
    if (error.message.starts_with(code) && error.message.substr(code.size()).starts_with(':')) {
      return std::string(code);
    }
  }
  return std::nullopt;
}

std::optional<json::Value> scan_outcome_unconfirmed_answer(const WorkflowError& error) {
  // An error without a block code gives an empty optional, which also differs from the text, so
  // both cases return here.
  if (membership_block_code(error) != "scan_publication_recovery_failed") return std::nullopt;
  return blocked_outcome("scan_outcome_unconfirmed", error.text()).to_value();
}

std::expected<FilesRescanArgs, CommandError> rescan_args_of(const session::BackendServices& services,
                                                            const std::optional<json::Value>& args) {
  FilesRescanArgs decoded;
  if (args && !args->is_null()) {
    auto parsed = parse_args<FilesRescanArgs>(kCommand, args);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    decoded = std::move(*parsed);
  }
  // The root is filled in before files_rescan takes the project lock and is compared again under
  // it. If another project is opened in between, the request is answered as stale instead of
  // scanning the new folder.
  if (!decoded.expected_project_root) decoded.expected_project_root = services.project_path();
  return decoded;
}

RouteResult files_rescan_route(session::BackendServices& services, const std::optional<json::Value>& args) {
  auto decoded = rescan_args_of(services, args);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  return files_rescan(services, *decoded, [](const project_dataset::FilesRescanProgress&) {});
}

}  // namespace files

CommandResult run_files_rescan_logged(backend_session::BackendServices& services,
                                      const project_dataset::FilesRescanArgs& args,
                                      const project_dataset::FilesRescanProgressSink& sink) {
  return execute_run_command(services, files::kCommand, [&] { return files::files_rescan(services, args, sink); });
}

std::expected<std::string, CommandError> run_files_rescan_logged_text(
    backend_session::BackendServices& services, const project_dataset::FilesRescanArgs& args,
    const project_dataset::FilesRescanProgressSink& sink) {
  return execute_run_command_text(services, files::kCommand, [&] { return files::files_rescan(services, args, sink); });
}

std::expected<std::string, CommandError> execute_files_rescan(backend_session::BackendServices& services,
                                                              std::optional<json::Value> args,
                                                              const project_dataset::FilesRescanProgressSink& sink) {
  // The arguments are decoded inside the callback, so a decoding failure is logged as this
  // command's result like any other. The return type is spelled out because the two returns have
  // different types.
  return execute_run_command_text(services, files::kCommand, [&]() -> RouteResult {
    auto decoded = files::rescan_args_of(services, args);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    return files::files_rescan(services, *decoded, sink);
  });
}

}  // namespace corv::commands
