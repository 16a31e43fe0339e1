#pragma once

// The metadata commands: their argument records and the document work behind metadata_get and
// metadata_set, which the tag-sheet import and the device search reuse.
//
// Lock order: the project operation lock (taken by the route for the whole command) before the
// expanded-metadata mutation lock (taken by the saving steps here).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/command_error/command_error.h"
#include "core/commands/runner.h"
#include "core/metadata_tag_sheet_import/tag_sheet_merge.h"
#include "core/expanded_metadata/expanded_metadata.h"
#include "core/json/codec.h"
#include "core/platform/poisoning_mutex.h"

namespace corv::commands::metadata {

// Every record refuses unknown keys; "struct Args" in messages. `with_revision` (object form only,
// false when absent) asks for the stored file's revision in the answer (`revision`), which is then
// written with it; without it the answer is as it always was.
struct MetadataGetArgs {
  std::optional<std::filesystem::path> expected_project_root;  // none: no guard
  bool with_revision = false;
};

struct MetadataSetArgs {
  expanded_metadata::ExpandedMetadataFile metadata;
  std::optional<std::filesystem::path> expected_project_root;
  // The revision of the stored file the document was edited from (object form only): the save is
  // refused, and nothing written, when the file has changed since. None: no check.
  std::optional<std::string> expected_revision;
  bool with_revision = false;
  // (object form only) The caller keeps the document it sent: when the document written is that
  // document but for `updated_at`, the answer holds `updated_at` in place of `metadata`.
  bool omit_unchanged_metadata = false;
};

struct MetadataImportTagSheetArgs {
  std::filesystem::path path;                                  // the workbook
  std::optional<std::filesystem::path> expected_project_root;  // required by the route
  bool with_revision = false;
};

struct MetadataFindDevicesFromLogsArgs {
  bool apply = false;
  std::optional<std::uint64_t> min_external_detection_count;  // none: 2
  std::optional<std::string> expected_records_build_id;
  std::optional<std::filesystem::path> expected_project_root;
  bool with_revision = false;
};

// The tail of metadata_set's refusal of a document edited from an older revision of the file.
inline constexpr std::string_view kStaleRevision =
    " was refused because the stored metadata changed since it was read; nothing was written.";

// A document as read or stored, with the revision of the file's bytes.
struct StoredMetadata {
  expanded_metadata::MetadataResponse response;
  std::string revision;
};

using MetadataResult = std::expected<StoredMetadata, expanded_metadata::ExpandedMetadataError>;

// The answer of metadata_get and metadata_set: MetadataResponse, with `revision` when asked for.
struct MetadataAnswer {
  expanded_metadata::ExpandedMetadataFile metadata;
  std::optional<std::string> revision;
  std::vector<expanded_metadata::MetadataSourceIssue> source_issues;
};

// The answer of metadata_set: MetadataAnswer, or, when the caller asked to be spared a document
// equal to the one it sent, `updated_at` in place of `metadata`.
struct MetadataSetAnswer {
  std::optional<expanded_metadata::ExpandedMetadataFile> metadata;
  std::optional<std::string> revision;
  std::vector<expanded_metadata::MetadataSourceIssue> source_issues;
  std::optional<std::string> updated_at;
};

// The held mutation lock, or internal "expanded metadata mutation lock poisoned".
std::expected<platform::PoisoningMutex::Guard, expanded_metadata::ExpandedMetadataError> lock_metadata_mutation(
    platform::PoisoningMutex& lock);

// The stored document of DATA_DIR, normalised and validated as persisted metadata, with the
// revision of the bytes read. No lock.
MetadataResult metadata_get(const std::filesystem::path& data_dir);

// Under the mutation lock: refuses a schema_version other than 1; with `expected_revision`, refuses
// a document when the stored file's revision is another (invalid_args "metadata_set" +
// kStaleRevision); normalises and validates `document` as a command payload, sets schema_version 1
// and updated_at to now, and writes it (also when it equals the stored one). Answers the document as
// written with the issues found and the revision written. Without `expected_revision` the old file
// is not read, so a save replaces an unreadable file. The caller invalidates the records queries
// after a success.
//
// `alongside`, when given, runs on the calling thread with the answer (final by then) while the
// file is written on another thread; the save answers once both are done, whatever the write's
// outcome. Its `revision` call waits for the written text's revision. It must not touch the
// document's file.
using Alongside = std::function<void(const expanded_metadata::MetadataResponse&, const std::function<std::string()>& revision)>;
MetadataResult metadata_set(platform::PoisoningMutex& mutation_lock, const std::filesystem::path& data_dir,
                            expanded_metadata::ExpandedMetadataFile document,
                            const std::optional<std::string>& expected_revision = std::nullopt,
                            const Alongside& alongside = {});

// InvalidArgs or Internal with the message unchanged.
CommandError to_command_error(const expanded_metadata::ExpandedMetadataError& error);

// The answer of metadata_import_tag_sheet, and whether the file was written.
struct MetadataImportTagSheetResult {
  expanded_metadata::ExpandedMetadataFile metadata;
  std::vector<expanded_metadata::MetadataSourceIssue> source_issues;
  metadata_tag_sheet_import::DeviceTagSheetImportSummary import;
  std::optional<std::string> revision;  // only when asked for
};
struct TagSheetImport {
  MetadataImportTagSheetResult result;
  bool written = false;
  std::string revision;  // of the file as the import left it
};

// Reads and checks the stored document, reads the workbook (both outside the mutation lock), then
// under the lock reads the document again, merges the sheet into its normalised copy and writes it
// (with updated_at now) only when the merge or the normalising changed it. Workbook and merge
// refusals are invalid_args with the import's message.
std::expected<TagSheetImport, expanded_metadata::ExpandedMetadataError> import_tag_sheet(
    platform::PoisoningMutex& mutation_lock, const std::filesystem::path& data_dir,
    const std::filesystem::path& workbook);

// Blocked "{command}{mismatch}" when `expected_root` is given and does not name the open project;
// Blocked "{command} requires an open project folder." when none is open.
std::expected<void, CommandError> project_guard(backend_session::BackendServices& services, std::string_view command,
                                                const std::optional<std::filesystem::path>& expected_root,
                                                std::string_view mismatch);

CommandResult run_import_tag_sheet(backend_session::BackendServices& services, std::string_view name,
                                   const std::optional<json::Value>& args);
CommandResult run_find_devices_from_logs(backend_session::BackendServices& services, std::string_view name,
                                         const std::optional<json::Value>& args);

}  // namespace corv::commands::metadata

