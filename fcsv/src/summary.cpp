/*
 * Collects facts about a receiver and its source file from selected rows of a parse, and looks up
 * single cells by column name. A record type maps to a rule; wants tells whether a row under that
 * rule can still contribute, gather reads its fields through positions found once per declaration,
 * and finalize fills gaps in the result from detection rows. gather does not repeat the test made
 * by wants, so callers have to ask first.
 */
#include "summary.h"

#include <algorithm>

#include "fcsv/cell_text.h"

namespace corv::fcsv::detail {
namespace {

std::optional<std::string> owned(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  return std::string(*value);
}

std::optional<std::uint64_t> count_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return parse_count(*text);
}

// Reads the header facts of a row through a lookup of fact column -> trimmed text.
template <class Lookup>
void take_source_file(InspectionSummary& s, Lookup&& value) {
  s.source_filename = value(FactColumn::FileName);
  s.source_uuid = value(FactColumn::Uuid);
  s.source_size_bytes = count_of(value(FactColumn::Size));
}

template <class Lookup>
void take_init(InspectionSummary& s, Lookup&& value) {
  s.receiver_model = value(FactColumn::Model);
  s.receiver_serial = value(FactColumn::SerialNumber);
  s.firmware_version = value(FactColumn::FirmwareVersion);
  s.local_timezone = value(FactColumn::ExternalTimeZone);
  s.init_device_time = value(FactColumn::DeviceTime);
}

template <class Lookup>
void take_offload(InspectionSummary& s, Lookup&& value) {
  s.offload_device_time = value(FactColumn::DeviceTime);
  s.offload_external_time = value(FactColumn::ExternalTime);
  s.offload_ppm_count = count_of(value(FactColumn::PpmTotal));
  s.offload_hr_count = count_of(value(FactColumn::HrTotal));
  s.offload_memory_remaining_percent = value(FactColumn::MemoryRemaining);
  s.offload_battery_remaining_percent = value(FactColumn::BatteryRemaining);
}

// Indexed by FactColumn, so the order must match the enum.
constexpr std::array<std::string_view, kFactColumns> kFactColumnNames = {
    "File Name",          "UUID",
    "Size",               "Model",
    "Serial Number",      "Firmware Version",
    "External Time Zone", "Device Time (UTC)",
    "External Time (UTC)", "PPM Total Accepted Detections",
    "HR Total Accepted Detections", "Memory Remaining (%)",
    "Battery Remaining (%)"};
// A missing initializer would leave an empty view at the end of the array; this turns a forgotten
// name into a compile error.
static_assert(std::ranges::none_of(kFactColumnNames, &std::string_view::empty), "every fact column has its name");

}  // namespace

FactColumnPositions::FactColumnPositions(std::span<const std::string> columns) {
  positions_.fill(-1);
  // Runs backwards so that the first of several equal names is written last and wins: for "Model",
  // "UUID", "Model" the position of Model ends as 0.
  for (std::size_t i = columns.size(); i-- > 0;) {
    for (std::size_t f = 0; f < kFactColumns; ++f) {
      if (columns[i] == kFactColumnNames[f]) positions_[f] = static_cast<std::int64_t>(i);
    }
  }
}

std::optional<std::size_t> FactColumnPositions::at(FactColumn column) const {
  const std::int64_t position = positions_[static_cast<std::size_t>(column)];
  if (position < 0) return std::nullopt;
  return static_cast<std::size_t>(position);
}

SummaryRule summary_rule(std::string_view record_type) {
  if (record_type == "DATA_SOURCE_FILE") return SummaryRule::DataSourceFile;
  if (record_type == "EVENT_INIT") return SummaryRule::EventInit;
  if (record_type == "EVENT_OFFLOAD") return SummaryRule::EventOffload;
  if (record_type == "DET") return SummaryRule::Det;
  return SummaryRule::None;
}

