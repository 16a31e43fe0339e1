/*
 * Runs the matrix commands from checked request to finished answer. Each step validates its input,
 * draws a ticket, calls the query that does the database work, copies the output into the answer
 * and records a timing event. The ticket travels into the queries, which can stop with an error
 * once it is no longer current, while state_checked makes the last test on the project state just
 * before returning. Validation comes before the ticket, so a rejected request does not supersede a
 * running one.
 */
#include "core/records_matrix/executors.h"
#include "core/records_matrix/wide_int.h"

#include <limits>
#include <unordered_map>

#include "core/records_matrix/matrix_queries.h"
#include "core/records_query/query_work.h"
#include "core/records_matrix/telemetry.h"
#include "core/records_query/query_scope.h"
#include "core/records_query/records_queries.h"
#include "core/records_query/request_checks.h"
#include "core/records_query/time_buckets.h"

namespace corv::records_matrix {
namespace {

using Clock = std::chrono::steady_clock;
using records_query_context::elapsed_ms;
using records_query_runtime::RecordsQueryFamily;

constexpr double kHourMicrosDouble = 3'600'000'000.0;

// The family's next token; the token-drawn hook sees it first.
QueryTicket draw_ticket(RecordsQueryContext& context, RecordsQueryFamily family) {
  const auto token = context.issue_token(family);
  records_query::token_drawn(context, family, token);
  return QueryTicket{context, family, token};
}

// The last gate of every command: the answer was built from one project state and is handed out
// only while that state is still current. It looks at the state, not at the token.
template <class Answer>
std::expected<Answer, RecordsQueryError> state_checked(const RecordsQueryContext& context, RecordsQueryFamily family,
                                                       Answer answer) {
  if (context.is_state_current()) return answer;
  return std::unexpected(RecordsQueryError::superseded(std::string(records_query_runtime::family_name(family)) +
                                                       ": superseded by a newer project state"));
}

// Keeps two cases apart: nullopt when the scope has no specific id set, and an empty vector when
// the set exists but holds nothing.
ScopeIds scope_of(const std::optional<TransmitterIdScopeArgs>& scope) {
  auto ids = payloads::TransmitterIdScopeArgs::specific_id_set(scope);
  if (!ids) return std::nullopt;
  return std::vector<std::string>(ids->begin(), ids->end());
}

// Picks the number to show for the metric. The rate divides by the bucket width in hours: 30
// detections in a bucket of 900,000,000 microseconds (0.25 h) give 120 per hour. A width below 1
// gives 0 instead of a division by zero. Both distinct metrics share the return at the end.
double cell_value(MatrixMetric metric, const MatrixCellRow& cell, std::int64_t width) {
  switch (metric) {
    case MatrixMetric::detection_count: return static_cast<double>(cell.detection_count);
    case MatrixMetric::detection_rate_per_hour:
      return width < 1 ? 0 : static_cast<double>(cell.detection_count) / (static_cast<double>(width) / kHourMicrosDouble);
    case MatrixMetric::distinct_transmitter_id_count:
    case MatrixMetric::distinct_receiver_serial_count: break;
  }
  return static_cast<double>(cell.distinct_count);
}

// Multiplies in 128 bits, where two 64-bit factors cannot overflow, and clamps the result. For
// example, 2^40 times 2^30 is 2^70, which is reported as the largest 64-bit value instead of
// wrapping to 0.
std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b) {
  const UInt128 product = static_cast<UInt128>(a) * b;
  return product > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                              : static_cast<std::uint64_t>(product);
}

// Phase timings of one detail-matrix request.
struct MatrixPhases {
  // Each phase stays 0 when it does not run, as the last three do when no cells are requested.
  double scope_ms = 0;
  double bounded_rows_ms = 0;
  double row_index_ms = 0;
  double aggregates_ms = 0;
  double cell_map_ms = 0;
};

// Queries the cells and rewrites each row id as a position in visible.rows. The cells parameter
// hands the raw result back, because the caller still needs its source and fallback reason for the
// timing event. On failure the error is returned before any cell is added to the answer.
std::expected<void, RecordsQueryError> fill_cells(DetailMatrixResult& answer, const DetailMatrixArgs& request,
                                                  const MatrixVisibleRows& visible, const ScopeIds& scope_ids,
                                                  const QueryTicket& ticket, const records_db::RecordsDb& db,
                                                  MatrixPhases& phases, MatrixCellsResult& cells) {
  auto phase = Clock::now();
  // The keys are views into visible.rows, so that vector must not change or go away while the
  // index is in use.
  std::unordered_map<std::string_view, std::uint32_t> index;
  index.reserve(visible.rows.size());
  // emplace keeps the first position if an id occurs twice.
  for (std::size_t i = 0; i < visible.rows.size(); ++i) index.emplace(visible.rows[i], static_cast<std::uint32_t>(i));
  phases.row_index_ms = elapsed_ms(phase);
  phase = Clock::now();
  auto queried = query_detail_matrix_cells(db, request, visible.rows, scope_ids, ticket);
  if (!queried) return std::unexpected(queried.error());
  cells = std::move(*queried);
  phases.aggregates_ms = elapsed_ms(phase);
  phase = Clock::now();
  answer.cells.reserve(cells.cells.size());
  for (const auto& cell : cells.cells) {
    const auto found = index.find(cell.row_id);
    // A cell whose row is not among the visible rows has no position to refer to and is dropped.
    if (found == index.end()) continue;
    answer.cells.push_back({found->second, cell.bucket_start, cell_value(request.metric, cell, request.bucket_width_micros),
                            cell.detection_count, cell.distinct_count});
  }
  // Counts the cells kept after that filter, whereas the truncation flag comes from the query
  // itself.
  answer.cell_count = answer.cells.size();
  answer.cells_truncated = cells.truncated;
  phases.cell_map_ms = elapsed_ms(phase);
  return {};
}

}  // namespace

