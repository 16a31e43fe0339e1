#pragma once

// The records map: the project's stations placed for a time range, with either the synctag links
// between neighbouring stations (the detections, by a receiver deployed at one station, of a
// receiver's built-in transmitter carried by a device deployed at a neighbouring station) or the
// animal detections per station, each with a rate per hour over the range.
//
// The pieces, in the order the query uses them:
// - station positions: one position per named station for the range, and the viewport over every
//   usable position (pure; reads only the deployment-metadata document);
// - neighbour pairs: every ordered pair of distinct stations whose great-circle distance is at most
//   the neighbour distance (pure; cheap latitude and longitude pre-filters that never drop a pair the
//   great-circle distance accepts, longitude wrapped across ±180°, so pairs come in both directions);
// - aggregation: counts from the hourly or daily roll-ups where station assignments are stable for
//   whole units, from raw DET rows elsewhere, on one leased read connection;
// - the query: early answers, lists, summaries, cuts, the timing event and the state check.
//
// Every step tests the request between its steps; a stale request ends it with Blocked
// "records_map: superseded by a newer request".

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/expanded_metadata/expanded_metadata.h"
#include "core/records_matrix/matrix_payloads.h"
#include "core/records_query_context/records_query_context.h"

namespace corv::records_map {

using records_matrix::RecordsMapArgs;
using records_matrix::RecordsMapMode;
using records_matrix::RecordsMapResult;
using records_matrix::RecordsMapStation;
using records_matrix::RecordsMapViewportBounds;
using records_query_context::RecordsQueryContext;
using records_query_context::RecordsQueryError;

// Tests the request; Blocked "records_map: superseded by a newer request" when it went stale.
using RequestCheck = std::function<std::expected<void, RecordsQueryError>()>;

inline constexpr std::string_view kCommand = "records_map";
inline constexpr std::size_t kMaxNeighborPairs = 10'000;
inline constexpr std::size_t kMaxSynctagLinks = 10'000;
inline constexpr std::size_t kMaxAnimalReceivers = 10'000;
inline constexpr double kDefaultNeighborDistance = 500.0;
inline constexpr double kMaxNeighborDistance = 100'000.0;

// ---- Station positions ----

struct ProjectedStations {
  std::vector<RecordsMapStation> stations;  // by name (bytes), stable
  std::optional<RecordsMapViewportBounds> viewport;
};

// One position per station for [range_start, range_end): the position holding the range midpoint,
// else the nearest to it (the earlier on ties). Bad metadata makes positions unusable, never fails;
// the only failure is the request check (before station 0, 128, 256, ...).
std::expected<ProjectedStations, RecordsQueryError> project_stations(
    const std::vector<expanded_metadata::StationMetadata>& stations, std::int64_t range_start,
    std::int64_t range_end, const RequestCheck& check);

// ---- Neighbour pairs ----

struct StationNeighborPair {
  std::string source_station;
  std::string target_station;
  double distance_meters = 0;
  bool operator==(const StationNeighborPair&) const = default;
};

struct NeighborPairs {
  std::vector<StationNeighborPair> pairs;  // by source, then target (bytes)
  bool truncated = false;                  // more than kMaxNeighborPairs qualified
};

// Great-circle distance in metres (mean Earth radius 6,371,008.8 m).
double haversine_meters(double lat1, double lon1, double lat2, double lon2);

// Every ordered pair (A, B) of stations with distinct names and haversine(A, B) ≤ distance; names
// held by more than one station take no part (their counts cannot be resolved). Past
// kMaxNeighborPairs the first found in sweep order (stations by latitude, then name; each one's
// candidates in the same order) are kept. Near-linear in the stations for any layout short of
// thousands within the distance of one another. The request is checked every 128 stations and
// every 2048 candidates.
std::expected<NeighborPairs, RecordsQueryError> neighbor_station_pairs(const std::vector<RecordsMapStation>& stations,
                                                                       double distance_meters,
                                                                       const RequestCheck& check);

// 500 when absent or not finite, else clamped into [0, 100000].
double normalize_neighbor_distance(std::optional<double> distance);

// ---- Aggregation ----

struct AggregatedLink {
  std::string source_station;
  std::string target_station;
  double distance_meters = 0;
  std::uint64_t count = 0;
};

// Sums the rows of the aggregation statements (saturating at the largest unsigned 64-bit value).
class RecordsMapAccumulator {
 public:
  // The total always takes max(count, 0); the station only a count ≥ 1 under a non-empty name.
  void add_animal_row(const std::optional<std::string>& station, std::int64_t count);
  void add_synctag_row(const std::optional<std::string>& source, const std::optional<std::string>& target,
                       double distance_meters, std::int64_t count);

  const std::map<std::pair<std::string, std::string>, AggregatedLink>& links() const { return links_; }
  const std::map<std::string, std::uint64_t>& receivers() const { return receivers_; }
  std::uint64_t total() const { return total_; }

 private:
  std::map<std::pair<std::string, std::string>, AggregatedLink> links_;
  std::map<std::string, std::uint64_t> receivers_;
  std::uint64_t total_ = 0;
};

struct RecordsMapAggregate {
  std::vector<AggregatedLink> links;
  std::vector<std::pair<std::string, std::uint64_t>> receivers;
  std::uint64_t total_rows = 0;
  std::string aggregation_source;  // "metadata_rollup_plan" or "duckdb"
  std::optional<std::string> hour_rollup_fallback_reason;
};

RecordsMapAggregate finish_aggregate(const RecordsMapAccumulator& accumulator, std::string source,
                                     std::optional<std::string> reason);

using Interval = std::pair<std::int64_t, std::int64_t>;  // [start, end)

// Sorted, with overlapping or touching intervals merged.
std::vector<Interval> merge_edge_intervals(std::vector<Interval> first, const std::vector<Interval>& second);
// [range_start, inner_start) and [inner_end, range_end), each only when not empty.
std::vector<Interval> outer_edge_ranges(Interval range, Interval inner);

// Counts the map's detections over the request's range on a leased read connection.
std::expected<RecordsMapAggregate, RecordsQueryError> aggregate_records_map(
    RecordsQueryContext& context, records_query_runtime::RecordsQueryToken token, const RecordsMapArgs& request,
    const std::vector<std::string>& station_names, const std::vector<StationNeighborPair>& pairs,
    const std::optional<std::vector<std::string>>& scope_ids);

// ---- The answer ----

// The answer of an early outcome ("none", "no_det", "no_station_positions", "no_neighbor_pairs").
RecordsMapResult empty_map_result(const RecordsMapArgs& request, double distance, ProjectedStations projected,
                                  std::string outcome);

// Lists, rates, order, summaries and cuts of an aggregate. `stations` are the answer's stations
// (animal entries of other names are dropped); `pairs_truncated` marks the link list as cut.
void fill_map_lists(RecordsMapResult& answer, const RecordsMapArgs& request, const RecordsMapAggregate& aggregate,
                    bool pairs_truncated);

// The whole query: range check, metadata, stations, early outcomes, aggregation, answer, timing
// event (every answer, none on failures) and the project-state check.
std::expected<RecordsMapResult, RecordsQueryError> run_records_map(RecordsQueryContext& context,
                                                                   const RecordsMapArgs& request);

}  // namespace corv::records_map
