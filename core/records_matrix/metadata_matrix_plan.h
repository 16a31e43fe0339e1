#pragma once

// The metadata matrix plan: the rows of a metadata perspective (stations, device serials, animals)
// and, for a query answered from a roll-up, every (row, key, interval) of the metadata split into a
// stable part of whole roll-up units, counted from the roll-up, and edge parts, counted from raw DET
// rows inside a few merged time windows. Building never fails; loading writes two temporary tables
// of the query's connection, emptied first.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/duckdb/db.h"
#include "core/records_matrix/matrix_payloads.h"
#include "core/metadata_resolution/metadata_resolution.h"
#include "core/records_query_context/records_query_context.h"

namespace corv::records_matrix::metadata_matrix_plan {

using records_query_context::RecordsQueryError;

inline constexpr std::string_view kStableMapTable = "_corvantiline_metadata_matrix_stable_map";
inline constexpr std::string_view kEdgeMapTable = "_corvantiline_metadata_matrix_edge_map";

struct MetadataMatrixMapEntry {
  std::string row_id;     // station name, animal name or device serial
  std::string key_value;  // receiver serial or transmitter id a detection must carry
  std::int64_t start_micros = 0;
  std::int64_t end_micros = 0;  // exclusive
  bool operator==(const MetadataMatrixMapEntry&) const = default;
};

struct MetadataMatrixPlan {
  std::vector<MetadataMatrixMapEntry> stable_entries;
  std::vector<MetadataMatrixMapEntry> edge_entries;
  std::vector<std::pair<std::int64_t, std::int64_t>> edge_windows;  // sorted, disjoint
  std::uint64_t edge_span_micros = 0;                               // saturating

  // Clips [start, end) to the range and splits it at whole units.
  void split_interval(const std::string& row, const std::string& key, std::optional<std::int64_t> start,
                      std::optional<std::int64_t> end, std::int64_t range_start, std::int64_t range_end,
                      std::int64_t unit);
  void push_edge(const std::string& row, const std::string& key, std::int64_t start, std::int64_t end);
};

// The perspective's row ids, byte-sorted without repeats; no rows for receiver_serial and
// transmitter_id. `scope_ids` limits the transmitter perspectives (receiver_station ignores it).
std::vector<std::string> metadata_perspective_rows(const ExpandedMetadataResolution& resolution,
                                                   MatrixPerspective perspective,
                                                   const std::optional<std::vector<std::string>>& scope_ids);

// The plan of the visible rows over [range_start, range_end) with roll-up unit `unit_micros`.
MetadataMatrixPlan build_metadata_matrix_plan(const ExpandedMetadataResolution& resolution,
                                              MatrixPerspective perspective, std::int64_t range_start,
                                              std::int64_t range_end, std::int64_t unit_micros,
                                              const std::vector<std::string>& visible_rows,
                                              const std::optional<std::vector<std::string>>& scope_ids);

// Empties `table` (creating it when needed) and inserts `entries` in batches of at most 512 rows.
// Failure: "records matrix duckdb: …".
std::expected<void, RecordsQueryError> load_map_table(duckdb::Connection& connection, std::string_view table,
                                                      const std::vector<MetadataMatrixMapEntry>& entries);
// The stable map, then the edge map.
std::expected<void, RecordsQueryError> load_plan_tables(duckdb::Connection& connection,
                                                        const MetadataMatrixPlan& plan);

}  // namespace corv::records_matrix::metadata_matrix_plan