// Resolves the visible rows first, since the cells are limited to them and refer to them by
// position. Rows and cells can be switched off separately; the rows are resolved either way.
std::expected<DetailMatrixResult, RecordsQueryError> run_detail_matrix(RecordsQueryContext& context,
                                                                       DetailMatrixArgs request) {
  constexpr std::string_view command = "detail_matrix";
  const auto started = Clock::now();
  // The width is checked before the bucket count, which is worked out from it.
  if (auto r = projection::validate_bucket_width(request.bucket_width_micros, command); !r) return std::unexpected(r.error());
  if (auto r = projection::validate_time_range(request.range_start_micros, request.range_end_micros, command); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = projection::validate_bucket_count(request.range_start_micros, request.range_end_micros,
                                               request.bucket_width_micros, command);
      !r) {
    return std::unexpected(r.error());
  }
  const auto family = RecordsQueryFamily::detail_matrix;
  const QueryTicket ticket = draw_ticket(context, family);
  const auto& db = context.database();
  // The label tells the two empty cases apart in the timing event: "none" without a database,
  // "no_det" for a database without detections. It stands for both the row source and the cell
  // source.
  if (!db || !db->has_det_records()) {
    const std::string_view label = db ? "no_det" : "none";
    auto answer = DetailMatrixResult::empty(request);
    telemetry::record_detail_matrix_timing(context, command,
                                           {label, label, std::nullopt, 0, 0, 0, 0, 0, 0, 0, started, answer});
    return state_checked(context, family, std::move(answer));
  }
  MatrixPhases phases;
  auto phase = Clock::now();
  const ScopeIds scope_ids = scope_of(request.transmitter_scope);
  phases.scope_ms = elapsed_ms(phase);
  phase = Clock::now();
  auto visible = resolve_visible_rows(*db, request.perspective, scope_ids, ticket);
  if (!visible) return std::unexpected(visible.error());
  phases.bounded_rows_ms = elapsed_ms(phase);
  DetailMatrixResult answer = DetailMatrixResult::empty(request);
  answer.row_count = visible->row_count;
  answer.rows_truncated = visible->truncated;
  // Copied, not moved: fill_cells and the grid size below still read visible->rows.
  if (request.include_rows.value_or(true)) answer.rows = visible->rows;
  const std::uint64_t buckets =
      projection::bucket_count(request.range_start_micros, request.range_end_micros, request.bucket_width_micros);
  // These values go into the timing event unchanged when no cells are requested.
  std::string cell_source = "not_requested";
  std::optional<std::string> reason;
  std::uint64_t grid_work = 0;
  if (request.include_cells.value_or(true)) {
    MatrixCellsResult cells;
    if (auto filled = fill_cells(answer, request, *visible, scope_ids, ticket, *db, phases, cells); !filled) {
      return std::unexpected(filled.error());
    }
    cell_source = cells.cell_source;
    reason = cells.hour_rollup_fallback_reason;
    // The size of the full grid, not of the cells found: 24 buckets and 100 rows give 2,400 even
    // if few cells hold detections.
    grid_work = saturating_product(buckets, visible->rows.size());
  }
  // Recorded while the answer is still whole, before it is moved into state_checked. An answer
  // dropped there has therefore already left its timing event.
  telemetry::record_detail_matrix_timing(
      context, command,
      {visible->row_scope_source, cell_source, reason, buckets, grid_work, phases.scope_ms, phases.bounded_rows_ms,
       phases.row_index_ms, phases.aggregates_ms, phases.cell_map_ms, started, answer});
  return state_checked(context, family, std::move(answer));
}

