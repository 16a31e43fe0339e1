// The Files route: files_list and files_set_included; files_rescan is answered in files_rescan.cpp.

#include "core/backend_session/files_session.h"
#include "core/commands/codec.h"
#include "core/commands/files_answers.h"
#include "core/commands/files_commands.h"
#include "core/commands/routes.h"
#include "core/project_dataset/scan_publication.h"

namespace corv::commands {
namespace {

namespace fs = std::filesystem;
namespace session = backend_session;
using project_dataset::FilesCommandOutcome;
using project_dataset::FilesReview;
using project_dataset::FilesSetIncludedArgs;

// Answers list requests and membership changes, and passes rescans on. Both handlers here take the
// project operation lock before asking whether a project is open, and keep it until their answer
// is built. A membership change captures a projection, applies the change, then either explains
// the refusal or compares the captured projection with a fresh one. Errors leave as unexpected
// values, while recognised refusals are ordinary records of kind "blocked" that a caller can show
// next to the current state.
constexpr std::string_view kList = "files_list";
constexpr std::string_view kSetIncluded = "files_set_included";

RouteResult files_list(session::BackendServices& services) {
  auto lock = services.lock_project_operation(kList);
  if (!lock) return std::unexpected(std::move(lock.error()));
  if (!services.has_open_project()) return no_project_open_answer();
  // Must run before the flag is tested below, so that recovery files found now lead to a refresh
  // within this same call.
  if (scan_publication::recovery_files_present(services.data_dir())) services.set_session_refresh_required(true);
  auto review = session::files_projection(services, true);
  if (!review) return std::unexpected(std::move(review.error()));
  FilesCommandOutcome outcome{.kind = "list", .projection = std::move(*review)};
  // The flag may also be left over from an earlier command, such as a membership change whose
  // outcome was unconfirmed. The list is already loaded here, so a failed refresh only adds a
  // warning to it.
  if (services.session_refresh_required()) {
    if (auto refreshed = session::refresh_project_session(services); !refreshed) {
      outcome.warning = "The Files state was loaded, but the backend project session could not refresh: " +
                        refreshed.error().text();
    }
  }
  return answer_record(kList, std::move(outcome));
}

// The answer to an empty path set: nothing is changed.
RouteResult empty_path_set_answer(session::BackendServices& services) {
  auto status = files::status_value(services, kSetIncluded);
  if (!status) return std::unexpected(std::move(status.error()));
  auto review = session::files_projection(services, true);
  if (!review) return std::unexpected(std::move(review.error()));
  FilesCommandOutcome outcome{.kind = "no_op", .code = "empty_path_set", .status = std::move(*status),
                              .projection = std::move(*review)};
  // Present but empty lists: the answer says that no path changed, which differs from leaving the
  // lists out as a blocked outcome does.
  outcome.changed_paths.emplace();
  outcome.pruned_paths.emplace();
  return answer_record(kSetIncluded, std::move(outcome));
}

// A refused membership change: "blocked" with its code, or the failure of its kind.
RouteResult refused_change_answer(session::BackendServices& services, const workflows::WorkflowError& error,
                                    std::shared_ptr<const FilesReview> before) {
  const auto code = files::membership_block_code(error);
  if (!code) return std::unexpected(files::command_error_of(error));
  FilesCommandOutcome outcome = files::blocked_outcome(*code, error.text());
  // Whether the change was saved is unknown here, so the earlier projection may be out of date and
  // is left out along with the status. The flag makes the next files_list try a session refresh.
  if (*code == "membership_outcome_unconfirmed") {
    services.set_session_refresh_required(true);
    return answer_record(kSetIncluded, std::move(outcome));
  }
  auto status = files::status_value(services, kSetIncluded);
  if (!status) return std::unexpected(std::move(status.error()));
  outcome.status = std::move(*status);
  // A refused change leaves the rows as they were, so the projection taken before it is reused
  // instead of being built again.
  outcome.projection = std::move(before);
  return answer_record(kSetIncluded, std::move(outcome));
}

// The answer to a saved change. The requested paths are compared with the rows by the project keys
// they resolved to, so an absolute path names the same row as its project-relative form.
RouteResult changed_answer(session::BackendServices& services, const files::SetIncludedOutcome& change,
                             const FilesReview& before) {
  FilesCommandOutcome outcome{.kind = "staged", .warning = change.warning};
  // Without a refreshed session the status is left unset, and the change's own warning travels in
  // the answer instead.
  if (change.session_refreshed) {
    auto status = files::status_value(services, kSetIncluded);
    if (!status) return std::unexpected(std::move(status.error()));
    outcome.status = std::move(*status);
  }
  auto after = session::files_projection(services, true);
  // The change is already saved at this point, so a failed reload must not turn into an error. The
  // kind stays "staged", the path lists stay unset, and the reason is added after any earlier
  // warning.
  if (!after) {
    outcome.warning = files::append_warning(
        std::move(outcome.warning),
        "The Membership change was saved, but the Files projection could not refresh: " + after.error().display());
    return answer_record(kSetIncluded, std::move(outcome));
  }
  auto [changed, pruned] = files::membership_path_changes(before, **after, change.keys);
  // A successful change can still be a no-op: if two requested rows have the same queued state
  // before and after, both lists come back empty and "staged" becomes "no_op".
  if (changed.empty() && pruned.empty()) outcome.kind = "no_op";
  outcome.changed_paths = std::move(changed);
  outcome.pruned_paths = std::move(pruned);
  outcome.projection = std::move(*after);
  return answer_record(kSetIncluded, std::move(outcome));
}

RouteResult files_set_included(session::BackendServices& services, const std::optional<json::Value>& args) {
  auto decoded = parse_args<FilesSetIncludedArgs>(kSetIncluded, args);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  // Read before waiting for the lock. If the caller names no root, the project open now becomes
  // the expected one, so a project switch during the wait is caught as stale. Read after the lock,
  // it would only be compared with itself.
  const auto expected_root = decoded->expected_project_root ? decoded->expected_project_root : services.project_path();
  auto lock = services.lock_project_operation(kSetIncluded);
  if (!lock) return std::unexpected(std::move(lock.error()));
  if (!services.has_open_project()) return no_project_open_answer();
  if (auto stale = files::check_request_project(services, expected_root)) return std::move(*stale);
  // Comes after the project check, so an empty request meant for another project is answered as
  // stale and not as a no-op.
  if (decoded->paths.empty()) return empty_path_set_answer(services);

  // Has to be taken before the change: it is the old side of the comparison, and also the
  // projection shown when the change is refused.
  auto before = session::files_projection(services, true);
  if (!before) return std::unexpected(std::move(before.error()));
  auto change = files::set_included(services, decoded->paths, decoded->included);
  if (!change) return refused_change_answer(services, change.error(), std::move(*before));
  return changed_answer(services, *change, **before);
}

}  // namespace

RouteResult files_route(session::BackendServices& services, std::string_view name, std::optional<json::Value> args) {
  if (name == kList) return files_list(services);
  if (name == kSetIncluded) return files_set_included(services, args);
  if (name == "files_rescan") return files::files_rescan_route(services, args);
  unreachable_route("files");
}

}  // namespace corv::commands
