// The Files view of the open project.

#include <mutex>

#include "core/backend_session/dataset_pending.h"
#include "core/backend_session/files_session.h"
#include "core/backend_session/project_session.h"

namespace corv::backend_session {
namespace {

namespace fs = std::filesystem;
using project_dataset::FilesReview;
using project_json::JsonFileError;

// The session keeps its recovery reason as one text without a separate code, so from_message is
// given this code beside the text.
constexpr std::string_view kDefaultRecoveryCode = "records_recovery_required";

using SharedReview = std::shared_ptr<const FilesReview>;

// Takes the load's result by value so that each way of loading can be passed in directly. A failed
// load hands its error on unchanged; a successful one goes through the kept review.
std::expected<SharedReview, JsonFileError> review_of(std::expected<project_state::NumberedControlState, JsonFileError> loaded) {
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  return files_review_of(*loaded);
}

// A cache of one entry. Number and review are replaced together under the mutex, so a number is
// not paired with another state's review.
struct KeptReview {
  std::uint64_t number = 0;
  std::shared_ptr<const FilesReview> review;
};

std::mutex kept_review_mutex;
std::optional<KeptReview> kept_review;

// An interrupted scan is finished first; the apply cleanup is retried and its failure only keeps the
// session's flag set; then the state is loaded as it stands.
std::expected<SharedReview, JsonFileError> review_retrying_cleanup(BackendServices& services, const fs::path& control_dir) {
  if (auto recovered = dataset_pending::recover_interrupted_scan(control_dir); !recovered) {
    return std::unexpected(std::move(recovered.error()));
  }
  // A returned text means the cleanup failed, so having a value is what "still pending" means
  // here. The text itself is dropped.
  const bool still_pending = dataset_pending::retry_committed_cleanup(control_dir).has_value();
  SessionSteps::session(services).apply_cleanup_pending.store(still_pending);
  // The repair flag is false because load_review takes this path only outside repair mode.
  return review_of(project_state::load_numbered_control_state(control_dir, false));
}

std::expected<SharedReview, JsonFileError> load_review(BackendServices& services, const fs::path& control_dir,
                                                       bool refresh, bool repair) {
  if (!refresh) return review_of(project_state::load_numbered_control_state(control_dir, repair));
  // Repair mode skips this path even with a cleanup pending and uses the load with both recoveries
  // below.
  if (!repair && services.apply_cleanup_pending()) return review_retrying_cleanup(services, control_dir);
  return review_of(project_state::recover_and_load_numbered(control_dir, repair, dataset_pending::dataset_hooks()));
}

// The review as the rebuild of a project without a usable records database offers it.
void show_repair(FilesReview& review, const std::optional<std::string>& recovery_text) {
  using project_dataset::PrimaryAction;
  using project_dataset::RecordsEffect;
  review.pending_summary.records_effect = RecordsEffect::repair_rebuild;
  auto& affordance = review.apply_affordance;
  affordance.primary_action = PrimaryAction::rebuild_dataset;
  // Enabled and the reasons both follow from the blocked flag. Blocked with one block code gives a
  // disabled action with that code as its reason; not blocked gives an enabled action and an empty
  // list, replacing whatever reasons the review held before.
  affordance.enabled = !affordance.blocked;
  affordance.disabled_reasons =
      affordance.blocked ? review.pending_summary.block_codes : std::vector<std::string>{};
  review.repair_context.repair_mode = true;
  review.repair_context.dataset_queries_enabled = false;
  if (recovery_text) {
    auto reason = RecoveryReason::from_message(kDefaultRecoveryCode, *recovery_text);
    review.repair_context.records_db_recovery_reason =
        project_dataset::RecoveryReason{std::move(reason.code), std::move(reason.message)};
  }
}

}  // namespace

std::shared_ptr<const FilesReview> files_review_of(const project_state::NumberedControlState& loaded) {
  {
    // The lock is released before the build, so a slow build does not hold up other readers. Two
    // callers that miss at the same moment may both build, and the later store wins; both reviews
    // come from the same numbered state. With number 7 kept, a request for 8 replaces it, and a
    // later request for 7 builds again.
    const std::scoped_lock lock(kept_review_mutex);
    if (kept_review && kept_review->number == loaded.number) return kept_review->review;
  }
  auto review = std::make_shared<const FilesReview>(FilesReview::build(*loaded.state));
  const std::scoped_lock lock(kept_review_mutex);
  kept_review = KeptReview{loaded.number, review};
  return review;
}

std::expected<std::shared_ptr<const FilesReview>, commands::CommandError> files_projection(BackendServices& services,
                                                                                          bool refresh) {
  if (!services.has_open_project()) {
    return std::unexpected(commands::CommandError::blocked("files_list requires an open project folder."));
  }
  // Read once, so that the load and the presentation below agree on the mode.
  const bool repair = is_recovery_required(services);
  auto review = load_review(services, services.data_dir(), refresh, repair);
  if (!review) return std::unexpected(project_dataset_error_to_command_error(review.error()));
  if (!repair) return std::move(*review);
  // Works on a copy because the review is shared with the kept one. Changing that one in place
  // would show the repair presentation to later readers of the same state number.
  FilesReview shown = **review;
  show_repair(shown, services.records_db_recovery_reason());
  return std::make_shared<const FilesReview>(std::move(shown));
}

bool is_recovery_required(const BackendServices& services) {
  return services.records_db_state() == RecordsDbState::recovery_required;
}

}  // namespace corv::backend_session
