/*
 * Runs the Dataset apply: it decodes the request, takes the project operation lock, builds a
 * current Files review and compares the request with it before handing the work to the sync
 * workflow. Refusals and workflow failures normally come back as successful results holding a
 * FilesCommandOutcome, whose kind and code tell the client what to do next. A CommandError is left
 * for failures around that work, such as decoding, locking, building the first review or
 * serializing the status. The lock is held from before the project checks until the answer is
 * built, so the review, the checks and the apply belong to one locked run.
 */
#include "core/commands/project_sync_apply.h"

#include <algorithm>
#include <array>
#include <set>
#include <utility>

#include "core/backend_session/apply_session.h"
#include "core/backend_session/backend_services.h"
#include "core/backend_session/files_session.h"
#include "core/commands/codec.h"
#include "core/commands/files_commands.h"
#include "core/commands/routes.h"
#include "core/project_dataset/files_payloads.h"
#include "core/project_dataset/membership.h"
#include "core/project_dataset/review_identity.h"
#include "core/project_dataset/workflows/sync_apply.h"

namespace corv::commands {

namespace {

constexpr std::string_view kCommand = "project_sync_apply";

}  // namespace

// Wraps the command in a logged operation. Only a CommandError is logged as a failure: a stale,
// blocked or confirmation_required answer is a value, so it finishes as a success with its
// summary.
CommandResult run_project_sync_apply_logged(backend_session::BackendServices& services,
                                            std::optional<json::Value> args,
                                            const project_dataset::ProjectSyncApplyProgressSink& sink) {
  const json::Value start_payload = {{"command", std::string(kCommand)}};
  auto operation = services.start_operation("command." + std::string(kCommand), true, start_payload);
  CommandResult result = project::project_sync_apply(services, args, sink);
  if (result) {
    operation.finish_success(result_summary(*result));
  } else {
    operation.finish_failure(result.error().display(), start_payload);
  }
  return result;
}

// Runs without progress reporting or an operation log. The empty sink is a temporary that lives
// until the call returns, which is long enough for Apply to hold it by reference.
CommandResult project_sync_apply(backend_session::BackendServices& services, std::string_view,
                                 std::optional<json::Value> args) {
  return project::project_sync_apply(services, args, {});
}

}  // namespace corv::commands

namespace corv::commands::project {

namespace {

namespace fs = std::filesystem;
using project_dataset::FileDiagnostic;
using project_dataset::FilesCommandOutcome;
using project_dataset::FilesReview;
using workflows::WorkflowError;

// Hides the constant of the same name in the enclosing namespace, so the two must be changed
// together.
constexpr std::string_view kCommand = "project_sync_apply";

// Workflow codes answered as stale_files_state, with the code passed on unchanged.
constexpr std::array<std::string_view, 5> kStaleCodes = {"stale_files_review_id", "stale_missing_cleanup",
                                                         "stale_cleanup_confirmation", "stale_file_observation",
                                                         "stale_problem_identity"};

// Codes a blocked answer may pass on to the client. A code missing from here, and not handled on
// its own in sync_apply_result, is reported as project_sync_apply_failed, so a new workflow code
// must be added to stay visible.
constexpr std::array<std::string_view, 18> kBlockedCodes = {
    "included_file_scan_problem",    "partial_scan",
    "empty_path_set",                "no_project_open",
    "repair_scan_unavailable",       "records_recovery_required",
    "unsupported_included_file",     "project_sync_apply_failed",
    "scan_cleanup_pending",          "records_queries_busy",
    "unknown_accepted_file",         "stale_project_request",
    "apply_cleanup_pending",         "non_toggleable_accepted_file",
    "invalid_project_relative_path", "duplicate_project_file_target",
    "included_file_scan_unknown",    "out_of_scope_included_file",
};

template <std::size_t N>
bool among(const std::array<std::string_view, N>& codes, std::string_view code) {
  return std::ranges::find(codes, code) != codes.end();
}

// Gives one fixed order without repeats, so that the same path set always hashes to the same
// confirmation id: {"b", "a", "b"} becomes {"a", "b"}.
std::vector<std::string> distinct_sorted(const std::vector<std::string>& paths) {
  std::set<std::string> distinct(paths.begin(), paths.end());
  return {distinct.begin(), distinct.end()};
}

FilesCommandOutcome outcome_of(std::string kind, std::optional<std::string> code, std::optional<std::string> message) {
  FilesCommandOutcome outcome;
  outcome.kind = std::move(kind);
  outcome.code = std::move(code);
  outcome.message = std::move(message);
  return outcome;
}

// The diagnostics and attempted files of the rows the failed build included.
void add_attempted_files(FilesCommandOutcome& outcome, const FilesReview& review, const std::string& failure) {
  // Stands in where a file has no diagnostic of its own, carrying the workflow's failure text as
  // its message.
  const FileDiagnostic fallback{corv::files::DiagnosticSeverity::error, corv::files::DiagnosticStage::load,
                                "all_included_files_failed", "load:all_included_files_failed", failure};
  std::vector<FileDiagnostic> diagnostics;
  json::Value attempted = json::Value::array();
  for (const auto& row : review.rows) {
    // Rows outside the effective inclusion were not part of the build, so they are not listed as
    // attempted.
    if (row.effective_inclusion != project_dataset::ReviewInclusion::included) continue;
    diagnostics.insert(diagnostics.end(), row.diagnostics.begin(), row.diagnostics.end());
    json::Value row_diagnostics = json::Value::array();
    // Both branches yield a temporary vector, which the range-for keeps alive for the whole loop.
    // The fallback goes only into this row's entry, not into the shared list.
    for (const auto& d : row.diagnostics.empty() ? std::vector<FileDiagnostic>{fallback} : row.diagnostics) {
      row_diagnostics.push_back(project_dataset::to_value(d));
    }
    const bool unavailable = row.records_build_status == project_dataset::RecordsBuildStatus::unavailable;
    attempted.push_back(json::Value{{"diagnostics", std::move(row_diagnostics)},
                                    {"path", row.path},
                                    {"record_count", 0},
                                    {"status", unavailable ? "unavailable" : "load_failed"}});
  }
  // With two included rows, one holding two diagnostics and one holding none, the outcome lists
  // just those two while the second row's entry shows the fallback. The fallback reaches this list
  // only when no included row had a diagnostic.
  if (diagnostics.empty()) diagnostics.push_back(fallback);
  outcome.diagnostics = std::move(diagnostics);
  outcome.attempted_files = std::move(attempted);
}

// The part of the command after the arguments were read, under the project operation lock.
class Apply {
 public:
  // The sink is kept by reference, so it must outlive run().
  Apply(backend_session::BackendServices& services, project_dataset::ProjectSyncApplyArgs args,
        const project_dataset::ProjectSyncApplyProgressSink& sink)
      : services_(services), args_(std::move(args)), sink_(sink) {}

