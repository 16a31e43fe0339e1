// Counting the map's detections: the roll-up plan over the whole range, the hybrid (whole-hour
// interior by the roll-up plan, ragged ends from raw rows) or raw rows only.

#include "core/records_map/map_tables.h"
#include "core/records_matrix/matrix_queries.h"
#include "core/records_query/metadata_joins.h"

namespace corv::records_map {
namespace {

namespace plan = records_matrix::metadata_matrix_plan;
using records_matrix::MatrixPerspective;
using map_query::DetRollupChoice;
using TransmitterScopeKind = query_scope::TransmitterScopeState;
using ScopeIds = std::optional<std::vector<std::string>>;

// Chooses how to count detections for a map request and runs the count on one leased connection.
// The entry point fills the scope and built-in transmitter tables there, bundles its inputs in a
// Job, and lets choose_path pick roll-ups, a hybrid or raw rows. Each path fills its input tables
// before the counting statements and adds into one accumulator, which finish_aggregate turns into
// the result. The request check runs between steps, so its error ends the work early. A Job holds
// mostly references, so what it points to must outlive it.
struct Job {
  RecordsQueryContext& context;
  duckdb::Connection& connection;
  RecordsMapMode mode;
  const std::vector<std::string>& station_names;
  const std::vector<StationNeighborPair>& pairs;
  const ScopeIds& scope_ids;
  TransmitterScopeKind scope_kind;
  const RequestCheck& check;

