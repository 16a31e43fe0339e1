#pragma once

// Project folder traversal: the first phase of a Scan files run finds every receiver-log candidate
// below the project root. It reads directory listings and file metadata only, never file contents.
//
// Rules of the walk:
//   - a directory (not a link) is entered, except the control directory "Corvantiline.project"
//     (exact bytes), any directory whose name begins with "." and any directory whose name no
//     project-relative key can write (not UTF-8, or holding a backslash); links to directories are
//     never followed, so link cycles cannot make the walk loop;
//   - every other entry (file, link, FIFO, …) is a candidate; it qualifies when its name is a
//     receiver-log file name (UTF-8, ending in ".csv" in any ASCII case), it resolves (links
//     followed) to an entry below the canonical root that is not a directory and whose own name is
//     a receiver-log file name, and the path below the root can be written as a key (UTF-8, no
//     backslash, no drive-like first component) with no component beginning with "." or equal to
//     "Corvantiline.project". Anything else, a dangling or looping link included, is skipped
//     without notice, so one stray entry never stops a scan;
//   - a qualifying file is listed once under the path it resolves to: a link to a file inside the
//     project adds that file, a link to a file outside adds nothing.
//
// Failures (coded `JsonFileError`; any failure ends the discovery, no partial list is returned):
//   invalid_path       "project root R cannot be canonicalized: E" (path R) when the root does not
//                      resolve, for instance because the folder disappeared;
//   partial_scan       "Scan files could not complete project traversal at P: E" (path P) when a
//                      listing cannot be opened or read, an entry cannot be inspected, or a
//                      qualifying file's identity cannot be read;
//   duplicate_project_file_target
//                      "project file paths A and B resolve to the same file" (path: B's canonical
//                      path) when two paths name one file (hard links).

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/project_control/json_file_error.h"

namespace corv::project_discovery {

using project_json::JsonFileError;

// The identity of a file on its volume: (st_dev, st_ino).
using FileIdentity = std::pair<dev_t, ino_t>;
using IdentityMap = std::map<FileIdentity, std::string>;

// The project-relative keys of every qualifying file below `project_root`, sorted as byte strings.
std::expected<std::vector<std::string>, JsonFileError> discover_project_files(const std::filesystem::path& project_root);

// Adds the candidates of `directory` and, recursively, of its subdirectories to `found`.
// `canonical_root` is the resolved project root.
std::expected<void, JsonFileError> walk_directory(const std::filesystem::path& canonical_root,
                                                  const std::filesystem::path& directory, IdentityMap& found);

// The identity of the file at `path` (links followed), or the `partial_scan` failure naming `path`.
std::expected<FileIdentity, JsonFileError> file_identity(const std::filesystem::path& path);

}  // namespace corv::project_discovery
