/*
 * Decides whether a query over the device-time table can be answered from its daily or hourly
 * roll-up, and builds the SQL that maps a time to its bucket start. The public functions wrap the
 * database and connection in a Presence and pass it to helpers, which test the range arithmetic
 * first and ask about tables only if it passes. Presence answers for read-only file handles come
 * from a process-wide cache behind a mutex; other databases are queried each time. A choice can
 * then be turned into a source label, a table name and a time column.
 */
#include "core/records_query/time_buckets.h"

#include <map>
#include <mutex>
#include <utility>

#include "core/records_db/records_db.h"
#include "core/records_query/time_arithmetic.h"

namespace corv::map_query {
namespace {

// The remainder takes the sign of the value, but it is zero for exact multiples on either side of
// the epoch, so times before 1970 work: with unit 60, -120 leaves 0 and -90 leaves -30. The unit
// must not be zero.
bool aligned(std::int64_t value, std::int64_t unit) { return value % unit == 0; }

// Whether a bucketed query's grid falls on whole units of `unit`.
bool grid_aligned(std::int64_t start, std::int64_t end, std::int64_t width, std::int64_t origin, std::int64_t unit) {
  // The width >= unit test is not redundant: a width of zero, or a negative multiple of the unit,
  // would pass the remainder test alone.
  return aligned(start, unit) && aligned(end, unit) && aligned(origin, unit) && width >= unit && aligned(width, unit);
}

}  // namespace

// The raw case breaks out of the switch, so it shares the final return with any value outside the
// enumeration. The two functions below follow the same pattern, so the three answers for one
// choice must be kept in step.
std::string_view source_label(DetRollupChoice choice) {
  switch (choice) {
    case DetRollupChoice::daily: return "daily_rollup";
    case DetRollupChoice::hourly: return "hourly_rollup";
    case DetRollupChoice::raw: break;
  }
  return "duckdb";
}

std::string_view rollup_table(DetRollupChoice choice) {
  switch (choice) {
    case DetRollupChoice::daily: return records_db::kDetDayRollupTable;
    case DetRollupChoice::hourly: return records_db::kDetHourRollupTable;
    case DetRollupChoice::raw: break;
  }
  return records_db::kDetTable;
}

std::string_view rollup_time_column(DetRollupChoice choice) {
  switch (choice) {
    case DetRollupChoice::daily: return "day_start_micros";
    case DetRollupChoice::hourly: return "hour_start_micros";
    case DetRollupChoice::raw: break;
  }
  return records_db::kDeviceTimeColumn;
}

// Asks the catalogue on this connection, without the cache. The label only goes into error text;
// the table name is bound as a parameter and must match exactly within the main schema.
std::expected<bool, RecordsQueryError> rollup_table_exists(duckdb::Connection& connection, std::string_view table_name,
                                                           std::string_view label) {
  auto fail = [&](const duckdb::Error& error) {
    return std::unexpected(RecordsQueryError::failed("duckdb inspect DET " + std::string(label) +
                                                     " rollup: " + error.message));
  };
  auto prepared = connection.prepare(
      "SELECT count(*) FROM information_schema.tables WHERE table_schema = 'main' AND table_name = ?");
  if (!prepared) return fail(prepared.error());
  if (auto bound = prepared->bind_text(1, table_name); !bound) return fail(bound.error());
  auto result = prepared->execute();
  if (!result) return fail(result.error());
  auto chunk = result->next_chunk();
  if (!chunk || chunk->size() == 0) return false;
  // count(*) yields a BIGINT, hence the 64-bit read; a missing table is a count of 0, not an
  // error.
  return chunk->column(0).values<std::int64_t>()[0] > 0;
}

namespace {

// The presence answers of read-only handles, by handle instance and table. Instances are numbered
// upwards, so the oldest go first past the bound; an entry is never wrong, only unused once its
// handle is gone.
struct PresenceCache {
  std::mutex mutex;
  // The key holds a view, not a copy of the name, so the characters behind it must outlive the
  // cache. Ordering is by instance number first, which puts the lowest-numbered handle at begin(),
  // where eviction takes from.
  std::map<std::pair<std::uint64_t, std::string_view>, bool> entries;
};
// A handle can fill two entries, one per roll-up table, so 16 entries hold the full answers of
// eight handles.
constexpr std::size_t kPresenceCacheLimit = 16;

PresenceCache& presence_cache() {
  // A function-local static is built once, on first use, even when several threads arrive
  // together.
  static PresenceCache cache;
  return cache;
}

// How a choice learns whether a roll-up table exists: through the cache when the connection's
// database is a read-only file handle, else on the connection each time.
struct Presence {
  // Both members are references, so a Presence must not outlive the call that builds it. The
  // connection must belong to this database: the cache key comes from one and the answer from the
  // other.
  const records_db::RecordsDb& database;
  duckdb::Connection& connection;

