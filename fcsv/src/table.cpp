#include "table.h"

#include <array>
#include <string>

namespace corv::fcsv::detail {
namespace {

std::optional<std::size_t> first_column(const std::vector<std::string>& columns, std::string_view name) {
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (columns[i] == name) return i;
  }
  return std::nullopt;
}

bool is_self_transmission(std::string_view detection_type) {
  return detection_type.size() >= 5 && detection_type.ends_with("_SELF");
}

void track_transmitter(TransmitterTracker& tracker, std::span<const std::string_view> fields) {
  if (tracker.full_id_index >= fields.size()) return;
  const std::string_view full_id = fields[tracker.full_id_index];
  if (full_id.empty()) return;
  if (tracker.detection_type_index && *tracker.detection_type_index < fields.size() &&
      is_self_transmission(fields[*tracker.detection_type_index])) {
    return;
  }
  tracker.ids.find_or_insert(full_id);
}

// A table gets its builders with its first row, so a record type without rows holds none.
void create_builders(RecordTypeTable& table) {
  table.builders.reserve(table.columns.size());
  for (const std::string& name : table.columns) table.builders.emplace_back(parser::column_kind(name));
}

FcsvError column_overflow() {
  return FcsvError::invalid_schema("column text of one batch exceeds 2147483647 bytes");
}

// Appends a row's fields to a lagging table: an empty field leaves a lagging builder as it is, a
// value first fills the builder's nulls up to the row.
std::expected<void, FcsvError> append_lagging(RecordTypeTable& table, std::span<const std::string_view> fields) {
  table.staged_cells += row_cells(table, fields);  // before the appends change the builders
  const auto row = static_cast<std::int64_t>(table.staged_rows);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    ColumnBuilder& builder = table.builders[i];
    if (fields[i].empty() && builder.length() < row) continue;
    const bool held_value = builder.non_null() != 0;
    builder.pad_to(row);
    if (!builder.append(fields[i])) return std::unexpected(column_overflow());
    if (!held_value && builder.non_null() != 0) ++table.valued_columns;
  }
  return {};
}

// The first short row of a batch (already appended): from here on a column holding a value counts a
// cell per staged row whether its builder lags or not.
void start_lagging(RecordTypeTable& table) {
  table.lagging = true;
  const std::uint64_t rows = table.staged_rows + 1;  // this row's count is not yet raised
  table.valued_columns = 0;
  table.staged_cells = 0;
  for (const ColumnBuilder& builder : table.builders) {
    if (builder.non_null() != 0) {
      ++table.valued_columns;
      table.staged_cells += rows;
    } else {
      table.staged_cells += static_cast<std::uint64_t>(builder.length());
    }
  }
}

}  // namespace

RecordTypeTable create_table(std::string record_type, std::vector<std::string> columns) {
  RecordTypeTable table;
  table.summary_rule = summary_rule(record_type);
  auto schema = std::make_shared<Schema>();
  schema->fields.reserve(columns.size());
  for (const std::string& name : columns) schema->fields.push_back(Field{name, DataType::Utf8, true});
  table.declaration_schema = std::move(schema);
  if (record_type == "DET") {
    if (const auto full_id = first_column(columns, "Full ID")) {
      table.tracker.emplace();
      table.tracker->full_id_index = *full_id;
      table.tracker->detection_type_index = first_column(columns, "Detection Type");
    }
  }
  table.record_type = std::move(record_type);
  table.columns = std::move(columns);
  return table;
}