// Has no time range to check, so it draws its ticket at once. Without detections the default
// answer is returned, carrying only the perspective.
std::expected<DetailMatrixRowsResult, RecordsQueryError> run_detail_matrix_rows(RecordsQueryContext& context,
                                                                                DetailMatrixRowsArgs request) {
  constexpr std::string_view command = "detail_matrix_rows";
  const auto started = Clock::now();
  const auto family = RecordsQueryFamily::detail_matrix_rows;
  const QueryTicket ticket = draw_ticket(context, family);
  DetailMatrixRowsResult answer;
  answer.perspective = request.perspective;
  const auto& db = context.database();
  std::string source = db ? "no_det" : "none";
  if (db && db->has_det_records()) {
    auto visible = resolve_visible_rows(*db, request.perspective, scope_of(request.transmitter_scope), ticket);
    if (!visible) return std::unexpected(visible.error());
    // Nothing reads the visible rows after this, so they can be moved, unlike in
    // run_detail_matrix.
    answer.rows = std::move(visible->rows);
    answer.row_count = visible->row_count;
    answer.rows_truncated = visible->truncated;
    source = std::move(visible->row_scope_source);
  }
  telemetry::record_detail_matrix_rows_timing(context, command, {source, started, answer});
  return state_checked(context, family, std::move(answer));
}

// Only a missing database gives the empty answer here. A database without detections still goes
// through the query, which also delivers event counts.
std::expected<RangeSummaryResult, RecordsQueryError> run_range_summary(RecordsQueryContext& context,
                                                                       RangeSummaryArgs request) {
  constexpr std::string_view command = "range_summary";
  const auto started = Clock::now();
  if (auto r = projection::validate_time_range(request.range_start_micros, request.range_end_micros, command); !r) {
    return std::unexpected(r.error());
  }
  const auto family = RecordsQueryFamily::range_summary;
  const QueryTicket ticket = draw_ticket(context, family);
  auto answer = RangeSummaryResult::empty(request);
  const auto& db = context.database();
  if (!db) {
    telemetry::record_range_summary_timing(context, command, {"none", std::nullopt, started, answer});
    return state_checked(context, family, std::move(answer));
  }
  auto output = query_range_summary(*db, request, scope_of(request.transmitter_scope), ticket);
  if (!output) return std::unexpected(output.error());
  answer.total_detections = output->total;
  // The rate is worked out from the whole requested range, not from the part of it that holds
  // detections.
  answer.detection_rate_per_hour =
      detection_rate_per_hour(output->total, request.range_start_micros, request.range_end_micros);
  answer.distinct_transmitter_ids = output->distinct_transmitter_ids;
  answer.distinct_receiver_serials = output->distinct_receiver_serials;
  answer.event_counts = std::move(output->event_counts);
  telemetry::record_range_summary_timing(context, command,
                                         {output->source, output->hour_rollup_fallback_reason, started, answer});
  return state_checked(context, family, std::move(answer));
}

