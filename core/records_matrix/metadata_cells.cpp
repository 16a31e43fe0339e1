// The metadata-perspective cells from a roll-up: the metadata matrix plan's stable intervals are
// counted from the roll-up, its edge intervals from raw DET rows window by window; candidate cells
// are collected first (at most 250,000, the first in (row id, bucket start) order), then the
// detections and distinct ids of the kept cells are counted and merged. Cells no edge row reaches
// take their totals straight from one grouped roll-up statement; only the cells an edge row reaches
// merge distinct ids, so the roll-up's ids are read for those cells alone.

#include <algorithm>
#include <map>
#include <tuple>
#include <set>

#include "core/records_matrix/cells_internal.h"
#include "core/records_matrix/metadata_matrix_plan.h"
#include "core/records_query/sql_rows.h"

namespace corv::records_matrix::cells {

namespace sql = records_query::sql;
namespace {

using records_db::placeholders;
using records_db::quote_identifier;
using records_query_context::elapsed_ms;
using Clock = std::chrono::steady_clock;
using CellKey = std::pair<std::string, std::int64_t>;


std::string q(std::string_view name) { return quote_identifier(name); }

RecordsQueryError db_error(const duckdb::Error& error) { return records_query_context::duckdb_error(error); }

// Adds a signed database count to an unsigned total; zero and negative counts leave it as it is.
// Unsigned overflow wraps, so a sum below the old total gives the maximum: UINT64_MAX - 1 plus 3
// wraps to 1 and returns UINT64_MAX.
std::uint64_t saturating_add(std::uint64_t total, std::int64_t count) {
  if (count <= 0) return total;
  const std::uint64_t sum = total + static_cast<std::uint64_t>(count);
  return sum < total ? UINT64_MAX : sum;
}

// The cells reached by edge rows keep their distinct ids so that roll-up ids can be merged in;
// every other cell comes whole from the grouped roll-up statement.
struct MatrixCellAccumulator {
  std::map<CellKey, std::pair<std::uint64_t, std::set<std::string>>> merged;
  // Total detections and the finished distinct count. A key stands in only one of the two maps as
  // long as the edge rows are added before the first `add_whole`.
  std::map<CellKey, std::pair<std::uint64_t, std::uint64_t>> whole;

  // Several rows may arrive for one cell, one per distinct id and window, so counts add up while
  // the set drops repeated ids. A null or empty id still adds its detections but no id.
  void add(const CellKey& key, std::int64_t count, std::optional<std::string> distinct_id) {
    auto& cell = merged[key];
    cell.first = saturating_add(cell.first, count);
    if (distinct_id && !distinct_id->empty()) cell.second.insert(std::move(*distinct_id));
  }
  // Adds to a cell already reached by edge rows; rows of other cells are left to `add_whole`.
  void add_to_merged(const CellKey& key, std::int64_t count, std::optional<std::string> distinct_id) {
    if (merged.contains(key)) add(key, count, std::move(distinct_id));
  }
  void add_whole(const CellKey& key, std::int64_t count, std::uint64_t distinct_count) {
    // Skipping here keeps the roll-up detections from being counted twice, because `add_to_merged`
    // brings the same detections in id by id.
    if (merged.contains(key)) return;
    auto& cell = whole[key];
    cell.first = saturating_add(cell.first, count);
    // Distinct counts can't be summed, so this overwrites; it is right only because the grouped
    // statement runs over one window and returns one row per cell.
    cell.second = distinct_count;
  }
};

// Narrows a roll-up statement to the row ids and buckets of the cells edge rows reached (a superset
// of those cells); no narrowing when they are too many to bind.
struct MergedCellFilter {
  static constexpr std::size_t kMaxValues = 1000;
  std::vector<std::string> rows;
  std::vector<std::int64_t> buckets;

