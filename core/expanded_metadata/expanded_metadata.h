#pragma once

// The project's deployment metadata: animals, stations and devices with their deployments, device
// attachments and station positions, kept in "expanded-metadata.json" in the project's control
// directory.
//
// Every time and number of a deployment, attachment or position has a canonical value (a canonical
// UTC timestamp text, see text_forms.h, or a 64-bit float) and may keep, under `_source`, the text as
// it was first submitted. `normalize` trims the texts; `validate` re-derives every canonical value
// that has a source text and reports each disagreement or unreadable source text as an advisory
// `MetadataSourceIssue`. The file is read whole and replaced atomically and durably.
//
// JSON form (file and command values alike): every record refuses keys it does not declare;
// `schema_version`, `name` and `serial_number` are required; lists read as empty and optional values
// as absent when missing (null too for optional values); `_source` and every key inside a source
// record are left out when absent, other absent optional values are written as null. Numbers are
// written in their shortest round-trip form ("45.0"). The array form takes the keys in declaration
// order; elements missing at the end count as absent keys. The file is pretty text in declaration
// order; values built for answers list their keys in byte order.
//
// Thread safety: the functions share nothing; `write_file` callers serialise saves of one directory
// (the metadata commands hold the mutation lock). Readers need no lock: the file is only ever
// replaced by a rename, so a reader sees the old or the new document.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/json/codec.h"
#include "core/json/value.h"

namespace corv::expanded_metadata {

inline constexpr std::string_view kFileName = "expanded-metadata.json";
inline constexpr std::uint32_t kSchemaVersion = 1;

// ---- Document ------------------------------------------------------------------------------------

// The submitted texts beside a deployment's canonical times.
struct HostDeploymentSource {
  std::optional<std::string> start_time;
  std::optional<std::string> end_time;
  bool operator==(const HostDeploymentSource&) const = default;
};

// The submitted texts beside an attachment's canonical times and height (the height text may carry
// a unit).
struct DeviceAttachmentSource {
  std::optional<std::string> start_time;
  std::optional<std::string> end_time;
  std::optional<std::string> height;
  bool operator==(const DeviceAttachmentSource&) const = default;
};

// The submitted texts beside a position's canonical times, coordinates and depth.
struct PositionSource {
  std::optional<std::string> start_time;
  std::optional<std::string> end_time;
  std::optional<std::string> latitude;
  std::optional<std::string> longitude;
  std::optional<std::string> depth;
  bool operator==(const PositionSource&) const = default;
};

// A device attached to the host of the enclosing deployment; absent times mean the deployment's.
struct DeviceAttachment {
  std::string device_serial;
  std::optional<std::string> start_time;
  std::optional<std::string> end_time;
  std::optional<double> height;  // metres
  std::optional<DeviceAttachmentSource> source;
  bool operator==(const DeviceAttachment&) const = default;
};

// Where a station stood during an interval.
struct HostPositionInterval {
  std::optional<std::string> start_time;
  std::optional<std::string> end_time;
  std::optional<double> latitude;   // decimal degrees, -90 to 90
  std::optional<double> longitude;  // decimal degrees, -180 to 180
  std::optional<double> depth;      // metres, never negative
  std::optional<PositionSource> source;
  bool operator==(const HostPositionInterval&) const = default;
};

struct AnimalDeployment {
  std::optional<std::string> start_time;  // inclusive
  std::optional<std::string> end_time;
  std::vector<DeviceAttachment> device_attachments;
  std::optional<HostDeploymentSource> source;
  bool operator==(const AnimalDeployment&) const = default;
};

struct StationDeployment {
  std::optional<std::string> start_time;
  std::optional<std::string> end_time;
  std::vector<DeviceAttachment> device_attachments;
  std::vector<HostPositionInterval> positions;
  std::optional<HostDeploymentSource> source;
  bool operator==(const StationDeployment&) const = default;
};

struct AnimalMetadata {
  std::string name;
  std::vector<AnimalDeployment> deployments;
  bool operator==(const AnimalMetadata&) const = default;
};

struct StationMetadata {
  std::string name;
  std::vector<StationDeployment> deployments;
  bool operator==(const StationMetadata&) const = default;
};

// A transmitter id as the detections carry it in their "Full ID" column.
struct DeviceTransmitterId {
  std::string transmitter_id;
  bool operator==(const DeviceTransmitterId&) const = default;
};

struct DeviceMetadata {
  std::string serial_number;
  std::optional<std::string> model;
  std::optional<std::string> notes;
  std::vector<DeviceTransmitterId> transmitter_ids;
  bool operator==(const DeviceMetadata&) const = default;
};

// The whole document. A plain value: copied whole, compared field by field (numbers as floats).
struct ExpandedMetadataFile {
  std::uint32_t schema_version = kSchemaVersion;
  std::vector<AnimalMetadata> animals;
  std::vector<StationMetadata> stations;
  std::vector<DeviceMetadata> devices;
  std::optional<std::string> updated_at;  // time of the last save, canonical UTC in whole seconds
  bool operator==(const ExpandedMetadataFile&) const = default;
};

// ---- Source issues ---------------------------------------------------------------------------------

// What was validated: the stored document, or a document submitted for saving.
enum class ValidationScope { persisted_metadata, command_payload };

// One finding about a retained source text.
struct MetadataSourceIssue {
  std::string code;         // "source_parse_failed" or "source_canonical_mismatch"
  std::string issue_scope;  // "persisted_metadata" or "command_payload"
  std::string severity;     // "error" (parse failure) or "warning" (mismatch)
  std::string field_path;   // e.g. "/stations/0/deployments/1/positions/2/latitude"
  std::string source_path;  // e.g. "/stations/0/deployments/1/positions/2/_source/latitude"
  std::string source_value;
  json::Value derived_canonical_value;  // text for times, number otherwise; null after a parse failure
  std::string message;
  std::optional<json::Value> persisted_canonical_value;  // persisted scope: the value held before
  std::optional<json::Value> submitted_canonical_value;  // command-payload scope: the value submitted
  bool operator==(const MetadataSourceIssue&) const = default;
};

// A document with the issues its validation found, in traversal order.
struct MetadataResponse {
  ExpandedMetadataFile metadata;
  std::vector<MetadataSourceIssue> source_issues;
  bool operator==(const MetadataResponse&) const = default;
};

// ---- Errors --------------------------------------------------------------------------------------

struct ExpandedMetadataError {
  enum class Kind {
    invalid_args,  // the document is unacceptable (schema version, unreadable canonical timestamp)
    internal,      // reading, parsing, serialising or writing the file failed
  };
  Kind kind = Kind::internal;
  std::string message;