  bool synctag() const { return mode == RecordsMapMode::synctag_performance; }
};

using Result = std::expected<void, RecordsQueryError>;

// Puts the context's metadata resolution into tables on the job's connection, with the request
// check before and after. The last check is the return value, so a request that is no longer
// current fails here even if the load worked.
Result load_metadata_tables(Job& job) {
  auto resolution = job.context.metadata_resolution();
  if (!resolution) return std::unexpected(resolution.error());
  if (auto current = job.check(); !current) return current;
  if (auto loaded = metadata_resolution::ensure_metadata_tables(job.connection, **resolution);
      !loaded) {
    return loaded;
  }
  return job.check();
}

// Stable buckets from the roll-up, edge windows from raw rows, over `range`.
Result aggregate_with_rollup_plan(Job& job, Interval range, DetRollupChoice choice,
                                  RecordsMapAccumulator& accumulator) {
  auto resolution = job.context.metadata_resolution();
  if (!resolution) return std::unexpected(resolution.error());
  if (auto current = job.check(); !current) return current;
  // Raw does not arrive here: choose_path filters it out and the hybrid passes hourly, so a choice
  // other than daily means hours.
  const std::int64_t unit = choice == DetRollupChoice::daily ? map_query::kDayMicros : map_query::kHourMicros;
  const auto receivers = plan::build_metadata_matrix_plan(**resolution, MatrixPerspective::receiver_station,
                                                          range.first, range.second, unit, job.station_names,
                                                          std::nullopt);
  if (auto current = job.check(); !current) return current;
  // Stays empty outside synctag mode, so the merge of edge windows below then works on the
  // receiver windows alone.
  plan::MetadataMatrixPlan transmitters;
  if (job.synctag()) {
    // This side is limited by the scope ids, while the receiver plan above gets nullopt in that
    // place.
    transmitters = plan::build_metadata_matrix_plan(**resolution, MatrixPerspective::transmitter_station, range.first,
                                                    range.second, unit, job.station_names, job.scope_ids);
    if (auto current = job.check(); !current) return current;
  }
  using tables::fill_plan_table;
  // Stable and edge entries go to separate tables because the first are answered from roll-up
  // buckets and the second from raw rows.
  if (auto r = fill_plan_table(job.connection, tables::kReceiverStableTable, receivers.stable_entries, job.check); !r) {
    return r;
  }
  if (auto r = fill_plan_table(job.connection, tables::kReceiverEdgeTable, receivers.edge_entries, job.check); !r) {
    return r;
  }
  if (job.synctag()) {
    if (auto r = fill_plan_table(job.connection, tables::kTransmitterStableTable, transmitters.stable_entries,
                                 job.check);
        !r) {
      return r;
    }
    if (auto r = fill_plan_table(job.connection, tables::kTransmitterEdgeTable, transmitters.edge_entries, job.check);
        !r) {
      return r;
    }
    // The hybrid path relies on this fill: in synctag mode it does not load the pairs again before
    // counting its raw ends.
    if (auto r = tables::fill_neighbor_pair_table(job.connection, job.pairs, job.check); !r) return r;
  }
  if (auto r = tables::count_rollup_rows(job.connection, job.mode, range, job.scope_kind, choice, accumulator,
                                         job.check);
      !r) {
    return r;
  }
  // Receiver and transmitter windows can overlap, and the overlap must be scanned once. Windows
  // 10–20 and 15–30 become 10–30.
  const auto windows = merge_edge_intervals(receivers.edge_windows, transmitters.edge_windows);
  // With no edge windows the stable buckets have answered the whole range, so the metadata tables
  // need not be loaded.
  if (windows.empty()) return {};
  if (auto r = load_metadata_tables(job); !r) return r;
  return tables::count_edge_rows(job.connection, job.mode, job.scope_kind, windows, accumulator, job.check);
}

// The station names (animal mode) or the neighbour pairs (synctag mode) for the raw statement.
Result load_raw_inputs(Job& job) {
  if (job.synctag()) return tables::fill_neighbor_pair_table(job.connection, job.pairs, job.check);
  return tables::fill_projected_station_table(job.connection, job.station_names, job.check);
}

// Interior and ends add into the same accumulator, so a station seen in both gets one summed
// entry. For 10:20–14:45 with inner 11:00–14:00, the plan counts the inner part and raw rows cover
// 10:20–11:00 and 14:00–14:45.
std::expected<RecordsMapAggregate, RecordsQueryError> aggregate_hybrid(Job& job, Interval range, Interval inner) {
  RecordsMapAccumulator accumulator;
  if (auto r = aggregate_with_rollup_plan(job, inner, DetRollupChoice::hourly, accumulator); !r) {
    return std::unexpected(r.error());
  }
  // Still needed after the plan, which loads these tables only when it has edge windows.
  if (auto r = load_metadata_tables(job); !r) return std::unexpected(r.error());
  // The synctag pairs are already in place from the plan; the projected station table is not,
  // because the plan does not fill it.
  if (!job.synctag()) {
    if (auto r = load_raw_inputs(job); !r) return std::unexpected(r.error());
  }
  for (const auto& edge : outer_edge_ranges(range, inner)) {
    if (auto r = tables::count_raw_rows(job.connection, job.mode, edge, job.scope_kind, accumulator, job.check); !r) {
      return std::unexpected(r.error());
    }
  }
  // Carries the same source name as a full roll-up plan and no fallback reason, so the result does
  // not show that the ends came from raw rows.
  return finish_aggregate(accumulator, "metadata_rollup_plan", std::nullopt);
}

// Counts the whole range from raw rows. The reason, where there is one, travels into the result
// unchanged.
std::expected<RecordsMapAggregate, RecordsQueryError> aggregate_raw(Job& job, Interval range,
                                                                    std::optional<std::string> reason) {
  if (auto r = load_metadata_tables(job); !r) return std::unexpected(r.error());
  if (auto r = load_raw_inputs(job); !r) return std::unexpected(r.error());
  // The last point to stop before a scan that covers the full range.
  if (auto current = job.check(); !current) return std::unexpected(current.error());
  RecordsMapAccumulator accumulator;
  if (auto r = tables::count_raw_rows(job.connection, job.mode, range, job.scope_kind, accumulator, job.check); !r) {
    return std::unexpected(r.error());
  }
  return finish_aggregate(accumulator, "duckdb", std::move(reason));
}

// Goes from a roll-up over the full range, to a whole-hour interior, to raw rows. Each later
// question is asked only when the earlier one offered no roll-up, and an error ends the request
// instead of moving on to the next path.
std::expected<RecordsMapAggregate, RecordsQueryError> choose_path(Job& job, Interval range) {
  auto choice = map_query::choose_range_rollup(*job.context.database(), job.connection, range.first, range.second);
  if (!choice) return std::unexpected(choice.error());
  if (*choice != DetRollupChoice::raw) {
    RecordsMapAccumulator accumulator;
    if (auto r = aggregate_with_rollup_plan(job, range, *choice, accumulator); !r) return std::unexpected(r.error());
    return finish_aggregate(accumulator, "metadata_rollup_plan", std::nullopt);
  }
  auto inner = map_query::hourly_inner_range(*job.context.database(), job.connection, range.first, range.second);
  if (!inner) return std::unexpected(inner.error());
  // The test above was for an error; this one asks whether an interior was found at all.
  if (*inner) return aggregate_hybrid(job, range, {(*inner)->start, (*inner)->end});
  // Asked just before the raw path, to explain why it is taken. The text is copied into an owned
  // string because the aggregate stores one.
  auto reason = map_query::validate_hour_range(*job.context.database(), job.connection, range.first, range.second);
  if (!reason) return std::unexpected(reason.error());
  std::optional<std::string> text;
  if (*reason) text = std::string(**reason);
  return aggregate_raw(job, range, std::move(text));
}

}  // namespace

std::expected<RecordsMapAggregate, RecordsQueryError> aggregate_records_map(
    RecordsQueryContext& context, records_query_runtime::RecordsQueryToken token, const RecordsMapArgs& request,
    const std::vector<std::string>& station_names, const std::vector<StationNeighborPair>& pairs,
    const std::optional<std::vector<std::string>>& scope_ids) {
  const auto family = records_query_runtime::RecordsQueryFamily::records_map;
  const records_matrix::QueryTicket ticket{context, family, token};
  // Held until return: the job keeps a reference to its connection, and the tables filled below
  // are read by later statements on that same connection.
  auto lease = records_matrix::lease_for(*context.database(), ticket);
  if (!lease) return std::unexpected(lease.error());
  auto& connection = lease->connection();
  // The scope ids must be on the connection before counting; the state returned here goes along to
  // the counting calls.
  auto scope_kind = query_scope::ensure_scope_transmitter_ids(connection, scope_ids);
  if (!scope_kind) return std::unexpected(records_query_context::duckdb_error(scope_kind.error()));
  // Captures the ticket by reference, and the job refers to this check in turn, so both locals
  // have to stay alive until choose_path returns.
  const RequestCheck check = [&] { return ticket.ensure_current(); };
  auto builtin = tables::builtin_transmitter_ids(*context.database(), connection);
  if (!builtin) return std::unexpected(builtin.error());
  if (auto filled = tables::fill_builtin_transmitter_table(connection, **builtin, check); !filled) {
    return std::unexpected(filled.error());
  }
  Job job{context, connection, request.mode, station_names, pairs, scope_ids, *scope_kind, check};
  return choose_path(job, {request.range_start_micros, request.range_end_micros});
}

}  // namespace corv::records_map