// Returns one page of the ranking. As in the range summary, only a missing database is answered
// without a query.
std::expected<RankedSummaryResult, RecordsQueryError> run_ranked_summary(RecordsQueryContext& context,
                                                                         RankedSummaryArgs request) {
  constexpr std::string_view command = "ranked_summary";
  const auto started = Clock::now();
  if (auto r = projection::validate_time_range(request.range_start_micros, request.range_end_micros, command); !r) {
    return std::unexpected(r.error());
  }
  // Page size and offset are settled before the database is looked at, because the timing event of
  // an empty answer reports them too. A missing offset starts at the first row.
  const std::uint32_t page_size = projection::ranked_summary_limit(request.limit);
  const std::uint32_t offset = request.offset.value_or(0);
  const auto family = RecordsQueryFamily::ranked_summary;
  const QueryTicket ticket = draw_ticket(context, family);
  auto answer = RankedSummaryResult::empty(request);
  const auto& db = context.database();
  if (!db) {
    telemetry::record_ranked_summary_timing(context, command,
                                            {"none", std::nullopt, started, answer, page_size, offset});
    return state_checked(context, family, std::move(answer));
  }
  auto output = query_ranked_summary(*db, request, scope_of(request.transmitter_scope), page_size, offset, ticket);
  if (!output) return std::unexpected(output.error());
  answer.rows = std::move(output->rows);
  answer.row_count = output->row_count;
  answer.total_count = output->total_count;
  telemetry::record_ranked_summary_timing(
      context, command, {output->source, output->hour_rollup_fallback_reason, started, answer, page_size, offset});
  return state_checked(context, family, std::move(answer));
}

// The bin is given by its start and end alone, so there is no bucket width to check. Fields that
// do not apply to the perspective, such as the events of a transmitter row, are passed on as
// query_bin_detail left them.
std::expected<BinDetailResult, RecordsQueryError> run_bin_detail(RecordsQueryContext& context, BinDetailArgs request) {
  constexpr std::string_view command = "bin_detail";
  const auto started = Clock::now();
  if (auto r = projection::validate_time_range(request.start_micros, request.end_micros, command); !r) {
    return std::unexpected(r.error());
  }
  const auto family = RecordsQueryFamily::bin_detail;
  const QueryTicket ticket = draw_ticket(context, family);
  auto answer = BinDetailResult::empty(request);
  const auto& db = context.database();
  if (!db) {
    telemetry::record_bin_detail_timing(context, command, {"none", started, answer});
    return state_checked(context, family, std::move(answer));
  }
  auto output = query_bin_detail(*db, request, scope_of(request.transmitter_scope), ticket);
  if (!output) return std::unexpected(output.error());
  answer.detection_count = output->detection_count;
  answer.detection_rate_per_hour =
      detection_rate_per_hour(output->detection_count, request.start_micros, request.end_micros);
  answer.distinct_opposite_count = output->distinct_opposite_count;
  answer.top_entities = std::move(output->top_entities);
  answer.events = std::move(output->events);
  answer.events_truncated = output->events_truncated;
  telemetry::record_bin_detail_timing(context, command, {output->source, started, answer});
  return state_checked(context, family, std::move(answer));
}

}  // namespace corv::records_matrix