  static ExpandedMetadataError invalid_args(std::string message) { return {Kind::invalid_args, std::move(message)}; }
  static ExpandedMetadataError internal(std::string message) { return {Kind::internal, std::move(message)}; }

  // "invalid args: MESSAGE" for invalid_args, the bare message otherwise.
  std::string text() const;
  bool operator==(const ExpandedMetadataError&) const = default;
};

// ---- Operations ------------------------------------------------------------------------------------

// Nothing for version 1; otherwise invalid_args "unsupported expanded metadata schema_version N".
std::expected<void, ExpandedMetadataError> unsupported_schema_version(std::uint32_t version);

// Trims every text (Unicode white space); optional texts that end up empty become absent, and a
// `_source` whose texts are all absent becomes absent. Numbers, `schema_version` and `updated_at`
// stay; nothing is added, removed or reordered.
void normalize(ExpandedMetadataFile& document);

// Brings every canonical time and number that has a source text into agreement with it, and
// rewrites canonical times without source text into their one canonical form. Animals first, then
// stations; per deployment its times, then positions (times, latitude, longitude, depth), then
// attachments (times, height). Answers a copy of the changed document with the issues. The only
// refusal: a canonical time without source text that does not read, invalid_args "PATH: MESSAGE";
// `document` may then be partly rewritten. Callers normalise first.
std::expected<MetadataResponse, ExpandedMetadataError> validate(ExpandedMetadataFile& document, ValidationScope scope);
// The same, moving the validated document into the answer instead of copying it.
std::expected<MetadataResponse, ExpandedMetadataError> validate(ExpandedMetadataFile&& document, ValidationScope scope);
// normalize, then validate(&&), in one walk of the hosts.
std::expected<MetadataResponse, ExpandedMetadataError> normalize_and_validate(ExpandedMetadataFile&& document,
                                                                            ValidationScope scope);

// The document from its JSON text (the file form): strict reader, nesting limited, nothing but
// white space after the value; failures carry " at line L column C".
std::expected<ExpandedMetadataFile, json::DecodeError> from_text(std::string_view text);
// The pretty file text: two-space indentation, declaration order, no final line feed.
std::expected<std::string, json::WriteError> to_text(const ExpandedMetadataFile& document);

// Reads DATA_DIR/expanded-metadata.json. A missing file is the empty document (nothing is created).
// Only a regular file is read (a link, FIFO or device there fails at once). Failures: internal
// "expanded metadata read PATH: ERROR", "expanded metadata parse: MESSAGE at line L column C",
// invalid_args "unsupported expanded metadata schema_version N", internal "invalid expanded metadata
// updated_at: expected RFC 3339 UTC timestamp ending in Z, got \"TEXT\"". No normalisation.
std::expected<ExpandedMetadataFile, ExpandedMetadataError> read_file(const std::filesystem::path& data_dir);

// The revision of the stored file: kAbsentRevision when there is none, else the lower-case
// hexadecimal SHA-256 of its bytes. Equal revisions mean equal bytes, so a save can tell whether the
// file changed since its caller read it.
inline constexpr std::string_view kAbsentRevision = "absent";
std::string content_revision(std::string_view file_text);

// A stored document with the revision of the bytes it was read from.
struct RevisedDocument {
  ExpandedMetadataFile document;
  std::string revision;
};

// read_file, with the revision of the bytes it read. The same failures.
std::expected<RevisedDocument, ExpandedMetadataError> read_file_revised(const std::filesystem::path& data_dir);

// The revision of DATA_DIR/expanded-metadata.json as it is now (read, not parsed: an unreadable
// document has a revision too). Failure: internal "expanded metadata read PATH: ERROR".
std::expected<std::string, ExpandedMetadataError> stored_revision(const std::filesystem::path& data_dir);

// The text write_file stores for `document`; failure internal "expanded metadata serialize: E".
std::expected<std::string, ExpandedMetadataError> file_text(const ExpandedMetadataFile& document);

// Replaces DATA_DIR/expanded-metadata.json with `text` (file_text of a document), as write_file does
// from its second step on, with the same failures.
std::expected<void, ExpandedMetadataError> write_file_text(const std::filesystem::path& data_dir, std::string_view text);

// Replaces DATA_DIR/expanded-metadata.json with `document`'s pretty text: creates the directory,
// removes stale siblings (see remove_stale_temporaries), writes an exclusive sibling
// ".tmp-expanded-metadata.json-PID-NANOS", fsyncs it, renames it over the
// target and fsyncs the directory. Every failure is internal, leaves the target as it was and
// removes the sibling it created: "expanded metadata create dir DIR: E", "expanded metadata
// serialize: E", "expanded metadata create TMP: E", "expanded metadata write TMP: E", "expanded
// metadata sync TMP: E", "expanded metadata replace TARGET with TMP: E". Answers the revision of
// the text written.
std::expected<std::string, ExpandedMetadataError> write_file(const std::filesystem::path& data_dir,
                                                             const ExpandedMetadataFile& document);

// Removes every ".tmp-expanded-metadata.json-*" entry of DATA_DIR (not directories): what saves that
// died before their rename left. The caller holds the metadata mutation lock and the project's writer
// lock, so no save is running; `write_file` does this itself before it writes. Answers the count.
std::size_t remove_stale_temporaries(const std::filesystem::path& data_dir);

// Whether `text` has the loose RFC 3339 UTC form accepted for a stored `updated_at`.
bool is_loose_utc_timestamp(std::string_view text);

// The current UTC time as YYYY-MM-DDTHH:MM:SSZ, whole seconds.
std::string utc_now_string();

// ---- Devices -----------------------------------------------------------------------------------------
// What the device proposals (tag sheets, devices found in the logs) ask of a device. Texts are
// compared trimmed of Unicode white space, byte by byte.

// Whether `text` is absent or only white space.
bool is_blank(const std::optional<std::string>& text);
// Whether the device has no serial number (only white space counts as none).
bool is_anonymous(const DeviceMetadata& device);
// Whether one of the device's transmitter ids, trimmed, is `id` (itself trimmed).
bool lists_transmitter_id(const DeviceMetadata& device, std::string_view id);
// Adds the device's trimmed model and notes, those not blank, to the sets.
void collect_descriptive_values(const DeviceMetadata& device, std::set<std::string>& models,
                                std::set<std::string>& notes);
// Folds `absorbed` into `target`: its model and notes where the target's are blank, then its
// transmitter ids (trimmed, blanks left out) that the target does not list yet, in order.
void fold_device_into(DeviceMetadata& target, const DeviceMetadata& absorbed);
// The texts in their (byte) order, joined with ", ".
std::string join_texts(const std::set<std::string>& texts);

}  // namespace corv::expanded_metadata

