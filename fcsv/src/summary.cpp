#include "summary.h"

#include <algorithm>

#include "fcsv/cell_text.h"

namespace corv::fcsv::detail {
namespace {

std::optional<std::string> owned(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  return std::string(*value);
}

std::optional<std::string> trimmed_or_absent(std::optional<std::string> text) {
  if (!text) return std::nullopt;
  const std::string_view trimmed = trim_white_space(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::uint64_t> count_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return parse_count(*text);
}

// Reads the header facts of a row through a lookup of column name -> trimmed text.
template <class Lookup>
void take_source_file(InspectionSummary& s, Lookup&& value) {
  s.source_filename = value("File Name");
  s.source_uuid = value("UUID");
  s.source_size_bytes = count_of(value("Size"));
}

template <class Lookup>
void take_init(InspectionSummary& s, Lookup&& value) {
  s.receiver_model = value("Model");
  s.receiver_serial = value("Serial Number");
  s.firmware_version = value("Firmware Version");
  s.local_timezone = value("External Time Zone");
  s.init_device_time = value("Device Time (UTC)");
}

template <class Lookup>
void take_offload(InspectionSummary& s, Lookup&& value) {
  s.offload_device_time = value("Device Time (UTC)");
  s.offload_external_time = value("External Time (UTC)");
  s.offload_ppm_count = count_of(value("PPM Total Accepted Detections"));
  s.offload_hr_count = count_of(value("HR Total Accepted Detections"));
  s.offload_memory_remaining_percent = value("Memory Remaining (%)");
  s.offload_battery_remaining_percent = value("Battery Remaining (%)");
}

}  // namespace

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
      return true;
    case SummaryRule::Det:
      return !det_model_ || !det_serial_;
  }
  return false;
}

void SummaryFacts::gather(SummaryRule rule, std::span<const std::string> columns,
                          std::span<const std::string_view> fields) {
  auto value = [&](std::string_view name) { return owned(column_value_view(columns, fields, name)); };
  switch (rule) {
    case SummaryRule::None:
      return;
    case SummaryRule::DataSourceFile:
      source_seen_ = true;
      return take_source_file(summary_, value);
    case SummaryRule::EventInit:
      init_seen_ = true;
      return take_init(summary_, value);
    case SummaryRule::EventOffload:
      return take_offload(summary_, value);
    case SummaryRule::Det:
      if (!det_model_) det_model_ = value("Model");
      if (!det_serial_) det_serial_ = value("Serial Number");
      return;
  }
}

InspectionSummary SummaryFacts::finalize() const {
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
  return detail::owned(detail::column_value_view(columns, views, name));
}

std::optional<std::string> table_cell_text(const RecordTypeBatches& table, std::uint64_t row, std::string_view column) {
  if (!table.schema || row >= table.total_rows) return std::nullopt;
  const auto index = table.schema->field_index(column);
  if (!index) return std::nullopt;
  for (const RecordBatch& batch : table.batches) {
    const auto rows = static_cast<std::uint64_t>(batch.num_rows);
    if (row >= rows) {
      row -= rows;
      continue;
    }
    const auto text = batch.columns[*index]->text(static_cast<std::int64_t>(row));
    if (!text) return std::nullopt;
    return std::string(*text);
  }
  return std::nullopt;
}

InspectionSummary summary_from_tables(const std::map<std::string, RecordTypeBatches>& tables) {
  InspectionSummary summary;
  auto table = [&](std::string_view name) -> const RecordTypeBatches* {
    const auto it = tables.find(std::string(name));
    return it == tables.end() || it->second.total_rows == 0 ? nullptr : &it->second;
  };
  auto reader = [](const RecordTypeBatches& t, std::uint64_t row) {
    return [&t, row](std::string_view name) { return detail::trimmed_or_absent(table_cell_text(t, row, name)); };
  };
  if (const auto* t = table("DATA_SOURCE_FILE")) detail::take_source_file(summary, reader(*t, 0));
  if (const auto* t = table("EVENT_INIT")) detail::take_init(summary, reader(*t, 0));
  if (const auto* t = table("EVENT_OFFLOAD")) detail::take_offload(summary, reader(*t, t->total_rows - 1));
  if (const auto* t = table("DET")) {
    for (std::uint64_t row = 0; row < t->total_rows && (!summary.receiver_model || !summary.receiver_serial); ++row) {
      auto value = reader(*t, row);
      if (!summary.receiver_model) summary.receiver_model = value("Model");
      if (!summary.receiver_serial) summary.receiver_serial = value("Serial Number");
    }
  }
  return summary;
}

}  // namespace corv::fcsv::parser
