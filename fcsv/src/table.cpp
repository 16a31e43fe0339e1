#include "table.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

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

// Builders come as far as a row reaches along the columns: a column no row has reached has none.
void reach_columns(RecordTypeTable& table, std::size_t count) {
  table.builders.reserve(std::max(count, std::min(table.columns.size(), table.builders.size() * 2)));
  while (table.builders.size() < count) {
    table.builders.emplace_back(parser::column_kind(table.columns[table.builders.size()]));
  }
}

// Appends a row's fields to a lagging table: an empty field leaves a lagging builder as it is, a
// value first fills the builder's nulls up to the row. False when a column's text outgrows a batch.
bool append_lagging(RecordTypeTable& table, std::span<const std::string_view> fields) {
  table.staged_cells += row_cells(table, fields);  // before the appends change the builders
  const auto row = static_cast<std::int64_t>(table.staged_rows);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    ColumnBuilder& builder = table.builders[i];
    if (fields[i].empty() && builder.length() < row) continue;
    const bool held_value = builder.non_null() != 0;
    builder.pad_to(row);
    if (!builder.append(fields[i])) return false;
    if (!held_value && builder.non_null() != 0) ++table.valued_columns;
  }
  return true;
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

// The cells of one row into the builders; the row is the table's staged_rows-th of its batch. False
// when a column's text outgrows a batch.
inline bool append_cells(RecordTypeTable& table, std::span<const std::string_view> fields) {
  if (table.builders.size() < fields.size()) reach_columns(table, fields.size());
  if (!table.lagging) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (!table.builders[i].append(fields[i])) return false;
    }
    table.staged_cells += fields.size();
  } else if (!append_lagging(table, fields)) {
    return false;
  }
  // The columns this row leaves out stay behind: flush_table or a later value fills their nulls.
  if (fields.size() < table.columns.size() && !table.lagging) start_lagging(table);
  return true;
}

// Holds a row of a young table as its fields; false (nothing held) once the table has its fill of
// young rows or the row's text would pass the young bytes.
bool hold_young_row(RecordTypeTable& table, std::span<const std::string_view> fields) {
  YoungRows& young = table.young;
  std::size_t bytes = young.bytes.size();
  for (const std::string_view field : fields) bytes += field.size();
  if (table.staged_rows >= kYoungRows || bytes > kYoungBytes) return false;
  for (const std::string_view field : fields) {
    young.bytes.append(field.data(), field.size());
    young.ends.push_back(static_cast<std::uint32_t>(young.bytes.size()));
  }
  young.widths.push_back(static_cast<std::uint32_t>(fields.size()));
  return true;
}

}  // namespace

FcsvError column_overflow() { return FcsvError::invalid_schema("column text of one batch exceeds 2147483647 bytes"); }

std::expected<void, FcsvError> make_builders(RecordTypeTable& table) {
  table.builders_made = true;
  YoungRows young = std::exchange(table.young, {});
  const std::uint64_t rows = table.staged_rows;
  table.staged_rows = 0;
  const auto* text = reinterpret_cast<const char*>(young.bytes.data());
  std::vector<std::string_view> fields;
  std::size_t field = 0;
  std::uint32_t begin = 0;
  for (const std::uint32_t width : young.widths) {
    fields.clear();
    for (std::uint32_t k = 0; k < width; ++k, ++field) {
      fields.emplace_back(text + begin, young.ends[field] - begin);
      begin = young.ends[field];
    }
    if (!append_cells(table, fields)) return std::unexpected(column_overflow());
    ++table.staged_rows;
  }
  table.staged_rows = rows;
  return {};
}

