#pragma once

// The recent-project list "project-history.json" in the backend data directory: the project folders
// opened most recently (canonical project roots, newest first, no two equal, at most eight) and the
// folder that is open now.
//
// Every operation reads the file afresh and keeps nothing in memory. Reading never fails because of
// the content: a missing, non-JSON, foreign-version or oddly shaped file reads as the empty history
// (non-JSON and foreign-version files are first moved aside to "project-history.json.corrupt-" +
// epoch seconds). Entries are checked against the file system whenever the list is touched: an entry
// that no longer resolves to a folder holding "Corvantiline.project" disappears, and two forms of one
// folder collapse into its canonical root.
//
// Saves write a temporary sibling of their own (".tmp-project-history.json-PID-N", data synced) and
// rename it over the file under a process-wide save lock, so two programs sharing the data directory
// never tear each other's saves. A load-change-save sequence as a whole is not serialised: when two overlap,
// the later save wins. Every function may be called from any thread.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/json/codec.h"

namespace corv::project_history {

inline constexpr std::string_view kFileName = "project-history.json";
inline constexpr std::size_t kMaxRecentProjects = 8;

struct ProjectHistoryFile {
  std::uint32_t version = 1;
  std::optional<std::filesystem::path> current_project;
  std::vector<std::filesystem::path> recent_projects;

  // Versions equal, current projects both absent or equal as paths, lists equal position by position.
  bool operator==(const ProjectHistoryFile&) const = default;

  // Replaces the current project by its project root (or removes it), the list by
  // `dedupe_project_roots` of it, and the version by 1.
  void prune_invalid();
};

struct ProjectHistoryError {
  enum class Kind { io, serialize, lock_poisoned, invalid_project_path };
  Kind kind;
  std::string detail;  // the system's or writer's text, or the path as the caller passed it

  // "I/O error: TEXT", "serialize error: TEXT", "project history save lock poisoned", or
  // "project history path is not a valid project: PATH".
  std::string to_string() const;
};

// The canonical roots of `entries` in order: entries that are no project root are dropped, repeats
// of a root already taken too; stops once eight roots are taken.
std::vector<std::filesystem::path> dedupe_project_roots(const std::vector<std::filesystem::path>& entries);

// Puts `folder`'s root first and makes it the current project (after pruning the rest).
// `invalid_project_path` when `folder` is no project root.
std::expected<void, ProjectHistoryError> push_recent(ProjectHistoryFile& history, const std::filesystem::path& folder);

// The stored history as written (entries trimmed, not validated), or the empty history; `io` only
// for a read failure other than a missing file, or a quarantine that failed.
std::expected<ProjectHistoryFile, ProjectHistoryError> load(const std::filesystem::path& data_dir);

// Creates `data_dir` when missing and writes the history: pretty JSON in declaration order, no final
// line feed. Paths must be valid UTF-8 (`serialize` otherwise).
std::expected<void, ProjectHistoryError> save(const std::filesystem::path& data_dir, const ProjectHistoryFile& history);

// Moves the file aside to "project-history.json.corrupt-SECONDS", replacing a copy of that name (two
// moves within one second keep the later file); answers the quarantine path.
std::expected<std::filesystem::path, ProjectHistoryError> quarantine_corrupt_file(const std::filesystem::path& data_dir);

// Load, push `folder`, save (always); answers the saved history.
std::expected<ProjectHistoryFile, ProjectHistoryError> record_open(const std::filesystem::path& data_dir,
                                                                  const std::filesystem::path& folder);
// Load, prune, clear the current project, save only when that changed anything.
std::expected<ProjectHistoryFile, ProjectHistoryError> record_close(const std::filesystem::path& data_dir);
// Load, prune, save only when pruning changed anything; answers the pruned history.
std::expected<ProjectHistoryFile, ProjectHistoryError> project_history_get(const std::filesystem::path& data_dir);

// Whether `requested` names the open project: it is compared in canonical form when it resolves,
// otherwise as passed; `open_root` (already canonical) is not resolved again.
bool same_project_root(const std::filesystem::path& open_root, const std::filesystem::path& requested);

}  // namespace corv::project_history

namespace corv::json {

template <>
struct Record<project_history::ProjectHistoryFile> {
  using T = project_history::ProjectHistoryFile;
  static constexpr std::string_view name = "ProjectHistoryFile";
  static constexpr auto unknown_keys = UnknownKeys::skip;
  static constexpr auto fields = std::tuple{field("version", &T::version), field("current_project", &T::current_project),
                                            field("recent_projects", &T::recent_projects)};
};

}  // namespace corv::json
