// The open project's accepted files with the scan evidence the Files view shows for each.

#include <algorithm>

#include "core/backend_session/project_session.h"

namespace corv::backend_session {
namespace {

// The pointer refers to the entry inside `map` and is valid only as long as that entry; null means
// the path is not there.
const scan_cache::ProjectFileObservation* find(const scan_cache::ObservationMap& map, const std::string& path) {
  const auto found = map.find(path);
  return found == map.end() ? nullptr : &found->second;
}

// Accepts null, so a lookup result can be passed straight in.
bool showable(const scan_cache::ProjectFileObservation* observation) {
  return observation && !observation->problem && observation->content_fingerprint;
}

// The scan's observation when it can be shown, else the evidence accepted with the Dataset.
const scan_cache::ProjectFileObservation* shown_evidence(const project_state::ProjectControlState& state,
                                                         const std::string& path) {
  if (const auto* scanned = find(state.scan_cache->file_observations_by_path, path); showable(scanned)) return scanned;
  if (const auto* accepted = find(state.receipt.accepted_scan_evidence_by_path, path); showable(accepted)) {
    return accepted;
  }
  return nullptr;
}

}  // namespace

// Applies the same filter as `accepted_files_with_observations` without building evidence; the two
// must stay in step, or the count and the list disagree.
std::size_t accepted_file_count(const project_state::ProjectControlState& state) {
  return static_cast<std::size_t>(std::ranges::count_if(
      project_state::effective_accepted_files(state), [&](const auto& file) { return !state.is_missing_in_scan(file.path); }));
}

SessionAcceptedFiles::SessionAcceptedFiles(std::shared_ptr<const project_state::ProjectControlState> state)
    : state_(std::move(state)), count_(accepted_file_count(*state_)) {}

const std::vector<AcceptedFileEvidence>& SessionAcceptedFiles::files() const {
  // The list is built on the first call only; concurrent callers wait for it and then share the
  // same vector. If building throws, the next call tries again.
  std::call_once(worked_out_, [this] {
    if (state_) files_ = accepted_files_with_observations(*state_);
  });
  return files_;
}

std::vector<AcceptedFileEvidence> accepted_files_with_observations(const project_state::ProjectControlState& state) {
  std::vector<AcceptedFileEvidence> files;
  for (const auto& file : project_state::effective_accepted_files(state)) {
    if (state.is_missing_in_scan(file.path)) continue;
    AcceptedFileEvidence evidence{.path = file.path};
    // A file without showable evidence is still listed, with only its path filled in.
    if (const auto* shown = shown_evidence(state, file.path)) {
      if (const auto& fs_evidence = shown->filesystem_evidence) {
        evidence.size_bytes = fs_evidence->size_bytes;
        evidence.mtime_unix_seconds = fs_evidence->mtime_unix_seconds;
        evidence.mtime_nanos = fs_evidence->mtime_nanos;
      }
      evidence.inspection = shown->inspection_result;
    }
    files.push_back(std::move(evidence));
  }
  // Compares paths component by component, not as plain text: a/b comes before a-b, although '-'
  // sorts before '/' as a character.
  std::ranges::sort(files, [](const auto& a, const auto& b) {
    return std::filesystem::path(a.path) < std::filesystem::path(b.path);
  });
  return files;
}

}  // namespace corv::backend_session
