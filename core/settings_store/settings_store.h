#pragma once

// The UI preferences document and its store, "ui-preferences.json" in the backend data directory.
//
// The document (`UiPreferences`) has three JSON forms, all with the same member names and values:
//   - the answer form, `json::to_value`: a value tree whose objects list their members by name;
//   - the file form, `json::pretty_json`: two-space indented text, members in declaration order, no
//     final line feed;
//   - the accepted form, `json::from_value` / `from_slice`: strict; every member may be missing and
//     takes its default, unknown members are skipped, enumerations come as their text or as a
//     single-member object with a null value, integers must fit their field.
// The sets of accepted values named below (theme names aside) are enforced only when the store
// reads a file back (`ui_preferences_from_value`), which is lenient member by member.
//
// The store keeps nothing in memory. Loading never fails: a file it cannot use gives the default
// document and a `SettingsLoadIssue`; a file that is not JSON or declares another version is moved
// aside ("ui-preferences.json.corrupt-" + epoch seconds). Saving writes a temporary sibling of its own
// (".tmp-ui-preferences.json-PID-N", file data synced) and renames it over the document under a
// process-wide save lock, so a reader sees the old or the new document whole, also while another
// program saves into the same data directory (the later rename wins).
//
// Thread safety: every function may be called from any thread at any time.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/json/codec.h"
#include "core/json/value.h"

namespace corv::settings_store {

// ---- Enumerations (values in declaration order) ----

enum class ThemeSetting { light, dark, system };
enum class ActiveTabSetting { files, metadata, records };
enum class SortDirectionSetting { asc, desc };
enum class FilesSortColumnSetting {
  included, dataset_update, file_name, file_path, file_size, status, source_file_name, source_uuid,
  source_type, source_size, source_state, init_device_time, init_time, init_time_offset,
  init_time_correction, init_model, serial_number, init_prior_device_time, external_time_zone,
  firmware_version, offload_device_time, offload_time, offload_time_offset, offload_time_correction,
  offload_model, offload_serial_number, offload_external_time, offload_external_time_zone,
  offload_hr_total_accepted_detections, offload_ppm_total_accepted_detections, memory_remaining,
  battery_remaining, offload_original_file, filename, receiver_serial,
};
enum class RecordsPerspectiveSetting {
  receiver_serial, receiver_station, transmitter_id, transmitter_serial, transmitter_station, transmitter_animal,
};
enum class RecordsMetricSetting {
  detection_count, detection_rate_per_hour, distinct_transmitter_id_count, distinct_receiver_serial_count,
};
enum class RecordsEventLayerModeSetting { off, on, focus };
enum class OverviewScaleSetting { linear, log };
enum class DensityPaletteSetting { viridis, magma, cividis, turbo };
enum class TransmitterIdScopeModeSetting { all_detected, criteria };
enum class RecordsRightSidebarViewSetting { detections_by_full_id };

// ---- The document ----

struct FilesSettings {
  std::map<std::string, std::uint32_t> column_widths;  // by column key, ascending
  bool auto_size_columns = true;
  std::string filter;
  std::optional<FilesSortColumnSetting> sort_column;
  SortDirectionSetting sort_direction = SortDirectionSetting::asc;
  bool operator==(const FilesSettings&) const = default;
};

struct RecordsWorkspaceLayoutSettings {
  std::uint32_t left_width = 260;
  std::uint32_t right_width = 360;
  bool left_collapsed = false;
  bool right_collapsed = false;
  bool operator==(const RecordsWorkspaceLayoutSettings&) const = default;
};

struct TransmitterIdScopeCriteriaSettings {
  std::vector<std::string> specific_ids;  // as given; kept whatever the mode
  bool operator==(const TransmitterIdScopeCriteriaSettings&) const = default;
};

struct TransmitterIdScopeSettings {
  TransmitterIdScopeModeSetting mode = TransmitterIdScopeModeSetting::all_detected;
  TransmitterIdScopeCriteriaSettings criteria;
  bool operator==(const TransmitterIdScopeSettings&) const = default;
};

// A selected time range [start, end) in microseconds since the Unix epoch.
struct SettingsRangeMicros {
  std::int64_t start = 0;
  std::int64_t end = 0;
  std::optional<std::string> project_root;
  bool operator==(const SettingsRangeMicros&) const = default;
};

struct RecordsSettings {
  RecordsWorkspaceLayoutSettings workspace_layout;
  RecordsPerspectiveSetting perspective = RecordsPerspectiveSetting::receiver_serial;
  RecordsMetricSetting metric = RecordsMetricSetting::detection_rate_per_hour;
  RecordsEventLayerModeSetting event_layer_mode = RecordsEventLayerModeSetting::on;
  TransmitterIdScopeSettings transmitter_id_scope;
  OverviewScaleSetting overview_scale = OverviewScaleSetting::linear;
  DensityPaletteSetting density_palette = DensityPaletteSetting::viridis;
  // Read back only as one of 1, 2, 5, 10, 15, 30 or 60 minutes; any other value (a negative one
  // too) reads back as 10 minutes.
  std::int64_t point_mode_boundary_micros = 600'000'000;
  std::uint32_t density_map_top_rate = 200;                        // read back from {50,100,200,500,1000}
  std::uint32_t density_map_top_distinct_transmitter_ids = 25;     // {1,2,5,10,25,50,75,100,150,200}
  std::uint32_t density_map_top_distinct_receiver_serials = 25;    // {1,2,5,10,25,50,100}
  std::optional<SettingsRangeMicros> selected_range_micros;
  std::optional<std::string> diagnostic_serial;
  RecordsRightSidebarViewSetting right_sidebar_view = RecordsRightSidebarViewSetting::detections_by_full_id;
  bool operator==(const RecordsSettings&) const = default;
};

struct UiPreferences {
  std::uint32_t version = 1;
  ThemeSetting theme = ThemeSetting::system;
  std::optional<ActiveTabSetting> active_tab;
  FilesSettings files;
  RecordsSettings records;
  bool operator==(const UiPreferences&) const = default;

