#pragma once

// Time buckets over detections and the choice between the raw `DET` rows and the hourly or daily
// detection roll-ups. A query may read a roll-up when its range (and, for bucketed queries, its
// bucket grid) falls on whole hours or days and the roll-up table exists. The presence tests run on
// the caller's leased connection, given the records database it belongs to. The answers for a
// read-only file handle are kept per handle instance (its tables never change; a replaced or
// republished database is a new instance and is looked up afresh); other handles are looked up on
// every call.
//
// Times are signed 64-bit microseconds since the Unix epoch; ranges are half-open [start, end).
// Alignment is exact divisibility, negative values included.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/duckdb/db.h"
#include "core/records_query_context/records_query_context.h"

namespace corv::map_query {

using records_query_context::RecordsQueryError;

inline constexpr std::int64_t kHourMicros = 3'600'000'000;
inline constexpr std::int64_t kDayMicros = 86'400'000'000;

enum class DetRollupChoice { daily, hourly, raw };

// "daily_rollup", "hourly_rollup" or "duckdb": the aggregation source a query reports.
std::string_view source_label(DetRollupChoice choice);
// The table a choice reads (unquoted) and its time column.
std::string_view rollup_table(DetRollupChoice choice);
std::string_view rollup_time_column(DetRollupChoice choice);

// Whether `table_name` exists in schema main. `label` ("daily" or "hourly") names the roll-up in the
// failure "duckdb inspect DET {label} rollup: {error}" (Internal).
std::expected<bool, RecordsQueryError> rollup_table_exists(duckdb::Connection& connection, std::string_view table_name,
                                                           std::string_view label);
std::expected<bool, RecordsQueryError> daily_rollup_exists(const records_db::RecordsDb& database,
                                                           duckdb::Connection& connection);
std::expected<bool, RecordsQueryError> hourly_rollup_exists(const records_db::RecordsDb& database,
                                                            duckdb::Connection& connection);

// Bucketed queries: daily when range, origin and width fall on whole days (width at least a day) and
// the daily table exists; else hourly on the same terms with hours; else raw. Raw when start >= end.
std::expected<DetRollupChoice, RecordsQueryError> choose_bucket_rollup(const records_db::RecordsDb& database,
                                                                        duckdb::Connection& connection,
                                                                        std::int64_t range_start,
                                                                        std::int64_t range_end,
                                                                        std::int64_t bucket_width,
                                                                        std::int64_t bucket_origin);
// Range queries: the same with the range alone.
std::expected<DetRollupChoice, RecordsQueryError> choose_range_rollup(const records_db::RecordsDb& database,
                                                                       duckdb::Connection& connection,
                                                                       std::int64_t range_start,
                                                                       std::int64_t range_end);

struct TimeRange {
  std::int64_t start;
  std::int64_t end;
  bool operator==(const TimeRange&) const = default;
};
// The whole-hour interior of the range when the hourly roll-up exists and the interior is not empty.
std::expected<std::optional<TimeRange>, RecordsQueryError> hourly_inner_range(const records_db::RecordsDb& database,
                                                                              duckdb::Connection& connection,
                                                                              std::int64_t range_start,
                                                                              std::int64_t range_end);

// Why the hourly roll-up cannot serve a bucketed (range) query, tested in this order:
// "invalid_range", "range_start_not_hour_aligned", "range_end_not_hour_aligned",
// "bucket_width_below_one_hour", "bucket_width_not_whole_hours", "bucket_origin_not_hour_aligned"
// (bucketed only), "rollup_table_missing"; none when it can. The table is looked up only when every
// alignment holds.
std::expected<std::optional<std::string_view>, RecordsQueryError> validate_hour_buckets(
    const records_db::RecordsDb& database, duckdb::Connection& connection, std::int64_t range_start,
    std::int64_t range_end, std::int64_t bucket_width, std::int64_t bucket_origin);
std::expected<std::optional<std::string_view>, RecordsQueryError> validate_hour_range(
    const records_db::RecordsDb& database, duckdb::Connection& connection, std::int64_t range_start,
    std::int64_t range_end);

// SQL of the start of the bucket holding `time_expression` (microseconds) on the grid
// origin + k * width: floor((t - origin) / width) * width + origin, the quotient taken in double
// precision. Origin and width are written as decimal integers. Precondition: width > 0.
std::string bucket_start_sql(std::string_view time_expression, std::int64_t bucket_origin,
                             std::int64_t bucket_width);

}  // namespace corv::map_query
