/*
 * Answers two questions about the diagnostic tables, from memory where possible and otherwise by
 * SQL: which serials exist, with their record types and value extents, and what the minima and
 * maxima per time are over a range. load_metadata comes first, because read_aggregate queries only
 * the serials its result lists per type. Aggregates are read type by type, merged by time and
 * folded into buckets before they are stored. Both caches are shared by the whole process, keyed
 * by database instance and state generation, and guarded by a mutex each, which is not held while
 * SQL runs.
 */
#include "core/records_query/diagnostics_cache.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <tuple>

#include "core/records_db/records_db.h"
#include "core/records_query/diagnostic_quantities.h"
#include "core/records_query/time_arithmetic.h"
#include "fcsv/cell_text.h"

namespace corv::receiver_diagnostics {
namespace {

using records_db::placeholders;
using records_db::quote_identifier;
using MetadataKey = std::pair<std::uint64_t, std::uint64_t>;
using AggregateKey = std::tuple<std::uint64_t, std::uint64_t, std::int64_t, std::int64_t>;

// Besides the order of the scans, this fixes the order in which merge_aggregate folds points of
// equal time.
constexpr std::array<std::string_view, 3> kScanOrder = {kDiagNextrak, kDiag, kDiagFast};

// Entries are shared pointers to const data, so a caller can go on reading one without the lock,
// even after it has been dropped from the map.
struct MetadataCache {
  std::mutex mutex;
  std::map<MetadataKey, std::shared_ptr<const DiagnosticsMetadata>> entries;
};
struct AggregateCache {
  std::mutex mutex;
  std::map<AggregateKey, std::shared_ptr<const AggregateRows>> entries;
};

// A function-local static is built on first use, and the language guarantees that this happens
// once even when threads race to it.
MetadataCache& metadata_cache() {
  static MetadataCache cache;
  return cache;
}
AggregateCache& aggregate_cache() {
  static AggregateCache cache;
  return cache;
}

RecordsQueryError failed(std::string_view what, std::string_view type, const std::string& message) {
  return RecordsQueryError::failed("receiver_diagnostics " + std::string(what) + " " + std::string(type) + ": " + message);
}

// The aliases t and f are the ones quantity_expression and serial_expression write into their
// text, so they must not change here alone. The LEFT JOIN keeps rows without a project file, which
// may still have a stored serial.
std::string joined_from(std::string_view type) {
  return " FROM " + quote_identifier(type) + " t LEFT JOIN " + quote_identifier(records_db::kProjectFileTable) +
         " f ON f._project_file_id = t._project_file_id";
}

// The serial each project file gives its rows without a stored one (as `serial_expression` reads it:
// trimmed of spaces, none when blank).
std::expected<std::map<std::uint32_t, std::optional<std::string>>, RecordsQueryError> query_file_serials(
    duckdb::Connection& connection) {
  std::map<std::uint32_t, std::optional<std::string>> serials;
  auto result = connection.query("SELECT _project_file_id, NULLIF(trim(receiver_serial), '') FROM " +
                                 quote_identifier(records_db::kProjectFileTable));
  if (!result) return std::unexpected(failed("serials", records_db::kProjectFileTable, result.error().message));
  while (auto chunk = result->next_chunk()) {
    const auto ids = chunk->column(0).values<std::uint32_t>();
    for (idx_t row = 0; row < chunk->size(); ++row) {
      serials[ids[row]] = chunk->column(1).is_valid(row) ? std::optional(std::string(chunk->column(1).text(row))) : std::nullopt;
    }
  }
  return serials;
}

// Expects the vector to be sorted already and keeps it so, without duplicates: a value equal to
// the one at the insertion point is dropped.
template <class T>
void insert_sorted(std::vector<T>& values, T value) {
  const auto at = std::lower_bound(values.begin(), values.end(), value);
  if (at == values.end() || *at != value) values.insert(at, std::move(value));
}

// Every serial of the diagnostic tables, with its record types (by the serial trimmed of white
// space) and where its rows are (by the serial as the rows statement compares it). One pass per
// table over its stored serials and, for rows without one, their files; the files' serials come
// from the project-file table.
std::expected<std::map<std::string, std::set<std::string_view>>, RecordsQueryError> query_serials(
    duckdb::Connection& connection, DiagnosticsMetadata& metadata) {
  // Read first, because the table scans below look up the file's serial for each row that stores
  // none.
  auto file_serials = query_file_serials(connection);
  if (!file_serials) return std::unexpected(file_serials.error());
  std::map<std::string, std::set<std::string_view>> types_by_serial;
  const std::string stored = quote_identifier("Serial Number");
  const std::string id = quote_identifier(records_db::kProjectFileIdColumn);
  for (std::string_view type : kScanOrder) {
    // The outer CASEs blank whichever of stored text and file id is not needed, so that DISTINCT
    // can collapse the rows. A thousand rows storing the same serial across four files come back
    // as one row, and a thousand rows without a serial from those files come back as four.
    auto result = connection.query("SELECT DISTINCT CASE WHEN row_serial IS NOT NULL THEN stored END, row_serial, "
                                   "CASE WHEN row_serial IS NULL THEN file_id END FROM (SELECT " + stored +
                                   " AS stored, NULLIF(trim(" + stored + "), '') AS row_serial, " + id +
                                   " AS file_id FROM " + quote_identifier(type) + ")");
    if (!result) return std::unexpected(failed("serials query", type, result.error().message));
    while (auto chunk = result->next_chunk()) {
      const duckdb::Vector stored_serials = chunk->column(0);
      const duckdb::Vector row_serials = chunk->column(1);
      const duckdb::Vector files = chunk->column(2);
      for (idx_t row = 0; row < chunk->size(); ++row) {
        std::string serial;
        // A valid trimmed serial implies a stored text, so that column needs no check of its own.
        // Different spellings meet under one key: '123' and ' 123 ' are both listed as stored
        // serials of 123.
        if (row_serials.is_valid(row)) {
          serial = std::string(row_serials.text(row));
          insert_sorted(metadata.rows_by_serial[serial][type].stored_serials, std::string(stored_serials.text(row)));
        } else {
          const auto file = file_serials->find(files.values<std::uint32_t>()[row]);
          // Rows whose file is unknown or has a blank serial cannot be assigned to a receiver and
          // are left out.
          if (file == file_serials->end() || !file->second) continue;
          serial = *file->second;
          insert_sorted(metadata.rows_by_serial[serial][type].file_ids, file->first);
        }
        const std::string_view trimmed = fcsv::trim_white_space(serial);
        // A serial with nothing left after this trim keeps its entry in rows_by_serial but is not
        // listed as a receiver.
        if (!trimmed.empty()) types_by_serial[std::string(trimmed)].insert(type);
      }
    }
  }
  return types_by_serial;
}

// Inverts the map from serial to types. It uses the types already narrowed by
// record_types_for_serial, so a serial with DIAG_NEXTRAK rows is not looked up in the other two
// tables. A type that no serial uses gets no key.
std::map<std::string_view, std::vector<std::string>> serials_by_record_type(const DiagnosticsMetadata& metadata) {
  std::map<std::string_view, std::vector<std::string>> grouped;
  for (const auto& [serial, types] : metadata.record_types_by_serial) {
    for (std::string_view type : types) grouped[type].push_back(serial);
  }
  return grouped;
}

// The two members run in step: quantity number i owns the items 2i (minimum) and 2i + 1 (maximum)
// of the select text.
struct QuantityColumns {
  std::vector<const DiagnosticQuantity*> quantities;
  std::string select;  // the min/max items
};

// Each item starts with a comma, so the text must follow at least one other select column.
// Quantities the type lacks are skipped, so a position here is not a catalogue slot.
QuantityColumns min_max_items(std::string_view type) {
  QuantityColumns columns;
  for (const DiagnosticQuantity& quantity : all_quantities()) {
    auto expression = quantity_expression(type, quantity);
    if (!expression) continue;
    // The loop variable is a reference, so this is the address of the catalogue entry itself.
    // catalogue_index needs exactly that; the address of a copy would not do.
    columns.quantities.push_back(&quantity);
    columns.select += ", min(" + *expression + ") AS " + quote_identifier(std::string(quantity.key) + "_min") +
                      ", max(" + *expression + ") AS " + quote_identifier(std::string(quantity.key) + "_max");
  }
  return columns;
}

// Binds the serials as parameters 1 to n. More parameters than serials are accepted, because the
// aggregate statement has two time bounds after them.
duckdb::Expected<void> bind_serials(duckdb::Prepared& prepared, const std::vector<std::string>& serials) {
  if (prepared.parameter_count() < serials.size()) return std::unexpected(duckdb::Error{"duckdb_bind", "parameter count differs from the serials"});
  for (std::size_t i = 0; i < serials.size(); ++i) {
    if (auto b = prepared.bind_text(i + 1, serials[i]); !b) return b;
  }
  return {};
}

void widen(std::map<std::string, std::pair<double, double>>& extents, std::string_view key, double value) {
  // The first value of a key becomes both ends of its extent, and later ones only stretch it: 4
  // gives (4, 4), and a following 9 gives (4, 9).
  auto [it, inserted] = extents.try_emplace(std::string(key), value, value);
  if (!inserted) {
    it->second.first = std::min(it->second.first, value);
    it->second.second = std::max(it->second.second, value);
  }
}

// Runs one statement per record type and widens shared extents, so a quantity found in several
// tables ends with the range over all of them. Rows without a time are left out here just as in
// the aggregate query.
std::expected<void, RecordsQueryError> query_extents(duckdb::Connection& connection, DiagnosticsMetadata& metadata) {
  for (const auto& [type, serials] : serials_by_record_type(metadata)) {
    const QuantityColumns columns = min_max_items(type);
    if (columns.quantities.empty()) continue;
    auto prepared = connection.prepare("SELECT count(*) AS row_count" + columns.select + joined_from(type) + " WHERE " +
                                       serial_expression("t") + " IN (" + placeholders(serials.size()) + ") AND t." +
                                       quote_identifier(records_db::kDeviceTimeColumn) + " IS NOT NULL");
    if (!prepared) return std::unexpected(failed("extents", type, prepared.error().message));
    ++metadata.extent_query_count;
    if (auto b = bind_serials(*prepared, serials); !b) return std::unexpected(failed("extents query", type, b.error().message));
    auto result = prepared->execute();
    if (!result) return std::unexpected(failed("extents query", type, result.error().message));
    auto chunk = result->next_chunk();
    if (!chunk || chunk->size() == 0) return std::unexpected(failed("extents query", type, "no row"));
    metadata.extent_rows_scanned += static_cast<std::uint64_t>(std::max<std::int64_t>(chunk->column(0).values<std::int64_t>()[0], 0));
    for (std::size_t i = 0; i < columns.quantities.size(); ++i) {
      // Column 0 is the row count, so quantity i has its minimum at 1 + 2i and its maximum at 2 +
      // 2i; for i = 2 these are columns 5 and 6. Both are NULL when the quantity has no values,
      // and its key is then left untouched.
      for (idx_t column : {1 + 2 * i, 2 + 2 * i}) {
        if (auto value = cell_to_number(chunk->column(column), 0)) widen(metadata.extents, columns.quantities[i]->key, *value);
      }
    }
  }
  return {};
}

struct TypeAggregate {
  AggregateSeries points;
  std::uint64_t rows_scanned = 0;
};

// Works by pointer distance, so the argument must be an element of the catalogue. An equal copy
// held elsewhere would give a meaningless index.
std::size_t catalogue_index(const DiagnosticQuantity& quantity) {
  return static_cast<std::size_t>(&quantity - all_quantities().data());
}

// Gives one point for each distinct time of one record type in [start, end), in ascending order.
// merge_aggregate relies on that order and on there being no repeated times.
std::expected<TypeAggregate, RecordsQueryError> query_aggregate(duckdb::Connection& connection, std::string_view type,
                                                                const std::vector<std::string>& serials,
                                                                std::int64_t start, std::int64_t end) {
  TypeAggregate aggregate;
  const QuantityColumns columns = min_max_items(type);
  // Without serials the statement would contain an empty IN list, so the empty aggregate is
  // returned instead.
  if (serials.empty() || columns.quantities.empty()) return aggregate;
  const std::string time = quote_identifier(records_db::kDeviceTimeColumn);
  auto prepared = connection.prepare("SELECT epoch_us(t." + time + ") AS time_micros, count(*) AS row_count" +
                                     columns.select + joined_from(type) + " WHERE " + serial_expression("t") + " IN (" +
                                     placeholders(serials.size()) + ") AND t." + time + " IS NOT NULL AND t." + time +
                                     " >= make_timestamp(?) AND t." + time +
                                     " < make_timestamp(?) GROUP BY time_micros ORDER BY time_micros");
  if (!prepared) return std::unexpected(RecordsQueryError::failed("receiver_diagnostics aggregate " + std::string(type) + ": " + prepared.error().message));
  auto query_failed = [&](const std::string& message) { return std::unexpected(RecordsQueryError::failed("receiver_diagnostics aggregate " + std::string(type) + " query: " + message)); };
  if (auto b = bind_serials(*prepared, serials); !b) return query_failed(b.error().message);
  // Placeholders are numbered as they appear in the text, serials first: with three serials the
  // start is parameter 4 and the end is parameter 5.
  if (auto b = records_query::bind_time_bound(*prepared, serials.size() + 1, start); !b) return query_failed(b.error().message);
  if (auto b = records_query::bind_time_bound(*prepared, serials.size() + 2, end); !b) return query_failed(b.error().message);
  auto result = prepared->execute();
  if (!result) return query_failed(result.error().message);
  // Maps positions in this type's select list to catalogue slots, since types lack different
  // quantities. DIAG_NEXTRAK has no noise in mV, so its slots are 0, 2, 3, 4, 5 and 6.
  std::vector<std::size_t> slots;
  for (const DiagnosticQuantity* quantity : columns.quantities) slots.push_back(catalogue_index(*quantity));
  // The result is materialized: its points are laid out once, not copied on every growth.
  aggregate.points.reserve(result->row_count());
  while (auto chunk = result->next_chunk()) {
    const auto times = chunk->column(0).values<std::int64_t>();
    const auto counts = chunk->column(1).values<std::int64_t>();
    // Each column's view is taken once per chunk: taking one asks the engine for its type.
    std::vector<duckdb::Vector> extremes;
    // Time and row count take columns 0 and 1, so extremes[2i] is the minimum and extremes[2i + 1]
    // the maximum of quantity i.
    for (idx_t column = 2; column < 2 + 2 * slots.size(); ++column) extremes.push_back(chunk->column(column));
    for (idx_t row = 0; row < chunk->size(); ++row) {
      aggregate.rows_scanned += static_cast<std::uint64_t>(std::max<std::int64_t>(counts[row], 0));
      // A point is added even if all its values turn out NULL, because its rows still count as
      // scanned. merge_aggregate drops the row if no other type adds a value at that time.
      AggregatePoint& point = aggregate.points.emplace_back();
      point.time_micros = times[row];
      for (std::size_t i = 0; i < slots.size(); ++i) {
        if (auto v = cell_to_number(extremes[2 * i], row)) point.min_values.set(slots[i], *v);
        if (auto v = cell_to_number(extremes[2 * i + 1], row)) point.max_values.set(slots[i], *v);
      }
    }
  }
  return aggregate;
}

// Folds `from` into `into` (same time, or same bucket): a value seen first is kept, later ones
// narrow the minimum or widen the maximum with std::min / std::max, in the order the points come.
template <class From>
void fold_point(payloads::ReceiverDiagnosticsAggregateRow& into, const From& from) {
  for (std::size_t i = 0; i < kCatalogueSize; ++i) {
    if (from.min_values.has(i)) {
      const double value = from.min_values.numbers[i];
      // The check keeps an unset slot's number out of the comparison; otherwise it could pass for
      // a real minimum. A slot unset on both sides stays unset.
      into.min_values.set(i, into.min_values.has(i) ? std::min(into.min_values.numbers[i], value) : value);
    }
    if (from.max_values.has(i)) {
      const double value = from.max_values.numbers[i];
      into.max_values.set(i, into.max_values.has(i) ? std::max(into.max_values.numbers[i], value) : value);
    }
  }
}

}  // namespace

std::expected<MetadataLoad, RecordsQueryError> load_metadata(const RecordsQueryContext& context,
                                                             const records_db::RecordsDb& database,
                                                             duckdb::Connection& connection) {
  // A new state generation makes a new key, so results from an earlier state are not found again.
  const MetadataKey key{database.instance_number(), context.state_generation()};
  MetadataCache& cache = metadata_cache();
  {
    std::lock_guard lock(cache.mutex);
    // A hit reports zero scan times, as nothing was scanned for this call.
    if (auto found = cache.entries.find(key); found != cache.entries.end()) return MetadataLoad{found->second, true, 0, 0};
  }
  MetadataLoad load;
  auto metadata = std::make_shared<DiagnosticsMetadata>();
  const auto t_serials = records_query::Clock::now();
  // Fills rows_by_serial in the metadata directly but returns the types separately. The loop below
  // must store them before query_extents runs, because the extents are grouped by
  // record_types_by_serial.
  auto types_by_serial = query_serials(connection, *metadata);
  if (!types_by_serial) return std::unexpected(types_by_serial.error());
  for (const auto& [serial, types] : *types_by_serial) {
    metadata->serials.push_back(serial);
    metadata->record_types_by_serial[serial] = record_types_for_serial(types);
  }
  load.serial_scan_ms = records_query_context::elapsed_ms(t_serials);
  const auto t_extents = records_query::Clock::now();
  if (auto extents = query_extents(connection, *metadata); !extents) return std::unexpected(extents.error());
  load.extent_scan_ms = records_query_context::elapsed_ms(t_extents);
  load.metadata = metadata;
  // The lock is taken again only to store the entry. Two threads that miss together may both do
  // the scans, which costs time but does not block other readers. A failure above returns before
  // this point, so errors are not cached.
  std::lock_guard lock(cache.mutex);
  store_bounded(cache.entries, key, load.metadata, kMetadataCacheLimit);
  return load;
}

// The metadata is not part of the cache key, so it must belong to the same database instance and
// state generation as the call. Otherwise its aggregate would be stored under a key that other
// callers trust.
std::expected<AggregateLoad, RecordsQueryError> read_aggregate(const RecordsQueryContext& context,
                                                               const records_db::RecordsDb& database,
                                                               duckdb::Connection& connection,
                                                               const DiagnosticsMetadata& metadata,
                                                               std::int64_t range_start, std::int64_t range_end,
                                                               records_query_runtime::RecordsQueryFamily family,
                                                               records_query_runtime::RecordsQueryToken token) {
  const AggregateKey key{database.instance_number(), context.state_generation(), range_start, range_end};
  AggregateCache& cache = aggregate_cache();
  {
    std::lock_guard lock(cache.mutex);
    if (auto found = cache.entries.find(key); found != cache.entries.end()) {
      return AggregateLoad{found->second, 0, 0, true};
    }
  }
  AggregateLoad load;
  std::vector<AggregateSeries> types;
  auto grouped = serials_by_record_type(metadata);
  for (std::string_view type : kScanOrder) {
    const auto serials = grouped.find(type);
    if (serials == grouped.end()) continue;
    // Each type is a scan of its own, so currency is checked before each one. An outdated request
    // ends here and stores nothing, not even the types already read.
    if (auto current = context.ensure_current(family, token); !current) return std::unexpected(current.error());
    auto aggregate = query_aggregate(connection, type, serials->second, range_start, range_end);
    if (!aggregate) return std::unexpected(aggregate.error());
    ++load.query_count;
    load.rows_scanned += aggregate->rows_scanned;
    if (!aggregate->points.empty()) types.push_back(std::move(aggregate->points));
  }
  // Rows are reduced before they are stored, so the cache holds the bounded form. The bucket width
  // depends on the range, which is why both ends are in the key.
  load.rows = std::make_shared<const AggregateRows>(bound_aggregate(merge_aggregate(std::move(types)), range_start, range_end));
  std::lock_guard lock(cache.mutex);
  store_bounded(cache.entries, key, load.rows, kAggregateCacheLimit);
  return load;
}

// Merges the series by time; each must be ascending without repeated times. Series at 10, 30 and
// 10, 20 give rows at 10, 20 and 30, the first folded from both.
AggregateRows merge_aggregate(std::vector<AggregateSeries> types) {
  std::size_t total = 0;
  for (const AggregateSeries& points : types) total += points.size();
  AggregateRows merged;
  merged.reserve(total);
  // The next point of each type; at each step the earliest time, folded from the types in order.
  std::vector<std::size_t> next(types.size(), 0);
  for (;;) {
    bool any = false;
    std::int64_t time = 0;
    for (std::size_t t = 0; t < types.size(); ++t) {
      if (next[t] == types[t].size()) continue;
      const std::int64_t candidate = types[t][next[t]].time_micros;
      // The any flag admits the first candidate whatever its value, so the initial 0 does not act
      // as a time and negative times merge correctly.
      if (!any || candidate < time) time = candidate;
      any = true;
    }
    if (!any) break;
    bool started = false;
    // At least one series stands at the chosen time, so each round moves a position forward and
    // the outer loop ends. It also means a row has been added by the time merged.back() is read
    // below.
    for (std::size_t t = 0; t < types.size(); ++t) {
      if (next[t] == types[t].size() || types[t][next[t]].time_micros != time) continue;
      const AggregatePoint& point = types[t][next[t]++];
      if (!started) {
        payloads::ReceiverDiagnosticsAggregateRow& row = merged.emplace_back();
        row.time_micros = time;
        row.record_type = "AGGREGATE";
        row.min_values = point.min_values;
        row.max_values = point.max_values;
        started = true;
      } else {
        fold_point(merged.back(), point);
      }
    }
    // Drops a time at which every value was NULL, so no row without values reaches the answer.
    if (merged.back().min_values.empty() && merged.back().max_values.empty()) merged.pop_back();
  }
  return merged;
}

// Rows must be in ascending time and lie inside the range. Few enough rows come back unchanged; so
// do rows with a limit of 0, which could not be divided by, or with an empty or reversed range.
AggregateRows bound_aggregate(AggregateRows rows, std::int64_t range_start, std::int64_t range_end, std::size_t limit) {
  if (rows.size() <= limit || limit == 0 || range_end <= range_start) return rows;
  // The span of any range fits 64 unsigned bits exactly, and so does every offset into it.
  const std::uint64_t span = time_arithmetic::span_micros(range_start, range_end);
  // Rounded up so that there are at most limit buckets. A span of 10 with limit 4 gives width 3
  // and buckets 0 to 3, where width 2 would give five. Adding 1 after the division avoids the
  // overflow that adding limit - 1 to a huge span could cause.
  const std::uint64_t width = span / limit + (span % limit != 0 ? 1 : 0);
  const auto bucket_of = [&](std::int64_t time) { return time_arithmetic::span_micros(range_start, time) / width; };
  AggregateRows bounded;
  bounded.reserve(limit);
  std::uint64_t current = 0;
  for (auto& row : rows) {
    const std::uint64_t bucket = bucket_of(row.time_micros);
    // Comparing with the previous bucket is enough because the rows come in time order. The empty
    // test is needed since current starts at 0, which may also be the first row's bucket.
    if (bounded.empty() || bucket != current) {
      current = bucket;
      // The row keeps the time of its first point, not the start of the bucket: with width 3 from
      // 0, times 4 and 5 share bucket 1 and give one row at 4. Buckets without points give no row.
      bounded.push_back(std::move(row));
    } else {
      fold_point(bounded.back(), row);
    }
  }
  return bounded;
}

}  // namespace corv::receiver_diagnostics
