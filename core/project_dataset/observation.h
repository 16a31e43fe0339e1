#pragma once

// File observation: what one Scan files run sees of one receiver-log file of the project folder,
// recorded as a `ProjectFileObservation` (the scan evidence of the file).
//
// An observation resolves the requested project-relative path inside the project folder, refuses
// anything that resolves elsewhere or through another name, records the file's size and last-write
// time, reads the whole file once for its SHA-256 content fingerprint and its header facts, and
// turns every failure of the file system or of the content into the observation's one `problem`:
//
//   code                      stage                   message
//   permission_denied         resolution or read      the system's error text
//   io_error                  resolution/read/insp.   the system's error text, or the inspection's
//   not_found                 resolution              "path not found"
//   broken_symlink            resolution              "symlink target not found"
//   path_escape               resolution              "resolved path escapes project boundary"
//   out_of_scope              resolution              "resolved path is outside governed receiver-log scan scope"
//   path_alias                resolution              "resolved path R does not match accepted project path P"
//   not_regular_file          resolution              "resolved path is not a regular file"
//   not_found_during_read     read                    the system's error text
//   unsupported_format,       inspection (read when   the inspection's failure text
//   missing_required_header,  the text names I/O)
//   metadata_parse_error
//
// Evidence: resolution problems carry none; read problems carry the size and time of the path or of
// the open file; inspection problems carry the open file's evidence and the content fingerprint.
// A file that changes while it is read ("file size changed while Scan files was reading it", "file
// metadata changed while Scan files was reading it") is an `io_error` at stage read without
// fingerprint. Anything that is not a regular file (directory, FIFO, device) is `not_regular_file`
// and is never opened for reading, so it cannot stall a scan.
//
// Observations write nothing and keep no file open after they return. They may run concurrently.

#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/platform/fs.h"
#include "core/project_control/json_file_error.h"
#include "core/project_control/scan_cache.h"

namespace corv::observe {

using project_json::JsonFileError;
using scan_cache::ProjectFileObservation;

// Observes `relative_path` (a project-relative key: "/"-separated, normalised) below `project_root`.
// `observed_at` and `last_confirmed_at` are the time text taken when the call starts. The only
// failure is `invalid_path` when the path the file resolves to has no project-relative key; every
// other outcome is an observation, possibly with a problem.
std::expected<ProjectFileObservation, JsonFileError> observe_project_file(const std::filesystem::path& project_root,
                                                                          std::string_view relative_path);

// The SHA-256 of the whole file at `path` (read from its start in 65,536-byte pieces to the end) as
// 64 lower-case hexadecimal digits; an open or read failure is returned.
std::expected<std::string, platform::OsError> file_sha256_hex(const std::filesystem::path& path);

// The size and modification time of a file's status, as an observation records them (no time when
// the modification time lies before the Unix epoch).
scan_cache::FilesystemEvidence evidence_of(const struct stat& st);

}  // namespace corv::observe