  // Collects row ids and buckets separately, so their combinations can name more cells than were
  // reached: (A, 0) and (B, 10) also let (A, 10) and (B, 0) through. `add_to_merged` drops those
  // extra rows.
  explicit MergedCellFilter(const MatrixCellAccumulator& accumulator) {
    std::set<std::string> row_set;
    std::set<std::int64_t> bucket_set;
    for (const auto& [key, cell] : accumulator.merged) {
      row_set.insert(key.first);
      bucket_set.insert(key.second);
    }
    // Leaves both lists empty, which `predicate` and `params` read as no filter; the result stays
    // the same, only more rows are read.
    if (row_set.size() + bucket_set.size() > kMaxValues) return;
    rows.assign(row_set.begin(), row_set.end());
    buckets.assign(bucket_set.begin(), bucket_set.end());
  }
  // Row id placeholders come before bucket placeholders, the order in which `params` lists the
  // values.
  std::string predicate(std::string_view bucket) const {
    if (rows.empty()) return "TRUE";
    return "m.row_id IN (" + placeholders(rows.size()) + ") AND " + std::string(bucket) + " IN (" +
           placeholders(buckets.size()) + ")";
  }
  std::vector<sql::Param> params() const {
    std::vector<sql::Param> out;
    for (const auto& row : rows) out.push_back(sql::Param::string(row));
    for (const auto bucket : buckets) out.push_back(sql::Param::int64(bucket));
    return out;
  }
};

// The statement texts of one request.
struct Pieces {
  std::string rollup_table;
  std::string rollup_time;
  std::string rollup_bucket;
  std::string rollup_key;
  std::string rollup_distinct;
  std::string rollup_scope;
  std::string rollup_kinds;
  std::string raw_time;
  std::string raw_bucket;
  std::string raw_key;
  std::string raw_distinct;
  std::string raw_scope;
  std::string raw_kinds;
  std::string raw_where;
};

// Builds matching texts for both sources, so that roll-up rows and raw rows of one cell get the
// same key, bucket and kind of distinct id. The receiver perspective keys by receiver and counts
// distinct transmitters; the other perspectives do the reverse.
Pieces pieces_of(const DetailMatrixArgs& request, map_query::DetRollupChoice choice,
                 query_scope::TransmitterScopeState scope_kind) {
  const bool by_receiver = request.perspective == MatrixPerspective::receiver_station;
  const bool received = request.include_received_detections.value_or(true);
  const bool self = request.include_self_transmissions.value_or(true);
  const std::string serial = query_scope::det_receiver_serial_sql("d");
  const std::string full_id = query_scope::det_transmitter_id_sql("d");
  const std::string time_column = q(records_db::kDeviceTimeColumn);
  Pieces p;
  p.rollup_table = q(map_query::rollup_table(choice));
  p.rollup_time = "r." + std::string(map_query::rollup_time_column(choice));
  p.rollup_bucket =
      map_query::bucket_start_sql(p.rollup_time, request.bucket_origin_micros, request.bucket_width_micros);
  p.rollup_key = by_receiver ? "r.receiver_serial" : "r.transmitter_full_id";
  p.rollup_distinct = by_receiver ? "r.transmitter_full_id" : "r.receiver_serial";
  p.rollup_scope = query_scope::transmitter_scope_predicate(scope_kind, "r.transmitter_full_id");
  p.rollup_kinds = query_scope::received_self_filter(received, self, "r.is_self_transmission");
  // The map tables hold microseconds, so the raw timestamp is converted for the join and the
  // bucket.
  p.raw_time = "epoch_us(d." + time_column + ")";
  p.raw_bucket = map_query::bucket_start_sql(p.raw_time, request.bucket_origin_micros, request.bucket_width_micros);
  p.raw_key = by_receiver ? serial : full_id;
  p.raw_distinct = by_receiver ? full_id : serial;
  p.raw_scope = query_scope::transmitter_scope_predicate(scope_kind, full_id);
  p.raw_kinds = query_scope::self_transmission_filter(received, self, "d." + q("Detection Type"));
  // The window test compares the column itself with timestamps instead of converting each row,
  // which lets DuckDB skip row groups by their minimum and maximum. Rows with an empty receiver
  // serial or transmitter id are left out.
  p.raw_where = " WHERE d." + time_column + " >= make_timestamp(?) AND d." + time_column +
                " < make_timestamp(?) AND " + serial + " != '' AND " + full_id + " != '' AND " + p.raw_scope +
                " AND " + p.raw_kinds;
  return p;
}

// The roll-up time is the start of its unit. `split_interval` cuts stable intervals at whole
// units, so a start inside the interval puts the whole unit inside. A key mapped to two rows
// yields a joined row for each of them.
std::string stable_join(const Pieces& p) {
  return " FROM " + p.rollup_table + " r JOIN " + q(metadata_matrix_plan::kStableMapTable) + " m ON m.key_value = " +
         p.rollup_key + " AND " + p.rollup_time + " >= m.start_micros AND " + p.rollup_time + " < m.end_micros";
}

// Applies the same half-open test to the detection's own time. The window in `raw_where` only
// limits what is scanned; this join decides which matrix row a detection belongs to.
std::string edge_join(const Pieces& p) {
  return " FROM " + q("DET") + " d JOIN " + q(metadata_matrix_plan::kEdgeMapTable) + " m ON m.key_value = " +
         p.raw_key + " AND " + p.raw_time + " >= m.start_micros AND " + p.raw_time + " < m.end_micros";
}

// Two placeholders, start then end in microseconds; the join text has none, so these come first in
// the statement.
std::string rollup_where(const Pieces& p) {
  return " WHERE " + p.rollup_time + " >= ? AND " + p.rollup_time + " < ? AND " + p.rollup_scope + " AND " +
         p.rollup_kinds;
}

// Limits the counting steps to the kept candidates: every cell at or before the last kept one in
// (row id, bucket start) order; nothing when all candidates were kept.
struct CandidateBound {
  std::optional<CellKey> last;

