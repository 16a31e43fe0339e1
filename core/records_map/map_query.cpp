// The records_map query: its steps, early outcomes and the answer.

#include <chrono>

#include "core/records_map/records_map.h"
#include "core/records_matrix/telemetry.h"
#include "core/records_query/query_work.h"
#include "core/records_query/request_checks.h"

namespace corv::records_map {
namespace {

using Clock = std::chrono::steady_clock;
using records_query_context::elapsed_ms;
using records_query_runtime::RecordsQueryFamily;

// Answers one records map request: it validates the range, draws a token, projects the stations,
// searches neighbour pairs if the mode needs them, aggregates the counts and fills the answer. The
// token is checked again between steps, and a failed check ends the request with its error.
// Outcomes that need no counting leave through the same finish as a full answer, while errors
// return directly and record no timing there.
struct Phases {
  Clock::time_point started_at;
  double metadata_ms = 0;
  double scope_ms = 0;
  double aggregate_ms = 0;
};

// The timing event of every answer, then the project-state check.
std::expected<RecordsMapResult, RecordsQueryError> finish(const RecordsQueryContext& context, RecordsMapResult answer,
                                                          const Phases& phases) {
  // Recorded before the state check, so an answer then refused as superseded still leaves its
  // timing event.
  records_matrix::telemetry::record_records_map_timing(
      context, kCommand, {answer, phases.started_at, phases.metadata_ms, phases.scope_ms, phases.aggregate_ms});
  if (!context.is_state_current()) {
    return std::unexpected(
        RecordsQueryError::superseded(std::string(kCommand) + ": superseded by a newer project state"));
  }
  return answer;
}

bool has_det_records(const RecordsQueryContext& context) { return context.database()->has_det_records(); }

}  // namespace

std::expected<RecordsMapResult, RecordsQueryError> run_records_map(RecordsQueryContext& context,
                                                                   const RecordsMapArgs& request) {
  Phases phases{Clock::now()};
  if (auto valid = projection::validate_time_range(request.range_start_micros,
                                                                 request.range_end_micros, kCommand);
      !valid) {
    return std::unexpected(valid.error());
  }
  const auto family = RecordsQueryFamily::records_map;
  // Drawn after the range check, so a request refused for its range never takes a token.
  const auto token = context.issue_token(family);
  records_query::token_drawn(context, family, token);
  const RequestCheck check = [&] { return context.ensure_current(family, token); };
  const double distance = normalize_neighbor_distance(request.neighbor_distance_meters);
  const auto metadata_started = Clock::now();

  auto metadata = context.expanded_metadata();
  if (!metadata) return std::unexpected(metadata.error());
  if (auto current = check(); !current) return std::unexpected(current.error());
  auto projected = project_stations((*metadata)->stations, request.range_start_micros, request.range_end_micros, check);
  if (!projected) return std::unexpected(projected.error());
  phases.metadata_ms = elapsed_ms(metadata_started);

  // Moves the projected stations out, so it can run once and only as the return value. Phases not
  // yet reached are reported as 0 ms.
  auto early = [&](std::string outcome) {
    return finish(context, empty_map_result(request, distance, std::move(*projected), std::move(outcome)), phases);
  };
  if (!context.database()) return early("none");
  // The outcome text is chosen before early moves the stations away. With neither stations nor DET
  // records, the missing positions are what is reported.
  if (!has_det_records(context)) return early(projected->stations.empty() ? "no_station_positions" : "no_det");
  if (projected->stations.empty()) return early("no_station_positions");
  NeighborPairs pairs;
  if (request.mode == RecordsMapMode::synctag_performance) {
    auto found = neighbor_station_pairs(projected->stations, distance, check);
    if (!found) return std::unexpected(found.error());
    if (found->pairs.empty()) return early("no_neighbor_pairs");
    // In the other mode pairs stays empty and is passed on that way.
    pairs = std::move(*found);
  }

  std::vector<std::string> names;
  names.reserve(projected->stations.size());
  for (const auto& station : projected->stations) names.push_back(station.name);
  if (auto current = check(); !current) return std::unexpected(current.error());

  const auto scope_started = Clock::now();
  // Stays none when the scope gives no specific set, which is distinct from a present but empty
  // list.
  std::optional<std::vector<std::string>> scope_ids;
  if (auto ids = payloads::TransmitterIdScopeArgs::specific_id_set(request.transmitter_scope)) {
    scope_ids.emplace(ids->begin(), ids->end());
  }
  phases.scope_ms = elapsed_ms(scope_started);
  if (auto current = check(); !current) return std::unexpected(current.error());

  const auto aggregate_started = Clock::now();
  auto aggregate = aggregate_records_map(context, token, request, names, pairs.pairs, scope_ids);
  if (!aggregate) return std::unexpected(aggregate.error());
  phases.aggregate_ms = elapsed_ms(aggregate_started);

  // The stations are moved here, so everything that reads them, such as the names list, has to
  // come earlier.
  RecordsMapResult answer = empty_map_result(request, distance, std::move(*projected), "");
  fill_map_lists(answer, request, *aggregate, pairs.truncated);
  return finish(context, std::move(answer), phases);
}

}  // namespace corv::records_map
