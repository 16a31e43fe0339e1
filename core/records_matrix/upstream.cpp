/*
 * Builds the SQL fragments and makes the decisions that the records matrix queries share.
 * Arguments are checked first, then a source is chosen: the daily roll-up, else the hourly one,
 * else the raw detections, depending on how the range and buckets align and on which tables exist.
 * A transmitter scope is loaded into a temporary table on the connection, and the predicate that
 * reads it must run on that same connection afterwards. Time ranges include their start and
 * exclude their end. The functions that return SQL paste their expression arguments in as they
 * are, so these must be SQL expressions and not values from a user.
 */
#include "core/records_matrix/upstream.h"
#include "core/records_matrix/wide_int.h"

#include <algorithm>
#include <array>

#include "core/records_db/records_db.h"
#include "core/records_matrix/content_hash.h"
#include "core/records_matrix/sql_rows.h"

namespace corv::records_matrix::upstream {
namespace {

using records_db::quote_identifier;

// Writes a 128-bit number in decimal for error messages, as std::to_string has no overload for it.
// Digits are taken from the lowest up and reversed at the end, so the minus sign is added last to
// come out first.
std::string text_of(Int128 value) {
  if (value == 0) return "0";
  const bool negative = value < 0;
  // Negating the smallest value directly would overflow. Adding 1 first avoids that: for -5, value
  // + 1 is -4, its negation is 4, and the 1 added back as unsigned gives 5.
  UInt128 magnitude = negative ? static_cast<UInt128>(-(value + 1)) + 1
                                         : static_cast<UInt128>(value);
  std::string digits;
  while (magnitude > 0) {
    digits.push_back(static_cast<char>('0' + static_cast<int>(magnitude % 10)));
    magnitude /= 10;
  }
  if (negative) digits.push_back('-');
  std::reverse(digits.begin(), digits.end());
  return digits;
}

// Works for times before the epoch too, since the remainder of an exact multiple is 0 for either
// sign.
bool aligned(std::int64_t value, std::int64_t unit) { return value % unit == 0; }

// The lower bound matters, because a width of 0 would pass the remainder test alone.
bool whole_units(std::int64_t width, std::int64_t unit) { return width >= unit && width % unit == 0; }

// Tells a missing table (false) from a lookup that failed (an error). The label serves the error
// text alone.
std::expected<bool, RecordsQueryError> rollup_table_exists(duckdb::Connection& connection,
                                                           std::string_view table, std::string_view label) {
  auto result = sql::run(connection,
                         "SELECT count(*) FROM information_schema.tables WHERE table_schema = 'main' AND "
                         "table_name = ?",
                         {sql::Param::string(std::string(table))});
  if (!result) {
    return std::unexpected(RecordsQueryError::failed("duckdb inspect DET " + std::string(label) +
                                                     " rollup: " + result.error().message));
  }
  std::int64_t count = 0;
  sql::for_each_row(*result, [&](const sql::Columns& chunk, idx_t row) {
    count = sql::int_at(chunk.column(0), row);
    return false;
  });
  return count > 0;
}

}  // namespace

// Keeps two cases apart that callers must not mix up: no value means no restriction, while an
// empty list means that no transmitter matches. The ids are passed on as they stand, without
// trimming.
std::optional<std::vector<std::string>> criteria_ids(const std::optional<TransmitterIdScopeArgs>& scope) {
  if (!scope || !scope->criteria) return std::nullopt;
  return scope->criteria->specific_ids;
}

std::expected<void, RecordsQueryError> validate_time_range(std::int64_t start, std::int64_t end,
                                                           std::string_view command) {
  // Equal bounds fail as well, as such a range would be empty.
  if (start < end) return {};
  return std::unexpected(RecordsQueryError::invalid_args(std::string(command) + ": end must exceed start (" +
                                                         std::to_string(start) + " >= " + std::to_string(end) +
                                                         ")"));
}

std::expected<void, RecordsQueryError> validate_bucket_width(std::int64_t width, std::string_view command) {
  if (width > 0) return {};
  return std::unexpected(RecordsQueryError::invalid_args(
      std::string(command) + ": bucket_width_micros must be positive (" + std::to_string(width) + ")"));
}

// Refuses a width that would cut the range into more than kMaxBuckets buckets. A bad width or
// range passes here without an error, which avoids dividing by zero and leaves the message to the
// two checks above, so those have to be called as well.
std::expected<void, RecordsQueryError> validate_bucket_count(std::int64_t start, std::int64_t end,
                                                             std::int64_t width, std::string_view command) {
  if (width <= 0 || start >= end) return {};
  // Rounds up so that a partial last bucket counts: a span of 10 with width 4 gives 9 / 4 + 1 = 3.
  // The subtraction is done in 128 bits because the distance between two 64-bit times can exceed
  // 64 bits.
  const Int128 count = (static_cast<Int128>(end) - start - 1) / width + 1;
  if (count <= static_cast<Int128>(kMaxBuckets)) return {};
  return std::unexpected(RecordsQueryError::invalid_args(std::string(command) + ": bucket_width_micros produces " +
                                                         text_of(count) + " buckets; maximum is " +
                                                         std::to_string(kMaxBuckets)));
}

// Uses the same rounding as validate_bucket_count but doesn't apply the maximum, and answers 0 for
// a bad width or range. A span of 8 with width 4 gives 7 / 4 + 1 = 2.
std::uint64_t bucket_count(std::int64_t start, std::int64_t end, std::int64_t width) {
  if (width < 1 || start >= end) return 0;
  const Int128 count = (static_cast<Int128>(end) - start - 1) / width + 1;
  return static_cast<std::uint64_t>(count);  // the span fits 65 bits, so the count fits 64
}

std::uint32_t ranked_summary_limit(std::optional<std::uint32_t> limit) {
  // A request for 0 rows becomes 1 and one above 1000 becomes 1000; neither is an error.
  return std::clamp<std::uint32_t>(limit.value_or(80), 1, 1000);
}

// Makes the scope table hold exactly these ids and returns the kind that
// transmitter_scope_predicate needs. A second table keeps a hash and the count of the loaded ids,
// so a repeated scope on the same connection isn't loaded again.
duckdb::Expected<TransmitterScopeKind> ensure_scope_transmitter_ids(
    duckdb::Connection& connection, const std::optional<std::vector<std::string>>& ids) {
  // Without a scope the table is left alone and may still hold the ids of an earlier call. That
  // does no harm, as the predicate for this kind doesn't read it.
  if (!ids) return TransmitterScopeKind::all_detected;
  const std::string table = quote_identifier(kScopeTable);
  const std::string state = quote_identifier(std::string(kScopeTable) + "_state");
  if (auto made = connection.execute("CREATE TEMPORARY TABLE IF NOT EXISTS " + table +
                                     " (transmitter_id VARCHAR); CREATE TEMPORARY TABLE IF NOT EXISTS " + state +
                                     " (scope_hash UBIGINT, id_count UBIGINT);");
      !made) {
    return std::unexpected(made.error());
  }
  ContentHash hash;
  hash.count(ids->size());
  for (const auto& id : *ids) hash.text(id);
  const std::uint64_t digest = hash.finish();
  // Stays false when the state table is empty or can't be read, and the ids are then loaded
  // afresh.
  bool current = false;
  if (auto stored = sql::run(connection, "SELECT scope_hash, id_count FROM " + state + " LIMIT 1", {})) {
    sql::for_each_row(*stored, [&](const sql::Columns& chunk, idx_t row) {
      // The count is compared along with the hash, so an equal hash for lists of different lengths
      // isn't taken as a match.
      current = sql::count_at(chunk.column(0), row) == digest && sql::count_at(chunk.column(1), row) == ids->size();
      return false;
    });
  }
  if (!current) {
    // The state row goes before the new ids come and is written back only after the last one. If
    // an insert fails on the way, no state row describes the half-filled table, and the next call
    // loads it again.
    if (auto cleared = connection.execute("DELETE FROM " + table + "; DELETE FROM " + state + ";"); !cleared) {
      return std::unexpected(cleared.error());
    }
    auto insert = connection.prepare("INSERT INTO " + table + " (transmitter_id) VALUES (?)");
    if (!insert) return std::unexpected(insert.error());
    // Each id is bound as a parameter, so quotes in it have no meaning to SQL. A repeated id is
    // stored twice, which the EXISTS in the predicate tolerates.
    for (const auto& id : *ids) {
      if (auto bound = insert->bind_text(1, id); !bound) return std::unexpected(bound.error());
      if (auto done = insert->execute(); !done) return std::unexpected(done.error());
    }
    if (auto done = sql::run(connection, "INSERT INTO " + state + " (scope_hash, id_count) VALUES (?, ?)",
                             {sql::Param::uint64(digest), sql::Param::uint64(ids->size())});
        !done) {
      return std::unexpected(done.error());
    }
  }
  // An empty list has also cleared the table, but the kind alone already makes the predicate
  // FALSE.
  return ids->empty() ? TransmitterScopeKind::empty : TransmitterScopeKind::specific_ids;
}

// The kind must come from ensure_scope_transmitter_ids on the connection that runs the query,
// since another connection doesn't see its temporary table.
std::string transmitter_scope_predicate(TransmitterScopeKind kind, std::string_view id_expression) {
  switch (kind) {
    case TransmitterScopeKind::all_detected: return "TRUE";
    case TransmitterScopeKind::empty: return "FALSE";
    case TransmitterScopeKind::specific_ids: break;
  }
  // EXISTS doesn't multiply detections when an id is stored twice, as a join would. An id column
  // named transmitter_id has to be passed with its table's alias: unqualified, the name would bind
  // to scope_ids inside the subquery and compare the column with itself.
  return "EXISTS (SELECT 1 FROM " + quote_identifier(kScopeTable) +
         " scope_ids WHERE scope_ids.transmitter_id = " + std::string(id_expression) + ")";
}

// Turns the two flags into one condition. The self expression must not be NULL: NOT (NULL) is NULL
// too, and a WHERE would then drop the row both as received and as self.
std::string received_self_filter(bool include_received, bool include_self, std::string_view self_expression) {
  if (include_received && include_self) return "TRUE";
  if (include_received) return "NOT (" + std::string(self_expression) + ")";
  if (include_self) return "(" + std::string(self_expression) + ")";
  return "FALSE";
}

std::string det_detection_kind_filter_on(bool include_received, bool include_self, std::string_view column) {
  // A type such as PPM_SELF counts as self by its last five characters. COALESCE makes a missing
  // type count as received instead of falling out of both kinds.
  return received_self_filter(include_received, include_self,
                              "COALESCE(right(" + std::string(column) + ", 5) = '_SELF', FALSE)");
}

std::string det_detection_kind_filter(bool include_received, bool include_self) {
  return det_detection_kind_filter_on(include_received, include_self, quote_identifier("Detection Type"));
}

std::string rollup_detection_kind_filter(bool include_received, bool include_self) {
  // A roll-up row already carries the kind as a column, so no type text has to be examined.
  return received_self_filter(include_received, include_self, "is_self_transmission");
}

// Gives a condition that is true when the id is a receiver's own transmitter: either named in one
// of three CFG_TRANSMITTER columns or heard as a self transmission. The DET lookup has no time
// limit, so a self transmission outside the queried range marks the id as well.
std::string receiver_builtin_transmitter_expr(std::string_view id_expression) {
  std::string cfg;
  for (std::string_view column : {"Transmitter Full ID", "Full Transmitter ID", "Full ID"}) {
    // Blank ids become NULL here, to be dropped by the filter at the end.
    if (!cfg.empty()) cfg += " UNION ALL ";
    cfg += "SELECT NULLIF(trim(" + quote_identifier(column) + "), '') AS value FROM " +
           quote_identifier("CFG_TRANSMITTER");
  }
  // The self_rows alias keeps these columns apart from those of an outer query that also reads
  // DET.
  const std::string self = "SELECT NULLIF(trim(self_rows." + quote_identifier("Full ID") + "), '') AS value FROM " +
                           quote_identifier("DET") + " self_rows WHERE COALESCE(right(self_rows." +
                           quote_identifier("Detection Type") + ", 5) = '_SELF', FALSE)";
  // NULLs are removed from the list because IN against a list with a NULL gives NULL, not false,
  // for an id that isn't found. The outer COALESCE covers a blank or NULL id, which becomes false.
  return "COALESCE(NULLIF(" + std::string(id_expression) + ", '') IN (SELECT value FROM (" + cfg + " UNION ALL " +
         self + ") WHERE value IS NOT NULL), FALSE)";
}

std::string receiver_builtin_flag_sql(std::string_view id_expression) {
  // An aggregate for grouped queries: the group gets 1 as soon as one of its rows has such an id,
  // else 0.
  return "max(CASE WHEN " + receiver_builtin_transmitter_expr(id_expression) + " THEN 1 ELSE 0 END)";
}

std::string_view rollup_source_label(DetRollupChoice choice) {
  switch (choice) {
    case DetRollupChoice::daily: return "daily_rollup";
    case DetRollupChoice::hourly: return "hourly_rollup";
    case DetRollupChoice::raw: break;
  }
  return "duckdb";
}

// Any choice but daily gives the hourly table, raw included, so callers have to deal with raw
// first.
std::string_view rollup_table(DetRollupChoice choice) {
  return choice == DetRollupChoice::daily ? records_db::kDetDayRollupTable : records_db::kDetHourRollupTable;
}

// Must be given the same choice as rollup_table, because the two tables name their time column
// differently.
std::string_view rollup_time_column(DetRollupChoice choice) {
  return choice == DetRollupChoice::daily ? "day_start_micros" : "hour_start_micros";
}

std::expected<bool, RecordsQueryError> daily_rollup_exists(duckdb::Connection& connection) {
  return rollup_table_exists(connection, records_db::kDetDayRollupTable, "daily");
}

std::expected<bool, RecordsQueryError> hourly_rollup_exists(duckdb::Connection& connection) {
  return rollup_table_exists(connection, records_db::kDetHourRollupTable, "hourly");
}

// Picks the coarsest table whose rows each fall wholly into one bucket. Start, end and origin must
// lie on the table's unit and the width must be whole units, or a row would straddle two buckets.
// With everything else on day starts, a width of 48 hours can use the daily table, while 36 hours
// goes to the hourly one.
std::expected<DetRollupChoice, RecordsQueryError> choose_bucket_rollup(duckdb::Connection& connection,
                                                                      std::int64_t start, std::int64_t end,
                                                                      std::int64_t width, std::int64_t origin) {
  if (start >= end) return DetRollupChoice::raw;
  if (aligned(start, kDayMicros) && aligned(end, kDayMicros) && aligned(origin, kDayMicros) &&
      whole_units(width, kDayMicros)) {
    auto present = daily_rollup_exists(connection);
    if (!present) return std::unexpected(present.error());
    // If the daily table is missing the hourly test still follows, and day-aligned values pass it
    // because a day is whole hours.
    if (*present) return DetRollupChoice::daily;
  }
  if (aligned(start, kHourMicros) && aligned(end, kHourMicros) && aligned(origin, kHourMicros) &&
      whole_units(width, kHourMicros)) {
    auto present = hourly_rollup_exists(connection);
    if (!present) return std::unexpected(present.error());
    if (*present) return DetRollupChoice::hourly;
  }
  return DetRollupChoice::raw;
}

// The same choice for a single total over the range, where neither width nor origin plays a part.
// A whole day takes the daily table, two whole hours the hourly one, and a start at half past the
// raw rows.
std::expected<DetRollupChoice, RecordsQueryError> choose_range_rollup(duckdb::Connection& connection,
                                                                     std::int64_t start, std::int64_t end) {
  if (start >= end) return DetRollupChoice::raw;
  if (aligned(start, kDayMicros) && aligned(end, kDayMicros)) {
    auto present = daily_rollup_exists(connection);
    if (!present) return std::unexpected(present.error());
    if (*present) return DetRollupChoice::daily;
  }
  if (aligned(start, kHourMicros) && aligned(end, kHourMicros)) {
    auto present = hourly_rollup_exists(connection);
    if (!present) return std::unexpected(present.error());
    if (*present) return DetRollupChoice::hourly;
  }
  return DetRollupChoice::raw;
}

// Tells why the hourly roll-up can't serve these buckets. No value means that it can, a text is
// the reason, and an error means that the table lookup itself failed. The first failing test gives
// the reason, and the database is asked last, once the numbers fit.
std::expected<std::optional<std::string>, RecordsQueryError> validate_hour_buckets(duckdb::Connection& connection,
                                                                                 std::int64_t start,
                                                                                 std::int64_t end,
                                                                                 std::int64_t width,
                                                                                 std::int64_t origin) {
  if (start >= end) return "invalid_range";
  if (!aligned(start, kHourMicros)) return "range_start_not_hour_aligned";
  if (!aligned(end, kHourMicros)) return "range_end_not_hour_aligned";
  // Comes before the remainder test, so widths of zero and below get this reason too.
  if (width < kHourMicros) return "bucket_width_below_one_hour";
  if (width % kHourMicros != 0) return "bucket_width_not_whole_hours";
  if (!aligned(origin, kHourMicros)) return "bucket_origin_not_hour_aligned";
  auto present = hourly_rollup_exists(connection);
  if (!present) return std::unexpected(present.error());
  if (!*present) return "rollup_table_missing";
  return std::nullopt;
}

// The same reasons for a range without buckets: a start at half past the hour gives
// range_start_not_hour_aligned whatever the end is.
std::expected<std::optional<std::string>, RecordsQueryError> validate_hour_range(duckdb::Connection& connection,
                                                                               std::int64_t start, std::int64_t end) {
  if (start >= end) return "invalid_range";
  if (!aligned(start, kHourMicros)) return "range_start_not_hour_aligned";
  if (!aligned(end, kHourMicros)) return "range_end_not_hour_aligned";
  auto present = hourly_rollup_exists(connection);
  if (!present) return std::unexpected(present.error());
  if (!*present) return "rollup_table_missing";
  return std::nullopt;
}

// Gives SQL for the start of the bucket that holds a time in microseconds; the width must be
// positive. With origin 5 and width 10, time 27 becomes floor(22 / 10) = 2, then 2 * 10 + 5 = 25.
std::string bucket_start_sql(std::string_view time_expression, std::int64_t origin, std::int64_t width) {
  const std::string o = std::to_string(origin);
  const std::string w = std::to_string(width);
  // Floor matters for times before the origin: with origin 0 and width 10, time -1 gives -1 and so
  // the bucket at -10, where cutting toward zero would put it at 0. The parentheses keep a
  // negative origin together as one operand.
  return "CAST(floor(CAST((" + std::string(time_expression) + " - (" + o + ")) AS DOUBLE) / " + w +
         ") AS BIGINT) * " + w + " + (" + o + ")";
}

// Counts the events of the range in four tables with one statement and leaves out the tables that
// have none.
std::expected<std::vector<EventCount>, RecordsQueryError> query_event_counts(duckdb::Connection& connection,
                                                                            std::int64_t start, std::int64_t end,
                                                                            const RecordsQueryContext& context,
                                                                            RecordsQueryFamily family,
                                                                            RecordsQueryToken token) {
  // Checked before the query to spare the work when the token is no longer current, and again
  // after it so that a result overtaken meanwhile isn't returned.
  if (auto current = context.ensure_current(family, token); !current) return std::unexpected(current.error());
  // The position in this list is the order of the result. The names go into the SQL text directly,
  // which is fine for a fixed list but not for names from outside.
  static constexpr std::array<std::string_view, 4> tables = {"EVENT", "EVENT_INIT", "EVENT_FAULT", "EVENT_OFFLOAD"};
  const std::string time = quote_identifier(records_db::kDeviceTimeColumn);
  std::string parts;
  for (std::size_t i = 0; i < tables.size(); ++i) {
    if (i > 0) parts += " UNION ALL ";
    // The bounds are joined in, so two parameters serve all four parts. A count without GROUP BY
    // gives a row even for an empty table, hence the event_count > 0 test in the outer query.
    parts += "SELECT " + std::to_string(i) + " AS sort_order, '" + std::string(tables[i]) +
             "' AS event_type, count(*) AS event_count FROM " + quote_identifier(tables[i]) +
             " CROSS JOIN bounds WHERE " + time + " >= range_start AND " + time + " < range_end";
  }
  const std::string statement =
      "WITH bounds AS ( SELECT make_timestamp(?) AS range_start, make_timestamp(?) AS range_end ), event_counts AS "
      "( " + parts + " ) SELECT event_type, event_count FROM event_counts WHERE event_count > 0 ORDER BY sort_order";
  auto result = sql::run(connection, statement, {sql::Param::micros(start), sql::Param::micros(end)});
  if (!result) return std::unexpected(records_query_context::duckdb_error(result.error()));
  std::vector<EventCount> counts;
  sql::for_each_row(*result, [&](const sql::Columns& chunk, idx_t row) {
    counts.push_back({std::string(chunk.column(0).text(row)), sql::count_at(chunk.column(1), row)});
    return true;
  });
  if (auto current = context.ensure_current(family, token); !current) return std::unexpected(current.error());
  return counts;
}

}  // namespace corv::records_matrix::upstream
