#pragma once

// What the two cells paths share inside the module: the measurements taken before a path runs and
// the reading of a cells statement's rows under the cell limit.

#include <chrono>
#include <optional>
#include <string>

#include "core/records_matrix/instrumentation.h"
#include "core/records_matrix/matrix_queries.h"
#include "core/records_query/query_scope.h"
#include "core/records_query/records_queries.h"
#include "core/records_query/request_checks.h"
#include "core/records_query/time_buckets.h"

namespace corv::records_matrix::cells {

struct CellsStart {
  std::chrono::steady_clock::time_point started_at;
  double read_connection_ms = 0;
  double initial_scope_ms = 0;
  double rollup_source_ms = 0;
  query_scope::TransmitterScopeState scope_kind = query_scope::TransmitterScopeState::all_detected;
};

// A cells statement's pieces: the row and bucket expressions, the opposite id whose distinct non-empty
// values are counted, the count of one group's rows, and the source with its filter ("T WHERE ...").
struct CellsStatementParts {
  std::string row;
  std::string bucket;
  std::string distinct;
  std::string count;
  std::string from_where;
};

// The cells statement: per row and bucket the count and the distinct opposite ids, ordered, at most
// kCellLimit + 1 rows. The distinct ids are counted in two steps (grouped by row, bucket and id
// first): the engine's DISTINCT aggregate keeps a set per group and was several times slower on a
// season of detections.
std::string cells_statement(const CellsStatementParts& parts);

// The metadata-perspective cells from a roll-up through the metadata matrix plan.
std::expected<MatrixCellsResult, RecordsQueryError> query_metadata_rollup_cells(
    duckdb::Connection& connection, const DetailMatrixArgs& request, const std::vector<std::string>& visible_rows,
    const ScopeIds& scope_ids, const QueryTicket& ticket, map_query::DetRollupChoice choice, const CellsStart& start);

}  // namespace corv::records_matrix::cells
