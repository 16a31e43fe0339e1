/*
 * Loads, prunes and rewrites the recent-project list, with push_recent and prune_invalid as the
 * in-memory steps between load and save. Unusable content becomes an empty history, while read
 * failures stay errors. The list limit and the uniqueness of roots hold after a prune, not after a
 * bare load. The save lock is the only shared state, and it covers the file replacement but not
 * the load before it.
 */
#include "core/platform/poisoning_mutex.h"
#include "core/project_history/project_history.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <mutex>
#include <system_error>

#include "core/json/parse.h"
#include "core/platform/fs.h"
#include "core/project_control/project_control.h"
#include "fcsv/cell_text.h"

namespace corv::project_history {
namespace {

namespace fs = std::filesystem;
using json::Value;

// The process-wide save lock. A holder that leaves by an exception poisons it for good.
platform::PoisoningMutex& save_lock() {
  // Built on first use, thread-safely, and kept until the process ends. Once it is poisoned, later
  // saves in this process return lock_poisoned.
  static platform::PoisoningMutex lock;
  return lock;
}

ProjectHistoryError io_error(std::string text) { return {ProjectHistoryError::Kind::io, std::move(text)}; }

std::uint64_t epoch_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives a negative count, which would wrap to a huge unsigned number; it
  // becomes 0 instead.
  return since.count() < 0 ? 0
                           : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// A string member trimmed; none when it is no string or trims to nothing.
std::optional<fs::path> trimmed_path(const Value& value) {
  if (!value.is_string()) return std::nullopt;
  const auto text = fcsv::trim_white_space(value.get_ref<const std::string&>());
  if (text.empty()) return std::nullopt;
  return fs::path(std::string(text));
}

// Only a non-negative integer other than 1 is foreign: 2 is, while "2", -1, 1.5 and a missing
// version are not, and such files are read as usual. The signed branch covers a non-negative
// number held as a signed integer.
bool declares_foreign_version(const Value& object) {
  const auto version = object.find("version");
  if (version == object.end()) return false;
  if (version->is_number_unsigned()) return version->get<std::uint64_t>() != 1;
  return version->is_number_integer() && version->get<std::int64_t>() >= 0 && version->get<std::int64_t>() != 1;
}

// Members of the wrong type are skipped, not reported: [" /a ", 7, ""] yields just /a. The stored
// version is not copied, so the result has the default 1.
ProjectHistoryFile read_object(const Value& object) {
  ProjectHistoryFile history;
  if (const auto current = object.find("current_project"); current != object.end()) {
    history.current_project = trimmed_path(*current);
  }
  if (const auto recent = object.find("recent_projects"); recent != object.end() && recent->is_array()) {
    for (const auto& entry : *recent) {
      if (auto path = trimmed_path(entry)) history.recent_projects.push_back(std::move(*path));
    }
  }
  return history;
}

std::expected<ProjectHistoryFile, ProjectHistoryError> quarantine_and_start_empty(const fs::path& data_dir) {
  // The empty history is returned only after the move succeeded; otherwise the next save would
  // overwrite the sole copy of the old content.
  if (auto moved = quarantine_corrupt_file(data_dir); !moved) return std::unexpected(moved.error());
  return ProjectHistoryFile{};
}

}  // namespace

std::string ProjectHistoryError::to_string() const {
  switch (kind) {
    case Kind::io: return "I/O error: " + detail;
    case Kind::serialize: return "serialize error: " + detail;
    case Kind::lock_poisoned: return "project history save lock poisoned";
    case Kind::invalid_project_path: return "project history path is not a valid project: " + detail;
  }
  // Reached only for a kind outside the enumerators; it keeps the function from ending without a
  // value.
  return detail;
}

std::vector<fs::path> dedupe_project_roots(const std::vector<fs::path>& entries) {
  std::vector<fs::path> roots;
  for (const auto& entry : entries) {
    // The limit counts accepted roots, not entries: with ten distinct entries of which two no
    // longer resolve, the other eight are kept. Once it is reached, the remaining entries are not
    // looked up on disk.
    if (roots.size() >= kMaxRecentProjects) break;
    auto root = project_control::find_project_root(entry);
    if (!root || std::ranges::find(roots, *root) != roots.end()) continue;
    roots.push_back(std::move(*root));
  }
  return roots;
}

void ProjectHistoryFile::prune_invalid() {
  // A current project that no longer resolves becomes empty; one that does is not added to the
  // recent list here.
  if (current_project) current_project = project_control::find_project_root(*current_project);
  recent_projects = dedupe_project_roots(recent_projects);
  version = 1;
}

std::expected<void, ProjectHistoryError> push_recent(ProjectHistoryFile& history, const fs::path& folder) {
  // Resolved before anything is changed, so a folder that is no project leaves the history as it
  // was.
  auto root = project_control::find_project_root(folder);
  if (!root) return std::unexpected(ProjectHistoryError{ProjectHistoryError::Kind::invalid_project_path, folder.string()});
  // Pruning first makes the entries canonical, so the plain path comparison below finds the same
  // project under another spelling.
  history.prune_invalid();
  std::vector<fs::path> list{*root};
  for (auto& entry : history.recent_projects) {
    // Opening C with the list A, C, B gives C, A, B.
    if (entry != *root) list.push_back(std::move(entry));
  }
  // Applies the limit again: a new root in front of eight others pushes the last one out.
  history.recent_projects = dedupe_project_roots(list);
  history.current_project = std::move(*root);
  return {};
}

std::expected<fs::path, ProjectHistoryError> quarantine_corrupt_file(const fs::path& data_dir) {
  const fs::path target = data_dir / (std::string(kFileName) + ".corrupt-" + std::to_string(epoch_seconds()));
  // Over an earlier copy of the same second: a quarantine never fails for the name it chose.
  if (auto moved = platform::rename_durable(data_dir / kFileName, target); !moved) {
    return std::unexpected(io_error(moved.error().text()));
  }
  return target;
}

std::expected<ProjectHistoryFile, ProjectHistoryError> load(const fs::path& data_dir) {
  auto bytes = platform::read_regular_file(data_dir / kFileName);
  if (!bytes) {
    // A missing file is the normal first run; other read errors are returned, so that a caller
    // does not save an empty list over a file it could not read.
    if (bytes.error().not_found()) return ProjectHistoryFile{};
    return std::unexpected(io_error(bytes.error().text()));
  }
  auto value = json::parse(*bytes);
  if (!value) return quarantine_and_start_empty(data_dir);
  // Valid JSON of another shape, such as an array, is not moved aside and stays until a later save
  // replaces it. This test also has to precede the version lookup, which needs an object.
  if (!value->is_object()) return ProjectHistoryFile{};
  if (declares_foreign_version(*value)) return quarantine_and_start_empty(data_dir);
  return read_object(*value);
}

std::expected<void, ProjectHistoryError> save(const fs::path& data_dir, const ProjectHistoryFile& history) {
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (ec) return std::unexpected(io_error(ec.message()));
  // Encoding comes before the lock and the write, so a path that cannot be encoded leaves the
  // stored file untouched and does not hold up other saves.
  auto text = json::pretty_json(history);
  if (!text) return std::unexpected(ProjectHistoryError{ProjectHistoryError::Kind::serialize, text.error().message});

  const fs::path target = data_dir / kFileName;
  const auto guard = save_lock().lock();
  if (guard.poisoned()) return std::unexpected(ProjectHistoryError{ProjectHistoryError::Kind::lock_poisoned, {}});
  // A temporary sibling of its own (another program may save into the same data directory), its data
  // synced before the rename, so a crash never leaves an empty history behind.
  if (auto replaced = platform::replace_through_sibling(target, *text); !replaced) {
    return std::unexpected(io_error(replaced.error().text()));
  }
  // The single temporary name of earlier versions, left behind by a save that died before its rename.
  ::unlink((data_dir / (std::string(kFileName) + ".tmp")).c_str());
  return {};
}

std::expected<ProjectHistoryFile, ProjectHistoryError> record_open(const fs::path& data_dir, const fs::path& folder) {
  auto history = load(data_dir);
  if (!history) return history;
  // A folder that is no project returns before the save, so the pruning done for it is not stored.
  if (auto pushed = push_recent(*history, folder); !pushed) return std::unexpected(pushed.error());
  if (auto saved = save(data_dir, *history); !saved) return std::unexpected(saved.error());
  return history;
}

std::expected<ProjectHistoryFile, ProjectHistoryError> record_close(const fs::path& data_dir) {
  auto loaded = load(data_dir);
  if (!loaded) return loaded;
  ProjectHistoryFile closed = *loaded;
  closed.prune_invalid();
  closed.current_project.reset();
  // The loaded copy is kept for this comparison: with no current project and a list already
  // pruned, closing writes nothing.
  if (closed != *loaded) {
    if (auto saved = save(data_dir, closed); !saved) return std::unexpected(saved.error());
  }
  return closed;
}

std::expected<ProjectHistoryFile, ProjectHistoryError> project_history_get(const fs::path& data_dir) {
  auto loaded = load(data_dir);
  if (!loaded) return loaded;
  ProjectHistoryFile pruned = *loaded;
  pruned.prune_invalid();
  // This read can write, so a failed save fails the call even though the pruned list is already
  // known.
  if (pruned != *loaded) {
    if (auto saved = save(data_dir, pruned); !saved) return std::unexpected(saved.error());
  }
  return pruned;
}

bool same_project_root(const fs::path& open_root, const fs::path& requested) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(requested, ec);
  // Resolving fails for a path that does not exist, and the raw spelling is compared then; a link
  // to the open root resolves and matches.
  return (ec ? requested : canonical) == open_root;
}

}  // namespace corv::project_history
