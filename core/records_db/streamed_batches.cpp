/*
 * Turns parsed text batches into typed engine chunks and appends them to the record tables.
 * Preparation finds the table, maps its columns to the batch by name, and converts each cell,
 * storing null where a cell is blank or unreadable; it touches neither the connection nor the
 * cache. Appending then passes the chunks to one long-lived appender per table, kept in the cache
 * and flushed as rows build up. Closing empties the cache and reports each table's outcome against
 * the file that last appended to it. Nothing here locks the cache, so appending and closing on the
 * same cache must not overlap.
 */
#include "core/records_db/streamed_batches.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "core/json/decimal_text.h"
#include "core/records_db/ingest.h"
#include "fcsv/cell_text.h"

namespace corv::records_db::streamed_batches {

// Private access to the cache for the functions of this file.
struct CacheAccess {
  static duckdb::Connection& connection(RecordAppenderCache& cache) { return *cache.connection_; }
  static auto& appenders(RecordAppenderCache& cache) { return cache.appenders_; }
  static auto& last_file(RecordAppenderCache& cache) { return cache.last_file_; }
  static auto& unflushed_rows(RecordAppenderCache& cache) { return cache.unflushed_rows_; }
};

namespace {

// The rows of one of the engine's row groups.
constexpr std::uint64_t kRowGroupRows = 122'880;

// Gives the in-memory type matching the column type that sql_type declares, so the two switches
// must change together.
duckdb_type engine_type(ColumnType type) {
  switch (type) {
    case ColumnType::text: return DUCKDB_TYPE_VARCHAR;
    case ColumnType::timestamp: return DUCKDB_TYPE_TIMESTAMP;
    case ColumnType::real: return DUCKDB_TYPE_FLOAT;
    case ColumnType::uinteger: return DUCKDB_TYPE_UINTEGER;
    case ColumnType::ubigint: return DUCKDB_TYPE_UBIGINT;
  }
  // Unlike sql_type there is no fallback: a wrong guess would have the fill code write values of
  // one width into a buffer of another.
  std::abort();
}

// The two leading types are the file id and the record offset, matching the start of
// record_table_ddl. DET, with six columns of its own, gets eight types.
std::vector<duckdb_type> chunk_types(const RecordTableDescriptor& table) {
  std::vector<duckdb_type> types{DUCKDB_TYPE_UINTEGER, DUCKDB_TYPE_UBIGINT};
  for (const RecordColumn& column : table.columns) types.push_back(engine_type(column.type));
  return types;
}

// True for 0x21 to 0x7F, bytes that can neither be nor belong to a white space character. Bytes of
// 0x80 and above may be part of one, such as the no-break space, so they count as not plain.
bool plain_ascii_edge(unsigned char c) { return c > 0x20 && c < 0x80; }

// `text` without surrounding Unicode white space; none when nothing is left.
std::optional<std::string_view> trimmed(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // Most of the cost of Unicode trimming is avoided when both ends are plain: "A 1" returns at
  // once with its inner space kept. The result is a view into the input either way.
  if (!plain_ascii_edge(static_cast<unsigned char>(text.front())) ||
      !plain_ascii_edge(static_cast<unsigned char>(text.back()))) {
    text = fcsv::trim_white_space(text);
    if (text.empty()) return std::nullopt;
  }
  return text;
}

// `text` without its commas, in `storage` when it had any.
std::string_view without_commas(std::string_view text, std::string& storage) {
  // The result may point into `storage`, so the caller's string must outlive it and stay unchanged
  // while it is in use.
  if (text.find(',') == std::string_view::npos) return text;
  storage.clear();
  for (const char c : text) {
    if (c != ',') storage += c;
  }
  return storage;
}

// Accepts digits with commas anywhere and one leading plus: "+1,234" gives 1234. A minus sign, a
// decimal point or a second plus gives none.
template <class T>
std::optional<T> convert_unsigned(std::string_view text) {
  std::string storage;
  text = without_commas(text, storage);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // Catches "," and "+", which would otherwise skip the loop and come out as 0.
  if (text.empty()) return std::nullopt;
  T value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const T digit = static_cast<T>(c - '0');
    // Tests before multiplying, so the arithmetic can't wrap. For 32 bits with value 429496729,
    // digit 5 has the limit 429496729 and passes, giving 4294967295; digit 6 has the limit
    // 429496728 and is refused.
    if (value > (std::numeric_limits<T>::max() - digit) / 10) return std::nullopt;
    value = static_cast<T>(value * 10 + digit);
  }
  return value;
}

// One batch column ready for reading row by row: its buffers, and for a dictionary the trimmed text
// of every dictionary value.
class SourceColumn {
 public:
  SourceColumn() = default;
  // Keeps pointers into the array's buffers and views of its dictionary text, so the array must
  // outlive this object.
  explicit SourceColumn(const fcsv::Array& array) {
    if (array.type == fcsv::DataType::Utf8) {
      bind_utf8(array, offsets_, values_);
    } else if (array.type == fcsv::DataType::Dictionary && array.dictionary &&
               array.dictionary->type == fcsv::DataType::Utf8) {
      keys_ = array.values.as<std::int32_t>();
      const fcsv::Array& dictionary = *array.dictionary;
      dictionary_.reserve(static_cast<std::size_t>(dictionary.length));
      for (std::int64_t i = 0; i < dictionary.length; ++i) {
        auto text = cell_text(dictionary, i);
        // Trimming once per dictionary value spares doing it per row. A null or blank value is
        // kept as none, so the keys still line up with their positions.
        dictionary_.push_back(text ? trimmed(*text) : std::nullopt);
      }
    } else {
      return;  // neither kind of text: every cell is none
    }
    present_ = true;
    // Stays null when the array has no nulls, which lets text() skip the bit test.
    validity_ = array.null_count > 0 && !array.validity.empty() ? array.validity.data() : nullptr;
  }

