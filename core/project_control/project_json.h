#pragma once

// The control directory's JSON documents are written only through one atomic writer and read only
// through one strict reader.
//
// Writing: the whole pretty text (two-space indentation, no final line feed) is built in memory,
// written to the sibling ".tmp-" + file name (created or truncated, never through a link), synced,
// and renamed over the document; the directory is then synced. A reader sees the previous document
// or the new one, never a mixture. After a failure the ".tmp-" sibling may stay (partial or complete)
// and the document keeps its previous content; the next write of the same document reuses the
// sibling. Writes of one document must not overlap (callers hold the project's locks).
//
// Reading refuses, in this order: a missing file (`missing_required_file` "missing PATH"); anything
// but a regular file, a symbolic link included (I/O form); text that is not one JSON value, nests
// deeper than 127 levels or has trailing characters (`malformed_json`, the parser's text and
// position); a key twice in one object (`invalid_json_shape` "duplicate object key \"K\" at line L
// column C"); a root that is not an object (`invalid_json_shape` "project JSON root must be an
// object"); an explicit null outside the facts of an inspection result (`invalid_json_shape`
// "explicit null is not valid at POINTER"); and, for typed readers, a record that does not decode
// (`invalid_json_shape` with the decoder's text). Coded failures carry the document's path.

#include <expected>
#include <filesystem>
#include <string_view>

#include "core/json/codec.h"
#include "core/json/parse.h"
#include "core/json/value.h"
#include "core/project_control/apply_marker_records.h"
#include "core/project_control/json_file_error.h"
#include "core/project_control/project_state.h"
#include "core/project_control/scan_cache.h"

namespace corv::project_json {

// ---- Generic writer and reader ----

// Writes `text` to `target` as described above: creates the target's directory with missing
// ancestors, writes the ".tmp-" sibling ("control.json" stands in for a missing or non-UTF-8 file
// name), syncs it, replaces the target (`io_error` "failed to replace TARGET with TMP: TEXT"), and
// confirms the directory. A directory that cannot be made is `io_error` "failed to create directory
// DIR: TEXT" (path DIR); a sibling that cannot be written (a full disk) is `io_error` "failed to
// write TMP: TEXT" (path TMP) and is removed. Other failures are in the I/O form.
std::expected<void, JsonFileError> write_text_atomic(const std::filesystem::path& target, std::string_view text);

// The pretty text of a record; a serialisation failure in the JSON form.
template <class T>
std::expected<void, JsonFileError> write_record_atomic(const std::filesystem::path& target, const T& record) {
  auto text = json::pretty_json(record);
  if (!text) {
    return std::unexpected(JsonFileError::json(text.error().message));
  }
  return write_text_atomic(target, *text);
}

// The ".tmp-" sibling a write of `target` goes through.
std::filesystem::path temporary_path(const std::filesystem::path& target);

// Reads `path` strictly up to the value: an object with no explicit null outside the allow-list.
std::expected<json::Value, JsonFileError> read_object_strict(const std::filesystem::path& path);
// The same checks on `text` already read from `path` (named in the errors).
std::expected<json::Value, JsonFileError> parse_object_strict(std::string_view text, const std::filesystem::path& path);
// parse_object_strict, with the value of the root member `kept.key` not read again where its text is
// the one an earlier parse_object_strict of a document read there without failure
// (json::parse_keeping_member): the member then holds an empty object. Every outcome is otherwise
// parse_object_strict's: a kept value held no null outside the allow-list, which looks at the
// member names of a null's own position only.
std::expected<json::Value, JsonFileError> parse_object_strict_keeping(std::string_view text,
                                                                      const std::filesystem::path& path,
                                                                      json::KeptMember kept, json::MemberPlace& place);

// The first explicit null outside the allow-list, reported with its pointer: "/" + key for object
// members, "/" + index for array elements, members in ascending key order. A null is allowed only as
// the value of one of the fifteen optional facts of an inspection result, or of `producer` inside its
// `fathom_csv` — decided by the member names of the null's own position (the fact's key and the key
// `inspection_result` holding it), so that no key elsewhere in the document, such as a project path
// containing "/", can widen or narrow the allow-list.
std::expected<void, JsonFileError> reject_explicit_nulls(const json::Value& value, const std::filesystem::path& path);

// `invalid_json_shape` with the decoder's display text, path = the document.
JsonFileError shape_error(const json::DecodeError& error, const std::filesystem::path& path);

// ---- Typed documents ----

std::expected<void, JsonFileError> write_project_state_atomic(const std::filesystem::path& target,
                                                              const project_state::ProjectStateFile& document);
std::expected<void, JsonFileError> write_scan_cache_atomic(const std::filesystem::path& target,
                                                           const scan_cache::ScanCacheFile& document);
std::expected<void, JsonFileError> write_apply_marker_atomic(const std::filesystem::path& target,
                                                             const apply_marker::ApplyMarkerFile& document);
// The value written with its keys in ascending order at every level.
std::expected<void, JsonFileError> write_value_atomic(const std::filesystem::path& target, const json::Value& value);

// The project state as the parsed object; its sections are decoded by project_state::load.
std::expected<json::Value, JsonFileError> read_project_state_value(const std::filesystem::path& path);
std::expected<scan_cache::ScanCacheFile, JsonFileError> read_scan_cache(const std::filesystem::path& path);
// read_scan_cache on `text` already read from `path`.
std::expected<scan_cache::ScanCacheFile, JsonFileError> parse_scan_cache(std::string_view text,
                                                                         const std::filesystem::path& path);
// Also reads the tombstone ".apply-committed-cleanup.json".
std::expected<apply_marker::ApplyMarkerFile, JsonFileError> read_apply_marker(const std::filesystem::path& path);

}  // namespace corv::project_json
