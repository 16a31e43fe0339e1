/*
 * Describes at compile time how the settings types map to JSON. `Enum` specialisations list the
 * text of each variant, and `Record` specialisations list member names with pointers to the
 * members, which the generic codec uses for both reading and writing. Records nest through their
 * member types, from `UiPreferences` down to the layout and scope records. The load issue has a
 * hand-written encoder instead, defined in the .cpp file. Member pointers need complete types and
 * the header that declares them is not included here, so those declarations must come first.
 */
#pragma once

// Included by settings_store.h: the JSON descriptions of the UI preferences records. Every member is
// defaulted (a missing one keeps its default) except `start` and `end` of a selected range.

#include <array>
#include <tuple>

#include "core/json/codec.h"

namespace corv::json {

// Makes the JSON text and the enumerator from one token: `CORV_SETTINGS_VARIANT(E, light)` becomes
// `variant("light", E::light)`. The two cannot drift apart, but renaming an enumerator also
// changes the stored text, and files holding the old name would then be refused.
#define CORV_SETTINGS_VARIANT(E, v) variant(#v, E::v)

// The order here is the order in which a refusal lists the choices: "expected one of `light`,
// `dark`, `system`". It does not set the default, which is `system`.
template <>
struct Enum<settings_store::ThemeSetting> {
  using E = settings_store::ThemeSetting;
  static constexpr std::array variants = {CORV_SETTINGS_VARIANT(E, light), CORV_SETTINGS_VARIANT(E, dark),
                                          CORV_SETTINGS_VARIANT(E, system)};
};

// Null is not a variant; it is accepted for `active_tab` because that member is optional, not
// because of anything listed here.
template <>
struct Enum<settings_store::ActiveTabSetting> {
  using E = settings_store::ActiveTabSetting;
  static constexpr std::array variants = {CORV_SETTINGS_VARIANT(E, files), CORV_SETTINGS_VARIANT(E, metadata),
                                          CORV_SETTINGS_VARIANT(E, records)};
};

// Matching is by exact text, so "ASC" would be refused as an unknown variant.
template <>
struct Enum<settings_store::SortDirectionSetting> {
  using E = settings_store::SortDirectionSetting;
  static constexpr std::array variants = {CORV_SETTINGS_VARIANT(E, asc), CORV_SETTINGS_VARIANT(E, desc)};
};

// Names that look alike are separate values: `file_name` and `filename` are both accepted and
// decode to different enumerators, as are `serial_number` and `receiver_serial`. Merging them
// would make some stored sort columns unreadable. The array size is deduced, so a new column needs
// just one more entry.
template <>
struct Enum<settings_store::FilesSortColumnSetting> {
  using E = settings_store::FilesSortColumnSetting;
  static constexpr std::array variants = {
      CORV_SETTINGS_VARIANT(E, included),
      CORV_SETTINGS_VARIANT(E, dataset_update),
      CORV_SETTINGS_VARIANT(E, file_name),
      CORV_SETTINGS_VARIANT(E, file_path),
      CORV_SETTINGS_VARIANT(E, file_size),
      CORV_SETTINGS_VARIANT(E, status),
      CORV_SETTINGS_VARIANT(E, source_file_name),
      CORV_SETTINGS_VARIANT(E, source_uuid),
      CORV_SETTINGS_VARIANT(E, source_type),
      CORV_SETTINGS_VARIANT(E, source_size),
      CORV_SETTINGS_VARIANT(E, source_state),
      CORV_SETTINGS_VARIANT(E, init_device_time),
      CORV_SETTINGS_VARIANT(E, init_time),
      CORV_SETTINGS_VARIANT(E, init_time_offset),
      CORV_SETTINGS_VARIANT(E, init_time_correction),
      CORV_SETTINGS_VARIANT(E, init_model),
      CORV_SETTINGS_VARIANT(E, serial_number),
      CORV_SETTINGS_VARIANT(E, init_prior_device_time),
      CORV_SETTINGS_VARIANT(E, external_time_zone),
      CORV_SETTINGS_VARIANT(E, firmware_version),
      CORV_SETTINGS_VARIANT(E, offload_device_time),
      CORV_SETTINGS_VARIANT(E, offload_time),
      CORV_SETTINGS_VARIANT(E, offload_time_offset),
      CORV_SETTINGS_VARIANT(E, offload_time_correction),
      CORV_SETTINGS_VARIANT(E, offload_model),
      CORV_SETTINGS_VARIANT(E, offload_serial_number),
      CORV_SETTINGS_VARIANT(E, offload_external_time),
      CORV_SETTINGS_VARIANT(E, offload_external_time_zone),
      CORV_SETTINGS_VARIANT(E, offload_hr_total_accepted_detections),
      CORV_SETTINGS_VARIANT(E, offload_ppm_total_accepted_detections),
      CORV_SETTINGS_VARIANT(E, memory_remaining),
      CORV_SETTINGS_VARIANT(E, battery_remaining),
      CORV_SETTINGS_VARIANT(E, offload_original_file),
      CORV_SETTINGS_VARIANT(E, filename),
      CORV_SETTINGS_VARIANT(E, receiver_serial),
  };
};

// These texts are stored in the preferences file, so removing an entry makes a file that uses it
// fail to decode; the decoder does not fall back to the default for an unknown name.
template <>
struct Enum<settings_store::RecordsPerspectiveSetting> {
  using E = settings_store::RecordsPerspectiveSetting;
  static constexpr std::array variants = {
      CORV_SETTINGS_VARIANT(E, receiver_serial),    CORV_SETTINGS_VARIANT(E, receiver_station),
      CORV_SETTINGS_VARIANT(E, transmitter_id),     CORV_SETTINGS_VARIANT(E, transmitter_serial),
      CORV_SETTINGS_VARIANT(E, transmitter_station), CORV_SETTINGS_VARIANT(E, transmitter_animal)};
};

// The default, `detection_rate_per_hour`, is the second entry, so position says nothing about the
// default here either.
template <>
struct Enum<settings_store::RecordsMetricSetting> {
  using E = settings_store::RecordsMetricSetting;
  static constexpr std::array variants = {
      CORV_SETTINGS_VARIANT(E, detection_count), CORV_SETTINGS_VARIANT(E, detection_rate_per_hour),
      CORV_SETTINGS_VARIANT(E, distinct_transmitter_id_count),
      CORV_SETTINGS_VARIANT(E, distinct_receiver_serial_count)};
};

// `on` and `off` are JSON strings, not booleans: the default is written as "on" with quotes.
template <>
struct Enum<settings_store::RecordsEventLayerModeSetting> {
  using E = settings_store::RecordsEventLayerModeSetting;
  static constexpr std::array variants = {CORV_SETTINGS_VARIANT(E, off), CORV_SETTINGS_VARIANT(E, on),
                                          CORV_SETTINGS_VARIANT(E, focus)};
};

template <>
struct Enum<settings_store::OverviewScaleSetting> {
  using E = settings_store::OverviewScaleSetting;
  static constexpr std::array variants = {CORV_SETTINGS_VARIANT(E, linear), CORV_SETTINGS_VARIANT(E, log)};
};

template <>
struct Enum<settings_store::DensityPaletteSetting> {
  using E = settings_store::DensityPaletteSetting;
  static constexpr std::array variants = {CORV_SETTINGS_VARIANT(E, viridis), CORV_SETTINGS_VARIANT(E, magma),
                                          CORV_SETTINGS_VARIANT(E, cividis), CORV_SETTINGS_VARIANT(E, turbo)};
};

// Selects the mode alone. The criteria are a separate member of the enclosing record and can be
// present while the mode is `all_detected`.
template <>
struct Enum<settings_store::TransmitterIdScopeModeSetting> {
  using E = settings_store::TransmitterIdScopeModeSetting;
  static constexpr std::array variants = {CORV_SETTINGS_VARIANT(E, all_detected), CORV_SETTINGS_VARIANT(E, criteria)};
};

// A single choice is still written and read by name. Null is refused, with "expected string or
// map", since the member is not optional.
template <>
struct Enum<settings_store::RecordsRightSidebarViewSetting> {
  using E = settings_store::RecordsRightSidebarViewSetting;
  static constexpr std::array variants = {CORV_SETTINGS_VARIANT(E, detections_by_full_id)};
};

#undef CORV_SETTINGS_VARIANT

template <>
struct Record<settings_store::FilesSettings> {
  using T = settings_store::FilesSettings;
  // Appears in refusal texts, for example "invalid type: integer `5`, expected struct
  // FilesSettings", so a rename changes messages that the tests compare.
  static constexpr std::string_view name = "FilesSettings";
  // Unfamiliar members do not stop a document from loading, but the struct has no place for them,
  // so reading and writing back loses them.
  static constexpr auto unknown_keys = UnknownKeys::skip;
  // The tuple order is the member order in the written file and the position in the array form.
  // `defaulted` covers a missing member only; one that is present with a wrong type is still
  // refused.
  static constexpr auto fields = std::tuple{
      field("column_widths", &T::column_widths, defaulted),
      field("auto_size_columns", &T::auto_size_columns, defaulted),
      field("filter", &T::filter, defaulted),
      field("sort_column", &T::sort_column, defaulted),
      field("sort_direction", &T::sort_direction, defaulted)};
};

// Because each member has its own default, a partial layout such as {"left_width": 300} keeps 360
// for the right width and false for both collapsed flags.
template <>
struct Record<settings_store::RecordsWorkspaceLayoutSettings> {
  using T = settings_store::RecordsWorkspaceLayoutSettings;
  static constexpr std::string_view name = "RecordsWorkspaceLayoutSettings";
  static constexpr auto unknown_keys = UnknownKeys::skip;
  static constexpr auto fields = std::tuple{
      field("left_width", &T::left_width, defaulted), field("right_width", &T::right_width, defaulted),
      field("left_collapsed", &T::left_collapsed, defaulted),
      field("right_collapsed", &T::right_collapsed, defaulted)};
};

template <>
struct Record<settings_store::TransmitterIdScopeCriteriaSettings> {
  using T = settings_store::TransmitterIdScopeCriteriaSettings;
  static constexpr std::string_view name = "TransmitterIdScopeCriteriaSettings";
  static constexpr auto unknown_keys = UnknownKeys::skip;
  // The strings are taken as they stand, in order: " A ", "A" and "" remain three entries.
  static constexpr auto fields = std::tuple{field("specific_ids", &T::specific_ids, defaulted)};
};

template <>
struct Record<settings_store::TransmitterIdScopeSettings> {
  using T = settings_store::TransmitterIdScopeSettings;
  static constexpr std::string_view name = "TransmitterIdScopeSettings";
  static constexpr auto unknown_keys = UnknownKeys::skip;
  // Both members are independent; {"criteria": {...}} alone leaves the mode at `all_detected`.
  static constexpr auto fields =
      std::tuple{field("mode", &T::mode, defaulted), field("criteria", &T::criteria, defaulted)};
};

template <>
struct Record<settings_store::SettingsRangeMicros> {
  using T = settings_store::SettingsRangeMicros;
  static constexpr std::string_view name = "SettingsRangeMicros";
  static constexpr auto unknown_keys = UnknownKeys::skip;
  // `start` and `end` lack `defaulted`, so {"start": 0} is refused with "missing field `end`" and
  // no half-filled range can be read. Keeping the optional `project_root` last is what lets the
  // array [1, 2] stand for a range without one. Length and order of the ends are not checked here;
  // `normalized()` does that.
  static constexpr auto fields = std::tuple{field("start", &T::start), field("end", &T::end),
                                            field("project_root", &T::project_root, defaulted)};
};

template <>
struct Record<settings_store::RecordsSettings> {
  using T = settings_store::RecordsSettings;
  static constexpr std::string_view name = "RecordsSettings";
  static constexpr auto unknown_keys = UnknownKeys::skip;
  // Mixes optional members with plain ones. `selected_range_micros` and `diagnostic_serial` accept
  // null, while `right_sidebar_view` refuses it although it may be missing. Numeric members are
  // checked against their type's range only, so a negative `point_mode_boundary_micros` is
  // accepted.
  static constexpr auto fields = std::tuple{
      field("workspace_layout", &T::workspace_layout, defaulted),
      field("perspective", &T::perspective, defaulted),
      field("metric", &T::metric, defaulted),
      field("event_layer_mode", &T::event_layer_mode, defaulted),
      field("transmitter_id_scope", &T::transmitter_id_scope, defaulted),
      field("overview_scale", &T::overview_scale, defaulted),
      field("density_palette", &T::density_palette, defaulted),
      field("point_mode_boundary_micros", &T::point_mode_boundary_micros, defaulted),
      field("density_map_top_rate", &T::density_map_top_rate, defaulted),
      field("density_map_top_distinct_transmitter_ids", &T::density_map_top_distinct_transmitter_ids, defaulted),
      field("density_map_top_distinct_receiver_serials", &T::density_map_top_distinct_receiver_serials, defaulted),
      field("selected_range_micros", &T::selected_range_micros, defaulted),
      field("diagnostic_serial", &T::diagnostic_serial, defaulted),
      field("right_sidebar_view", &T::right_sidebar_view, defaulted)};
};

template <>
struct Record<settings_store::UiPreferences> {
  using T = settings_store::UiPreferences;
  static constexpr std::string_view name = "UiPreferences";
  static constexpr auto unknown_keys = UnknownKeys::skip;
  // `version` comes first so that it leads the file and is element 0 of the array form: [3,
  // "light"] sets version 3 and the light theme and leaves the rest at defaults. Its value is not
  // judged while decoding; 7 reads as 7. A sixth array element is refused.
  static constexpr auto fields = std::tuple{
      field("version", &T::version, defaulted), field("theme", &T::theme, defaulted),
      field("active_tab", &T::active_tab, defaulted), field("files", &T::files, defaulted),
      field("records", &T::records, defaulted)};
};

// Written only: {"kind": NAME, then the kind's members}.
template <>
struct Codec<settings_store::SettingsLoadIssue> {
  // Declared here so that code including the header sees this specialisation before using it, as
  // the language requires; the body is in ui_preferences.cpp.
  static void encode(Sink& sink, const settings_store::SettingsLoadIssue& issue);
};

template <>
struct Record<settings_store::SettingsGetResult> {
  using T = settings_store::SettingsGetResult;
  static constexpr std::string_view name = "SettingsGetResult";
  static constexpr auto unknown_keys = UnknownKeys::skip;
  // Unlike the preference members, neither field is marked `defaulted`.
  static constexpr auto fields = std::tuple{field("settings", &T::settings), field("recovery", &T::recovery)};
};

}  // namespace corv::json
