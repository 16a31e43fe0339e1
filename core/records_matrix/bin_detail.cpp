// The bin detail: one row of a perspective in one time bin, always from raw DET rows (joined with
// the resolved deployment metadata for the metadata perspectives), and a receiver row's own events.

#include <algorithm>
#include <array>

#include "core/records_matrix/builtin_ids.h"
#include "core/records_matrix/matrix_queries.h"
#include "core/records_query/metadata_joins.h"
#include "core/records_query/sql_rows.h"
#include "core/records_query/query_scope.h"
#include "core/records_query/records_queries.h"
#include "core/records_query/request_checks.h"
#include "core/records_query/time_buckets.h"

namespace corv::records_matrix {

namespace sql = records_query::sql;
namespace {

using records_db::quote_identifier;

// Quotes a column or table name for splicing into SQL text; values never go through here, they are
// bound as parameters.
std::string q(std::string_view name) { return quote_identifier(name); }

RecordsQueryError db_error(const duckdb::Error& error) { return records_query_context::duckdb_error(error); }

// One row more than the limit is read from each table. Every table gives its earliest rows, so the
// merged list always holds the earliest kBinEventLimit events, and a single overflowing table is
// enough to show that something was cut.
constexpr std::size_t kEventsPerTable = kBinEventLimit + 1;

// SQL fragments for one perspective, all written against the alias d: row is compared with the
// requested row id, opposite is counted and ranked, and rows_from goes straight after FROM.
struct BinExpressions {
  std::string row;
  std::string opposite;
  std::string rows_from;
  bool flags_builtin = false;  // whether the opposite ids are marked as receivers' own transmitters
};

// Receiver perspectives are paired with the full transmitter id, transmitter perspectives with the
// receiver serial. The station, transmitter serial and animal rows read the metadata source, so
// the metadata tables must have been ensured on the connection before a statement built from them
// runs.
BinExpressions bin_expressions(MatrixPerspective perspective) {
  const std::string serial = query_scope::det_receiver_serial_sql("d");
  const std::string full_id = query_scope::det_transmitter_id_sql("d");
  const std::string det = q("DET") + " d";
  const std::string& with_metadata = metadata_resolution::det_with_metadata_sql();
  switch (perspective) {
    case MatrixPerspective::receiver_serial:
      return {serial, full_id, det, true};
    case MatrixPerspective::receiver_station:
      return {"d." + q("receiver_station"), full_id, with_metadata, true};
    case MatrixPerspective::transmitter_id: return {full_id, serial, det, false};
    case MatrixPerspective::transmitter_serial: return {"d." + q("transmitter_serial"), serial, with_metadata, false};
    case MatrixPerspective::transmitter_station: return {"d." + q("transmitter_station"), serial, with_metadata, false};
    case MatrixPerspective::transmitter_animal: break;
  }
  return {"d." + q("animal_name"), serial, with_metadata, false};
}

// Takes the first column that is not blank: NULLIF turns trimmed empty text into NULL and COALESCE
// moves on. A fault with description " " and code "12" gives "12". Tables without such columns
// select a literal NULL, so their events carry no detail.
std::string event_detail(std::string_view table) {
  auto first_of = [](std::initializer_list<std::string_view> columns) {
    std::string text = "COALESCE(";
    bool first = true;
    for (auto column : columns) {
      if (!first) text += ", ";
      first = false;
      text += "NULLIF(trim(t." + q(column) + "), '')";
    }
    return text + ")";
  };
  if (table == "EVENT_FAULT") return first_of({"Fault Description", "Fault Code", "Fault Importance"});
  if (table == "EVENT") return first_of({"Type", "Subtype", "Description"});
  return "NULL";
}

}  // namespace

// Queries the four event tables one by one, then merges, sorts and cuts the result. Returns the
// events with a flag telling whether any were cut; the first failing table or a stale ticket ends
// the whole call.
std::expected<std::pair<std::vector<EventMarker>, bool>, RecordsQueryError> query_bin_detail_events(
    duckdb::Connection& connection, std::int64_t start, std::int64_t end, const std::string& receiver_serial,
    const QueryTicket& ticket) {
  static constexpr std::array<std::string_view, 4> tables = {"EVENT", "EVENT_INIT", "EVENT_FAULT", "EVENT_OFFLOAD"};
  const std::string time = q(records_db::kDeviceTimeColumn);
  const std::string serial = q("Serial Number");
  std::vector<EventMarker> events;
  for (std::string_view table : tables) {
    if (auto current = ticket.ensure_current(); !current) return std::unexpected(current.error());
    // An event belongs to the receiver serial in its own row or, when that is missing or empty, to
    // the serial of the file it came from. If both are NULL the comparison is not true and the
    // event is left out.
    const std::string owner = "COALESCE(NULLIF(" + query_scope::det_receiver_serial_sql("t") + ", ''), f.receiver_serial)";
    // The LEFT JOIN keeps events that have no matching file row; their source becomes an empty
    // string. The placeholders are bound by position: start, end, serial, limit.
    const std::string statement =
        "SELECT epoch_us(t." + time + ") AS time_micros, " + owner + " AS serial, " + event_detail(table) +
        " AS detail, f.file_name AS source FROM " + q(table) + " t LEFT JOIN " + q(records_db::kProjectFileTable) +
        " f ON f." + std::string(records_db::kProjectFileIdColumn) + " = t." +
        std::string(records_db::kProjectFileIdColumn) + " WHERE t." + time + " >= make_timestamp(?) AND t." + time +
        " < make_timestamp(?) AND " + owner + " = ? ORDER BY time_micros LIMIT ?";
    auto result = sql::run(connection, statement,
                           {sql::Param::micros(start), sql::Param::micros(end), sql::Param::string(receiver_serial),
                            sql::Param::int64(kEventsPerTable)});
    if (!result) return std::unexpected(db_error(result.error()));
    bool stale = false;
    sql::for_each_row(*result, [&](const sql::Columns& chunk, idx_t row) {
      events.push_back({std::string(table), sql::int_at(chunk.column(0), row),
                        sql::text_at(chunk.column(1), row).value_or(""), sql::text_at(chunk.column(2), row),
                        sql::text_at(chunk.column(3), row).value_or("")});
      // The callback can only say continue or stop, so the flag carries the reason out of the
      // loop.
      stale = !ticket.ensure_current();
      return !stale;
    });
    if (stale) return std::unexpected(ticket.ensure_current().error());
  }
  // Each table arrives sorted by itself, so the merged list needs its own order. At the same
  // microsecond EVENT comes before EVENT_FAULT, and events equal in both keep the order they were
  // read in.
  std::stable_sort(events.begin(), events.end(), [](const EventMarker& a, const EventMarker& b) {
    if (a.time_micros != b.time_micros) return a.time_micros < b.time_micros;
    return a.event_type < b.event_type;
  });
  const bool truncated = events.size() > kBinEventLimit;
  if (truncated) events.resize(kBinEventLimit);
  return std::pair{std::move(events), truncated};
}

// Everything runs on one leased connection: first the scope ids and metadata tables that later
// statements read, then the counts, the top ten, the built-in flags and the events. The ticket is
// checked between these steps so that a superseded request stops early.
std::expected<BinDetailOutput, RecordsQueryError> query_bin_detail(const records_db::RecordsDb& db,
                                                                   const BinDetailArgs& request,
                                                                   const ScopeIds& scope_ids,
                                                                   const QueryTicket& ticket) {
  auto lease = lease_for(db, ticket);
  if (!lease) return std::unexpected(lease.error());
  auto& connection = lease->connection();
  auto kind = query_scope::ensure_scope_transmitter_ids(connection, scope_ids);
  if (!kind) return std::unexpected(db_error(kind.error()));
  if (is_metadata_perspective(request.perspective)) {
    auto resolution = ticket.context.metadata_resolution();
    if (!resolution) return std::unexpected(resolution.error());
    if (auto tables = metadata_resolution::ensure_metadata_tables(connection, **resolution); !tables) {
      return std::unexpected(tables.error());
    }
  }
  const BinExpressions e = bin_expressions(request.perspective);
  // The scope always filters on the transmitter's full id, even when the rows are receivers or
  // stations.
  const std::string scope = query_scope::transmitter_scope_predicate(*kind, query_scope::det_transmitter_id_sql("d"));
  // An absent include flag counts as true, so a request without flags takes both kinds.
  const std::string kinds =
      query_scope::self_transmission_filter(request.include_received_detections.value_or(true),
                                             request.include_self_transmissions.value_or(true),
                                             "d." + q("Detection Type"));
  const std::string time = "d." + q(records_db::kDeviceTimeColumn);
  // The window is half-open: a detection exactly at the end belongs to the next bin. The three
  // placeholders match params, which both statements below share.
  const std::string where = " WHERE " + time + " >= make_timestamp(?) AND " + time + " < make_timestamp(?) AND " +
                            e.row + " = ?";
  const std::vector<sql::Param> params = {sql::Param::micros(request.start_micros),
                                          sql::Param::micros(request.end_micros), sql::Param::string(request.row_id)};
  BinDetailOutput output;
  // Detections with an empty or NULL opposite id still count in c but add no distinct id, so the
  // count can exceed the sum over the top entities.
  auto counts = sql::run(connection,
                         "SELECT count(*) AS c, count(DISTINCT NULLIF(" + e.opposite + ", '')) AS distinct_count FROM " +
                             e.rows_from + where + " AND " + scope + " AND " + kinds,
                         params);
  if (!counts) return std::unexpected(db_error(counts.error()));
  sql::for_each_row(*counts, [&](const sql::Columns& chunk, idx_t row) {
    output.detection_count = sql::count_at(chunk.column(0), row);
    output.distinct_opposite_count = sql::count_at(chunk.column(1), row);
    return false;
  });
  if (auto current = ticket.ensure_current(); !current) return std::unexpected(current.error());
  // Ties are broken by id to keep the list repeatable: with five detections each, A comes before
  // B. NULL ids are filtered out here, so the callback reads the text without a null check.
  auto top = sql::run(connection,
                      "SELECT " + e.opposite + " AS id, count(*) AS c FROM " +
                          e.rows_from + where + " AND " + e.opposite + " IS NOT NULL AND " + e.opposite +
                          " != '' AND " + scope + " AND " + kinds + " GROUP BY " + e.opposite +
                          " ORDER BY c DESC, id ASC LIMIT 10",
                      params);
  if (!top) return std::unexpected(db_error(top.error()));
  bool stale = false;
  sql::for_each_row(*top, [&](const sql::Columns& chunk, idx_t row) {
    output.top_entities.push_back({std::string(chunk.column(0).text(row)), sql::count_at(chunk.column(1), row), false});
    stale = !ticket.ensure_current();
    return !stale;
  });
  if (stale) return std::unexpected(ticket.ensure_current().error());
  // Only transmitter ids can be a receiver's own, so receiver ids keep the false set above. An
  // empty list skips the lookup, which may cost a query.
  if (e.flags_builtin && !output.top_entities.empty()) {
    auto builtin = builtin_transmitter_ids(db, connection);
    if (!builtin) return std::unexpected(builtin.error());
    for (auto& entity : output.top_entities) entity.receiver_builtin = is_builtin_transmitter(**builtin, entity.id);
    if (auto current = ticket.ensure_current(); !current) return std::unexpected(current.error());
  }
  // Events are matched by receiver serial, and only in this perspective is the row id one. Other
  // perspectives leave the event list empty.
  if (request.perspective == MatrixPerspective::receiver_serial) {
    auto events = query_bin_detail_events(connection, request.start_micros, request.end_micros, request.row_id, ticket);
    if (!events) return std::unexpected(events.error());
    output.events = std::move(events->first);
    output.events_truncated = events->second;
  }
  output.source = "duckdb";
  return output;
}

}  // namespace corv::records_matrix