  // A copy whose `selected_range_micros` is null unless end - start is at least one second without
  // overflow; nothing else changes. Idempotent.
  UiPreferences normalized() const;
};

// ---- Loading ----

// Why a stored file was not used.
struct CorruptJson {
  std::string reason;  // "parse error: " + the reader's description with its position
  std::filesystem::path quarantined_to;
  bool operator==(const CorruptJson&) const = default;
};
struct UnsupportedVersion {
  std::uint32_t version = 0;  // saturated at 4294967295
  std::filesystem::path quarantined_to;
  bool operator==(const UnsupportedVersion&) const = default;
};
struct SettingsIoError {
  std::string reason;  // the system's text; the file stays in place
  bool operator==(const SettingsIoError&) const = default;
};
struct QuarantineFailed {
  std::string underlying;    // the "parse error: " or "unsupported version: N" text
  std::string rename_error;  // why the file could not be moved aside
  bool operator==(const QuarantineFailed&) const = default;
};
// JSON form: {"kind": "corrupt_json" | "unsupported_version" | "io_error" | "quarantine_failed", ...}.
using SettingsLoadIssue = std::variant<CorruptJson, UnsupportedVersion, SettingsIoError, QuarantineFailed>;

// The answer of "settings_get".
struct SettingsGetResult {
  UiPreferences settings;
  std::optional<SettingsLoadIssue> recovery;
  bool operator==(const SettingsGetResult&) const = default;
};

inline constexpr std::string_view kFileName = "ui-preferences.json";

// Reads "ui-preferences.json" of `data_dir`. Missing: the default document, no issue, nothing
// written. Unreadable: defaults and an io_error issue. Not JSON, or a version other than 1: the file
// is quarantined and the defaults answered with the issue.
SettingsGetResult load_ui_preferences(const std::filesystem::path& data_dir);

// Lenient reading of a stored document: starts from the defaults and takes each member that has
// the right JSON type and an accepted value. A value that is not an object gives the defaults. The
// only failure is a `version` that is a non-negative integer other than 1 (answered saturated).
std::expected<UiPreferences, std::uint32_t> ui_preferences_from_value(const json::Value& value);

// Renames "ui-preferences.json" to "ui-preferences.json.corrupt-SECONDS", replacing a copy of that
// name (two moves within one second keep the later file); answers the new path or the rename's
// system text.
std::expected<std::filesystem::path, std::string> quarantine_corrupt_file(const std::filesystem::path& data_dir);

// ---- Saving ----

struct SettingsSaveError {
  enum class Kind { io, serialize, lock_poisoned };
  Kind kind;
  std::string detail;  // the system's or the writer's text (empty for lock_poisoned)

  // "I/O error: TEXT", "serialize error: TEXT" or "settings save lock poisoned".
  std::string to_string() const;
};

// Creates `data_dir` when missing, then writes the normalised document in file form atomically.
std::expected<void, SettingsSaveError> save_ui_preferences(const std::filesystem::path& data_dir,
                                                           const UiPreferences& preferences);

}  // namespace corv::settings_store

#include "core/settings_store/ui_preferences_codec.h"
