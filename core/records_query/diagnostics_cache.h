#pragma once

// Internal to records_query: the receiver-diagnostics metadata (receivers with diagnostic rows,
// their record types, where their rows are, whole-database extents per quantity) and the aggregate
// rows of a range,
// each computed on a miss and kept in a small process-wide cache keyed by the records database
// instance and the project-state generation. Entries are immutable and shared; the caches' mutexes
// are held only for one lookup or one store, never while a statement runs.

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/records_query/query_payloads.h"
#include "core/records_query/query_work.h"

namespace corv::receiver_diagnostics {

using records_query_context::RecordsQueryContext;
using records_query_context::RecordsQueryError;

inline constexpr std::size_t kMetadataCacheLimit = 8;
inline constexpr std::size_t kAggregateCacheLimit = 16;

// Where the rows of one record type whose serial reads as one text are: the stored serials that
// read as it (each one trimmed of spaces), and the files whose rows without a stored serial take the
// file's serial, which reads as it. Ascending and unique each; a filter on these finds exactly the
// rows `serial_expression` finds equal to the text, and both lists are plain column filters the
// engine checks against its zone maps.
struct SerialRows {
  std::vector<std::string> stored_serials;
  std::vector<std::uint32_t> file_ids;
};

struct DiagnosticsMetadata {
  std::vector<std::string> serials;                                     // ascending, unique
  std::map<std::string, std::vector<std::string_view>> record_types_by_serial;
  // By the text `serial_expression` gives (trimmed of spaces only), then by record type.
  std::map<std::string, std::map<std::string_view, SerialRows>, std::less<>> rows_by_serial;
  std::map<std::string, std::pair<double, double>> extents;             // key -> (min, max)
  std::uint64_t extent_query_count = 0;
  std::uint64_t extent_rows_scanned = 0;
};

struct MetadataLoad {
  std::shared_ptr<const DiagnosticsMetadata> metadata;
  bool cache_hit = false;
  double serial_scan_ms = 0;
  double extent_scan_ms = 0;
};

std::expected<MetadataLoad, RecordsQueryError> load_metadata(const RecordsQueryContext& context,
                                                             const records_db::RecordsDb& database,
                                                             duckdb::Connection& connection);

// The number of catalogue quantities (`all_quantities`).
inline constexpr std::size_t kCatalogueSize = 7;
static_assert(kCatalogueSize == payloads::DiagnosticValues::kSlots, "answer rows keep one slot per catalogue quantity");

// One point of one record type's aggregate: per catalogue quantity (its slot, its index in
// `all_quantities`) the smallest and the largest value at that device time, each when seen.
struct AggregatePoint {
  std::int64_t time_micros = 0;
  payloads::DiagnosticValues min_values;
  payloads::DiagnosticValues max_values;
};

// The points of one record type in a range, ascending and unique by time.
using AggregateSeries = std::vector<AggregatePoint>;
using AggregateRows = std::vector<payloads::ReceiverDiagnosticsAggregateRow>;

// The points of every record type that has any, in scan order, folded into the answer rows of the
// range (exposed for tests): one row per device time, ascending, record type "AGGREGATE"; per time,
// in scan order, a value seen first is kept, later ones narrow the minimum or widen the maximum
// (std::min / std::max); rows without any value are left out.
AggregateRows merge_aggregate(std::vector<AggregateSeries> types);

// The most aggregate rows one answer carries: more than any chart draws in pixels across, so the
// band drawn from them is the same, and few enough that the answer stays a few megabytes however
// long the range (millions of device times would otherwise run past what a page can read).
inline constexpr std::size_t kAggregateRowLimit = 4096;

// `rows` (ascending, unique by time, inside [range_start, range_end)) when there are at most `limit`;
// else one row per non-empty bucket of `limit` equal time buckets over the range: the time of the
// bucket's first row, the smallest minimum and the largest maximum of the bucket per quantity
// (exposed for tests).
AggregateRows bound_aggregate(AggregateRows rows, std::int64_t range_start, std::int64_t range_end,
                              std::size_t limit = kAggregateRowLimit);

struct AggregateLoad {
  std::shared_ptr<const AggregateRows> rows;  // never null on success; shared with the cache
  std::uint64_t query_count = 0;
  std::uint64_t rows_scanned = 0;
  bool cache_hit = false;
};

std::expected<AggregateLoad, RecordsQueryError> read_aggregate(const RecordsQueryContext& context,
                                                               const records_db::RecordsDb& database,
                                                               duckdb::Connection& connection,
                                                               const DiagnosticsMetadata& metadata,
                                                               std::int64_t range_start, std::int64_t range_end,
                                                               records_query_runtime::RecordsQueryFamily family,
                                                               records_query_runtime::RecordsQueryToken token);

// Bounded maps, exposed for tests: a store replaces the key's entry, then removes the lowest keys
// until `limit` remain.
template <class Key, class Value>
void store_bounded(std::map<Key, Value>& cache, Key key, Value value, std::size_t limit) {
  cache.insert_or_assign(std::move(key), std::move(value));
  while (cache.size() > limit) cache.erase(cache.begin());
}

}  // namespace corv::receiver_diagnostics
