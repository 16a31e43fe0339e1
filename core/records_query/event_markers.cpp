// event_markers: receiver events of a range, one marker each, in time order and capped; and the
// per-table event counts that the range and ranked summaries reuse.

#include <array>
#include <string>

#include "core/records_db/records_db.h"
#include "core/records_query/query_scope.h"
#include "core/records_query/query_work.h"
#include "core/records_query/records_queries.h"
#include "core/records_query/time_arithmetic.h"
#include "fcsv/cell_text.h"

namespace corv::records_read_duckdb {
namespace {

using records_db::quote_identifier;
using records_query_context::RecordsQueryError;

// An entry's position becomes sort_order in the count statement, so moving one reorders the
// counts, while markers with the same time and serial sort by table name instead. The names are
// pasted into SQL string literals unescaped, so an entry must not contain a single quote.
constexpr std::array<std::string_view, 4> kEventTables = {"EVENT", "EVENT_INIT", "EVENT_FAULT", "EVENT_OFFLOAD"};

// A blank cell becomes NULL rather than an empty string, which is what lets COALESCE pass on to
// the next column and CONCAT_WS leave the cell out. The t. prefix ties this to the alias that
// event_marker_select gives the event table.
std::string trimmed_column(std::string_view column) {
  return "NULLIF(trim(t." + quote_identifier(column) + "), '')";
}

std::string detail_expression(std::string_view table) {
  // The first column with text wins: a blank Type with Subtype 'Sync' gives 'Sync', and the
  // Description is then not looked at. All three blank give NULL.
  if (table == "EVENT") {
    return "COALESCE(" + trimmed_column("Type") + ", " + trimmed_column("Subtype") + ", " +
           trimmed_column("Description") + ")";
  }
  // Here the filled cells are joined instead. CONCAT_WS skips NULL arguments, so a missing
  // importance leaves no stray separator in front of the code. With all three blank it gives an
  // empty string, not NULL, which is why event_markers_sql wraps detail in NULLIF.
  if (table == "EVENT_FAULT") {
    return "CONCAT_WS(' \xC2\xB7 ', " + trimmed_column("Fault Importance") + ", " + trimmed_column("Fault Code") +
           ", " + trimmed_column("Fault Description") + ")";
  }
  // The other tables have no detail, but the column must still be selected because the branches of
  // the UNION ALL have to line up.
  return "NULL";
}

// The event's own serial, else its file's, each stripped of all white space (so a serial of only
// tabs never stands in for the file's, and rows without a serial drop out before the limit).
std::string event_marker_select(std::string_view table) {
  const std::string time = quote_identifier(records_db::kDeviceTimeColumn);
  const std::string own = query_scope::white_space_trim_sql("t." + quote_identifier("Serial Number"));
  const std::string file = query_scope::white_space_trim_sql("f.receiver_serial");
  // The LEFT JOIN keeps an event whose file row is missing; its own serial can still stand, and
  // its source is then NULL. The comma join to bounds adds no duplicates because bounds is a
  // single row. The range is half-open, so an event exactly at end_time belongs to the next range.
  return "SELECT '" + std::string(table) + "' AS event_type, epoch_us(t." + time + ") AS time_micros, COALESCE(NULLIF(" +
         own + ", ''), NULLIF(" + file + ", '')) AS serial, " + detail_expression(table) +
         " AS detail, f.file_name AS source FROM " + quote_identifier(table) + " t LEFT JOIN " +
         quote_identifier(records_db::kProjectFileTable) + " f ON f._project_file_id = t._project_file_id, bounds b WHERE t." +
         time + " >= b.start_time AND t." + time + " < b.end_time";
}

// count(*) without GROUP BY gives one row even when nothing matches, so a quiet table arrives with
// count 0 and is dropped by the outer event_count > 0.
std::string event_count_select(std::size_t position, std::string_view table) {
  const std::string time = quote_identifier(records_db::kDeviceTimeColumn);
  return "SELECT " + std::to_string(position) + " AS sort_order, '" + std::string(table) +
         "' AS event_type, count(*) AS event_count FROM " + quote_identifier(table) + " CROSS JOIN bounds WHERE " +
         time + " >= range_start AND " + time + " < range_end";
}

std::string event_counts_sql() {
  std::string parts;
  for (std::size_t i = 0; i < kEventTables.size(); ++i) {
    parts += (i ? " UNION ALL " : "") + event_count_select(i, kEventTables[i]);
  }
  // Putting the bounds in a CTE keeps the statement at two parameters however many tables are
  // joined in. UNION ALL promises no order, so the hidden sort_order restores that of
  // kEventTables.
  return "WITH bounds AS ( SELECT make_timestamp(?) AS range_start, make_timestamp(?) AS range_end ), event_counts AS ( " +
         parts + " ) SELECT event_type, event_count FROM event_counts WHERE event_count > 0 ORDER BY sort_order";
}

}  // namespace

// Takes three parameters in this order: range start, range end, row limit. Sorting by time first
// means that a capped answer keeps the earliest events, and serial and event_type settle ties
// between events of the same microsecond.
std::string event_markers_sql() {
  std::string parts;
  for (std::string_view table : kEventTables) parts += (parts.empty() ? "" : " UNION ALL ") + event_marker_select(table);
  return "WITH bounds AS (SELECT make_timestamp(?) AS start_time, make_timestamp(?) AS end_time) SELECT event_type, "
         "time_micros, serial, NULLIF(detail, '') AS detail, source FROM (" +
         parts + ") events WHERE serial IS NOT NULL AND trim(serial) != '' ORDER BY time_micros, serial, event_type LIMIT ?";
}

// Runs on the caller's connection and under the caller's family and token, so it neither begins
// nor releases query work itself. A table without events in the range is absent from the result
// rather than listed with 0, so callers must not expect one entry per table.
std::expected<std::vector<EventCount>, RecordsQueryError> query_event_counts(
    duckdb::Connection& connection, std::int64_t range_start_micros, std::int64_t range_end_micros,
    const records_query_context::RecordsQueryContext& context, records_query_runtime::RecordsQueryFamily family,
    records_query_runtime::RecordsQueryToken token) {
  if (auto current = context.ensure_current(family, token); !current) return std::unexpected(current.error());
  auto fail = [](const duckdb::Error& error) { return std::unexpected(records_query_context::duckdb_error(error)); };
  auto prepared = connection.prepare(event_counts_sql());
  if (!prepared) return fail(prepared.error());
  if (auto b = records_query::bind_time_bound(*prepared, 1, range_start_micros); !b) return fail(b.error());
  if (auto b = records_query::bind_time_bound(*prepared, 2, range_end_micros); !b) return fail(b.error());
  auto result = prepared->execute();
  if (!result) return fail(result.error());
  std::vector<EventCount> counts;
  while (auto chunk = result->next_chunk()) {
    const auto events = chunk->column(1).values<std::int64_t>();
    for (idx_t row = 0; row < chunk->size(); ++row) {
      if (auto current = context.ensure_current(family, token); !current) return std::unexpected(current.error());
      counts.push_back({std::string(chunk->column(0).text(row)), static_cast<std::uint64_t>(events[row])});
    }
  }
  // Covers what the check per row cannot: a request overtaken after the last row, or a result with
  // no rows at all.
  if (auto current = context.ensure_current(family, token); !current) return std::unexpected(current.error());
  return counts;
}

}  // namespace corv::records_read_duckdb