  bool present() const { return present_; }

  // The trimmed text of `row`; none for a null or blank cell.
  std::optional<std::string_view> text(std::int64_t row) const {
    // Validity bits run from the lowest bit of each byte: row 10 is bit 2 of byte 1. This comes
    // first because the key or offsets of a null row need not mean anything.
    if (validity_ != nullptr && ((validity_[row >> 3] >> (row & 7)) & 1) == 0) return std::nullopt;
    if (keys_ != nullptr) {
      const std::int32_t key = keys_[row];
      // A key outside the dictionary reads as a null cell instead of indexing past the end.
      if (key < 0 || static_cast<std::size_t>(key) >= dictionary_.size()) return std::nullopt;
      return dictionary_[static_cast<std::size_t>(key)];
    }
    // There is one more offset than there are rows. Offsets 0, 3, 3 give row 0 three bytes and row
    // 1 none, which trimmed() turns into null.
    const std::int32_t begin = offsets_[row];
    return trimmed(std::string_view(values_ + begin, static_cast<std::size_t>(offsets_[row + 1] - begin)));
  }

 private:
  static void bind_utf8(const fcsv::Array& array, const std::int32_t*& offsets, const char*& values) {
    offsets = array.offsets.as<std::int32_t>();
    values = reinterpret_cast<const char*>(array.values.data());
  }

  bool present_ = false;
  const std::uint8_t* validity_ = nullptr;
  const std::int32_t* offsets_ = nullptr;
  const char* values_ = nullptr;
  const std::int32_t* keys_ = nullptr;
  std::vector<std::optional<std::string_view>> dictionary_;
};

void fill_nulls(duckdb::Vector& out, idx_t rows) {
  for (idx_t i = 0; i < rows; ++i) out.set_null(i);
}

// Chunk row i comes from batch row first + i: with first = 2048, chunk row 0 reads batch row 2048.
void fill_text(const SourceColumn& source, std::int64_t first, idx_t rows, duckdb::Vector& out) {
  for (idx_t i = 0; i < rows; ++i) {
    if (auto text = source.text(first + static_cast<std::int64_t>(i))) {
      out.set_text(i, *text);
    } else {
      out.set_null(i);
    }
  }
}

// Text that `convert` refuses ends as null just like a blank cell, so one bad number does not fail
// the batch.
template <class T, class Convert>
void fill_converted(const SourceColumn& source, std::int64_t first, idx_t rows, std::span<T> values,
                    duckdb::Vector& out, Convert convert) {
  for (idx_t i = 0; i < rows; ++i) {
    std::optional<T> value;
    if (auto text = source.text(first + static_cast<std::int64_t>(i))) value = convert(*text);
    if (value) {
      values[i] = *value;
    } else {
      // Gives the slot a defined value even though the null mark hides it.
      values[i] = T{};
      out.set_null(i);
    }
  }
}

void fill_column(const SourceColumn& source, ColumnType type, std::int64_t first, idx_t rows,
                 duckdb::Vector out) {
  // A column missing from the batch still has to be written, because the chunk carries all the
  // table's columns.
  if (!source.present()) return fill_nulls(out, rows);
  switch (type) {
    case ColumnType::text: return fill_text(source, first, rows, out);
    case ColumnType::timestamp:
      return fill_converted<std::int64_t>(source, first, rows, out.mutable_timestamps(), out,
                                          fcsv::parse_device_time_micros);
    case ColumnType::real: return fill_converted<float>(source, first, rows, out.mutable_values<float>(), out, convert_real);
    case ColumnType::uinteger:
      return fill_converted<std::uint32_t>(source, first, rows, out.mutable_values<std::uint32_t>(), out,
                                           convert_uinteger);
    case ColumnType::ubigint:
      return fill_converted<std::uint64_t>(source, first, rows, out.mutable_values<std::uint64_t>(), out,
                                           convert_ubigint);
  }
}

duckdb::DataChunk build_chunk(const RecordTableDescriptor& table, std::span<const duckdb_type> types,
                              std::span<const SourceColumn> sources, std::uint32_t project_file_id,
                              std::span<const std::uint64_t> offsets, std::int64_t first, idx_t rows) {
  duckdb::DataChunk chunk = duckdb::DataChunk::create(types);
  chunk.set_size(rows);
  auto ids = chunk.column(0).mutable_values<std::uint32_t>();
  std::fill_n(ids.begin(), rows, project_file_id);
  auto record_offsets = chunk.column(1).mutable_values<std::uint64_t>();
  // Reads `rows` entries from `first` on, which is in bounds only because build_record_batch has
  // checked that there is one offset per batch row.
  std::memcpy(record_offsets.data(), offsets.data() + first, rows * sizeof(std::uint64_t));
  for (std::size_t c = 0; c < table.columns.size(); ++c) {
    fill_column(sources[c], table.columns[c].type, first, rows, chunk.column(c + 2));
  }
  return chunk;
}

}  // namespace