// ---- JSON descriptions -------------------------------------------------------------------------------

namespace corv::json {

template <>
struct Record<expanded_metadata::HostDeploymentSource> {
  using T = expanded_metadata::HostDeploymentSource;
  static constexpr std::string_view name = "HostDeploymentSource";
  static constexpr auto unknown_keys = UnknownKeys::reject;
  static constexpr auto fields = std::tuple{field("start_time", &T::start_time, defaulted | omit_when_absent),
                                            field("end_time", &T::end_time, defaulted | omit_when_absent)};
};

template <>
struct Record<expanded_metadata::DeviceAttachmentSource> {
  using T = expanded_metadata::DeviceAttachmentSource;
  static constexpr std::string_view name = "DeviceAttachmentSource";
  static constexpr auto unknown_keys = UnknownKeys::reject;
  static constexpr auto fields = std::tuple{field("start_time", &T::start_time, defaulted | omit_when_absent),
                                            field("end_time", &T::end_time, defaulted | omit_when_absent),
                                            field("height", &T::height, defaulted | omit_when_absent)};
};

template <>
struct Record<expanded_metadata::PositionSource> {
  using T = expanded_metadata::PositionSource;
  static constexpr std::string_view name = "PositionSource";
  static constexpr auto unknown_keys = UnknownKeys::reject;
  static constexpr auto fields = std::tuple{field("start_time", &T::start_time, defaulted | omit_when_absent),
                                            field("end_time", &T::end_time, defaulted | omit_when_absent),
                                            field("latitude", &T::latitude, defaulted | omit_when_absent),
                                            field("longitude", &T::longitude, defaulted | omit_when_absent),
                                            field("depth", &T::depth, defaulted | omit_when_absent)};
};

template <>
struct Record<expanded_metadata::DeviceAttachment> {
  using T = expanded_metadata::DeviceAttachment;
  static constexpr std::string_view name = "DeviceAttachment";
  static constexpr auto unknown_keys = UnknownKeys::reject;
  static constexpr auto fields = std::tuple{field("device_serial", &T::device_serial, defaulted),
                                            field("start_time", &T::start_time, defaulted),
                                            field("end_time", &T::end_time, defaulted),
                                            field("height", &T::height, defaulted),
                                            field("_source", &T::source, defaulted | omit_when_absent)};
};

template <>
struct Record<expanded_metadata::HostPositionInterval> {
  using T = expanded_metadata::HostPositionInterval;
  static constexpr std::string_view name = "HostPositionInterval";
  static constexpr auto unknown_keys = UnknownKeys::reject;
  static constexpr auto fields = std::tuple{field("start_time", &T::start_time, defaulted),
                                            field("end_time", &T::end_time, defaulted),
                                            field("latitude", &T::latitude, defaulted),
                                            field("longitude", &T::longitude, defaulted),
                                            field("depth", &T::depth, defaulted),
                                            field("_source", &T::source, defaulted | omit_when_absent)};
};

template <>
struct Record<expanded_metadata::AnimalDeployment> {
  using T = expanded_metadata::AnimalDeployment;
  static constexpr std::string_view name = "AnimalDeployment";
  static constexpr auto unknown_keys = UnknownKeys::reject;
  static constexpr auto fields = std::tuple{field("start_time", &T::start_time, defaulted),
                                            field("end_time", &T::end_time, defaulted),
                                            field("device_attachments", &T::device_attachments, defaulted),
                                            field("_source", &T::source, defaulted | omit_when_absent)};
};

template <>
struct Record<expanded_metadata::StationDeployment> {
  using T = expanded_metadata::StationDeployment;
  static constexpr std::string_view name = "StationDeployment";
  static constexpr auto unknown_keys = UnknownKeys::reject;
  static constexpr auto fields = std::tuple{field("start_time", &T::start_time, defaulted),
                                            field("end_time", &T::end_time, defaulted),
                                            field("device_attachments", &T::device_attachments, defaulted),
                                            field("positions", &T::positions, defaulted),
                                            field("_source", &T::source, defaulted | omit_when_absent)};
};

template <>
struct Record<expanded_metadata::AnimalMetadata> {
  using T = expanded_metadata::AnimalMetadata;
  static constexpr std::string_view name = "AnimalMetadata";
  static constexpr auto unknown_keys = UnknownKeys::reject;
  static constexpr auto fields =
      std::tuple{field("name", &T::name), field("deployments", &T::deployments, defaulted)};
};

template <>
struct Record<expanded_metadata::StationMetadata> {
  using T = expanded_metadata::StationMetadata;
  static constexpr std::string_view name = "StationMetadata";
  static constexpr auto unknown_keys = UnknownKeys::reject;
  static constexpr auto fields =
      std::tuple{field("name", &T::name), field("deployments", &T::deployments, defaulted)};
};

template <>
struct Record<expanded_metadata::DeviceTransmitterId> {
  using T = expanded_metadata::DeviceTransmitterId;
  static constexpr std::string_view name = "DeviceTransmitterId";
  static constexpr auto unknown_keys = UnknownKeys::reject;
  static constexpr auto fields = std::tuple{field("transmitter_id", &T::transmitter_id, defaulted)};
};

template <>
struct Record<expanded_metadata::DeviceMetadata> {
  using T = expanded_metadata::DeviceMetadata;
  static constexpr std::string_view name = "DeviceMetadata";
  static constexpr auto unknown_keys = UnknownKeys::reject;
  static constexpr auto fields = std::tuple{field("serial_number", &T::serial_number),
                                            field("model", &T::model, defaulted),
                                            field("notes", &T::notes, defaulted),
                                            field("transmitter_ids", &T::transmitter_ids, defaulted)};
};

template <>
struct Record<expanded_metadata::ExpandedMetadataFile> {
  using T = expanded_metadata::ExpandedMetadataFile;
  static constexpr std::string_view name = "ExpandedMetadataFile";
  static constexpr auto unknown_keys = UnknownKeys::reject;
  static constexpr auto fields = std::tuple{field("schema_version", &T::schema_version),
                                            field("animals", &T::animals, defaulted),
                                            field("stations", &T::stations, defaulted),
                                            field("devices", &T::devices, defaulted),
                                            field("updated_at", &T::updated_at, defaulted)};
};

template <>
struct Record<expanded_metadata::MetadataSourceIssue> {
  using T = expanded_metadata::MetadataSourceIssue;
  static constexpr std::string_view name = "MetadataSourceIssue";
  static constexpr auto unknown_keys = UnknownKeys::reject;
  static constexpr auto fields =
      std::tuple{field("code", &T::code),
                 field("issue_scope", &T::issue_scope),
                 field("severity", &T::severity),
                 field("field_path", &T::field_path),
                 field("source_path", &T::source_path),
                 field("source_value", &T::source_value),
                 field("derived_canonical_value", &T::derived_canonical_value),
                 field("message", &T::message),
                 field("persisted_canonical_value", &T::persisted_canonical_value, defaulted | omit_when_absent),
                 field("submitted_canonical_value", &T::submitted_canonical_value, defaulted | omit_when_absent)};
};

template <>
struct Record<expanded_metadata::MetadataResponse> {
  using T = expanded_metadata::MetadataResponse;
  static constexpr std::string_view name = "MetadataResponse";
  static constexpr auto unknown_keys = UnknownKeys::reject;
  static constexpr auto fields =
      std::tuple{field("metadata", &T::metadata), field("source_issues", &T::source_issues, defaulted)};
};

}  // namespace corv::json
