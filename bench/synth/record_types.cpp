/*
 * Holds the table of record types, their columns and whether they are loaded. make_defs() builds
 * it once, and both record_type_def() and line_width() read it through record_type_defs(). A
 * definition is found by the numeric value of its `RecordType`, so the table and the enum must
 * keep the same order. Code that writes rows fills cells by position, so a change of columns here
 * needs the same change there.
 */
#include "bench/synth/record_types.h"

#include <algorithm>
#include <initializer_list>

namespace corv::synth::detail {
namespace {

// Columns every timed record of a receiver starts with.
constexpr std::array<std::string_view, 6> kTimedPrefix = {
    "Device Time (UTC)", "Time", "Time Offset (h)", "Time Correction (s)", "Model", "Serial Number"};

// Puts the shared columns first and the type's own after them. The names are views, not copies, so
// callers must pass text that outlives the table, such as string literals.
RecordTypeDef timed(std::string_view name, std::initializer_list<std::string_view> more, bool loaded) {
  RecordTypeDef def{name, {kTimedPrefix.begin(), kTimedPrefix.end()}, loaded};
  def.columns.insert(def.columns.end(), more.begin(), more.end());
  return def;
}

// A new type needs an enum value, a higher `kRecordTypeCount` and an entry at the same place here.
// With too few entries the code would still compile and leave empty definitions at the end.
// DATA_ERROR and DATA_SOURCE_FILE skip timed() because they lack the shared columns. The entries
// marked true are the names loaded_record_types() lists, so the two have to change together.
std::array<RecordTypeDef, kRecordTypeCount> make_defs() {
  return {
      timed("ATTITUDE", {"Tilt (deg)"}, false),
      timed("CFG_TRANSMITTER",
            {"Full ID", "Transmitter Type", "Power Level", "Min Delay (s)", "Max Delay (s)", "Status"},
            true),
      timed("CLOCK_REF", {"External Time (UTC)", "External Difference (s)", "Source"}, false),
      timed("CLOCK_SET", {"Prior Device Time (UTC)", "Prior Difference (s)", "Source"}, false),
      RecordTypeDef{"DATA_ERROR", {"Type", "Error", "Page", "Offset", "Description"}, false},
      RecordTypeDef{"DATA_SOURCE_FILE", {"File Name", "UUID", "Type", "Size", "State"}, false},
      timed("DEPTH", {"Depth (m)"}, false),
      timed("DEPTH_STATS",
            {"Depth Min (m)", "Depth Max (m)", "Depth Mean (m)", "Sample Count", "Accumulation Period (s)"},
            false),
      timed("DET",
            {"Channel", "Detection Type", "Full ID", "ID", "Raw Data", "Transmitter Serial", "Sensor Value",
             "Sensor Unit", "Sensor Precision", "Signal Strength (dB)", "Noise (dB)", "Quality Score",
             "Station Name", "Latitude", "Longitude", "GPS HDOP"},
            true),
      timed("DET_SENS", {"Full ID", "Sensor Type", "Raw Data", "Sensor Value", "Sensor Unit"}, false),
      timed("DIAG",
            {"Battery (V)", "Memory Used (%)", "Ambient Temperature (deg C)", "Internal Temperature (deg C)",
             "Noise Mean (mV)", "Tilt (deg)", "Depth (m)", "PPM Pings", "PPM Detections"},
            true),
      timed("DIAG_FAST", {"Ambient Temperature (deg C)", "Noise (mV)", "Tilt (deg)", "Depth (m)"}, true),
      timed("DIAG_NEXTRAK",
            {"Ambient Temperature (deg C)", "Noise (dB)", "Tilt (deg)", "Depth (m)", "Pings", "Detections",
             "Battery (V)", "Memory Used (%)"},
            true),
      timed("EVENT", {"Type", "Subtype", "Description", "Values"}, true),
      timed("EVENT_FAULT", {"Fault Importance", "Fault Code", "Fault Description"}, true),
      timed("EVENT_INIT",
            {"Prior Device Time (UTC)", "External Time Zone", "Firmware Version", "Map",
             "Memory Capacity (MB)"},
            true),
      timed("EVENT_OFFLOAD",
            {"External Time (UTC)", "PPM Total Accepted Detections", "HR Total Accepted Detections",
             "Memory Remaining (%)", "Battery Remaining (%)", "Battery (V)"},
            true),
      timed("PING", {"Channel", "Frequency (kHz)", "Signal Level (dB)", "Noise Level (dB)"}, false),
      timed("TEMP", {"Ambient (deg C)"}, false),
      timed("TEMP_STATS",
            {"Ambient Min (deg C)", "Ambient Max (deg C)", "Ambient Mean (deg C)", "Sample Count",
             "Accumulation Period (s)"},
            false),
  };
}

}  // namespace

const std::array<RecordTypeDef, kRecordTypeCount>& record_type_defs() {
  // Built on the first call. The language makes that initialisation thread-safe, which matters
  // because generate_log_set() writes logs from several threads; afterwards the table is only
  // read.
  static const auto defs = make_defs();
  return defs;
}

std::size_t line_width() {
  std::size_t widest = 0;
  for (const auto& def : record_type_defs()) widest = std::max(widest, def.columns.size());
  // DET is widest with 6 shared and 16 own columns, so 22 + 1 = 23 and the minimum of 26 applies.
  // The width grows only once a type has more than 25 columns.
  return std::max<std::size_t>(26, widest + 1);
}

}  // namespace corv::synth::detail