  // With the last cell (B, 20), all buckets of A pass, B passes up to 20, and (B, 30) and
  // everything of C are cut. This agrees with the order of `CellKey` because DuckDB compares text
  // by bytes unless a collation is set, as std::string does.
  std::string predicate(std::string_view bucket) const {
    if (!last) return "TRUE";
    return "(m.row_id < ? OR (m.row_id = ? AND " + std::string(bucket) + " <= ?))";
  }
  void add_params(std::vector<sql::Param>& params) const {
    if (!last) return;
    params.push_back(sql::Param::string(last->first));
    params.push_back(sql::Param::string(last->first));
    params.push_back(sql::Param::int64(last->second));
  }
};

// Runs `statement` once per (start, end) pair and hands every row to `row`.
std::expected<void, RecordsQueryError> run_windows(
    duckdb::Connection& connection, const std::string& statement,
    const std::vector<std::pair<std::int64_t, std::int64_t>>& windows, const QueryTicket& ticket,
    const std::function<void(const sql::Columns&, idx_t)>& row, const CandidateBound& bound = {},
    const std::vector<sql::Param>& extra = {}) {
  auto prepared = connection.prepare(statement);
  if (!prepared) return std::unexpected(db_error(prepared.error()));
  for (const auto& [start, end] : windows) {
    if (auto current = ticket.ensure_current(); !current) return current;
    // The order is fixed by the statement texts: window start, window end, candidate bound, then
    // the extra values. A new placeholder has to keep to this order.
    std::vector<sql::Param> params = {sql::Param::micros(start), sql::Param::micros(end)};
    bound.add_params(params);
    params.insert(params.end(), extra.begin(), extra.end());
    if (auto bound_params = sql::bind_all(*prepared, params); !bound_params) {
      return std::unexpected(db_error(bound_params.error()));
    }
    auto result = prepared->execute();
    if (!result) return std::unexpected(db_error(result.error()));
    bool stale = false;
    // The ticket is checked after every row, and returning false ends the reading, so a request
    // that is no longer current stops in the middle of a large result.
    sql::for_each_row(*result, [&](const sql::Columns& chunk, idx_t r) {
      row(chunk, r);
      stale = !ticket.ensure_current();
      return !stale;
    });
    // The callback can only say stop, so the ticket is asked again to get the error for the
    // caller.
    if (stale) return ticket.ensure_current();
  }
  return {};
}

}  // namespace

// The steps build on each other: the plan tables are loaded on this connection before any join,
// the candidates fix the bound for all counting, and edge rows are counted before the roll-up
// because they decide which cells are merged. `choice` has to be a roll-up, not raw. A failure or
// an outdated ticket ends the request without a partial result.
std::expected<MatrixCellsResult, RecordsQueryError> query_metadata_rollup_cells(
    duckdb::Connection& connection, const DetailMatrixArgs& request, const std::vector<std::string>& visible_rows,
    const ScopeIds& scope_ids, const QueryTicket& ticket, map_query::DetRollupChoice choice, const CellsStart& start) {
  if (auto current = ticket.ensure_current(); !current) return std::unexpected(current.error());
  auto resolution = ticket.context.metadata_resolution();
  if (!resolution) return std::unexpected(resolution.error());
  instrumentation::PlanTiming timing;
  timing.rollup_source = std::string(map_query::source_label(choice));
  const auto plan_started = Clock::now();
  // The unit has to match the chosen table. With hours on the daily table, an interval from 01:00
  // to 24:00 would be stable as a whole, yet no daily row starts inside it, so its detections
  // would be lost.
  const std::int64_t unit = choice == map_query::DetRollupChoice::daily ? map_query::kDayMicros : map_query::kHourMicros;
  const auto plan = metadata_matrix_plan::build_metadata_matrix_plan(
      **resolution, request.perspective, request.range_start_micros, request.range_end_micros, unit, visible_rows,
      scope_ids);
  timing.host_plan_ms = elapsed_ms(plan_started);
  if (auto current = ticket.ensure_current(); !current) return std::unexpected(current.error());
  auto phase = Clock::now();
  if (auto loaded = metadata_matrix_plan::load_plan_tables(connection, plan); !loaded) {
    return std::unexpected(loaded.error());
  }
  timing.prepare_ms = elapsed_ms(phase);

  const Pieces p = pieces_of(request, choice, start.scope_kind);
  // One row above the limit is enough to prove truncation. The limit applies to each statement
  // run, and since every run returns its smallest cells in order, the union still holds the
  // smallest cells overall.
  const std::string order = " GROUP BY row_id, bucket_start ORDER BY row_id, bucket_start LIMIT " +
                            std::to_string(kCellLimit + 1);
  std::set<CellKey> candidate_set;
  auto add_candidate = [&](const sql::Columns& chunk, idx_t row) {
    candidate_set.emplace(std::string(chunk.column(0).text(row)), sql::int_at(chunk.column(1), row));
  };
  phase = Clock::now();
  if (!plan.stable_entries.empty()) {
    const std::string statement =
        "SELECT m.row_id AS row_id, " + p.rollup_bucket + " AS bucket_start" + stable_join(p) + rollup_where(p) + order;
    if (auto done = run_windows(connection, statement, {{request.range_start_micros, request.range_end_micros}},
                                ticket, add_candidate);
        !done) {
      return std::unexpected(done.error());
    }
  }
  if (!plan.edge_windows.empty()) {
    const std::string statement =
        "SELECT m.row_id AS row_id, " + p.raw_bucket + " AS bucket_start" + edge_join(p) + p.raw_where + order;
    if (auto done = run_windows(connection, statement, plan.edge_windows, ticket, add_candidate); !done) {
      return std::unexpected(done.error());
    }
  }
  timing.candidate_query_ms = elapsed_ms(phase);
  const bool truncated = candidate_set.size() > kCellLimit;
  std::uint64_t candidate_count = std::min(candidate_set.size(), kCellLimit);
  CandidateBound bound;
  // The set is sorted, so kCellLimit - 1 steps from the start reach the last kept cell: for
  // 250,000 that is the element at index 249,999.
  if (truncated) bound.last = *std::next(candidate_set.begin(), static_cast<std::ptrdiff_t>(kCellLimit - 1));
  candidate_set.clear();
  if (auto current = ticket.ensure_current(); !current) return std::unexpected(current.error());

  MatrixCellAccumulator accumulator;
  auto accumulate = [&](const sql::Columns& chunk, idx_t row) {
    accumulator.add({std::string(chunk.column(0).text(row)), sql::int_at(chunk.column(1), row)},
                    sql::int_at(chunk.column(3), row), sql::text_at(chunk.column(2), row));
  };
  const std::string group = " GROUP BY row_id, bucket_start, distinct_id";
  phase = Clock::now();
  if (!plan.edge_entries.empty() && candidate_count > 0) {
    const std::string statement = "SELECT m.row_id AS row_id, " + p.raw_bucket + " AS bucket_start, " +
                                  p.raw_distinct + " AS distinct_id, count(*) AS detection_count" + edge_join(p) +
                                  p.raw_where + " AND " + bound.predicate(p.raw_bucket) + group;
    // The windows are disjoint, so no detection is read by two of them and counted twice.
    if (auto done = run_windows(connection, statement, plan.edge_windows, ticket, accumulate, bound); !done) {
      return std::unexpected(done.error());
    }
  }
  timing.edge_query_ms = elapsed_ms(phase);
  phase = Clock::now();
  // This has to follow the edge counting: `add_whole` and the test for merged cells both depend on
  // `merged` having all its keys.
  if (!plan.stable_entries.empty() && candidate_count > 0) {
    const std::string stable_rows = stable_join(p) + rollup_where(p) + " AND " + bound.predicate(p.rollup_bucket);
    // The sum is cast because DuckDB sums integers as HUGEINT. NULLIF turns an empty id into null,
    // which count(DISTINCT) skips, in line with `add`.
    const std::string whole_statement =
        "SELECT m.row_id AS row_id, " + p.rollup_bucket + " AS bucket_start, CAST(COALESCE(sum(r.detection_count), 0) "
        "AS BIGINT) AS detection_count, count(DISTINCT NULLIF(" + p.rollup_distinct + ", '')) AS distinct_count" +
        stable_rows + " GROUP BY row_id, bucket_start";
    auto add_whole = [&](const sql::Columns& chunk, idx_t row) {
      accumulator.add_whole({std::string(chunk.column(0).text(row)), sql::int_at(chunk.column(1), row)},
                            sql::int_at(chunk.column(2), row), sql::count_at(chunk.column(3), row));
    };
    if (auto done = run_windows(connection, whole_statement,
                                {{request.range_start_micros, request.range_end_micros}}, ticket, add_whole, bound);
        !done) {
      return std::unexpected(done.error());
    }
    // Distinct counts of two sources can't be added: 3 edge detections with ids A and B and 10
    // roll-up detections with B and C make 13 detections but 3 ids, not 4. So the roll-up is read
    // once more, per id, for these cells.
    if (!accumulator.merged.empty()) {
      const MergedCellFilter filter(accumulator);
      const std::string ids_statement = "SELECT m.row_id AS row_id, " + p.rollup_bucket + " AS bucket_start, " +
                                        p.rollup_distinct +
                                        " AS distinct_id, CAST(COALESCE(sum(r.detection_count), 0) AS BIGINT) AS "
                                        "detection_count" + stable_rows + " AND " +
                                        filter.predicate(p.rollup_bucket) + group;
      auto add_ids = [&](const sql::Columns& chunk, idx_t row) {
        accumulator.add_to_merged({std::string(chunk.column(0).text(row)), sql::int_at(chunk.column(1), row)},
                                  sql::int_at(chunk.column(3), row), sql::text_at(chunk.column(2), row));
      };
      // The filter's predicate stands last in the statement text, so its values go last as the
      // extra parameters.
      if (auto done = run_windows(connection, ids_statement,
                                  {{request.range_start_micros, request.range_end_micros}}, ticket, add_ids, bound,
                                  filter.params());
          !done) {
        return std::unexpected(done.error());
      }
    }
  }
  timing.stable_query_ms = elapsed_ms(phase);

  phase = Clock::now();
  MatrixCellsResult result;
  result.cell_source = "metadata_rollup_plan";
  result.truncated = truncated;
  for (auto& [key, cell] : accumulator.merged) {
    result.cells.push_back({key.first, key.second, cell.first, cell.second.size()});
  }
  for (auto& [key, cell] : accumulator.whole) result.cells.push_back({key.first, key.second, cell.first, cell.second});
  // The two maps share no key, so joining them gives each cell once. Each was in order by itself,
  // but their cells interleave, so the joined list is sorted again.
  std::sort(result.cells.begin(), result.cells.end(), [](const auto& a, const auto& b) {
    return std::tie(a.row_id, a.bucket_start) < std::tie(b.row_id, b.bucket_start);
  });
  timing.merge_ms = elapsed_ms(phase);

  timing.candidate_cell_count = candidate_count;
  timing.stable_map_rows = plan.stable_entries.size();
  timing.edge_map_rows = plan.edge_entries.size();
  timing.edge_window_count = plan.edge_windows.size();
  timing.edge_span_micros = plan.edge_span_micros;
  timing.cell_count = result.cells.size();
  timing.cells_truncated = truncated;
  const instrumentation::CellsQueryFacts facts{request, visible_rows.size(), scope_ids};
  instrumentation::record_detail_matrix_cells_timing(
      ticket.context, facts,
      {result.cell_source, std::nullopt, start.started_at, start.read_connection_ms, start.initial_scope_ms,
       start.rollup_source_ms, std::nullopt, 0, "metadata_plan", timing.host_plan_ms + timing.prepare_ms,
       timing.candidate_query_ms + timing.stable_query_ms + timing.edge_query_ms, timing.merge_ms,
       result.cells.size(), truncated});
  instrumentation::record_metadata_matrix_plan_timing(ticket.context, facts, timing);
  return result;
}

}  // namespace corv::records_matrix::cells
