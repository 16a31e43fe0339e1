// The range summary and the ranked summary: a roll-up when the range falls on whole days or hours,
// raw DET rows otherwise.

#include "core/records_matrix/builtin_ids.h"
#include "core/records_matrix/matrix_queries.h"
#include "core/records_query/sql_rows.h"
#include "core/records_query/query_scope.h"
#include "core/records_query/records_queries.h"
#include "core/records_query/request_checks.h"
#include "core/records_query/time_buckets.h"

namespace corv::records_matrix {

namespace sql = records_query::sql;
namespace {

using records_db::quote_identifier;
using map_query::DetRollupChoice;

std::string q(std::string_view name) { return quote_identifier(name); }

RecordsQueryError db_error(const duckdb::Error& error) { return records_query_context::duckdb_error(error); }

// Text fragments in one common shape for raw rows and roll-ups, so that the statements below are
// written once. `time_test` holds two placeholders, start then end, both bound as microseconds;
// `scope` and `kinds` add none.
struct SourceParts {
  std::string table_sql;  // FROM text
  std::string time_test;  // "{time} >= ? AND {time} < ?" (or with make_timestamp)
  std::string scope;
  std::string kinds;
  std::string transmitter;
  std::string receiver;
};

// The pieces of one statement over the chosen source.
std::expected<SourceParts, RecordsQueryError> source_parts(duckdb::Connection& connection, DetRollupChoice choice,
                                                           const ScopeIds& scope_ids, bool received, bool self) {
  // Runs on the connection that will later execute the statement, and reports which kind of scope
  // applies; the predicate at the end is chosen by it.
  auto kind = query_scope::ensure_scope_transmitter_ids(connection, scope_ids);
  if (!kind) return std::unexpected(db_error(kind.error()));
  SourceParts parts;
  if (choice == DetRollupChoice::raw) {
    const std::string time = q(records_db::kDeviceTimeColumn);
    parts.table_sql = q("DET");
    // The raw column holds timestamps, so the bound microseconds are converted; the roll-up
    // columns below compare with them directly.
    parts.time_test = time + " >= make_timestamp(?) AND " + time + " < make_timestamp(?)";
    parts.transmitter = query_scope::det_transmitter_id_sql();
    parts.receiver = query_scope::det_receiver_serial_sql();
    parts.kinds = query_scope::det_detection_kind_filter(received, self);
  } else {
    const std::string time(map_query::rollup_time_column(choice));
    parts.table_sql = q(map_query::rollup_table(choice));
    parts.time_test = time + " >= ? AND " + time + " < ?";
    parts.transmitter = "transmitter_full_id";
    parts.receiver = "receiver_serial";
    parts.kinds = query_scope::rollup_detection_kind_filter(received, self);
  }
  // Built last because it refers to the transmitter expression of the chosen source.
  parts.scope = query_scope::transmitter_scope_predicate(*kind, parts.transmitter);
  return parts;
}

// Finds out why raw rows are read by asking the hour check what speaks against the range. A
// roll-up choice has no reason, and raw may also come without one when the check raises no
// objection.
std::expected<std::optional<std::string>, RecordsQueryError> fallback_reason(const records_db::RecordsDb& db,
                                                                            duckdb::Connection& connection,
                                                                            DetRollupChoice choice,
                                                                            std::int64_t start, std::int64_t end) {
  if (choice != DetRollupChoice::raw) return std::nullopt;
  auto reason = map_query::validate_hour_range(db, connection, start, end);
  if (!reason) return std::unexpected(reason.error());
  if (!*reason) return std::nullopt;
  return std::string(**reason);
}

// The source a range statement reads (roll-up or raw, with the reason for raw) and its pieces.
struct RangeSource {
  DetRollupChoice choice;
  std::optional<std::string> reason;
  SourceParts parts;
};

// The three steps share the connection and stop at the first error. The choice comes first, since
// both the reason and the statement pieces depend on it.
std::expected<RangeSource, RecordsQueryError> range_source(const records_db::RecordsDb& db, duckdb::Connection& connection, std::int64_t start,
                                                           std::int64_t end, const ScopeIds& scope_ids,
                                                           bool received, bool self) {
  auto choice = map_query::choose_range_rollup(db, connection, start, end);
  if (!choice) return std::unexpected(choice.error());
  auto reason = fallback_reason(db, connection, *choice, start, end);
  if (!reason) return std::unexpected(reason.error());
  auto parts = source_parts(connection, *choice, scope_ids, received, self);
  if (!parts) return std::unexpected(parts.error());
  return RangeSource{*choice, std::move(*reason), std::move(*parts)};
}

}  // namespace

// Leases a read connection and ties it to the request. The ticket is checked after the interrupt
// is registered, because the request may have become outdated in the meantime. The caller has to
// hold the lease for as long as it uses the connection.
std::expected<records_db::RecordsConnectionLease, RecordsQueryError> lease_for(const records_db::RecordsDb& db,
                                                                               const QueryTicket& ticket) {
  auto lease = db.lease_read_connection(records_query_runtime::family_name(ticket.family));
  if (!lease) return std::unexpected(RecordsQueryError::failed(lease.error().message));
  ticket.context.register_lease_interrupt(ticket.family, *lease);
  if (auto current = ticket.ensure_current(); !current) return std::unexpected(current.error());
  return std::move(*lease);
}

// Runs one aggregate over the chosen source, then the event counts over the same range on the same
// connection. The scope and the received and self switches apply to the detections only; for
// events just the range is passed on.
std::expected<RangeSummaryOutput, RecordsQueryError> query_range_summary(const records_db::RecordsDb& db,
                                                                         const RangeSummaryArgs& request,
                                                                         const ScopeIds& scope_ids,
                                                                         const QueryTicket& ticket) {
  auto lease = lease_for(db, ticket);
  if (!lease) return std::unexpected(lease.error());
  auto& connection = lease->connection();
  const std::int64_t start = request.range_start_micros;
  const std::int64_t end = request.range_end_micros;
  auto source = range_source(db, connection, start, end, scope_ids, request.include_received_detections.value_or(true),
                             request.include_self_transmissions.value_or(true));
  if (!source) return std::unexpected(source.error());
  const SourceParts& parts = source->parts;
  // A raw row is one detection, a roll-up row stands for many: two rows with counts 4 and 3 must
  // give 7, not 2. Over no rows the sum is null, so COALESCE makes it 0.
  const std::string count =
      source->choice == DetRollupChoice::raw ? "count(*)" : "CAST(COALESCE(sum(detection_count), 0) AS BIGINT)";
  // Distinct ids are counted over all matching rows, so an id present in many roll-up units counts
  // once. NULLIF takes empty ids out of the distinct counts but leaves their detections in the
  // total.
  const std::string statement = "SELECT " + count + " AS c, count(DISTINCT NULLIF(" + parts.transmitter +
                                ", '')) AS tx_count, count(DISTINCT NULLIF(" + parts.receiver +
                                ", '')) AS serial_count FROM " + parts.table_sql + " WHERE " + parts.time_test +
                                " AND " + parts.scope + " AND " + parts.kinds;
  auto result = sql::run(connection, statement, {sql::Param::micros(start), sql::Param::micros(end)});
  if (!result) return std::unexpected(db_error(result.error()));
  RangeSummaryOutput output;
  // An aggregate without GROUP BY returns exactly one row, even over no data, so the callback
  // stops after it.
  sql::for_each_row(*result, [&](const sql::Columns& chunk, idx_t row) {
    output.total = sql::count_at(chunk.column(0), row);
    output.distinct_transmitter_ids = sql::count_at(chunk.column(1), row);
    output.distinct_receiver_serials = sql::count_at(chunk.column(2), row);
    return false;
  });
  if (auto current = ticket.ensure_current(); !current) return std::unexpected(current.error());
  auto events = records_read_duckdb::query_event_counts(connection, start, end, ticket.context, ticket.family, ticket.token);
  if (!events) return std::unexpected(events.error());
  output.event_counts = std::move(*events);
  output.source = std::string(map_query::source_label(source->choice));
  output.hour_rollup_fallback_reason = std::move(source->reason);
  return output;
}

namespace {

// Lists the event types in the order the query returned them, without paging: `row_count` is the
// number of entries and `total_count` the sum of their counts. No roll-up is chosen here, so
// source and reason are fixed texts.
std::expected<RankedSummaryOutput, RecordsQueryError> ranked_events(duckdb::Connection& connection,
                                                                    const RankedSummaryArgs& request,
                                                                    const QueryTicket& ticket) {
  auto events = records_read_duckdb::query_event_counts(connection, request.range_start_micros, request.range_end_micros,
                                             ticket.context, ticket.family, ticket.token);
  if (!events) return std::unexpected(events.error());
  RankedSummaryOutput output;
  for (const auto& e : *events) {
    output.rows.push_back({e.event_type, e.count, false});
    output.total_count += e.count;
  }
  output.row_count = output.rows.size();
  output.source = "duckdb";
  output.hour_rollup_fallback_reason = "events_mode";
  return output;
}

// The ranked ids and their counts; whether an id is a receiver's own is looked up on the page rows.
std::string ranked_set(const SourceParts& parts, DetRollupChoice choice, RankedSummaryMode mode) {
  // Only transmitter mode ranks transmitters; other modes rank receivers, so events have to be
  // handled before this point.
  const std::string id = mode == RankedSummaryMode::transmitter_id ? parts.transmitter : parts.receiver;
  const std::string count =
      choice == DetRollupChoice::raw ? "count(*)" : "CAST(COALESCE(sum(detection_count), 0) AS BIGINT)";
  // The text ends after the WITH part, so callers append their own SELECT on `ranked`; its only
  // placeholders are the two time bounds. Rows without an id are left out, of the totals too.
  return "WITH ranked AS ( SELECT " + id + " AS id, " + count + " AS c FROM " +
         parts.table_sql + " WHERE " + parts.time_test + " AND " + id + " IS NOT NULL AND " + id + " != '' AND " +
         parts.scope + " AND " + parts.kinds + " GROUP BY " + id + " )";
}

}  // namespace

// Reads one page of ids by descending count, together with totals over all ranked ids. The
// built-in flags are filled in after the page is read, and the totals are queried separately only
// when a later page comes back empty.
std::expected<RankedSummaryOutput, RecordsQueryError> query_ranked_summary(const records_db::RecordsDb& db,
                                                                           const RankedSummaryArgs& request,
                                                                           const ScopeIds& scope_ids,
                                                                           std::uint32_t page_size,
                                                                           std::uint32_t offset,
                                                                           const QueryTicket& ticket) {
  auto lease = lease_for(db, ticket);
  if (!lease) return std::unexpected(lease.error());
  auto& connection = lease->connection();
  // Events need no source choice or scope, so this returns before either is worked out;
  // `page_size` and `offset` have no effect in this mode.
  if (request.mode == RankedSummaryMode::events) return ranked_events(connection, request, ticket);
  const std::int64_t start = request.range_start_micros;
  const std::int64_t end = request.range_end_micros;
  auto source = range_source(db, connection, start, end, scope_ids, request.include_received_detections.value_or(true),
                             request.include_self_transmissions.value_or(true));
  if (!source) return std::unexpected(source.error());
  const SourceParts& parts = source->parts;
  const std::string ranked = ranked_set(parts, source->choice, request.mode);
  // Window functions are computed before LIMIT and OFFSET, so each page row carries figures for
  // the full ranking: counts 5, 3 and 2 with a page size of 2 return two rows, each with row_count
  // 3 and total_count 10. Ordering ties by id keeps pages over unchanged data from repeating or
  // skipping ids.
  auto page = connection.prepare(ranked +
                                 " SELECT id, c, count(*) OVER () AS row_count, "
                                 "CAST(COALESCE(sum(c) OVER (), 0) AS BIGINT) AS total_count FROM ranked "
                                 "ORDER BY c DESC, id ASC LIMIT ? OFFSET ?");
  if (!page) return std::unexpected(db_error(page.error()));
  if (auto current = ticket.ensure_current(); !current) return std::unexpected(current.error());
  // The time bounds belong to the ranked part and come first, then LIMIT and OFFSET.
  if (auto bound = sql::bind_all(*page, {sql::Param::micros(start), sql::Param::micros(end),
                                         sql::Param::int64(page_size), sql::Param::int64(offset)});
      !bound) {
    return std::unexpected(db_error(bound.error()));
  }
  auto result = page->execute();
  if (!result) return std::unexpected(db_error(result.error()));
  RankedSummaryOutput output;
  bool stale = false;
  sql::for_each_row(*result, [&](const sql::Columns& chunk, idx_t row) {
    output.rows.push_back({std::string(chunk.column(0).text(row)), sql::count_at(chunk.column(1), row), false});
    output.row_count = sql::count_at(chunk.column(2), row);
    output.total_count = sql::count_at(chunk.column(3), row);
    // Checked per row so that a long page ends early; the rows read so far are then given up
    // below.
    stale = !ticket.ensure_current();
    return !stale;
  });
  if (auto current = ticket.ensure_current(); stale || !current) {
    return std::unexpected(ticket.ensure_current().error());
  }
  // The lookup covers only the ids of this page instead of the whole ranking. Receiver rows keep
  // the flag false, as only transmitter ids are looked up.
  if (request.mode == RankedSummaryMode::transmitter_id && !output.rows.empty()) {
    auto builtin = builtin_transmitter_ids(db, connection);
    if (!builtin) return std::unexpected(builtin.error());
    for (auto& row : output.rows) row.receiver_builtin = is_builtin_transmitter(**builtin, row.id);
    if (auto current = ticket.ensure_current(); !current) return std::unexpected(current.error());
  }
  // A page beyond the last id has no row to carry the totals, so they are counted again without
  // LIMIT: with 3 ids and offset 10 the page is empty, yet row_count must be 3.
  if (output.rows.empty() && offset > 0) {
    auto totals = sql::run(connection,
                           ranked + " SELECT count(*) AS row_count, CAST(COALESCE(sum(c), 0) AS BIGINT) AS "
                                    "total_count FROM ranked",
                           {sql::Param::micros(start), sql::Param::micros(end)});
    if (!totals) return std::unexpected(db_error(totals.error()));
    sql::for_each_row(*totals, [&](const sql::Columns& chunk, idx_t row) {
      output.row_count = sql::count_at(chunk.column(0), row);
      output.total_count = sql::count_at(chunk.column(1), row);
      return false;
    });
    if (auto current = ticket.ensure_current(); !current) return std::unexpected(current.error());
  }
  output.source = std::string(map_query::source_label(source->choice));
  output.hour_rollup_fallback_reason = std::move(source->reason);
  return output;
}

}  // namespace corv::records_matrix