  std::expected<bool, RecordsQueryError> operator()(std::string_view table, std::string_view label) const {
    // Nothing is kept for these databases, so a roll-up table created or dropped between two calls
    // is noticed.
    if (!database.read_pool_path()) return rollup_table_exists(connection, table, label);
    const std::pair<std::uint64_t, std::string_view> key{database.instance_number(), table};
    PresenceCache& cache = presence_cache();
    {
      // The lock covers the lookup only and is released before the catalogue query, so a slow
      // query does not hold up other threads.
      std::lock_guard lock(cache.mutex);
      if (auto found = cache.entries.find(key); found != cache.entries.end()) return found->second;
    }
    auto exists = rollup_table_exists(connection, table, label);
    // A failure is returned without being stored, so the next call asks again.
    if (!exists) return exists;
    std::lock_guard lock(cache.mutex);
    // Two threads may both miss and both query; the second one simply overwrites the entry with
    // its own answer.
    cache.entries.insert_or_assign(key, *exists);
    while (cache.entries.size() > kPresenceCacheLimit) cache.entries.erase(cache.entries.begin());
    return exists;
  }
  std::expected<bool, RecordsQueryError> daily() const { return (*this)(records_db::kDetDayRollupTable, "daily"); }
  std::expected<bool, RecordsQueryError> hourly() const { return (*this)(records_db::kDetHourRollupTable, "hourly"); }
};

// Picks the coarsest roll-up whose rows fit wholly inside the buckets. Range ends, width and
// origin must all be multiples of the roll-up's unit: two-day buckets from midnight can use daily
// rows, while six-hour buckets fail the day test and go on to the hourly one.
std::expected<DetRollupChoice, RecordsQueryError> bucket_choice(const Presence& presence, std::int64_t range_start,
                                                                std::int64_t range_end, std::int64_t bucket_width,
                                                                std::int64_t bucket_origin) {
  // An empty or reversed range is settled here without touching the database.
  if (range_start >= range_end) return DetRollupChoice::raw;
  if (grid_aligned(range_start, range_end, bucket_width, bucket_origin, kDayMicros)) {
    auto daily = presence.daily();
    if (!daily) return std::unexpected(daily.error());
    // If the daily table is missing, control falls through to the hourly test, which a whole-day
    // grid also passes.
    if (*daily) return DetRollupChoice::daily;
  }
  if (grid_aligned(range_start, range_end, bucket_width, bucket_origin, kHourMicros)) {
    auto hourly = presence.hourly();
    if (!hourly) return std::unexpected(hourly.error());
    if (*hourly) return DetRollupChoice::hourly;
  }
  return DetRollupChoice::raw;
}

// The same choice for a query without buckets, where only the two range ends have to fall on whole
// units.
std::expected<DetRollupChoice, RecordsQueryError> range_choice(const Presence& presence, std::int64_t range_start,
                                                               std::int64_t range_end) {
  if (range_start >= range_end) return DetRollupChoice::raw;
  if (aligned(range_start, kDayMicros) && aligned(range_end, kDayMicros)) {
    auto daily = presence.daily();
    if (!daily) return std::unexpected(daily.error());
    if (*daily) return DetRollupChoice::daily;
  }
  if (aligned(range_start, kHourMicros) && aligned(range_end, kHourMicros)) {
    auto hourly = presence.hourly();
    if (!hourly) return std::unexpected(hourly.error());
    if (*hourly) return DetRollupChoice::hourly;
  }
  return DetRollupChoice::raw;
}

// Shrinks the range to the whole hours inside it: 10:20 to 13:40 gives 11:00 to 13:00. The result
// is empty when no whole hour fits or the hourly table is absent; an error means only that the
// presence query failed.
std::expected<std::optional<TimeRange>, RecordsQueryError> inner_range(const Presence& presence,
                                                                       std::int64_t range_start,
                                                                       std::int64_t range_end) {
  if (range_start >= range_end) return std::nullopt;
  auto hourly = presence.hourly();
  if (!hourly) return std::unexpected(hourly.error());
  if (!*hourly) return std::nullopt;
  // In 128 bits: the first whole hour at or after the start can lie past the 64-bit range.
  const time_arithmetic::Int128 start = range_start;
  const time_arithmetic::Int128 end = range_end;
  const time_arithmetic::Int128 hour = kHourMicros;
  // Division truncates towards zero, so it rounds down for positive times and up for negative
  // ones. The corrections below handle both: a start of -1.5 hours becomes -1 and stays, while an
  // end of -1.5 hours becomes -1, lies past the end, and is moved to -2.
  time_arithmetic::Int128 inner_start = start / hour * hour;
  if (inner_start < start) inner_start += hour;
  time_arithmetic::Int128 inner_end = end / hour * hour;
  if (inner_end > end) inner_end -= hour;
  // From 10:20 to 10:50 the start rounds to 11:00 and the end to 10:00, so there is nothing
  // inside.
  if (inner_start >= inner_end) return std::nullopt;
  // Narrowing is lossless here, since start <= inner_start < inner_end <= end and both outer
  // values came from 64 bits.
  return TimeRange{static_cast<std::int64_t>(inner_start), static_cast<std::int64_t>(inner_end)};
}

// Three outcomes: an empty optional means the hourly roll-up can serve the buckets, a string names
// the first rule broken, and an error means the presence query failed. The order of the checks
// therefore decides which reason a caller sees when several apply.
std::expected<std::optional<std::string_view>, RecordsQueryError> hour_buckets_reason(
    const Presence& presence, std::int64_t range_start, std::int64_t range_end, std::int64_t bucket_width,
    std::int64_t bucket_origin) {
  if (range_start >= range_end) return "invalid_range";
  if (!aligned(range_start, kHourMicros)) return "range_start_not_hour_aligned";
  if (!aligned(range_end, kHourMicros)) return "range_end_not_hour_aligned";
  // Zero and negative widths are reported here too. A 30-minute width stops at this line, a
  // 90-minute one at the next.
  if (bucket_width < kHourMicros) return "bucket_width_below_one_hour";
  if (!aligned(bucket_width, kHourMicros)) return "bucket_width_not_whole_hours";
  if (!aligned(bucket_origin, kHourMicros)) return "bucket_origin_not_hour_aligned";
  auto hourly = presence.hourly();
  if (!hourly) return std::unexpected(hourly.error());
  if (!*hourly) return "rollup_table_missing";
  return std::nullopt;
}

// Same outcomes and order as the bucket check, without the width and origin rules.
std::expected<std::optional<std::string_view>, RecordsQueryError> hour_range_reason(const Presence& presence,
                                                                                    std::int64_t range_start,
                                                                                    std::int64_t range_end) {
  if (range_start >= range_end) return "invalid_range";
  if (!aligned(range_start, kHourMicros)) return "range_start_not_hour_aligned";
  if (!aligned(range_end, kHourMicros)) return "range_end_not_hour_aligned";
  auto hourly = presence.hourly();
  if (!hourly) return std::unexpected(hourly.error());
  if (!*hourly) return "rollup_table_missing";
  return std::nullopt;
}

}  // namespace

std::expected<bool, RecordsQueryError> daily_rollup_exists(const records_db::RecordsDb& database,
                                                           duckdb::Connection& connection) {
  return Presence{database, connection}.daily();
}
std::expected<bool, RecordsQueryError> hourly_rollup_exists(const records_db::RecordsDb& database,
                                                            duckdb::Connection& connection) {
  return Presence{database, connection}.hourly();
}

std::expected<DetRollupChoice, RecordsQueryError> choose_bucket_rollup(const records_db::RecordsDb& database,
                                                                        duckdb::Connection& connection,
                                                                        std::int64_t range_start,
                                                                        std::int64_t range_end,
                                                                        std::int64_t bucket_width,
                                                                        std::int64_t bucket_origin) {
  // The braces build a temporary Presence that lasts until the call returns; the result holds no
  // reference to it.
  return bucket_choice({database, connection}, range_start, range_end, bucket_width, bucket_origin);
}

std::expected<DetRollupChoice, RecordsQueryError> choose_range_rollup(const records_db::RecordsDb& database,
                                                                       duckdb::Connection& connection,
                                                                       std::int64_t range_start,
                                                                       std::int64_t range_end) {
  return range_choice({database, connection}, range_start, range_end);
}

std::expected<std::optional<TimeRange>, RecordsQueryError> hourly_inner_range(const records_db::RecordsDb& database,
                                                                              duckdb::Connection& connection,
                                                                              std::int64_t range_start,
                                                                              std::int64_t range_end) {
  return inner_range({database, connection}, range_start, range_end);
}

// The reasons are views of string literals, so they stay valid for as long as the program runs.
std::expected<std::optional<std::string_view>, RecordsQueryError> validate_hour_buckets(
    const records_db::RecordsDb& database, duckdb::Connection& connection, std::int64_t range_start,
    std::int64_t range_end, std::int64_t bucket_width, std::int64_t bucket_origin) {
  return hour_buckets_reason({database, connection}, range_start, range_end, bucket_width, bucket_origin);
}

std::expected<std::optional<std::string_view>, RecordsQueryError> validate_hour_range(
    const records_db::RecordsDb& database, duckdb::Connection& connection, std::int64_t range_start,
    std::int64_t range_end) {
  return hour_range_reason({database, connection}, range_start, range_end);
}

// The time expression is pasted into the SQL as given, and the width is not checked, so it must
// not be zero.
std::string bucket_start_sql(std::string_view time_expression, std::int64_t bucket_origin,
                             std::int64_t bucket_width) {
  const std::string origin = std::to_string(bucket_origin);
  const std::string width = std::to_string(bucket_width);
  // floor rounds down, so times before the origin land in the bucket that contains them. With
  // origin 5 and width 10, time 27 gives floor(2.2) = 2 and start 25; time 3 gives floor(-0.2) =
  // -1 and start -5, where truncation would give 5, after the time itself.
  return "CAST(floor(CAST((" + std::string(time_expression) + " - (" + origin + ")) AS DOUBLE) / " + width +
         ") AS BIGINT) * " + width + " + (" + origin + ")";
}

}  // namespace corv::map_query
