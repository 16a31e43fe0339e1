// The control directory's lock files and durable file primitives.

#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "core/platform/fs.h"
#include "core/project_control/project_control.h"

namespace corv::project_control {

namespace fs = std::filesystem;
using platform::OsError;
using project_json::JsonFileError;

namespace {

// A name such as ".tmp-records-input-7" also starts with kRecordsWorkPrefix, so this longer prefix
// has to be tested first for its branch to be reached.
constexpr std::string_view kRecordsInputPrefix = ".tmp-records-input-";
constexpr std::string_view kRecordsWorkPrefix = ".tmp-records-";

JsonFileError io_form(const OsError& error) { return JsonFileError::io(error.text()); }

// An empty path counts as success because a bare lock file name has an empty parent path: it means
// the current directory, which needs no creating.
std::expected<void, JsonFileError> make_directories(const fs::path& dir) {
  if (dir.empty()) {
    return {};
  }
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    return std::unexpected(JsonFileError::io(ec.message()));
  }
  return {};
}

std::expected<void, JsonFileError> remove_tree(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return std::unexpected(JsonFileError::coded(
        "io_error", "failed to remove directory " + dir.string() + ": " + ec.message(), dir));
  }
  return {};
}

// A records artifact or work entry: a directory there (DuckDB's spill area) goes as a whole tree.
std::expected<void, JsonFileError> remove_entry(const fs::path& path) {
  // The inspection does not follow links, so a link to a directory is unlinked and its target
  // stays. A failed inspection also falls through to the unlink, which accepts a missing entry and
  // reports other failures with the path.
  auto info = platform::entry_info(path);
  if (info && info->kind == platform::EntryKind::directory) {
    return remove_tree(path);
  }
  return remove_file_if_exists(path);
}

}  // namespace

std::optional<fs::path> find_project_root(const fs::path& folder) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(folder, ec);
  if (ec) {
    return std::nullopt;
  }
  // The error code is not read here: is_directory returns false on failure, so a folder that
  // cannot be inspected is reported as no project.
  if (!fs::is_directory(canonical, ec) || !fs::is_directory(canonical / kControlDirName, ec)) {
    return std::nullopt;
  }
  return canonical;
}

// The lock sits beside the control directory, because it must be held before that directory exists
// and while it is renamed into place.
fs::path init_lock_path(const fs::path& control_dir) {
  return control_dir.parent_path() / "Corvantiline.project.init.lock";
}

// Sharing the parent directory with the final name lets creation finish with a plain rename.
fs::path initializing_dir_path(const fs::path& control_dir) {
  return control_dir.parent_path() / "Corvantiline.project.initializing";
}

std::expected<platform::LockHandle, JsonFileError> open_lock_file(const fs::path& lock_path) {
  if (auto created = make_directories(lock_path.parent_path()); !created) {
    return std::unexpected(created.error());
  }
  auto lock = platform::lock_file_exclusive(lock_path);
  if (!lock) {
    // Contention gets its own code so that callers can tell "try again later" from a file system
    // that cannot lock.
    if (lock.error().would_block()) {
      return std::unexpected(JsonFileError::coded("writer_busy", "another writer holds the project lock", lock_path));
    }
    return std::unexpected(JsonFileError::coded(
        "unsupported_filesystem", "cannot acquire project lock: " + lock.error().text(), lock_path));
  }
  // Ownership passes to the caller, and dropping the returned handle releases the lock.
  return std::move(*lock);
}

// This creates the control directory as a side effect. Called before a project exists, it leaves a
// directory holding just ".lock", which init_data_dir then opens instead of populating.
std::expected<platform::LockHandle, JsonFileError> acquire_writer_lock(const fs::path& control_dir) {
  if (auto created = make_directories(control_dir); !created) {
    return std::unexpected(created.error());
  }
  return open_lock_file(control_dir / ".lock");
}

std::expected<bool, JsonFileError> path_exists(const fs::path& path) {
  auto info = platform::entry_info(path);
  if (info) {
    return true;
  }
  if (info.error().not_found()) {
    return false;
  }
  return std::unexpected(JsonFileError::coded(
      "io_error", "failed to inspect " + path.string() + ": " + info.error().text(), path));
}

std::expected<void, JsonFileError> remove_file_if_exists(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    // The error is captured before the message strings are built, since allocation could change
    // errno.
    const OsError error = platform::last_error();
    return std::unexpected(
        JsonFileError::coded("io_error", "failed to remove " + path.string() + ": " + error.text(), path));
  }
  return {};
}

std::expected<void, int> move_file_write_through(const fs::path& from, const fs::path& to, bool replace) {
  auto moved = replace ? platform::rename_durable(from, to) : platform::rename_durable_no_replace(from, to);
  if (!moved) {
    return std::unexpected(moved.error().code);
  }
  return {};
}