namespace corv::json {

template <>
struct Record<commands::metadata::MetadataGetArgs> {
  using T = commands::metadata::MetadataGetArgs;
  static constexpr std::string_view name = "Args";
  static constexpr auto unknown_keys = UnknownKeys::reject;
  static constexpr auto fields = std::tuple{field("expected_project_root", &T::expected_project_root, defaulted),
                                            field("with_revision", &T::with_revision, keyed)};
};

template <>
struct Record<commands::metadata::MetadataSetArgs> {
  using T = commands::metadata::MetadataSetArgs;
  static constexpr std::string_view name = "Args";
  static constexpr auto unknown_keys = UnknownKeys::reject;
  static constexpr auto fields = std::tuple{field("metadata", &T::metadata),
                                            field("expected_project_root", &T::expected_project_root, defaulted),
                                            field("expected_revision", &T::expected_revision, keyed),
                                            field("with_revision", &T::with_revision, keyed),
                                            field("omit_unchanged_metadata", &T::omit_unchanged_metadata, keyed)};
};

template <>
struct Record<commands::metadata::MetadataImportTagSheetArgs> {
  using T = commands::metadata::MetadataImportTagSheetArgs;
  static constexpr std::string_view name = "Args";
  static constexpr auto unknown_keys = UnknownKeys::reject;
  static constexpr auto fields = std::tuple{field("path", &T::path),
                                            field("expected_project_root", &T::expected_project_root, defaulted),
                                            field("with_revision", &T::with_revision, keyed)};
};

template <>
struct Record<commands::metadata::MetadataFindDevicesFromLogsArgs> {
  using T = commands::metadata::MetadataFindDevicesFromLogsArgs;
  static constexpr std::string_view name = "Args";
  static constexpr auto unknown_keys = UnknownKeys::reject;
  static constexpr auto fields =
      std::tuple{field("apply", &T::apply, defaulted),
                 field("min_external_detection_count", &T::min_external_detection_count, defaulted),
                 field("expected_records_build_id", &T::expected_records_build_id, defaulted),
                 field("expected_project_root", &T::expected_project_root, defaulted),
                 field("with_revision", &T::with_revision, keyed)};
};

template <>
struct Record<commands::metadata::MetadataImportTagSheetResult> {
  using T = commands::metadata::MetadataImportTagSheetResult;
  static constexpr std::string_view name = "MetadataImportTagSheetResult";
  static constexpr auto unknown_keys = UnknownKeys::reject;
  static constexpr auto fields = std::tuple{field("metadata", &T::metadata), field("source_issues", &T::source_issues),
                                            field("import", &T::import),
                                            field("revision", &T::revision, omit_when_absent)};
};

template <>
struct Record<commands::metadata::MetadataSetAnswer> {
  using T = commands::metadata::MetadataSetAnswer;
  static constexpr std::string_view name = "MetadataResponse";
  static constexpr auto unknown_keys = UnknownKeys::reject;
  static constexpr auto fields = std::tuple{field("metadata", &T::metadata, omit_when_absent),
                                            field("revision", &T::revision, omit_when_absent),
                                            field("source_issues", &T::source_issues),
                                            field("updated_at", &T::updated_at, omit_when_absent)};
};

template <>
struct Record<commands::metadata::MetadataAnswer> {
  using T = commands::metadata::MetadataAnswer;
  static constexpr std::string_view name = "MetadataResponse";
  static constexpr auto unknown_keys = UnknownKeys::reject;
  static constexpr auto fields = std::tuple{field("metadata", &T::metadata),
                                            field("revision", &T::revision, omit_when_absent),
                                            field("source_issues", &T::source_issues)};
};

}  // namespace corv::json