namespace corv::query {
namespace {

using records_query::begin_query_work;
using records_query::record_timing;
using records_query::timing_payload;
using records_query_runtime::RecordsQueryFamily;

constexpr auto kFamily = RecordsQueryFamily::event_markers;

struct Figures {
  double lock_wait_ms = 0;
  double plan_ms = 0;
  double query_collect_ms = 0;
};

// A null figures means that no statement ran; the timing and cap keys are then left out instead of
// being reported as zero.
void emit(const RecordsQueryContext& context, Clock::time_point started, std::string_view source,
          const payloads::EventMarkersArgs& args, const payloads::EventMarkersResult& answer, const Figures* figures) {
  if (!context.instrumentation_enabled()) return;
  json::Value payload = timing_payload(source, started);
  if (figures) {
    payload["lock_wait_ms"] = figures->lock_wait_ms;
    payload["plan_ms"] = figures->plan_ms;
    payload["query_collect_ms"] = figures->query_collect_ms;
    payload["capped"] = answer.capped;
    payload["row_cap"] = answer.row_cap;
  }
  payload["range_start_micros"] = args.range_start_micros;
  payload["range_end_micros"] = args.range_end_micros;
  // The span of two i64 bounds may not fit an i64: from -9e18 to 9e18 is 1.8e19, above the limit
  // of about 9.22e18. Hence the saturating helper instead of a plain subtraction.
  payload["span_micros"] = time_arithmetic::saturating_difference(args.range_start_micros, args.range_end_micros);
  payload["rows"] = answer.rows.size();
  record_timing(context, "event_markers", std::move(payload));
}

// Validity is tested before the text is read, so that a NULL stays distinct from an empty string.
// Detail keeps that difference, while source gives it up through value_or.
std::optional<std::string> optional_text(const duckdb::Vector& column, idx_t row) {
  if (!column.is_valid(row)) return std::nullopt;
  return std::string(column.text(row));
}

std::expected<payloads::EventMarkersResult, RecordsQueryError> read_event_markers(
    const RecordsQueryContext& context, const records_db::RecordsDb& database, const payloads::EventMarkersArgs& args,
    Clock::time_point started) {
  auto work = begin_query_work(context, database, kFamily, "event_markers");
  if (!work) return std::unexpected(work.error());
  Figures figures{work->lock_wait_ms};
  const std::string sql = records_read_duckdb::event_markers_sql();
  const auto t_plan = Clock::now();
  auto prepared = work->connection().prepare(sql);
  if (!prepared) return std::unexpected(RecordsQueryError::failed("event_markers plan: " + prepared.error().message));
  figures.plan_ms = records_query_context::elapsed_ms(t_plan);
  const auto t_query = Clock::now();
  auto fail = [](const std::string& text) { return std::unexpected(RecordsQueryError::failed("event_markers query: " + text)); };
  if (auto b = records_query::bind_time_bound(*prepared, 1, args.range_start_micros); !b) return fail(b.error().message);
  if (auto b = records_query::bind_time_bound(*prepared, 2, args.range_end_micros); !b) return fail(b.error().message);
  // Asks for one row more than the cap. That extra row is the only sign that more events exist:
  // exactly kEventMarkerCap rows is a complete answer, one more is a capped one.
  if (auto b = prepared->bind_int64(3, static_cast<std::int64_t>(kEventMarkerCap + 1)); !b) return fail(b.error().message);
  auto result = prepared->execute();
  if (!result) return fail(result.error().message);
  payloads::EventMarkersResult answer;
  answer.range_start_micros = args.range_start_micros;
  answer.range_end_micros = args.range_end_micros;
  answer.row_cap = kEventMarkerCap;
  while (auto chunk = result->next_chunk()) {
    const auto times = chunk->column(1).values<std::int64_t>();
    for (idx_t row = 0; row < chunk->size(); ++row) {
      if (auto current = ensure_request_current(context, kFamily, work->token); !current) return std::unexpected(current.error());
      // The statement already strips the serial; repeating the trim here keeps the rule that no
      // marker leaves with a blank serial independent of the SQL. A NULL reads as empty and is
      // skipped.
      const std::string_view serial = fcsv::trim_white_space(chunk->column(2).is_valid(row) ? chunk->column(2).text(row) : "");
      if (serial.empty()) continue;
      answer.rows.push_back({std::string(chunk->column(0).text(row)), times[row], std::string(serial),
                             optional_text(chunk->column(3), row), optional_text(chunk->column(4), row).value_or("")});
    }
  }
  // The surplus row is the last in sort order, so cutting it leaves the earlier markers untouched.
  if (answer.rows.size() > kEventMarkerCap) {
    answer.rows.resize(kEventMarkerCap);
    answer.capped = true;
  }
  figures.query_collect_ms = records_query_context::elapsed_ms(t_query);
  // Checked once more after collecting, so an overtaken request ends in an error instead of a late
  // answer. The work is released only after this, and before the timing record is made.
  if (auto current = ensure_request_current(context, kFamily, work->token); !current) return std::unexpected(current.error());
  work->release();
  emit(context, started, "duckdb", args, answer, &figures);
  return answer;
}

}  // namespace

std::expected<payloads::EventMarkersResult, RecordsQueryError> event_markers(const RecordsQueryContext& context,
                                                                             const payloads::EventMarkersArgs& args) {
  const auto started = Clock::now();
  // Equal bounds are refused too, since a half-open range from 5 to 5 can hold nothing. This comes
  // before the database test, so a bad range is an error even when no database is open.
  if (args.range_end_micros <= args.range_start_micros) {
    return std::unexpected(RecordsQueryError::invalid_args(
        "event_markers: range_end must exceed range_start (" + std::to_string(args.range_start_micros) + " >= " +
        std::to_string(args.range_end_micros) + ")"));
  }
  // Having no database is not an error: the answer echoes the range with no rows, and the timing
  // record names its source "none".
  if (!context.database()) {
    payloads::EventMarkersResult empty;
    empty.range_start_micros = args.range_start_micros;
    empty.range_end_micros = args.range_end_micros;
    emit(context, started, "none", args, empty, nullptr);
    return empty;
  }
  return read_event_markers(context, *context.database(), args, started);
}

}  // namespace corv::query
