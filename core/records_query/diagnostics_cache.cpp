#include "core/records_query/diagnostics_cache.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <tuple>

#include "core/records_db/records_db.h"
#include "core/records_query/diagnostic_quantities.h"
#include "fcsv/cell_text.h"

namespace corv::receiver_diagnostics {
namespace {

using records_db::quote_identifier;
using MetadataKey = std::pair<std::uint64_t, std::uint64_t>;
using AggregateKey = std::tuple<std::uint64_t, std::uint64_t, std::int64_t, std::int64_t>;
using AggregateRows = std::shared_ptr<const AggregateSeries>;

constexpr std::array<std::string_view, 3> kScanOrder = {kDiagNextrak, kDiag, kDiagFast};

struct MetadataCache {
  std::mutex mutex;
  std::map<MetadataKey, std::shared_ptr<const DiagnosticsMetadata>> entries;
};
struct AggregateCache {
  std::mutex mutex;
  std::map<AggregateKey, AggregateRows> entries;
};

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

std::string joined_from(std::string_view type) {
  return " FROM " + quote_identifier(type) + " t LEFT JOIN " + quote_identifier(records_db::kProjectFileTable) +
         " f ON f._project_file_id = t._project_file_id";
}

std::expected<std::map<std::string, std::set<std::string_view>>, RecordsQueryError> query_serials(
    duckdb::Connection& connection) {
  std::map<std::string, std::set<std::string_view>> types_by_serial;
  const std::string serial = serial_expression("t");
  for (std::string_view type : kScanOrder) {
    auto prepared = connection.prepare("SELECT DISTINCT " + serial + " AS serial" + joined_from(type) + " WHERE " +
                                       serial + " IS NOT NULL AND trim(" + serial + ") != ''");
    if (!prepared) return std::unexpected(failed("serials", type, prepared.error().message));
    auto result = prepared->execute();
    if (!result) return std::unexpected(failed("serials query", type, result.error().message));
    while (auto chunk = result->next_chunk()) {
      for (idx_t row = 0; row < chunk->size(); ++row) {
        if (!chunk->column(0).is_valid(row)) continue;
        const std::string_view trimmed = fcsv::trim_white_space(chunk->column(0).text(row));
        if (!trimmed.empty()) types_by_serial[std::string(trimmed)].insert(type);
      }
    }
  }
  return types_by_serial;
}

std::map<std::string_view, std::vector<std::string>> serials_by_record_type(const DiagnosticsMetadata& metadata) {
  std::map<std::string_view, std::vector<std::string>> grouped;
  for (const auto& [serial, types] : metadata.record_types_by_serial) {
    for (std::string_view type : types) grouped[type].push_back(serial);
  }
  return grouped;
}

struct QuantityColumns {
  std::vector<const DiagnosticQuantity*> quantities;
  std::string select;  // the min/max items
};

QuantityColumns min_max_items(std::string_view type) {
  QuantityColumns columns;
  for (const DiagnosticQuantity& quantity : all_quantities()) {
    auto expression = quantity_expression(type, quantity);
    if (!expression) continue;
    columns.quantities.push_back(&quantity);
    columns.select += ", min(" + *expression + ") AS " + quote_identifier(std::string(quantity.key) + "_min") +
                      ", max(" + *expression + ") AS " + quote_identifier(std::string(quantity.key) + "_max");
  }
  return columns;
}

std::string placeholders(std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += i ? ", ?" : "?";
  return text;
}

duckdb::Expected<void> bind_serials(duckdb::Prepared& prepared, const std::vector<std::string>& serials) {
  if (prepared.parameter_count() < serials.size()) return std::unexpected(duckdb::Error{"duckdb_bind", "parameter count differs from the serials"});
  for (std::size_t i = 0; i < serials.size(); ++i) {
    if (auto b = prepared.bind_text(i + 1, serials[i]); !b) return b;
  }
  return {};
}

void widen(std::map<std::string, std::pair<double, double>>& extents, std::string_view key, double value) {
  auto [it, inserted] = extents.try_emplace(std::string(key), value, value);
  if (!inserted) {
    it->second.first = std::min(it->second.first, value);
    it->second.second = std::max(it->second.second, value);
  }
}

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

std::size_t catalogue_index(const DiagnosticQuantity& quantity) {
  return static_cast<std::size_t>(&quantity - all_quantities().data());
}

std::expected<TypeAggregate, RecordsQueryError> query_aggregate(duckdb::Connection& connection, std::string_view type,
                                                                const std::vector<std::string>& serials,
                                                                std::int64_t start, std::int64_t end) {
  TypeAggregate aggregate;
  const QuantityColumns columns = min_max_items(type);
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
  if (auto b = records_query::bind_time_bound(*prepared, serials.size() + 1, start); !b) return query_failed(b.error().message);
  if (auto b = records_query::bind_time_bound(*prepared, serials.size() + 2, end); !b) return query_failed(b.error().message);
  auto result = prepared->execute();
  if (!result) return query_failed(result.error().message);
  std::vector<std::size_t> slots;
  for (const DiagnosticQuantity* quantity : columns.quantities) slots.push_back(catalogue_index(*quantity));
  while (auto chunk = result->next_chunk()) {
    const auto times = chunk->column(0).values<std::int64_t>();
    const auto counts = chunk->column(1).values<std::int64_t>();
    for (idx_t row = 0; row < chunk->size(); ++row) {
      aggregate.rows_scanned += static_cast<std::uint64_t>(std::max<std::int64_t>(counts[row], 0));
      AggregatePoint& point = aggregate.points.emplace_back();
      point.time_micros = times[row];
      for (std::size_t i = 0; i < slots.size(); ++i) {
        const auto bit = static_cast<std::uint8_t>(1u << slots[i]);
        if (auto v = cell_to_number(chunk->column(2 + 2 * i), row)) {
          point.min_values[slots[i]] = *v;
          point.min_present |= bit;
        }
        if (auto v = cell_to_number(chunk->column(3 + 2 * i), row)) {
          point.max_values[slots[i]] = *v;
          point.max_present |= bit;
        }
      }
    }
  }
  return aggregate;
}

// Folds `from` into `into` (same time): a value seen first is kept, later ones narrow the minimum
// or widen the maximum with std::min / std::max, in the order the points come.
void fold_point(AggregatePoint& into, const AggregatePoint& from) {
  for (std::size_t i = 0; i < kCatalogueSize; ++i) {
    const auto bit = static_cast<std::uint8_t>(1u << i);
    if (from.min_present & bit) {
      into.min_values[i] = (into.min_present & bit) ? std::min(into.min_values[i], from.min_values[i]) : from.min_values[i];
      into.min_present |= bit;
    }
    if (from.max_present & bit) {
      into.max_values[i] = (into.max_present & bit) ? std::max(into.max_values[i], from.max_values[i]) : from.max_values[i];
      into.max_present |= bit;
    }
  }
}

}  // namespace

std::expected<MetadataLoad, RecordsQueryError> load_metadata(const RecordsQueryContext& context,
                                                             const records_db::RecordsDb& database,
                                                             duckdb::Connection& connection) {
  const MetadataKey key{database.instance_number(), context.state_generation()};
  MetadataCache& cache = metadata_cache();
  {
    std::lock_guard lock(cache.mutex);
    if (auto found = cache.entries.find(key); found != cache.entries.end()) return MetadataLoad{found->second, true, 0, 0};
  }
  MetadataLoad load;
  auto metadata = std::make_shared<DiagnosticsMetadata>();
  const auto t_serials = records_query::Clock::now();
  auto types_by_serial = query_serials(connection);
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
  std::lock_guard lock(cache.mutex);
  store_bounded(cache.entries, key, load.metadata, kMetadataCacheLimit);
  return load;
}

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
  AggregateSeries collected;
  std::size_t contributing = 0;
  auto grouped = serials_by_record_type(metadata);
  for (std::string_view type : kScanOrder) {
    const auto serials = grouped.find(type);
    if (serials == grouped.end()) continue;
    if (auto current = context.ensure_current(family, token); !current) return std::unexpected(current.error());
    auto aggregate = query_aggregate(connection, type, serials->second, range_start, range_end);
    if (!aggregate) return std::unexpected(aggregate.error());
    ++load.query_count;
    load.rows_scanned += aggregate->rows_scanned;
    if (aggregate->points.empty()) continue;
    ++contributing;
    if (collected.empty()) {
      collected = std::move(aggregate->points);
    } else {
      collected.insert(collected.end(), aggregate->points.begin(), aggregate->points.end());
    }
  }
  load.series = std::make_shared<const AggregateSeries>(merge_aggregate(std::move(collected), contributing));
  std::lock_guard lock(cache.mutex);
  store_bounded(cache.entries, key, load.series, kAggregateCacheLimit);
  return load;
}

