/*
 * Records how long the cells queries took and, on request, explains slow ones by running them
 * again under EXPLAIN ANALYZE. The timing recorders only build a JSON payload and need
 * instrumentation to be enabled. Explanations must also be switched on by environment variables,
 * reach a time threshold and belong to a current token. They run after the measured query, on the
 * connection they are given, first for the statement itself and then, behind a second switch, for
 * rewritten forms of a roll-up statement. Failures of an explanation end up in its event, not with
 * the caller.
 */
#include "core/records_matrix/instrumentation.h"

#include <cmath>
#include <cstdlib>
#include <exception>

#include "core/json/decimal_text.h"
#include "core/json/value.h"
#include "core/records_db/records_db.h"
#include "core/records_query/sql_rows.h"
#include "core/records_matrix/telemetry.h"
#include "fcsv/cell_text.h"

namespace corv::records_matrix::instrumentation {

namespace sql = records_query::sql;
namespace {

using json::Value;
using records_query_context::elapsed_ms;
using telemetry::ms_value;
using telemetry::optional_text;

constexpr const char* kExplainVariable = "CORVANTILINE_DETAIL_MATRIX_EXPLAIN";
constexpr const char* kVariantsVariable = "CORVANTILINE_DETAIL_MATRIX_EXPLAIN_VARIANTS";
constexpr const char* kThresholdVariable = "CORVANTILINE_DETAIL_MATRIX_EXPLAIN_THRESHOLD_MS";

// Unset and not valid UTF-8 both give nullopt; a variable set to blanks gives an empty string.
// Nothing is cached, so the environment is read at each call.
std::optional<std::string> env_text(const char* variable) {
  const char* value = std::getenv(variable);
  if (value == nullptr || !json::is_utf8(value)) return std::nullopt;
  return std::string(fcsv::trim_white_space(value));
}

// The members every event of one cells query shares.
Value common_members(std::string_view source, const CellsQueryFacts& facts) {
  const auto& r = facts.request;
  Value payload = Value::object();
  payload["command"] = "detail_matrix_cells";
  payload["source"] = std::string(source);
  payload["range_start_micros"] = r.range_start_micros;
  payload["range_end_micros"] = r.range_end_micros;
  payload["span_micros"] = telemetry::span_micros(r.range_start_micros, r.range_end_micros);
  payload["bucket_width_micros"] = r.bucket_width_micros;
  payload["bucket_origin_micros"] = r.bucket_origin_micros;
  payload["perspective"] = std::string(perspective_text(r.perspective));
  payload["metric"] = std::string(metric_text(r.metric));
  payload["visible_row_count"] = facts.visible_row_count;
  // Null means that no id list was given, while 0 means a list that is empty.
  payload["scoped_id_count"] = facts.scope_ids ? Value(facts.scope_ids->size()) : Value(nullptr);
  return payload;
}

// Appends one line to the explain text under the byte limit, on a character boundary.
void append_line(ExplainResult& out, std::string_view line) {
  // Once something has been cut, later lines are refused even if they would fit, so the text stays
  // an unbroken beginning of the plan.
  if (out.truncated) return;
  // The sizes are unsigned, so subtracting without this test could wrap to a huge amount of room.
  std::size_t room = out.text.size() > kExplainTextLimit ? 0 : kExplainTextLimit - out.text.size();
  const std::size_t separator = out.text.empty() ? 0 : 1;
  // A line needs room for its newline and at least one byte of its own.
  if (room <= separator) {
    out.truncated = true;
    return;
  }
  if (!out.text.empty()) {
    out.text.push_back('\n');
    --room;
  }
  if (line.size() <= room) {
    out.text.append(line);
    return;
  }
  // Since the line is longer than the room, line[cut] exists. The loop steps back while that byte
  // continues a UTF-8 character. With room for 4 bytes and "abcé", whose last character is bytes 3
  // and 4, cut goes from 4 to 3 and "abc" is added.
  std::size_t cut = room;
  while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
  out.text.append(line.substr(0, cut));
  out.truncated = true;
}

// Writes one explain event for a success or a failure. The original query's timings stand beside
// explain_ms so that the two runs can be compared.
void record_explain(const RecordsQueryContext& context, const CellsQueryFacts& facts, std::string_view variant,
                    std::string_view source, const std::optional<std::string>& reason,
                    const ExplainedStatement& explained, double threshold, double explain_ms,
                    const std::expected<ExplainResult, std::string>& outcome, bool panicked) {
  Value payload = common_members(source, facts);
  // Replaces the command name set by common_members.
  payload["command"] = "detail_matrix_explain_analyze";
  payload["variant"] = std::string(variant);
  payload["hour_rollup_fallback_reason"] = optional_text(reason);
  payload["cell_count"] = explained.cell_count;
  payload["cells_truncated"] = explained.cells_truncated;
  payload["original_query_map_ms"] = ms_value(explained.original_query_map_ms);
  payload["original_query_collect_ms"] = ms_value(explained.original_query_collect_ms);
  payload["threshold_ms"] = ms_value(threshold);
  payload["explain_ms"] = ms_value(explain_ms);
  if (outcome) {
    payload["outcome"] = "success";
    payload["explain_row_count"] = outcome->row_count;
    payload["explain_text"] = outcome->text;
    payload["explain_text_truncated"] = outcome->truncated;
  } else {
    // "panic" marks a thrown exception, "error" a failure that the database call returned.
    payload["outcome"] = panicked ? "panic" : "error";
    payload["error"] = outcome.error();
  }
  context.record_instrumentation(telemetry::kTarget, "detail_matrix_explain_analyze", std::move(payload));
}

// Runs one explanation inside a failure boundary and records its event.
void explain_one(duckdb::Connection& connection, const std::string& statement, const CellsQueryFacts& facts,
                 std::string_view variant, std::string_view source, const std::optional<std::string>& reason,
                 const ExplainedStatement& explained, const QueryTicket& ticket) {
  const double threshold = detail_matrix_explain_threshold_ms();
  const auto started = std::chrono::steady_clock::now();
  // Starts as an error only because the type needs a value; each path below replaces it.
  std::expected<ExplainResult, std::string> outcome = std::unexpected(std::string());
  bool panicked = false;
  // An explanation is a diagnostic extra, so an exception is caught here and turned into text.
  // Otherwise it would reach the matrix query that asked for it.
  try {
    auto run = run_explain_analyze(connection, statement, facts.request);
    if (run) {
      outcome = std::move(*run);
    } else {
      outcome = std::unexpected(run.error().message);
    }
  } catch (const std::exception& failure) {
    panicked = true;
    outcome = std::unexpected(std::string(failure.what()));
  } catch (...) {
    panicked = true;
    outcome = std::unexpected(std::string("unknown panic"));
  }
  record_explain(ticket.context, facts, variant, source, reason, explained, threshold, elapsed_ms(started), outcome,
                 panicked);
}

// All conditions must hold, with the plain switches tested first. The time test uses the collect
// time of the original query, and a time equal to the threshold passes: at 250 ms, 249.9 is
// skipped and 250 is explained. The token comes last, so no explanation starts for a superseded
// request.
bool explanation_wanted(const QueryTicket& ticket, const ExplainedStatement& explained, bool variants) {
  if (!ticket.context.instrumentation_enabled()) return false;
  if (!explain_env_flag(kExplainVariable)) return false;
  if (variants && !explain_env_flag(kVariantsVariable)) return false;
  if (explained.original_query_collect_ms < detail_matrix_explain_threshold_ms()) return false;
  return ticket.context.is_token_current(ticket.family, ticket.token);
}

}  // namespace

// Ignores ASCII case and surrounding white space, so " Yes " and "ON" are true. Unset, empty, "0"
// or other text is false.
bool explain_env_flag(const char* variable) {
  auto value = env_text(variable);
  if (!value) return false;
  std::string lowered = *value;
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered == "1" || lowered == "on" || lowered == "yes" || lowered == "true";
}

// Falls back to the default for a missing, unreadable, infinite, NaN or negative value. NaN has to
// be refused because comparisons with it are false, which would let every query pass the
// threshold. A value of 0 is accepted and explains queries of any duration.
double detail_matrix_explain_threshold_ms() {
  auto value = env_text(kThresholdVariable);
  if (!value) return kDefaultThresholdMs;
  const auto parsed = json::read_decimal_double(*value);
  if (!parsed || !std::isfinite(*parsed) || *parsed < 0) return kDefaultThresholdMs;
  return *parsed;
}

// The total is taken at this call from started_at, so it also covers time that belongs to none of
// the single phases.
void record_detail_matrix_cells_timing(const RecordsQueryContext& context, const CellsQueryFacts& facts,
                                       const CellsTiming& timing) {
  if (!context.instrumentation_enabled()) return;
  Value payload = common_members(timing.source, facts);
  payload["hour_rollup_fallback_reason"] = optional_text(timing.fallback_reason);
  payload["total_ms"] = ms_value(elapsed_ms(timing.started_at));
  payload["cell_count"] = timing.cell_count;
  payload["cells_truncated"] = timing.cells_truncated;
  payload["read_connection_ms"] = ms_value(timing.read_connection_ms);
  payload["initial_scope_ms"] = ms_value(timing.initial_scope_ms);
  payload["rollup_source_ms"] = ms_value(timing.rollup_source_ms);
  payload["rollup_scope_ms"] = nullptr;
  // Null says that no fallback check was made, which differs from one that took 0 ms.
  payload["fallback_check_ms"] = timing.fallback_check_ms ? ms_value(*timing.fallback_check_ms) : Value(nullptr);
  payload["row_scope_ms"] = ms_value(timing.row_scope_ms);
  payload["row_scope_source"] = timing.row_scope_source;
  payload["plan_ms"] = ms_value(timing.plan_ms);
  payload["query_map_ms"] = ms_value(timing.query_map_ms);
  payload["collect_ms"] = ms_value(timing.collect_ms);
  context.record_instrumentation(telemetry::kTarget, "detail_matrix_cells_timing", std::move(payload));
}

// The source member is fixed to the plan's name here; the roll-up that the plan read is given
// separately in rollup_source.
void record_metadata_matrix_plan_timing(const RecordsQueryContext& context, const CellsQueryFacts& facts,
                                        const PlanTiming& timing) {
  if (!context.instrumentation_enabled()) return;
  Value payload = common_members("metadata_rollup_plan", facts);
  payload["rollup_source"] = timing.rollup_source;
  payload["stable_map_rows"] = timing.stable_map_rows;
  payload["edge_map_rows"] = timing.edge_map_rows;
  payload["edge_window_count"] = timing.edge_window_count;
  payload["edge_span_micros"] = timing.edge_span_micros;
  payload["candidate_cell_count"] = timing.candidate_cell_count;
  payload["cell_count"] = timing.cell_count;
  payload["cells_truncated"] = timing.cells_truncated;
  payload["host_plan_ms"] = ms_value(timing.host_plan_ms);
  payload["prepare_ms"] = ms_value(timing.prepare_ms);
  payload["candidate_query_ms"] = ms_value(timing.candidate_query_ms);
  payload["stable_query_ms"] = ms_value(timing.stable_query_ms);
  payload["edge_query_ms"] = ms_value(timing.edge_query_ms);
  payload["merge_ms"] = ms_value(timing.merge_ms);
  context.record_instrumentation(telemetry::kTarget, "metadata_matrix_plan_timing", std::move(payload));
}

// Joins the columns of a row with tabs and the rows with newlines. Rows are counted to the end
// even after the text has reached its limit, so row_count can exceed the number of lines kept.
duckdb::Expected<ExplainResult> explain_text_of(duckdb::Result& result) {
  ExplainResult out;
  const idx_t columns = result.column_count();
  std::optional<duckdb::Error> failure;
  sql::for_each_row(result, [&](const sql::Columns& chunk, idx_t row) {
    ++out.row_count;
    std::string line;
    for (idx_t c = 0; c < columns; ++c) {
      const duckdb::Vector& column = chunk.column(c);
      // A column of another type and a NULL are treated alike: reading stops and the whole result
      // becomes an error that names the column, counted from 0, and the row, counted from 1.
      auto text = column.type() == DUCKDB_TYPE_VARCHAR ? sql::text_at(column, row) : std::nullopt;
      if (!text) {
        failure = duckdb::Error{std::string(duckdb::error_code::execute), "explain column " + std::to_string(c) +
                                                                               " of row " + std::to_string(out.row_count) +
                                                                               " is not text"};
        return false;
      }
      if (c > 0) line.push_back('\t');
      line += *text;
    }
    append_line(out, line);
    return true;
  });
  if (failure) return std::unexpected(*failure);
  return out;
}

// EXPLAIN ANALYZE really executes the statement, so it needs the real range and costs about as
// much as the query itself. The statement must have exactly two placeholders, start before end.
duckdb::Expected<ExplainResult> run_explain_analyze(duckdb::Connection& connection, const std::string& statement,
                                                    const DetailMatrixArgs& request) {
  auto result = sql::run(connection, "EXPLAIN ANALYZE " + statement,
                         {sql::Param::micros(request.range_start_micros), sql::Param::micros(request.range_end_micros)});
  if (!result) return std::unexpected(result.error());
  return explain_text_of(*result);
}

// Explains the statement that was just timed, under the name "baseline", with which the variants
// can be compared.
void explain_detail_matrix_cells(duckdb::Connection& connection, const std::string& statement,
                                 const CellsQueryFacts& facts, const ExplainedStatement& explained,
                                 const QueryTicket& ticket) {
  if (!explanation_wanted(ticket, explained, false)) return;
  explain_one(connection, statement, facts, "baseline", explained.source, explained.fallback_reason, explained, ticket);
}

// Builds other forms of one roll-up statement, each leaving out or rearranging one costly part.
// All of them keep the same four result columns and the two range placeholders, so
// run_explain_analyze can run them unchanged.
std::vector<ExplainVariant> rollup_explain_variants(const DetailMatrixArgs& request,
                                                    const RollupStatementPieces& p) {
  const std::string table = records_db::quote_identifier(map_query::rollup_table(p.choice));
  const std::string time(map_query::rollup_time_column(p.choice));
  const std::string scope = query_scope::transmitter_scope_predicate(p.scope_kind, "transmitter_full_id");
  const std::string limit = std::to_string(kCellLimit + 1);
  const std::string where =
      " WHERE " + time + " >= ? AND " + time + " < ? AND " + scope + " AND " + p.kind_filter + " AND " + p.row_filter;
  // DuckDB sums BIGINT values into a wider integer type, so the sum is cast back to keep the
  // column type fixed.
  const std::string sum = "CAST(COALESCE(sum(detection_count), 0) AS BIGINT)";
  const std::string distinct = "count(DISTINCT NULLIF(" + p.distinct_column + ", ''))";
  const std::string head = "SELECT " + p.row_column + " AS row_id, " + p.bucket_expression + " AS bucket_start, ";
  std::vector<ExplainVariant> variants;
  // Shows what the distinct count costs; the constant 0 keeps the shape of the result.
  variants.push_back({"no_distinct_count", head + sum + " AS c, CAST(0 AS BIGINT) AS distinct_count FROM " + table +
                                               where + " GROUP BY row_id, bucket_start ORDER BY row_id, bucket_start LIMIT " +
                                               limit});
  // Shows what sorting costs. Without an order, LIMIT may keep any of the cells.
  variants.push_back({"no_order_by", head + sum + " AS c, " + distinct + " AS distinct_count FROM " + table + where +
                                         " GROUP BY row_id, bucket_start LIMIT " + limit});
  // Groups by id first, so the outer count(*) counts ids without a set per cell. In one cell, rows
  // of 2 and 3 for A and 4 for B become A 5 and B 4, then c 9 and distinct_count 2.
  variants.push_back(
      {"two_stage_distinct",
       "WITH per_distinct AS ( " + head + "NULLIF(" + p.distinct_column + ", '') AS distinct_id, " + sum + " AS c FROM " +
           table + where + " AND NULLIF(" + p.distinct_column +
           ", '') IS NOT NULL GROUP BY row_id, bucket_start, distinct_id ) SELECT row_id, bucket_start, "
           "CAST(COALESCE(sum(c), 0) AS BIGINT) AS c, count(*) AS distinct_count FROM per_distinct GROUP BY row_id, "
           "bucket_start ORDER BY row_id, bucket_start LIMIT " + limit});
  // This form joins the table of visible rows, so it is offered only when the row filter was
  // materialized.
  if (p.row_filter_materialized) {
    const std::string row = "rollup_rows." + p.row_column;
    std::string scope_join;
    // An empty scope joins a subquery without rows, so nothing matches. A listed scope joins the
    // table of scope ids. In the remaining case no join is added and every transmitter passes.
    if (p.scope_kind == query_scope::TransmitterScopeState::empty) {
      scope_join = "JOIN (SELECT NULL::VARCHAR AS transmitter_id WHERE FALSE) scope_ids ON scope_ids.transmitter_id = "
                   "rollup_rows.transmitter_full_id";
    } else if (p.scope_kind == query_scope::TransmitterScopeState::listed) {
      scope_join = "JOIN " + records_db::quote_identifier(query_scope::kScopeIdsTable) +
                   " scope_ids ON scope_ids.transmitter_id = rollup_rows.transmitter_full_id";
    }
    variants.push_back(
        {"explicit_joins",
         "SELECT " + row + " AS row_id, " +
             map_query::bucket_start_sql("rollup_rows." + time, request.bucket_origin_micros, request.bucket_width_micros) +
             " AS bucket_start, CAST(COALESCE(sum(rollup_rows.detection_count), 0) AS BIGINT) AS c, count(DISTINCT "
             "NULLIF(rollup_rows." + p.distinct_column + ", '')) AS distinct_count FROM " + table + " rollup_rows " +
             scope_join + " JOIN " + records_db::quote_identifier("_corvantiline_matrix_visible_rows") +
             " visible_rows ON visible_rows.row_id = " + row + " WHERE rollup_rows." + time +
             " >= ? AND rollup_rows." + time + " < ? AND " + p.kind_filter +
             // By position: the joined visible_rows.row_id would capture the name row_id.
             " GROUP BY 1, 2 ORDER BY 1, 2 LIMIT " + limit});
  }
  return variants;
}

// Explains the variants one after another. Each is a full execution, so the token is checked again
// before every one and a superseded request stops in between.
void explain_detail_matrix_variants(duckdb::Connection& connection, const CellsQueryFacts& facts,
                                    const RollupStatementPieces& pieces, const ExplainedStatement& explained,
                                    const QueryTicket& ticket) {
  if (!explanation_wanted(ticket, explained, true)) return;
  const std::string source(map_query::source_label(pieces.choice));
  for (const auto& variant : rollup_explain_variants(facts.request, pieces)) {
    if (!ticket.context.is_token_current(ticket.family, ticket.token)) return;
    explain_one(connection, variant.statement, facts, variant.name, source, std::nullopt, explained, ticket);
  }
}

}  // namespace corv::records_matrix::instrumentation