RecordTypeTable create_table(std::string record_type, std::vector<std::string> columns) {
  RecordTypeTable table;
  table.summary_rule = summary_rule(record_type);
  if (table.summary_rule != SummaryRule::None) table.fact_columns = std::make_unique<FactColumnPositions>(columns);
  if (record_type == "DET") {
    if (const auto full_id = first_column(columns, "Full ID")) {
      table.tracker = std::make_unique<TransmitterTracker>();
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
  if (populated_beyond != 0) {
    return std::unexpected(FcsvError::bad_row(line, "row has more populated columns (" +
                                                        std::to_string(populated_beyond) + ") than schema (" +
                                                        std::to_string(columns) + ")"));
  }
  const auto kept = fields.first(std::min(fields.size(), columns));
  if (!table.builders_made && !hold_young_row(table, kept)) {
    if (auto made = make_builders(table); !made) return made;
  }
  if (table.builders_made && !append_cells(table, kept)) return std::unexpected(column_overflow());
  if (table.tracker) track_transmitter(*table.tracker, fields);
  table.given_cells += kept.size();
  ++table.staged_rows;
  table.staged_bytes += rest_bytes;
  return {};
}

std::uint64_t row_cells(const RecordTypeTable& table, std::span<const std::string_view> fields) {
  const auto row = static_cast<std::int64_t>(table.staged_rows);
  std::uint64_t cells = table.valued_columns;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    // A column the rows have not reached yet has no builder: nothing staged, no value.
    const ColumnBuilder* builder = i < table.builders.size() ? &table.builders[i] : nullptr;
    if (builder != nullptr && builder->non_null() != 0) continue;  // counted with the columns holding a value
    const std::int64_t length = builder != nullptr ? builder->length() : 0;
    if (!fields[i].empty()) {
      cells += static_cast<std::uint64_t>(row + 1 - length);
    } else if (length == row) {
      ++cells;
    }
  }
  return cells;
}

namespace {

// The staged rows as a batch: a column the rows have not reached is all null. Without `more` the
// builders are spent.
RecordBatch finish_batch(RecordTypeTable& table, bool more) {
  const auto rows = static_cast<std::int64_t>(table.staged_rows);
  RecordBatch batch;
  auto schema = std::make_shared<Schema>();
  schema->fields.reserve(table.columns.size());
  batch.columns.reserve(table.columns.size());
  for (std::size_t i = 0; i < table.columns.size(); ++i) {
    auto array =
        i < table.builders.size() ? table.builders[i].finish(rows, more) : make_null_array(DataType::Null, rows);
    schema->fields.push_back(Field{table.columns[i], array->type, true});
    batch.columns.push_back(std::move(array));
  }
  batch.schema = std::move(schema);
  batch.num_rows = rows;
  return batch;
}

}  // namespace

std::expected<std::uint64_t, FcsvError> flush_table(RecordTypeTable& table, ParseProfile* profile, BatchTarget target,
                                                    RecordBatchSink* sink, bool last) {
  if (table.staged_rows == 0) return 0;
  if (!table.builders_made) {
    if (auto made = make_builders(table); !made) return std::unexpected(std::move(made.error()));
  }
  std::vector<std::uint64_t> row_offsets = std::exchange(table.row_offsets, {});
  RecordBatch batch = finish_batch(table, !last);
  const std::uint64_t staged_bytes = table.staged_bytes;
  table.total_rows += table.staged_rows;
  table.staged_rows = 0;
  table.staged_bytes = 0;
  table.staged_cells = 0;
  table.given_cells = 0;
  table.lagging = false;
  table.valued_columns = 0;
  if (last) {
    // No row follows: the builders (made ready for a batch like this one) go.
    table.builders = std::vector<ColumnBuilder>();
    table.builders_made = false;
  } else {
    table.row_offsets.reserve(row_offsets.size());
  }

  const std::uint64_t memory = batch.memory_size();
  if (profile != nullptr) {
    profile->arrow_batches += 1;
    profile->flush_calls += 1;
    profile->flushed_rows += static_cast<std::uint64_t>(batch.num_rows);
    profile->flushed_bytes += staged_bytes;
  }
  switch (target) {
    case BatchTarget::sink: {
      auto accepted = sink->accept(table.record_type, std::move(batch), std::move(row_offsets));
      if (!accepted) return std::unexpected(std::move(accepted.error()));
      break;
    }
    case BatchTarget::keep:
      table.batches.push_back(std::move(batch));
      table.batch_row_offsets.push_back(std::move(row_offsets));
      break;
    case BatchTarget::count:
      if (!table.batch_memory) table.batch_memory = std::make_unique<UnifiedMemory>();
      table.batch_memory->add(batch, last);
      break;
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