std::optional<std::string_view> column_value_view(std::span<const std::string> columns,
                                                  std::span<const std::string_view> fields, std::string_view name) {
  // A column past the row's fields holds no value: the search stops at them, so a row costs what it
  // holds, not what its declaration names.
  const std::size_t searched = std::min(columns.size(), fields.size());
  for (std::size_t i = 0; i < searched; ++i) {
    if (columns[i] != name) continue;
    const std::string_view value = trim_white_space(fields[i]);
    // A blank first match ends the search; a later column of the same name is not tried.
    if (value.empty()) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

bool SummaryFacts::wants(SummaryRule rule) const {
  switch (rule) {
    case SummaryRule::None:
      return false;
    case SummaryRule::DataSourceFile:
      return !source_seen_;
    case SummaryRule::EventInit:
      return !init_seen_;
    case SummaryRule::EventOffload:
      // Later offload rows replace earlier ones, so each is wanted.
      return true;
    case SummaryRule::Det:
      return !det_model_ || !det_serial_;
  }
  return false;
}

void SummaryFacts::gather(SummaryRule rule, const FactColumnPositions& positions,
                          std::span<const std::string_view> fields) {
  // Absent column, short row and blank field all come back as no value. The text is copied, so the
  // summary does not depend on the row's views.
  auto value = [&](FactColumn column) -> std::optional<std::string> {
    const auto position = positions.at(column);
    if (!position || *position >= fields.size()) return std::nullopt;
    const std::string_view text = trim_white_space(fields[*position]);
    if (text.empty()) return std::nullopt;
    return std::string(text);
  };
  switch (rule) {
    case SummaryRule::None:
      return;
    case SummaryRule::DataSourceFile:
      // Set even when the row holds no facts: the first row alone counts, and wants turns the
      // following ones away.
      source_seen_ = true;
      return take_source_file(summary_, value);
    case SummaryRule::EventInit:
      init_seen_ = true;
      return take_init(summary_, value);
    case SummaryRule::EventOffload:
      // Overwrites every offload fact, also with absent values, so the result describes the last
      // offload row and never mixes two.
      return take_offload(summary_, value);
    case SummaryRule::Det:
      // Model and serial number are filled separately and may come from different rows; a value
      // once found stays.
      if (!det_model_) det_model_ = value(FactColumn::Model);
      if (!det_serial_) det_serial_ = value(FactColumn::SerialNumber);
      return;
  }
}

InspectionSummary SummaryFacts::finalize() const {
  // Works on a copy and leaves the gathered state as it was. Values from the init row take
  // precedence: if it gave a model but no serial number, only the serial number comes from the
  // detection rows.
  InspectionSummary summary = summary_;
  if (!summary.receiver_model) summary.receiver_model = det_model_;
  if (!summary.receiver_serial) summary.receiver_serial = det_serial_;
  return summary;
}

}  // namespace corv::fcsv::detail

namespace corv::fcsv::parser {

std::optional<std::string> column_value(std::span<const std::string> columns, std::span<const std::string> fields,
                                        std::string_view name) {
  const std::vector<std::string_view> views(fields.begin(), fields.end());
  // The view found refers to the caller's strings; owned copies it so the result can outlive them.
  return detail::owned(detail::column_value_view(columns, views, name));
}

std::optional<std::string> table_cell_text(const RecordTypeBatches& table, std::uint64_t row, std::string_view column) {
  if (!table.schema || row >= table.total_rows) return std::nullopt;
  const auto index = table.schema->field_index(column);
  if (!index) return std::nullopt;
  for (const RecordBatch& batch : table.batches) {
    const auto rows = static_cast<std::uint64_t>(batch.num_rows);
    if (row >= rows) {
      // Makes row relative to the next batch: with batches of 100 and 50 rows, row 120 becomes row
      // 20 of the second.
      row -= rows;
      continue;
    }
    // The index comes from the table's schema, so each batch must hold its columns in that same
    // order.
    const auto text = batch.columns[*index]->text(static_cast<std::int64_t>(row));
    if (!text) return std::nullopt;
    return std::string(*text);
  }
  // Reached when the batches together hold fewer rows than total_rows.
  return std::nullopt;
}

}  // namespace corv::fcsv::parser