std::expected<void, FcsvError> append_row(RecordTypeTable& table, std::span<const std::string_view> fields,
                                          std::size_t populated_beyond, std::size_t rest_bytes, std::uint64_t line) {
  const std::size_t columns = table.columns.size();
  if (table.builders.size() != columns) create_builders(table);
  const std::size_t filled = std::min(fields.size(), columns);
  if (!table.lagging) {
    for (std::size_t i = 0; i < filled; ++i) {
      if (!table.builders[i].append(fields[i])) return std::unexpected(column_overflow());
    }
    table.staged_cells += filled;
  } else if (auto appended = append_lagging(table, fields.first(filled)); !appended) {
    return appended;
  }
  if (populated_beyond != 0) {
    return std::unexpected(FcsvError::bad_row(line, "row has more populated columns (" +
                                                        std::to_string(populated_beyond) + ") than schema (" +
                                                        std::to_string(columns) + ")"));
  }
  // The columns this row leaves out stay behind: flush_table or a later value fills their nulls.
  if (filled < columns && !table.lagging) start_lagging(table);
  if (table.tracker) track_transmitter(*table.tracker, fields);
  ++table.staged_rows;
  table.staged_bytes += rest_bytes;
  return {};
}

std::uint64_t row_cells(const RecordTypeTable& table, std::span<const std::string_view> fields) {
  const std::size_t filled = std::min(fields.size(), table.builders.size());
  const auto row = static_cast<std::int64_t>(table.staged_rows);
  std::uint64_t cells = table.valued_columns;
  for (std::size_t i = 0; i < filled; ++i) {
    const ColumnBuilder& builder = table.builders[i];
    if (builder.non_null() != 0) continue;  // counted with the columns holding a value
    const std::int64_t length = builder.length();
    if (!fields[i].empty()) {
      cells += static_cast<std::uint64_t>(row + 1 - length);
    } else if (length == row) {
      ++cells;
    }
  }
  return cells;
}

std::expected<std::uint64_t, FcsvError> flush_table(RecordTypeTable& table, ParseProfile* profile,
                                                    RecordBatchSink* sink) {
  if (table.staged_rows == 0) return 0;
  std::vector<std::uint64_t> row_offsets = std::move(table.row_offsets);
  table.row_offsets = {};
  table.row_offsets.reserve(row_offsets.size());

  RecordBatch batch;
  auto schema = std::make_shared<Schema>();
  schema->fields.reserve(table.builders.size());
  batch.columns.reserve(table.builders.size());
  for (std::size_t i = 0; i < table.builders.size(); ++i) {
    auto array = table.builders[i].finish(static_cast<std::int64_t>(table.staged_rows));
    schema->fields.push_back(Field{table.columns[i], array->type, true});
    batch.columns.push_back(std::move(array));
  }
  batch.schema = std::move(schema);
  batch.num_rows = static_cast<std::int64_t>(table.staged_rows);
  const std::uint64_t staged_bytes = table.staged_bytes;
  table.staged_rows = 0;
  table.staged_bytes = 0;
  table.staged_cells = 0;
  table.lagging = false;
  table.valued_columns = 0;

  const std::uint64_t memory = batch.memory_size();
  if (profile != nullptr) {
    profile->arrow_batches += 1;
    profile->flush_calls += 1;
    profile->flushed_rows += static_cast<std::uint64_t>(batch.num_rows);
    profile->flushed_bytes += staged_bytes;
  }
  if (sink != nullptr) {
    auto accepted = sink->accept(table.record_type, std::move(batch), std::move(row_offsets));
    if (!accepted) return std::unexpected(std::move(accepted.error()));
  } else {
    table.batches.push_back(std::move(batch));
    table.batch_row_offsets.push_back(std::move(row_offsets));
  }
  return memory;
}

}  // namespace corv::fcsv::detail

namespace corv::fcsv::parser {

ColumnKind column_kind(std::string_view name) {
  static constexpr std::array<std::string_view, 14> kDictionaryColumns = {
      "ID",       "Type",         "Model",         "State",          "Full ID",          "Channel",
      "Latitude", "GPS HDOP",     "Longitude",     "Station Name",   "Serial Number",    "Detection Type",
      "Firmware Version", "External Time Zone"};
  for (const std::string_view candidate : kDictionaryColumns) {
    if (candidate == name) return ColumnKind::Dictionary;
  }
  return ColumnKind::Text;
}

}  // namespace corv::fcsv::parser