  CommandResult run();

 private:
  // Returns the answer to send when the request is refused, or nothing when the apply may go on.
  // It reads review_, cleanup_paths_ and confirmation_id_, so run() must fill them first.
  std::optional<FilesCommandOutcome> check_request();
  CommandResult succeeded(const workflows::SyncApplyOutcome& outcome);

  backend_session::BackendServices& services_;
  project_dataset::ProjectSyncApplyArgs args_;
  const project_dataset::ProjectSyncApplyProgressSink& sink_;
  std::shared_ptr<const FilesReview> review_;
  std::vector<std::string> cleanup_paths_;
  std::string confirmation_id_;
};

std::optional<FilesCommandOutcome> Apply::check_request() {
  // The review id is checked before the confirmation because the confirmation id is derived from
  // it. An outdated review would otherwise show up as a mismatched confirmation.
  if (args_.files_review_id != review_->files_review_id) {
    auto stale = outcome_of("stale_files_state", "stale_files_review_id",
                            "Files review is stale; refresh the Files view before updating the Dataset.");
    stale.projection = review_;
    return stale;
  }
  if (!args_.cleanup_confirmation_id) {
    // Missing files need a confirmation only when the request says nothing about cleanup. The
    // answer then carries the paths and the id to send back; a request that lists cleanup_paths
    // itself goes on to the workflow with that list.
    if (!cleanup_paths_.empty() && !args_.cleanup_paths) {
      auto required = outcome_of("confirmation_required", "missing_cleanup_confirmation_required", std::nullopt);
      required.projection = review_;
      required.cleanup_paths = cleanup_paths_;
      required.cleanup_confirmation_id = confirmation_id_;
      return required;
    }
    return std::nullopt;
  }
  if (*args_.cleanup_confirmation_id != confirmation_id_) {
    auto stale = outcome_of("stale_files_state", "stale_cleanup_confirmation",
                            "Missing-file cleanup confirmation does not match the reviewed path set.");
    stale.projection = review_;
    return stale;
  }
  // A matching id confirms the whole reviewed set, so it fills in a missing list. A list the
  // request did send is kept as it is.
  if (!args_.cleanup_paths) args_.cleanup_paths = std::set<std::string>(cleanup_paths_.begin(), cleanup_paths_.end());
  return std::nullopt;
}

CommandResult Apply::run() {
  auto review = backend_session::files_projection(services_, true);
  if (!review) return std::unexpected(std::move(review.error()));
  review_ = std::move(*review);
  cleanup_paths_ = distinct_sorted(review_->cleanup_paths);
  confirmation_id_ = cleanup_confirmation_id(review_->files_review_id, cleanup_paths_);
  if (auto refused = check_request()) return refused->to_value();

  backend_session::SyncApplySessionAdapter session(services_);
  auto outcome = workflows::sync_apply(session, args_, sink_);
  // The failure answer shows the review taken before the workflow ran.
  if (!outcome) return sync_apply_result(services_, *review_, cleanup_paths_, confirmation_id_, outcome.error());
  return succeeded(*outcome);
}

CommandResult Apply::succeeded(const workflows::SyncApplyOutcome& outcome) {
  // Whether this counts as applied comes from what the review offered to do, not from whether
  // records changed.
  const bool applied = review_->apply_affordance.primary_action != project_dataset::PrimaryAction::none;
  FilesCommandOutcome answer = outcome_of(applied ? "applied" : "no_op", std::nullopt, std::nullopt);
  answer.warning = outcome.warning;
  answer.warning_written_as_null = true;
  // The workflow has already succeeded here, so a projection that cannot be rebuilt only adds to
  // the warning. Returning an error would report a finished apply as failed.
  auto reloaded = backend_session::files_projection(services_, !outcome.records_changed);
  if (reloaded) {
    answer.projection = std::move(*reloaded);
  } else {
    const std::string prefix = applied ? "The Dataset was updated, but the Files projection could not refresh: "
                                       : "No Dataset changes were needed, but the Files projection could not refresh: ";
    answer.warning = workflows::join_messages(answer.warning, prefix + reloaded.error().display());
  }
  if (outcome.records_changed) {
    auto status = serialize_result(kCommand, services_.project_status());
    if (!status) return std::unexpected(std::move(status.error()));
    answer.status = std::move(*status);
  }
  return answer.to_value();
}

}  // namespace

// Ties a confirmation to one review and one path set: a change to either gives another id. Paths
// are hashed in the order given, so callers must pass them distinct and sorted, as run() does. An
// empty set still has an id.
std::string cleanup_confirmation_id(std::string_view files_review_id, const std::vector<std::string>& cleanup_paths) {
  json::Value paths = json::Value::array();
  for (const auto& path : cleanup_paths) paths.push_back(path);
  const json::Value document = {{"cleanup_path_count", static_cast<std::uint64_t>(cleanup_paths.size())},
                                {"cleanup_paths", std::move(paths)},
                                {"confirmation_kind", "missing_file_cleanup"},
                                {"files_review_id", std::string(files_review_id)}};
  return "missing-cleanup-v1:sha256:" + review_identity::sha256_hex(review_identity::canonical_json(document));
}

CommandResult sync_apply_result(const backend_session::BackendServices& services, const FilesReview& review,
                                const std::vector<std::string>& cleanup_paths, const std::string& confirmation_id,
                                const WorkflowError& error) {
  const std::string text = error.text();
  // An error without a recognizable code becomes an empty string, which matches no table and ends
  // as blocked with project_sync_apply_failed.
  const std::string code = error_code_from_message(text).value_or("");
  FilesCommandOutcome answer;
  answer.message = text;
  answer.projection = std::make_shared<const FilesReview>(review);
  if (among(kStaleCodes, code)) {
    answer.kind = "stale_files_state";
    answer.code = code;
  } else if (code == "missing_cleanup_confirmation_required") {
    answer.kind = "confirmation_required";
    answer.code = code;
    answer.cleanup_paths = cleanup_paths;
    answer.cleanup_confirmation_id = confirmation_id;
  } else {
    const auto status = services.project_status();
    auto status_value = serialize_result(kCommand, status);
    if (!status_value) return std::unexpected(std::move(status_value.error()));
    answer.status = std::move(*status_value);
    answer.kind = "blocked";
    answer.code = among(kBlockedCodes, code) ? code : "project_sync_apply_failed";
    // This code is not in kBlockedCodes, so the generic kind and code set just above are replaced
    // here. The same status snapshot decides between the repair and the ordinary build failure.
    if (code == "all_included_files_failed") {
      answer.kind = status.repair_mode ? "repair_failed" : "records_build_failed";
      answer.code = code;
      add_attempted_files(answer, review, text);
    }
  }
  // Comes after the branches so that it drops the projection whichever kind of answer was built.
  if (services.records_db_state() == backend_session::RecordsDbState::recovery_required) answer.projection.reset();
  return answer.to_value();
}

CommandResult project_sync_apply(backend_session::BackendServices& services, const std::optional<json::Value>& args,
                                 const project_dataset::ProjectSyncApplyProgressSink& sink) {
  std::optional<project_dataset::ProjectSyncApplyArgs> decoded;
  if (args) {
    auto parsed = parse_args<project_dataset::ProjectSyncApplyArgs>(kCommand, args);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    decoded = std::move(*parsed);
  }
  // Read before waiting for the lock: without a root in the request, the project open at this
  // moment is the one meant. If another is opened during the wait, the check under the lock
  // compares against this root.
  const std::optional<fs::path> expected_root =
      decoded && decoded->expected_project_root ? decoded->expected_project_root : services.project_path();
  auto guard = services.lock_project_operation(kCommand);
  if (!guard) return std::unexpected(std::move(guard.error()));
  if (!services.has_open_project()) return no_project_open_answer();
  // Absent arguments are decoded only now, so that having no open project is answered ahead of the
  // decoding error.
  if (!decoded) {
    auto parsed = parse_args<project_dataset::ProjectSyncApplyArgs>(kCommand, std::nullopt);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    decoded = std::move(*parsed);
  }
  if (auto stale = files::check_request_project(services, expected_root)) return std::move(*stale);
  return Apply(services, std::move(*decoded), sink).run();
}

}  // namespace corv::commands::project