AggregateSeries merge_aggregate(AggregateSeries points, std::size_t record_types) {
  if (record_types > 1) {
    std::stable_sort(points.begin(), points.end(),
                     [](const AggregatePoint& a, const AggregatePoint& b) { return a.time_micros < b.time_micros; });
  }
  AggregateSeries merged;
  merged.reserve(points.size());
  for (const AggregatePoint& point : points) {
    if (!merged.empty() && merged.back().time_micros == point.time_micros) {
      fold_point(merged.back(), point);
    } else {
      merged.push_back(point);
    }
  }
  std::erase_if(merged, [](const AggregatePoint& p) { return p.min_present == 0 && p.max_present == 0; });
  return merged;
}

std::vector<payloads::ReceiverDiagnosticsAggregateRow> aggregate_answer_rows(const AggregateSeries& series) {
  std::vector<payloads::ReceiverDiagnosticsAggregateRow> rows(series.size());
  for (std::size_t r = 0; r < series.size(); ++r) {
    const AggregatePoint& point = series[r];
    payloads::ReceiverDiagnosticsAggregateRow& row = rows[r];
    row.time_micros = point.time_micros;
    row.record_type = "AGGREGATE";
    row.min_values.present = point.min_present;
    row.min_values.numbers = point.min_values;
    row.max_values.present = point.max_present;
    row.max_values.numbers = point.max_values;
  }
  return rows;
}

}  // namespace corv::receiver_diagnostics