// Returns the text untrimmed. Types other than plain or dictionary-encoded text give none, so
// column.text is called only on those two.
std::optional<std::string_view> cell_text(const fcsv::Array& column, std::int64_t row) {
  if (column.type != fcsv::DataType::Utf8 && column.type != fcsv::DataType::Dictionary) return std::nullopt;
  if (column.type == fcsv::DataType::Dictionary &&
      (!column.dictionary || column.dictionary->type != fcsv::DataType::Utf8)) {
    return std::nullopt;
  }
  return column.text(row);
}

// Commas are dropped first, so "1,234.5" is read as 1234.5. Infinities and NaN become none and are
// stored as null.
std::optional<float> convert_real(std::string_view text) {
  std::string storage;
  const auto value = json::read_decimal_float(without_commas(text, storage));
  if (!value || !std::isfinite(*value)) return std::nullopt;
  return *value;
}

std::optional<std::uint32_t> convert_uinteger(std::string_view text) { return convert_unsigned<std::uint32_t>(text); }
std::optional<std::uint64_t> convert_ubigint(std::string_view text) { return convert_unsigned<std::uint64_t>(text); }

std::expected<std::vector<duckdb::DataChunk>, std::string> build_record_batch(
    const RecordTableDescriptor& table, const fcsv::RecordBatch& batch, std::uint32_t project_file_id,
    std::span<const std::uint64_t> record_offsets, std::span<const std::optional<std::size_t>> column_map) {
  const std::string name(table.name);
  // The negative test comes first because the cast would turn a negative count into a huge one.
  if (batch.num_rows < 0 || record_offsets.size() != static_cast<std::size_t>(batch.num_rows)) {
    return std::unexpected(name + " row count does not match record-offset count");
  }
  std::vector<SourceColumn> sources(table.columns.size());
  for (std::size_t c = 0; c < table.columns.size(); ++c) {
    // Skipped columns keep their default SourceColumn, which fill_column writes as nulls.
    if (c >= column_map.size() || !column_map[c] || *column_map[c] >= batch.columns.size()) continue;
    const auto& array = batch.columns[*column_map[c]];
    if (!array) continue;
    // A shorter array would be read past its end by the row loops. A longer one is accepted, and
    // its extra rows are ignored.
    if (array->length < batch.num_rows) {
      return std::unexpected("duckdb " + name + " arrow batch: column " + std::string(table.columns[c].name) +
                             " has " + std::to_string(array->length) + " rows, the batch " +
                             std::to_string(batch.num_rows));
    }
    sources[c] = SourceColumn(*array);
  }
  const std::vector<duckdb_type> types = chunk_types(table);
  const auto capacity = static_cast<std::int64_t>(duckdb::DataChunk::capacity());
  std::vector<duckdb::DataChunk> chunks;
  // Rounds up: with a capacity of 2048, 5000 rows need 3 chunks, of 2048, 2048 and 904 rows.
  chunks.reserve(static_cast<std::size_t>((batch.num_rows + capacity - 1) / capacity));
  for (std::int64_t first = 0; first < batch.num_rows; first += capacity) {
    const auto rows = static_cast<idx_t>(std::min(capacity, batch.num_rows - first));
    chunks.push_back(build_chunk(table, types, sources, project_file_id, record_offsets, first, rows));
  }
  return chunks;
}