std::expected<void, JsonFileError> replace_file(const fs::path& from, const fs::path& to) {
  auto moved = move_file_write_through(from, to, true);
  if (!moved) {
    return std::unexpected(JsonFileError::coded(
        "io_error",
        "failed to replace " + to.string() + " with " + from.string() + ": " + OsError{moved.error()}.text(), to));
  }
  return {};
}

std::expected<void, JsonFileError> rename_durable_no_replace(const fs::path& from, const fs::path& to) {
  // This check gives an existing marker its own message. The non-replacing move below still covers
  // a target that appears between the check and the rename.
  auto target = platform::entry_info(to);
  if (target) {
    return std::unexpected(JsonFileError::coded(
        "io_error", "refusing to replace existing durable cleanup marker " + to.string(), to));
  }
  if (!target.error().not_found()) {
    return std::unexpected(io_form(target.error()));
  }
  auto moved = move_file_write_through(from, to, false);
  if (!moved) {
    return std::unexpected(JsonFileError::coded("io_error",
                                                "failed to durably rename " + from.string() + " to " + to.string() +
                                                    ": " + OsError{moved.error()}.text(),
                                                from));
  }
  const fs::path from_dir = platform::containing_directory(from);
  const fs::path to_dir = platform::containing_directory(to);
  // A failure from here on is reported after the move has happened: `from` is gone and `to`
  // exists, so repeating the call would be refused.
  if (auto confirmed = confirm_directory(from_dir); !confirmed) {
    return confirmed;
  }
  // Comparing normalised paths makes "a/./b" and "a/b" the same directory, which is then confirmed
  // once. The comparison is textual, so two spellings through a link are merely confirmed twice.
  if (from_dir.lexically_normal() != to_dir.lexically_normal()) {
    return confirm_directory(to_dir);
  }
  return {};
}

std::expected<void, JsonFileError> confirm_directory(const fs::path& dir) {
  auto info = platform::entry_info_following(dir);
  if (!info) {
    return std::unexpected(io_form(info.error()));
  }
  return {};
}

// replace_extension swaps the last extension: "records.duckdb" loses ".duckdb" and gains
// ".duckdb.wal", giving "records.duckdb.wal".
std::array<fs::path, 3> records_db_artifact_paths(const fs::path& db_path) {
  return {db_path, fs::path(db_path).replace_extension("duckdb.wal"),
          fs::path(db_path).replace_extension("duckdb.tmp")};
}

bool is_spill_area(const fs::path& artifact) { return artifact.filename().native().ends_with(".duckdb.tmp"); }

std::expected<bool, JsonFileError> any_records_db_file_exists(const fs::path& db_path) {
  for (const auto& artifact : records_db_artifact_paths(db_path)) {
    auto exists = path_exists(artifact);
    // One return serves two outcomes: an inspection failure and the first artifact found both end
    // the search.
    if (!exists || *exists) {
      return exists;
    }
  }
  return false;
}

std::expected<void, JsonFileError> remove_records_db_files(const fs::path& db_path) {
  // The database goes before its companions, so a failure partway can leave companions without a
  // database. Calling again is fine, because artifacts already gone count as removed.
  for (const auto& artifact : records_db_artifact_paths(db_path)) {
    if (auto removed = remove_entry(artifact); !removed) {
      return removed;
    }
  }
  return {};
}

std::expected<void, JsonFileError> remove_stale_records_work_files(const fs::path& control_dir) {
  std::error_code ec;
  fs::directory_iterator entries(control_dir, ec);
  if (ec == std::errc::no_such_file_or_directory) {
    return {};
  }
  const auto listing_failure = [&](const std::error_code& error) {
    return JsonFileError::coded(
        "io_error", "failed to read directory " + control_dir.string() + ": " + error.message(), control_dir);
  };
  if (ec) {
    return std::unexpected(listing_failure(ec));
  }
  // A failed increment sets `ec` and turns the iterator into the end iterator, so the loop stops
  // as if finished. The check after the loop tells the two cases apart.
  for (; entries != fs::directory_iterator(); entries.increment(ec)) {
    const fs::path entry = entries->path();
    const std::string name = entry.filename().string();
    // A default-constructed result means success, so entries matching neither prefix pass through
    // untouched.
    std::expected<void, JsonFileError> removed;
    if (name.starts_with(kRecordsInputPrefix)) {
      removed = remove_tree(entry);
    } else if (name.starts_with(kRecordsWorkPrefix)) {
      removed = remove_entry(entry);
    }
    if (!removed) {
      return removed;
    }
  }
  if (ec) {
    return std::unexpected(JsonFileError::io(ec.message()));
  }
  return {};
}

}  // namespace corv::project_control
