#pragma once

// The records map's temporary tables on its leased connection and the statements that count its
// detections from the roll-ups, inside edge windows and from raw DET rows. Internal to the module.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/duckdb/db.h"
#include "core/records_map/records_map.h"
#include "core/records_matrix/builtin_ids.h"
#include "core/records_matrix/metadata_matrix_plan.h"
#include "core/records_query/query_scope.h"
#include "core/records_query/time_buckets.h"

namespace corv::records_map::tables {

using records_matrix::metadata_matrix_plan::MetadataMatrixMapEntry;
using map_query::DetRollupChoice;
using TransmitterScopeKind = query_scope::TransmitterScopeState;

inline constexpr std::string_view kEdgeWindowTable = "_corvantiline_records_map_edge_window";
inline constexpr std::string_view kReceiverStableTable = "_corvantiline_records_map_receiver_stable";
inline constexpr std::string_view kReceiverEdgeTable = "_corvantiline_records_map_receiver_edge";
inline constexpr std::string_view kTransmitterStableTable = "_corvantiline_records_map_transmitter_stable";
inline constexpr std::string_view kTransmitterEdgeTable = "_corvantiline_records_map_transmitter_edge";
inline constexpr std::string_view kNeighborPairTable = "_corvantiline_records_map_neighbor_pair";
inline constexpr std::string_view kProjectedStationTable = "_corvantiline_records_map_projected_station";
inline constexpr std::string_view kBuiltinTransmitterTable = "_corvantiline_records_map_builtin_transmitter";
inline constexpr std::size_t kInsertBatchRows = 512;

using Result = std::expected<void, RecordsQueryError>;

using records_matrix::builtin_transmitter_ids;

// Each creates its table when needed, empties it and inserts the rows in statements of at most
// kInsertBatchRows rows, checking the request between statements.
Result fill_builtin_transmitter_table(duckdb::Connection& connection, const std::vector<std::string>& ids,
                                      const RequestCheck& check);
Result fill_edge_window_table(duckdb::Connection& connection, const std::vector<Interval>& windows,
                              const RequestCheck& check);
Result fill_plan_table(duckdb::Connection& connection, std::string_view table,
                       const std::vector<MetadataMatrixMapEntry>& entries, const RequestCheck& check);
Result fill_neighbor_pair_table(duckdb::Connection& connection, const std::vector<StationNeighborPair>& pairs,
                                const RequestCheck& check);
Result fill_projected_station_table(duckdb::Connection& connection, const std::vector<std::string>& names,
                                    const RequestCheck& check);

// (smallest start, largest end) when the smallest start lies below the largest end.
std::optional<Interval> edge_window_bounds(const std::vector<Interval>& windows);

// The statements; each reads its rows into the accumulator, checking the request after every row.
Result count_rollup_rows(duckdb::Connection& connection, RecordsMapMode mode, Interval range,
                         TransmitterScopeKind scope, DetRollupChoice choice, RecordsMapAccumulator& accumulator,
                         const RequestCheck& check);
Result count_edge_rows(duckdb::Connection& connection, RecordsMapMode mode, TransmitterScopeKind scope,
                       const std::vector<Interval>& windows, RecordsMapAccumulator& accumulator,
                       const RequestCheck& check);
Result count_raw_rows(duckdb::Connection& connection, RecordsMapMode mode, Interval range,
                      TransmitterScopeKind scope, RecordsMapAccumulator& accumulator, const RequestCheck& check);

}  // namespace corv::records_map::tables
