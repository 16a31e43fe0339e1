// Record-type tables: the column builders of one declared record type, row appends, flushes into
// record batches, and the unification of a record type's batches at the end of a whole-file parse.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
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

// While rows leave columns out, a batch flushes before it would hold more cells than the larger of
// this and twice the cells its rows give (never more than the cell limit): cells that are mostly
// the nulls of columns holding a value that the rows leave out. A wide table's row of values among
// many short rows then costs a batch of its own, not a column of nulls per short row.
inline constexpr std::uint64_t kSparseBatchCells = std::uint64_t{1} << 20;

// Rows a table holds as their fields before it makes column builders, and the field text they may
// hold: a record type with a few rows costs what its rows hold, not a builder per column. Within
// these rows no batch can reach the smallest cell limit (1 Mi) or the sparse batch cells, so
// holding them changes no flush.
inline constexpr std::uint64_t kYoungRows = 64;
inline constexpr std::size_t kYoungBytes = std::size_t{1} << 20;
static_assert((kYoungRows + 1) * parser::kMaxDeclaredColumns < kSparseBatchCells &&
                  kSparseBatchCells <= (std::uint64_t{1} << 20),
              "young rows stay below every cell budget");

// The fields of a table's first rows, one after another.
struct YoungRows {
  Buffer bytes;
  std::vector<std::uint32_t> ends;    // per field: the end of its text in `bytes`
  std::vector<std::uint32_t> widths;  // per row: its number of fields
};

// The memory of a record type's batches as unify_batches leaves them (arrays it shares counted
// once), counted batch by batch as they are flushed so that none need be kept. Per column it keeps
// the unified type so far, its arrays' memory by type and that of its dictionary arrays decoded to
// text, and the batches before its first value; all-null arrays shared by columns are counted once
// per type and row count.
class UnifiedMemory {
 public:
  // Counts `batch`, a batch of the record type's schema; `last` when no batch follows it.
  void add(const RecordBatch& batch, bool last);
  // Fails as unify_batches would on these batches: a column whose text cast from a dictionary would
  // not fit a batch column.
  std::expected<std::uint64_t, FcsvError> total() const;

 private:
  struct Column {
    DataType target = DataType::Null;  // the unified type of the batches so far
    std::uint32_t first_valued = 0;    // the batches before this one hold no value in the column
    std::array<std::uint64_t, 3> memory{};  // of the column's arrays, by type (Null, Utf8, Dictionary)
    std::uint64_t decoded = 0;              // of its dictionary arrays decoded to text
    bool undecodable = false;               // a dictionary array whose text would not fit a column
  };

  std::vector<Column> columns_;
  std::vector<std::int64_t> batch_rows_;
  std::set<std::int64_t> utf8_nulls_;  // row counts of all-null Utf8 arrays shared by columns
  // Columns holding an all-null batch after their first dictionary value, with its row count:
  // shared as Utf8 or as dictionary arrays, as the column ends.
  std::set<std::pair<std::size_t, std::int64_t>> nulls_after_dictionary_;
};

struct RecordTypeTable {
  std::string record_type;
  std::vector<std::string> columns;
  // The builders of the columns as far as the widest row has reached (none before the table's
  // builders are made), each of its column's current kind.
  std::vector<ColumnBuilder> builders;
  bool builders_made = false;  // false while the staged rows are held in `young`
  YoungRows young;
  std::uint64_t staged_rows = 0;
  std::uint64_t staged_bytes = 0;
  // Cells the staged rows' batch would hold: a cell per staged row in each column holding a value,
  // plus the nulls staged in columns without one (those become Null arrays and cost nothing). A row
  // that stops short of the columns leaves the builders of the rest behind (lagging): their nulls
  // are materialised only once a value arrives in that column of the batch, so a wide table of short
  // rows stages what its rows hold.
  std::uint64_t staged_cells = 0;
  std::uint64_t given_cells = 0;      // the staged rows' fields (at most one per column each)
  bool lagging = false;               // some builder holds fewer cells than staged_rows
  std::uint64_t valued_columns = 0;   // while lagging: builders holding a value in this batch
  std::vector<std::uint64_t> row_offsets;  // of the staged rows
  std::uint64_t total_rows = 0;            // rows flushed
  std::vector<RecordBatch> batches;        // BatchTarget::keep only
  std::vector<std::vector<std::uint64_t>> batch_row_offsets;
  std::unique_ptr<UnifiedMemory> batch_memory;  // BatchTarget::count only, from the first batch on
  std::unique_ptr<TransmitterTracker> tracker;  // the DET table's, when it declares "Full ID"
  SummaryRule summary_rule = SummaryRule::None;
  std::unique_ptr<const FactColumnPositions> fact_columns;  // tables whose rows feed the header facts
};

RecordTypeTable create_table(std::string record_type, std::vector<std::string> columns);

// InvalidSchema "column text of one batch exceeds 2147483647 bytes".
FcsvError column_overflow();

// Makes the builders of a young table and moves the rows it holds into them.
std::expected<void, FcsvError> make_builders(RecordTypeTable& table);

// Appends one row from its fields (the row's first cells in order, at most one per column);
// `populated_beyond` is the 1-based position of the row's first non-empty field past the columns, 0
// when there is none. The row text's length goes into the staged byte count, the cells it makes the
// builders hold into the staged cell count (while the table is young its rows' fields are held
// instead, and its staged cell count stays 0). Fails on such a field or a column whose text
// outgrows a batch.
std::expected<void, FcsvError> append_row(RecordTypeTable& table, std::span<const std::string_view> fields,
                                          std::size_t populated_beyond, std::size_t rest_bytes, std::uint64_t line);

// The cells appending a row of `fields` to a lagging table adds to its staged cell count: one per
// column holding a value, one per null staged in a column without one, and the cells of the column
// for the rows so far where the row brings the column's first value. Never more than
// valued_columns + fields.size() × (staged_rows + 1).
std::uint64_t row_cells(const RecordTypeTable& table, std::span<const std::string_view> fields);

// Where flush_table puts a batch.
enum class BatchTarget {
  keep,   // in the table's batches (whole-file parse)
  count,  // into the table's memory count, then dropped
  sink,   // to the sink (streaming parse)
};

// Turns the staged rows into a batch and puts it to `target` (`sink` is used only by
// BatchTarget::sink). With `last` (the end of input) the table's builders are let go. Returns the
// batch's memory size, 0 when nothing was staged. `profile` may be null.
std::expected<std::uint64_t, FcsvError> flush_table(RecordTypeTable& table, ParseProfile* profile, BatchTarget target,
                                                    RecordBatchSink* sink = nullptr, bool last = false);

// The table's kept batches brought to one schema.
std::expected<RecordTypeBatches, FcsvError> unify_batches(RecordTypeTable&& table);

}  // namespace corv::fcsv::detail