// An unknown record type or an empty batch gives an empty optional, not an error, so callers must
// tell "nothing to append" from failure. The chunks are complete on return, but the result still
// points to the static table descriptor.
std::expected<std::optional<PreparedRecordBatch>, std::string> prepare_record_batch(
    std::string_view record_type, const fcsv::RecordBatch& batch, std::span<const std::uint64_t> record_offsets,
    std::uint32_t project_file_id) {
  const RecordTableDescriptor* table = record_table_descriptor(record_type);
  if (table == nullptr || batch.num_rows == 0) return std::nullopt;
  std::vector<std::optional<std::size_t>> column_map;
  column_map.reserve(table->columns.size());
  for (const RecordColumn& column : table->columns) {
    // Without a schema nothing can be matched, and all the record columns load as null.
    column_map.push_back(batch.schema ? batch.schema->field_index(column.name) : std::nullopt);
  }
  const auto start = IngestClock::now();
  auto chunks = build_record_batch(*table, batch, project_file_id, record_offsets, column_map);
  if (!chunks) return std::unexpected(std::move(chunks.error()));
  PreparedRecordBatch prepared;
  prepared.table = table;
  prepared.chunks = std::move(*chunks);
  prepared.row_count = static_cast<std::uint64_t>(batch.num_rows);
  prepared.arrow_convert_ms = elapsed_ms(start);
  return prepared;
}

// An error leaves earlier chunks of the batch with the appender; nothing is taken back here. The
// open time is nonzero only for the call that creates the table's appender.
std::expected<AppendTimes, std::string> append_record_batch(RecordAppenderCache& cache,
                                                            const PreparedRecordBatch& batch,
                                                            std::size_t file_index) {
  const std::string_view table = batch.table->name;
  auto& appenders = CacheAccess::appenders(cache);
  AppendTimes times;
  auto found = appenders.find(table);
  if (found == appenders.end()) {
    const auto start = IngestClock::now();
    auto appender = CacheAccess::connection(cache).appender(table, "main");
    if (!appender) return std::unexpected("duckdb " + std::string(table) + " appender: " + appender.error().message);
    times.appender_open_ms = elapsed_ms(start);
    found = appenders.emplace(std::string(table), std::move(*appender)).first;
  }
  // Set before appending, so an error that surfaces only at close is reported against the latest
  // file to use this table.
  CacheAccess::last_file(cache).insert_or_assign(std::string(table), file_index);
  const auto start = IngestClock::now();
  for (const duckdb::DataChunk& chunk : batch.chunks) {
    if (auto appended = found->second.append(chunk); !appended) {
      return std::unexpected("duckdb append " + std::string(table) + " record batch: " + appended.error().message);
    }
  }
  // Each row group's worth of rows goes on to the table at once, on this appending thread beside
  // the parse, rather than piling up in the appender for the file's close, when the parse has ended
  // and waits for it.
  auto& unflushed = CacheAccess::unflushed_rows(cache)[std::string(table)];
  unflushed += batch.row_count;
  // The count resets to zero and does not carry the excess: batches of 50,000 rows reach 150,000
  // on the third, flush, and start again from 0.
  if (unflushed >= kRowGroupRows) {
    unflushed = 0;
    if (auto flushed = found->second.flush(); !flushed) {
      return std::unexpected("duckdb append " + std::string(table) + " record batch: " + flushed.error().message);
    }
  }
  times.append_ms = elapsed_ms(start);
  return times;
}

// Closing writes out rows still held by the appenders, so errors can first show up here.
std::vector<CloseReport> close_all_appenders(RecordAppenderCache& cache) {
  // Taking the appenders out first leaves the cache empty, so a later append opens new ones
  // instead of using closed ones.
  auto appenders = std::exchange(CacheAccess::appenders(cache), {});
  CacheAccess::unflushed_rows(cache).clear();
  auto& last_file = CacheAccess::last_file(cache);
  std::vector<CloseReport> reports;
  for (auto& [table, appender] : appenders) {
    const auto start = IngestClock::now();
    auto closed = appender.close();
    const double close_ms = elapsed_ms(start);
    if (auto last = last_file.find(table); last != last_file.end()) {
      reports.push_back(CloseReport{last->second, close_ms, std::nullopt});
      // A failure is recorded and the loop goes on, so the other tables' appenders are still
      // closed.
      if (!closed) reports.back().error = "duckdb append " + table + " record batch: " + closed.error().message;
      last_file.erase(last);
    }
  }
  return reports;
}

}  // namespace corv::records_db::streamed_batches
