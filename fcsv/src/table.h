// Record-type tables: the column builders of one declared record type, row appends, flushes into
// record batches, and the unification of a record type's batches at the end of a whole-file parse.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "column_builder.h"
#include "fcsv/parser.h"
#include "string_index.h"
#include "summary.h"

namespace corv::fcsv::detail {

// Distinct "Full ID" texts of a DET table, self transmissions excepted.
struct TransmitterTracker {
  std::size_t full_id_index = 0;
  std::optional<std::size_t> detection_type_index;
  StringIndex ids;
};

struct RecordTypeTable {
  std::string record_type;
  std::vector<std::string> columns;
  std::vector<ColumnBuilder> builders;  // one per column from the first row on (none before), of its current kind
  std::shared_ptr<const Schema> declaration_schema;
  std::uint64_t staged_rows = 0;
  std::uint64_t staged_bytes = 0;
  // Cells the staged rows' batch would hold: a cell per staged row in each column holding a value,
  // plus the nulls staged in columns without one (those become Null arrays and cost nothing). A row
  // that stops short of the columns leaves the builders of the rest behind (lagging): their nulls
  // are materialised only once a value arrives in that column of the batch, so a wide table of short
  // rows stages what its rows hold.
  std::uint64_t staged_cells = 0;
  bool lagging = false;               // some builder holds fewer cells than staged_rows
  std::uint64_t valued_columns = 0;   // while lagging: builders holding a value in this batch
  std::vector<std::uint64_t> row_offsets;  // of the staged rows
  std::vector<RecordBatch> batches;        // whole-file parse only
  std::vector<std::vector<std::uint64_t>> batch_row_offsets;
  std::optional<TransmitterTracker> tracker;
  SummaryRule summary_rule = SummaryRule::None;
};

RecordTypeTable create_table(std::string record_type, std::vector<std::string> columns);

// Appends one row from its fields (the row's first cells in order, at most one per column);
// `populated_beyond` is the 1-based position of the row's first non-empty field past the columns, 0
// when there is none. The row text's length goes into the staged byte count, the cells it makes the
// builders hold into the staged cell count. Fails on such a field or a column whose text outgrows a
// batch.
std::expected<void, FcsvError> append_row(RecordTypeTable& table, std::span<const std::string_view> fields,
                                          std::size_t populated_beyond, std::size_t rest_bytes, std::uint64_t line);

// The cells appending a row of `fields` to a lagging table adds to its staged cell count: one per
// column holding a value, one per null staged in a column without one, and the cells of the column
// for the rows so far where the row brings the column's first value. Never more than
// valued_columns + fields.size() × (staged_rows + 1).
std::uint64_t row_cells(const RecordTypeTable& table, std::span<const std::string_view> fields);

// Turns the staged rows into a batch: handed to `sink` when there is one, else kept in the table.
// Returns the batch's memory size, 0 when nothing was staged. `profile` may be null.
std::expected<std::uint64_t, FcsvError> flush_table(RecordTypeTable& table, ParseProfile* profile,
                                                    RecordBatchSink* sink);

// The table's kept batches brought to one schema.
std::expected<RecordTypeBatches, FcsvError> unify_batches(RecordTypeTable&& table);

}  // namespace corv::fcsv::detail
