#pragma once

// Converting the parser's text batches into the typed columns of the record tables, and appending
// them. `prepare_record_batch` touches no shared state and runs on any number of workers at once;
// an appender cache belongs to one connection and is used by one thread at a time.
//
// A typed batch is a list of engine chunks (at most duckdb::DataChunk::capacity() rows each) whose
// columns are, in table order, `_project_file_id` (UINTEGER, the same in every row),
// `_file_record_offset` (UBIGINT, the row's record offset) and the descriptor's columns typed as the
// table declares them (VARCHAR, TIMESTAMP, FLOAT, UINTEGER, UBIGINT). Every cell is trimmed of
// Unicode white space first; blank text and text that does not convert become NULL, never an error:
//   TEXT       the trimmed text
//   TIMESTAMP  a UTC device time ("YYYY-MM-DD HH:MM:SS[.ffffff...]", "T" or blank between)
//   REAL       commas removed, then a decimal number (sign, digits, point, exponent; inf and nan
//              read but, like overflow, stored as NULL) rounded to the nearest 32-bit float
//   UINTEGER   commas removed, then an optional "+" and decimal digits within 32 bits
//   UBIGINT    the same within 64 bits
// A table column that the batch lacks is NULL in every row; batch columns the table lacks are
// ignored.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/duckdb/db.h"
#include "core/records_db/records_db.h"
#include "fcsv/record_batch.h"

namespace corv::records_db::streamed_batches {

// One converted batch, ready to append.
struct PreparedRecordBatch {
  const RecordTableDescriptor* table = nullptr;  // the record type's table
  std::vector<duckdb::DataChunk> chunks;         // the rows in order, in full chunks but the last
  std::uint64_t row_count = 0;
  double arrow_convert_ms = 0;  // time spent building `chunks`
};

// The batch of `record_type` converted for its table; nothing when the type has no table (exact,
// case-sensitive names) or the batch has no rows. Fails with "{table} row count does not match
// record-offset count" or "duckdb {table} arrow batch: {reason}" (a column shorter than the batch).
std::expected<std::optional<PreparedRecordBatch>, std::string> prepare_record_batch(
    std::string_view record_type, const fcsv::RecordBatch& batch, std::span<const std::uint64_t> record_offsets,
    std::uint32_t project_file_id);

// The chunks of `batch` for `table`. `column_map` gives, per descriptor column, the index of the
// batch column of exactly that name, or none.
std::expected<std::vector<duckdb::DataChunk>, std::string> build_record_batch(
    const RecordTableDescriptor& table, const fcsv::RecordBatch& batch, std::uint32_t project_file_id,
    std::span<const std::uint64_t> record_offsets, std::span<const std::optional<std::size_t>> column_map);

// Cell readers. `cell_text` gives none for a null cell and for a column that is neither Utf8 nor
// Dictionary; the converters take text already trimmed.
std::optional<std::string_view> cell_text(const fcsv::Array& column, std::int64_t row);
std::optional<float> convert_real(std::string_view text);
std::optional<std::uint32_t> convert_uinteger(std::string_view text);
std::optional<std::uint64_t> convert_ubigint(std::string_view text);

// The open appenders of one run, one per table, kept across batches and files until closed. Used by
// one thread, which holds `connection`.
class RecordAppenderCache {
 public:
  explicit RecordAppenderCache(duckdb::Connection& connection) : connection_(&connection) {}

  std::size_t open_appenders() const { return appenders_.size(); }

 private:
  friend struct CacheAccess;
  duckdb::Connection* connection_;
  std::map<std::string, duckdb::Appender, std::less<>> appenders_;
  // Table -> index of the file whose batch that table's appender received last.
  std::map<std::string, std::size_t, std::less<>> last_file_;
  // Table -> rows appended since that table's appender was last flushed.
  std::map<std::string, std::uint64_t, std::less<>> unflushed_rows_;
};

struct AppendTimes {
  double appender_open_ms = 0;  // 0 when the table's appender was already open
  double append_ms = 0;
};

// Appends `batch` of the file at `file_index`, opening the table's appender when none is open.
// Fails with "duckdb {table} appender: {error}" or "duckdb append {table} record batch: {error}".
std::expected<AppendTimes, std::string> append_record_batch(RecordAppenderCache& cache,
                                                            const PreparedRecordBatch& batch,
                                                            std::size_t file_index);

struct CloseReport {
  std::size_t file_index;  // the file whose batch the closed appender received last
  double close_ms = 0;
  // "duckdb append {table} record batch: {error}" when the final flush failed, so that rows handed
  // to the appender never reached the table.
  std::optional<std::string> error;
};

// Closes (and so flushes) every open appender; the cache is empty afterwards. Each report says
// whether its final flush reached the table.
std::vector<CloseReport> close_all_appenders(RecordAppenderCache& cache);

}  // namespace corv::records_db::streamed_batches
