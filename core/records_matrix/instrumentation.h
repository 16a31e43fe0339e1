#pragma once

// Developer views of the detail-matrix cells query through the instrumentation hook (target
// "records.query"): "detail_matrix_cells_timing" for every cells query, "metadata_matrix_plan_timing"
// for the metadata roll-up path, and, opted in through the environment, "detail_matrix_explain_analyze"
// with the executed plan of a slow cells statement (and of alternative forms of a roll-up one).
// Nothing here fails the cells query or changes its answer; with instrumentation off nothing is built
// and no statement runs. Settings are read from the environment at every use.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/duckdb/db.h"
#include "core/records_matrix/matrix_payloads.h"
#include "core/records_matrix/matrix_queries.h"
#include "core/records_query/query_scope.h"
#include "core/records_query/records_queries.h"
#include "core/records_query/request_checks.h"
#include "core/records_query/time_buckets.h"

namespace corv::records_matrix::instrumentation {

inline constexpr std::size_t kExplainTextLimit = 120'000;
inline constexpr double kDefaultThresholdMs = 500;

// On for "1", "on", "yes", "true" (trimmed, ASCII case ignored); anything else, unset included, off.
bool explain_env_flag(const char* variable);
// CORVANTILINE_DETAIL_MATRIX_EXPLAIN_THRESHOLD_MS when finite and not negative, else 500.
double detail_matrix_explain_threshold_ms();

// What every event of one cells query shares.
struct CellsQueryFacts {
  const DetailMatrixArgs& request;
  std::uint64_t visible_row_count = 0;
  const ScopeIds& scope_ids;
};

struct CellsTiming {
  std::string source;
  std::optional<std::string> fallback_reason;
  std::chrono::steady_clock::time_point started_at;
  double read_connection_ms = 0;
  double initial_scope_ms = 0;
  double rollup_source_ms = 0;
  std::optional<double> fallback_check_ms;
  double row_scope_ms = 0;
  std::string row_scope_source;
  double plan_ms = 0;
  double query_map_ms = 0;
  double collect_ms = 0;
  std::uint64_t cell_count = 0;
  bool cells_truncated = false;
};
void record_detail_matrix_cells_timing(const RecordsQueryContext& context, const CellsQueryFacts& facts,
                                       const CellsTiming& timing);

struct PlanTiming {
  std::string rollup_source;
  double host_plan_ms = 0;
  double prepare_ms = 0;
  double stable_query_ms = 0;
  double edge_query_ms = 0;
  double candidate_query_ms = 0;
  double merge_ms = 0;
  std::uint64_t candidate_cell_count = 0;
  std::uint64_t stable_map_rows = 0;
  std::uint64_t edge_map_rows = 0;
  std::uint64_t edge_window_count = 0;
  std::uint64_t edge_span_micros = 0;
  std::uint64_t cell_count = 0;
  bool cells_truncated = false;
};
void record_metadata_matrix_plan_timing(const RecordsQueryContext& context, const CellsQueryFacts& facts,
                                        const PlanTiming& timing);

// The cells statement's outcome as the explanation reports it.
struct ExplainedStatement {
  std::string source;
  std::optional<std::string> fallback_reason;
  double original_query_map_ms = 0;
  double original_query_collect_ms = 0;
  std::uint64_t cell_count = 0;
  bool cells_truncated = false;
};

struct ExplainResult {
  std::string text;
  std::uint64_t row_count = 0;
  bool truncated = false;
};
// The rows of an executed explanation as tab-joined lines, the text cut at 120,000 bytes on a
// character boundary. A cell that is not text (another column type, or NULL) ends the reading with
// the error "explain column C of row R is not text".
duckdb::Expected<ExplainResult> explain_text_of(duckdb::Result& result);
// "EXPLAIN ANALYZE {statement}" with the request's range as its two parameters, read by
// explain_text_of.
duckdb::Expected<ExplainResult> run_explain_analyze(duckdb::Connection& connection, const std::string& statement,
                                                    const DetailMatrixArgs& request);

void explain_detail_matrix_cells(duckdb::Connection& connection, const std::string& statement,
                                 const CellsQueryFacts& facts, const ExplainedStatement& explained,
                                 const QueryTicket& ticket);

// The pieces of a roll-up cells statement the variants are rebuilt from.
struct RollupStatementPieces {
  map_query::DetRollupChoice choice;
  query_scope::TransmitterScopeState scope_kind;
  std::string row_filter;
  bool row_filter_materialized = false;
  std::string bucket_expression;
  std::string kind_filter;
  std::string row_column;
  std::string distinct_column;
};

struct ExplainVariant {
  std::string name;
  std::string statement;
};
std::vector<ExplainVariant> rollup_explain_variants(const DetailMatrixArgs& request,
                                                    const RollupStatementPieces& pieces);

void explain_detail_matrix_variants(duckdb::Connection& connection, const CellsQueryFacts& facts,
                                    const RollupStatementPieces& pieces, const ExplainedStatement& explained,
                                    const QueryTicket& ticket);

}  // namespace corv::records_matrix::instrumentation
