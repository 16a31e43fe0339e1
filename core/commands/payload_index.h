#pragma once

// The table of every core command: its route, the argument record it decodes (with the name that
// record carries in decoding messages, its unknown-key policy and what an absent argument value
// means) and the answer it gives. The dispatcher matches names against this table; tests walk it.

#include <array>
#include <optional>
#include <string_view>

namespace corv::commands {

enum class Route { files, records, metadata, settings, project, logs_inspect };

enum class UnknownKeys { none, ignored, refused };

enum class NoValue {
  refused,                // decoded as null: "invalid type: null, expected struct NAME"
  normal_call,            // the command takes no arguments and never reads the value
  expect_open_project,    // files_rescan: the open project's folder stands in for the guard
  not_decoded,            // metadata_get: runs without a project-root guard
};

struct CommandPayloads {
  std::string_view command;
  Route route;
  std::string_view argument_record;   // empty when the command takes no arguments
  std::string_view name_in_messages;  // "Args" or the record's own name; empty without arguments
  UnknownKeys unknown_keys;
  NoValue no_value;
  std::string_view answer;
  bool answer_built_by_route;         // an object the route assembles itself rather than a record
};

inline constexpr std::array<CommandPayloads, 30> kCommandPayloads{{
    {"project_open", Route::project, "ProjectOpenArgs", "Args", UnknownKeys::ignored, NoValue::refused, "ProjectOpenOutcome", false},
    {"project_close", Route::project, "", "", UnknownKeys::none, NoValue::normal_call, "ProjectStatus", false},
    {"project_status", Route::project, "", "", UnknownKeys::none, NoValue::normal_call, "ProjectStatus", false},
    {"project_history_get", Route::project, "", "", UnknownKeys::none, NoValue::normal_call, "ProjectHistoryFile", false},
    {"project_sync_apply", Route::project, "ProjectSyncApplyArgs", "ProjectSyncApplyArgs", UnknownKeys::refused, NoValue::refused, "FilesCommandOutcome", true},
    {"files_list", Route::files, "", "", UnknownKeys::none, NoValue::normal_call, "FilesCommandOutcome", true},
    {"files_rescan", Route::files, "FilesRescanArgs", "FilesRescanArgs", UnknownKeys::ignored, NoValue::expect_open_project, "FilesCommandOutcome", true},
    {"files_set_included", Route::files, "FilesSetIncludedArgs", "FilesSetIncludedArgs", UnknownKeys::ignored, NoValue::refused, "FilesCommandOutcome", true},
    {"load_status", Route::records, "", "", UnknownKeys::none, NoValue::normal_call, "LoadStatus", false},
    {"dataset_time_extent", Route::records, "", "", UnknownKeys::none, NoValue::normal_call, "DatasetTimeExtentResult", false},
    {"det_window", Route::records, "DetWindowArgs", "Args", UnknownKeys::ignored, NoValue::refused, "DetWindowResult", false},
    {"det_id_summary", Route::records, "DetIdSummaryArgs", "Args", UnknownKeys::ignored, NoValue::refused, "DetIdSummaryResult", false},
    {"det_range_summary", Route::records, "DetRangeSummaryArgs", "Args", UnknownKeys::ignored, NoValue::refused, "DetRangeSummaryResult", false},
    {"density_histogram", Route::records, "DensityHistogramArgs", "Args", UnknownKeys::ignored, NoValue::refused, "DensityHistogramResult", false},
    {"receiver_diagnostics", Route::records, "ReceiverDiagnosticsArgs", "Args", UnknownKeys::ignored, NoValue::refused, "ReceiverDiagnosticsResult", false},
    {"event_markers", Route::records, "EventMarkersArgs", "Args", UnknownKeys::ignored, NoValue::refused, "EventMarkersResult", false},
    {"records_query_cancel", Route::records, "RecordsQueryCancelArgs", "Args", UnknownKeys::ignored, NoValue::refused, "RecordsQueryCancelResult", true},
    {"detail_matrix", Route::records, "DetailMatrixArgs", "DetailMatrixArgs", UnknownKeys::ignored, NoValue::refused, "DetailMatrixResult", false},
    {"detail_matrix_rows", Route::records, "DetailMatrixRowsArgs", "DetailMatrixRowsArgs", UnknownKeys::ignored, NoValue::refused, "DetailMatrixRowsResult", false},
    {"range_summary", Route::records, "RangeSummaryArgs", "RangeSummaryArgs", UnknownKeys::ignored, NoValue::refused, "RangeSummaryResult", false},
    {"ranked_summary", Route::records, "RankedSummaryArgs", "RankedSummaryArgs", UnknownKeys::ignored, NoValue::refused, "RankedSummaryResult", false},
    {"bin_detail", Route::records, "BinDetailArgs", "BinDetailArgs", UnknownKeys::ignored, NoValue::refused, "BinDetailResult", false},
    {"records_map", Route::records, "RecordsMapArgs", "RecordsMapArgs", UnknownKeys::ignored, NoValue::refused, "RecordsMapResult", false},
    {"settings_get", Route::settings, "", "", UnknownKeys::none, NoValue::normal_call, "SettingsGetResult", false},
    {"settings_set", Route::settings, "SettingsSetArgs", "Args", UnknownKeys::ignored, NoValue::refused, "UiPreferences", false},
    {"metadata_get", Route::metadata, "MetadataGetArgs", "Args", UnknownKeys::refused, NoValue::not_decoded, "MetadataResponse", false},
    {"metadata_set", Route::metadata, "MetadataSetArgs", "Args", UnknownKeys::refused, NoValue::refused, "MetadataResponse", false},
    {"metadata_import_tag_sheet", Route::metadata, "MetadataImportTagSheetArgs", "Args", UnknownKeys::refused, NoValue::refused, "MetadataImportTagSheetResult", false},
    {"metadata_find_devices_from_logs", Route::metadata, "MetadataFindDevicesFromLogsArgs", "Args", UnknownKeys::refused, NoValue::refused, "MetadataFindDevicesFromLogsResult", false},
    {"logs-inspect", Route::logs_inspect, "LogsInspectArgs", "LogsInspectArgs", UnknownKeys::ignored, NoValue::refused, "LogsInspectResult", false},
}};

// The table row of `command`, matched byte for byte and case-sensitively; none for other names.
constexpr std::optional<CommandPayloads> find_command(std::string_view command) {
  for (const auto& row : kCommandPayloads) {
    if (row.command == command) return row;
  }
  return std::nullopt;
}

}  // namespace corv::commands
