// The detail-matrix cells: the daily or hourly roll-up when the grid lines up with it (through the
// metadata matrix plan for the metadata perspectives), raw DET rows otherwise.

#include "core/records_matrix/cells_internal.h"
#include "core/records_query/metadata_joins.h"
#include "core/records_query/sql_rows.h"

namespace corv::records_matrix {

namespace sql = records_query::sql;
namespace {

using cells::CellsStart;
using records_db::quote_identifier;
using records_query_context::elapsed_ms;
using Clock = std::chrono::steady_clock;

std::string q(std::string_view name) { return quote_identifier(name); }

RecordsQueryError db_error(const duckdb::Error& error) { return records_query_context::duckdb_error(error); }

// Result rows read between two tests of the request token.
constexpr std::size_t kRowsPerTokenCheck = 2048;

// SQL text for the two sides of a matrix over raw DET rows: the value that labels a matrix row,
// and the id whose distinct values are counted in each cell. Both refer to the table through the
// alias d, so a FROM clause they are used with has to define it.
struct RawExpressions {
  std::string row;
  std::string distinct;
};

// Receiver perspectives count distinct transmitter ids and transmitter perspectives count distinct
// receiver serials, so the counted id comes from the opposite side of the detection.
RawExpressions raw_row_expressions(MatrixPerspective perspective) {
  const std::string serial = query_scope::det_receiver_serial_sql("d");
  const std::string full_id = query_scope::det_transmitter_id_sql("d");
  switch (perspective) {
    case MatrixPerspective::receiver_serial: return {serial, full_id};
    case MatrixPerspective::receiver_station: return {"d." + q("receiver_station"), full_id};
    case MatrixPerspective::transmitter_id: return {full_id, serial};
    case MatrixPerspective::transmitter_serial: return {"d." + q("transmitter_serial"), serial};
    case MatrixPerspective::transmitter_station: return {"d." + q("transmitter_station"), serial};
    // Leaves the switch for the final return, which gives the function a value on every path
    // without a default label.
    case MatrixPerspective::transmitter_animal: break;
  }
  return {"d." + q("animal_name"), serial};
}

// Runs a prepared cells statement and reads at most kCellLimit + 1 rows.
struct CellsRun {
  std::vector<MatrixCellRow> cells;
  // Set when a row beyond kCellLimit arrives; that row is not stored.
  bool truncated = false;
  // Covers preparing the statement and binding its parameters.
  double plan_ms = 0;
  double query_map_ms = 0;
  // Reading the result rows, token tests included; execution is timed apart in query_map_ms.
  double collect_ms = 0;
};

// The statement must take two positional parameters, range start and then range end, both in
// microseconds. Errors of prepare, bind and execute come back as query errors, and a superseded
// ticket returns its own error in place of the cells read so far.
std::expected<CellsRun, RecordsQueryError> run_cells_statement(duckdb::Connection& connection,
                                                               const std::string& statement,
                                                               const DetailMatrixArgs& request,
                                                               const QueryTicket& ticket) {
  CellsRun run;
  auto phase = Clock::now();
  auto prepared = connection.prepare(statement);
  if (!prepared) return std::unexpected(db_error(prepared.error()));
  if (auto bound = sql::bind_all(*prepared, {sql::Param::micros(request.range_start_micros),
                                             sql::Param::micros(request.range_end_micros)});
      !bound) {
    return std::unexpected(db_error(bound.error()));
  }
  run.plan_ms = elapsed_ms(phase);
  // The request's interrupt stops only a statement that is running: one that came while the
  // statements before this one ran is seen here, before the costly one starts.
  if (auto current = ticket.ensure_current(); !current) return std::unexpected(current.error());
  phase = Clock::now();
  auto result = prepared->execute();
  if (!result) return std::unexpected(db_error(result.error()));
  run.query_map_ms = elapsed_ms(phase);
  phase = Clock::now();
  bool stale = false;
  // The token is tested once per chunk of result rows: a superseded request still stops within
  // one chunk, without a lock per cell.
  std::size_t rows_in_chunk = 0;
  // Returning false from the callback ends the reading, which happens either at the cell limit or
  // when the token test fails.
  sql::for_each_row(*result, [&](const sql::Columns& chunk, idx_t row) {
    // Tested before the push, so a result of exactly kCellLimit rows is not marked truncated. The
    // statement's LIMIT is one higher, and that extra row is the sign that more cells exist.
    if (run.cells.size() == kCellLimit) {
      run.truncated = true;
      return false;
    }
    // Columns are read by position and must stay in the order cells_statement selects them:
    // row_id, bucket_start, c, distinct_count.
    run.cells.push_back({std::string(chunk.column(0).text(row)), sql::int_at(chunk.column(1), row),
                         sql::count_at(chunk.column(2), row), sql::count_at(chunk.column(3), row)});
    if (++rows_in_chunk < kRowsPerTokenCheck) return true;
    rows_in_chunk = 0;
    stale = !ticket.ensure_current();
    return !stale;
  });
  // Covers the rows after the last full chunk, and a result with no rows at all. With 5000 rows
  // the callback tests after 2048 and 4096, and this line answers for the remaining 904.
  if (!stale) stale = !ticket.ensure_current();
  // The flag records just that a test failed, so the ticket is asked again for the error to
  // return.
  if (stale) return std::unexpected(ticket.ensure_current().error());
  run.collect_ms = elapsed_ms(phase);
  return run;
}

// Cells from a roll-up table whose rows already carry detection counts. The caller has ruled out
// the raw choice and sent the metadata perspectives elsewhere, so the row label is either the
// receiver serial or the full transmitter id.
std::expected<MatrixCellsResult, RecordsQueryError> query_rollup_cells(
    duckdb::Connection& connection, const DetailMatrixArgs& request, const std::vector<std::string>& visible_rows,
    const ScopeIds& scope_ids, const QueryTicket& ticket, map_query::DetRollupChoice choice, const CellsStart& start) {
  if (auto current = ticket.ensure_current(); !current) return std::unexpected(current.error());
  const bool by_receiver = request.perspective == MatrixPerspective::receiver_serial;
  // The pieces feed both the statement below and the variants explained after it. The row filter
  // starts empty because visible_row_scope needs the row column chosen here.
  instrumentation::RollupStatementPieces pieces{
      .choice = choice,
      .scope_kind = start.scope_kind,
      .row_filter = {},
      .row_filter_materialized = false,
      .bucket_expression = map_query::bucket_start_sql(map_query::rollup_time_column(choice),
                                                      request.bucket_origin_micros, request.bucket_width_micros),
      .kind_filter = query_scope::rollup_detection_kind_filter(request.include_received_detections.value_or(true),
                                                            request.include_self_transmissions.value_or(true)),
      .row_column = by_receiver ? "receiver_serial" : "transmitter_full_id",
      .distinct_column = by_receiver ? "transmitter_full_id" : "receiver_serial"};
  auto phase = Clock::now();
  auto row_scope = visible_row_scope(connection, request.perspective, start.scope_kind, visible_rows, pieces.row_column);
  if (!row_scope) return std::unexpected(row_scope.error());
  const double row_scope_ms = elapsed_ms(phase);
  pieces.row_filter = row_scope->predicate;
  pieces.row_filter_materialized = row_scope->materialized;
  const std::string time(map_query::rollup_time_column(choice));
  // A roll-up row stands for many detections, so the count is a sum of detection_count where the
  // raw path uses count(*). The time column is compared with the bound microseconds directly,
  // without make_timestamp. The range is half-open: a row at the end value is left out.
  const std::string statement = cells::cells_statement(
      {pieces.row_column, pieces.bucket_expression, pieces.distinct_column, "sum(detection_count)",
       q(map_query::rollup_table(choice)) + " WHERE " + time + " >= ? AND " + time + " < ? AND " +
           query_scope::transmitter_scope_predicate(start.scope_kind, "transmitter_full_id") + " AND " +
           pieces.kind_filter + " AND " + pieces.row_filter});
  auto run = run_cells_statement(connection, statement, request, ticket);
  if (!run) return std::unexpected(run.error());
  const std::string source(map_query::source_label(choice));
  const instrumentation::CellsQueryFacts facts{request, visible_rows.size(), scope_ids};
  // The collect time reported here runs from the start of execution: 40 ms of execution and 10 ms
  // of reading give 50. The timing event further down gets the two parts separately.
  const instrumentation::ExplainedStatement explained{source, std::nullopt, run->query_map_ms,
                                                      run->query_map_ms + run->collect_ms, run->cells.size(),
                                                      run->truncated};
  // Runs after the cells have been read and timed, so the time an explanation takes is not part of
  // the phase times. The cell counts are taken before the cells are moved into the result.
  instrumentation::explain_detail_matrix_cells(connection, statement, facts, explained, ticket);
  instrumentation::explain_detail_matrix_variants(connection, facts, pieces, explained, ticket);
  instrumentation::record_detail_matrix_cells_timing(
      ticket.context, facts,
      {source, std::nullopt, start.started_at, start.read_connection_ms, start.initial_scope_ms,
       start.rollup_source_ms, std::nullopt, row_scope_ms, row_scope->source, run->plan_ms, run->query_map_ms,
       run->collect_ms, run->cells.size(), run->truncated});
  return MatrixCellsResult{std::move(run->cells), source, std::nullopt, run->truncated};
}

// Cells counted from DET rows, for a grid that no roll-up fits. Beside the cells it returns a
// reason for not using a roll-up, when there is one.
std::expected<MatrixCellsResult, RecordsQueryError> query_raw_cells(const records_db::RecordsDb& db,
                                                                    duckdb::Connection& connection,
                                                                    const DetailMatrixArgs& request,
                                                                    const std::vector<std::string>& visible_rows,
                                                                    const ScopeIds& scope_ids,
                                                                    const QueryTicket& ticket, const CellsStart& start) {
  if (auto current = ticket.ensure_current(); !current) return std::unexpected(current.error());
  const bool metadata = is_metadata_perspective(request.perspective);
  auto phase = Clock::now();
  // Stands as the reason for metadata perspectives, which skip the hour check; for the others it
  // is replaced by that check's answer.
  std::optional<std::string> reason = "metadata_perspective";
  if (!metadata) {
    auto checked = map_query::validate_hour_buckets(db, connection, request.range_start_micros, request.range_end_micros,
                                                   request.bucket_width_micros, request.bucket_origin_micros);
    if (!checked) return std::unexpected(checked.error());
    // Two layers are unwrapped: the outer one was a failed check, handled above, and the inner one
    // is an optional reason. Without a reason the field stays empty.
    reason = *checked ? std::optional<std::string>(**checked) : std::nullopt;
  }
  const double fallback_check_ms = elapsed_ms(phase);
  const std::string time_column = q(records_db::kDeviceTimeColumn);
  const std::string bucket = map_query::bucket_start_sql("epoch_us(" + time_column + ")", request.bucket_origin_micros,
                                                        request.bucket_width_micros);
  // The metadata tables are set up on this same connection before the cells statement is prepared,
  // since its FROM clause for these perspectives comes from det_with_metadata_sql.
  if (metadata) {
    auto resolution = ticket.context.metadata_resolution();
    if (!resolution) return std::unexpected(resolution.error());
    if (auto tables = metadata_resolution::ensure_metadata_tables(connection, **resolution); !tables) {
      return std::unexpected(tables.error());
    }
  }
  const RawExpressions e = raw_row_expressions(request.perspective);
  // The clock restarts here, so the metadata set-up above counts neither as fallback check nor as
  // row scope time.
  phase = Clock::now();
  auto row_scope = visible_row_scope(connection, request.perspective, start.scope_kind, visible_rows, e.row);
  if (!row_scope) return std::unexpected(row_scope.error());
  const double row_scope_ms = elapsed_ms(phase);
  const std::string scope = query_scope::transmitter_scope_predicate(start.scope_kind, query_scope::det_transmitter_id_sql("d"));
  const std::string kinds = query_scope::det_detection_kind_filter(request.include_received_detections.value_or(true),
                                                                request.include_self_transmissions.value_or(true));
  const std::string rows_from = metadata ? metadata_resolution::det_with_metadata_sql() : q("DET") + " d";
  // The bound microseconds are turned into timestamps so that the time column itself is compared
  // unconverted. Detections with a NULL or empty row label are dropped, as they belong to no
  // matrix row; an empty distinct id is kept and still adds to the count.
  const std::string statement = cells::cells_statement(
      {e.row, bucket, e.distinct, "count(*)",
       rows_from + " WHERE d." + time_column + " >= make_timestamp(?) AND d." + time_column +
           " < make_timestamp(?) AND " + e.row + " IS NOT NULL AND " + e.row + " != '' AND " + scope + " AND " +
           kinds + " AND " + row_scope->predicate});
  auto run = run_cells_statement(connection, statement, request, ticket);
  if (!run) return std::unexpected(run.error());
  const instrumentation::CellsQueryFacts facts{request, visible_rows.size(), scope_ids};
  const instrumentation::ExplainedStatement explained{"duckdb", reason, run->query_map_ms,
                                                      run->query_map_ms + run->collect_ms, run->cells.size(),
                                                      run->truncated};
  instrumentation::explain_detail_matrix_cells(connection, statement, facts, explained, ticket);
  instrumentation::record_detail_matrix_cells_timing(
      ticket.context, facts,
      {"duckdb", reason, start.started_at, start.read_connection_ms, start.initial_scope_ms, start.rollup_source_ms,
       fallback_check_ms, row_scope_ms, row_scope->source, run->plan_ms, run->query_map_ms, run->collect_ms,
       run->cells.size(), run->truncated});
  // The reason can be moved now because the explanation and the timing event have already been
  // handed their copies.
  return MatrixCellsResult{std::move(run->cells), "duckdb", std::move(reason), run->truncated};
}

}  // namespace

// Groups twice: first per row, bucket and distinct id, then per row and bucket. For one cell with
// ids X three times, Y twice and an empty id four times, the inner query yields (X, 3), (Y, 2) and
// (NULL, 4); the outer one gives c = 9 and distinct_count = 2, because count skips NULL.
// Parameters are bound by position, so from_where must hold the two placeholders, start first, and
// the other parts none.
std::string cells::cells_statement(const CellsStatementParts& parts) {
  const std::string per_id = "SELECT " + parts.row + " AS row_id, " + parts.bucket + " AS bucket_start, NULLIF(" +
                             parts.distinct + ", '') AS distinct_id, " + parts.count + " AS c FROM " +
                             parts.from_where + " GROUP BY row_id, bucket_start, distinct_id";
  // The cast brings the sum, which DuckDB widens for integers, back to a 64-bit column. Ordering
  // before the limit makes a truncated answer the first cells by row and then bucket, not an
  // arbitrary selection.
  return "WITH per_id AS ( " + per_id +
         " ) SELECT row_id, bucket_start, CAST(COALESCE(sum(c), 0) AS BIGINT) AS c, count(distinct_id) AS "
         "distinct_count FROM per_id GROUP BY row_id, bucket_start ORDER BY row_id, bucket_start LIMIT " +
         std::to_string(kCellLimit + 1);
}

// Prepares what the paths share, then hands over to one of three: metadata roll-up, plain roll-up
// or raw rows. Each step is timed into start, which the chosen path receives.
std::expected<MatrixCellsResult, RecordsQueryError> query_detail_matrix_cells(
    const records_db::RecordsDb& db, const DetailMatrixArgs& request, const std::vector<std::string>& visible_rows,
    const ScopeIds& scope_ids, const QueryTicket& ticket) {
  CellsStart start;
  start.started_at = Clock::now();
  // The lease has to stay alive until the chosen path returns, as connection is a reference
  // obtained from it.
  auto lease = lease_for(db, ticket);
  if (!lease) return std::unexpected(lease.error());
  start.read_connection_ms = elapsed_ms(start.started_at);
  auto& connection = lease->connection();
  auto phase = Clock::now();
  // Done on the leased connection before any cells statement is built: the returned kind decides
  // which transmitter predicate the statement gets.
  auto kind = query_scope::ensure_scope_transmitter_ids(connection, scope_ids);
  if (!kind) return std::unexpected(db_error(kind.error()));
  start.scope_kind = *kind;
  start.initial_scope_ms = elapsed_ms(phase);
  phase = Clock::now();
  auto choice = map_query::choose_bucket_rollup(db, connection, request.range_start_micros, request.range_end_micros,
                                               request.bucket_width_micros, request.bucket_origin_micros);
  if (!choice) return std::unexpected(choice.error());
  start.rollup_source_ms = elapsed_ms(phase);
  if (*choice != map_query::DetRollupChoice::raw) {
    if (is_metadata_perspective(request.perspective)) {
      return cells::query_metadata_rollup_cells(connection, request, visible_rows, scope_ids, ticket, *choice, start);
    }
    return query_rollup_cells(connection, request, visible_rows, scope_ids, ticket, *choice, start);
  }
  return query_raw_cells(db, connection, request, visible_rows, scope_ids, ticket, start);
}

}  // namespace corv::records_matrix
