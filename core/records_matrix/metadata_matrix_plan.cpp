/*
 * Turns the deployment metadata into time intervals that say which detections belong to which
 * matrix row. Each attachment interval is clipped to the requested range and divided: whole
 * roll-up units become stable entries, the rest become edge entries, and the edge entries are
 * merged into time windows to scan. The finished plan is then written to two temporary tables that
 * the cell queries join on the same connection. Those tables are the only state kept between
 * calls, so loading must come after building and before any join.
 */
#include "core/records_matrix/metadata_matrix_plan.h"
#include "core/records_matrix/wide_int.h"

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "core/records_db/records_db.h"
#include "core/records_query/sql_rows.h"

namespace corv::records_matrix::metadata_matrix_plan {

namespace sql = records_query::sql;
namespace {

constexpr std::size_t kBatchRows = 512;

// An absent scope lets every id through, an empty one none. The list must be sorted, or the binary
// search misses ids.
bool passes(const std::optional<std::vector<std::string>>& scope_ids, const std::string& id) {
  return !scope_ids || std::binary_search(scope_ids->begin(), scope_ids->end(), id);
}

std::optional<MetadataHostKind> host_kind_of(MatrixPerspective perspective) {
  switch (perspective) {
    case MatrixPerspective::receiver_station:
    case MatrixPerspective::transmitter_station: return MetadataHostKind::station;
    case MatrixPerspective::transmitter_animal: return MetadataHostKind::animal;
    default: return std::nullopt;
  }
}

// Floor division with a non-negative remainder, in 128 bits.
Int128 floor_to(Int128 value, std::int64_t unit) {
  // In C++ `%` keeps the sign of the dividend: -5 % 10 is -5, so adding the unit gives 5 and the
  // result is -10, not 0.
  Int128 r = value % unit;
  if (r < 0) r += unit;
  return value - r;
}

std::int64_t clamp64(Int128 value) {
  return static_cast<std::int64_t>(std::clamp<Int128>(value, std::numeric_limits<std::int64_t>::min(),
                                                        std::numeric_limits<std::int64_t>::max()));
}

}  // namespace

void MetadataMatrixPlan::push_edge(const std::string& row, const std::string& key, std::int64_t start,
                                   std::int64_t end) {
  if (start >= end) return;
  // The subtraction runs in 128 bits, as the distance between two signed 64-bit values can exceed
  // the signed 64-bit range.
  const auto length = static_cast<UInt128>(static_cast<Int128>(end) - start);
  const UInt128 sum = static_cast<UInt128>(edge_span_micros) + length;
  edge_span_micros = sum > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                                      : static_cast<std::uint64_t>(sum);
  edge_entries.push_back({row, key, start, end});
}

void MetadataMatrixPlan::split_interval(const std::string& row, const std::string& key,
                                        std::optional<std::int64_t> start, std::optional<std::int64_t> end,
                                        std::int64_t range_start, std::int64_t range_end, std::int64_t unit) {
  const std::int64_t s = start ? std::max(*start, range_start) : range_start;
  const std::int64_t e = end ? std::min(*end, range_end) : range_end;
  if (s >= e) return;
  // With unit 10, [3, 27) gives up 10 and down 20: stable [10, 20), edges [3, 10) and [20, 27).
  // [3, 12) rounds to 10 on both sides, holds no whole unit and becomes one undivided edge.
  // Rounding near the 64-bit limits could overflow, hence 128 bits.
  const Int128 down128 = floor_to(e, unit);
  Int128 up128 = floor_to(s, unit);
  if (up128 < s) up128 += unit;
  if (up128 < down128) {
    const std::int64_t up = clamp64(up128);
    const std::int64_t down = clamp64(down128);
    stable_entries.push_back({row, key, up, down});
    if (s < up) push_edge(row, key, s, std::min(e, up));
    if (down < e) push_edge(row, key, std::max(down, s), e);
    return;
  }
  push_edge(row, key, s, e);
}

std::vector<std::string> metadata_perspective_rows(const ExpandedMetadataResolution& resolution,
                                                   MatrixPerspective perspective,
                                                   const std::optional<std::vector<std::string>>& scope_ids) {
  std::set<std::string> rows;
  if (perspective == MatrixPerspective::transmitter_serial) {
    for (const auto& t : resolution.transmitters) {
      if (passes(scope_ids, t.transmitter_id)) rows.insert(t.transmitter_serial);
    }
    return {rows.begin(), rows.end()};
  }
  const auto kind = host_kind_of(perspective);
  if (!kind) return {};
  std::unordered_set<std::string> scoped_serials;
  const bool scoped = scope_ids && perspective != MatrixPerspective::receiver_station;
  // A serial is in scope as soon as one of its transmitter ids is. Attachments name only the
  // serial, so the ids have to be resolved to serials first.
  if (scoped) {
    for (const auto& t : resolution.transmitters) {
      if (passes(scope_ids, t.transmitter_id)) scoped_serials.insert(t.transmitter_serial);
    }
  }
  // Intervals are not looked at, so a host is listed even if its attachments lie outside the range
  // being queried.
  for (const auto& h : resolution.host_attachments) {
    if (h.host_kind != *kind) continue;
    if (scoped && !scoped_serials.contains(h.device_serial)) continue;
    rows.insert(h.host_name);
  }
  return {rows.begin(), rows.end()};
}

MetadataMatrixPlan build_metadata_matrix_plan(const ExpandedMetadataResolution& resolution,
                                              MatrixPerspective perspective, std::int64_t range_start,
                                              std::int64_t range_end, std::int64_t unit_micros,
                                              const std::vector<std::string>& visible_rows,
                                              const std::optional<std::vector<std::string>>& scope_ids) {
  MetadataMatrixPlan plan;
  if (visible_rows.empty()) return plan;
  const std::unordered_set<std::string> visible(visible_rows.begin(), visible_rows.end());
  std::unordered_map<std::string, std::vector<std::string>> ids_of_serial;
  for (const auto& t : resolution.transmitters) ids_of_serial[t.transmitter_serial].push_back(t.transmitter_id);

  if (perspective == MatrixPerspective::transmitter_serial) {
    // Serial and id belong together without a time limit, so the whole range is one stable entry.
    // It isn't rounded here, so the range itself has to fall on whole roll-up units.
    for (const auto& t : resolution.transmitters) {
      if (passes(scope_ids, t.transmitter_id) && visible.contains(t.transmitter_serial)) {
        plan.stable_entries.push_back({t.transmitter_serial, t.transmitter_id, range_start, range_end});
      }
    }
  } else if (const auto kind = host_kind_of(perspective)) {
    for (const auto& h : resolution.host_attachments) {
      if (h.host_kind != *kind || !visible.contains(h.host_name)) continue;
      // A station's receivers are matched by device serial, so the transmitter ids and their scope
      // play no part here; the cell queries apply the scope in their WHERE text.
      if (perspective == MatrixPerspective::receiver_station) {
        plan.split_interval(h.host_name, h.device_serial, h.start_micros, h.end_micros, range_start, range_end,
                            unit_micros);
        continue;
      }
      const auto ids = ids_of_serial.find(h.device_serial);
      if (ids == ids_of_serial.end()) continue;
      for (const auto& id : ids->second) {
        if (!passes(scope_ids, id)) continue;
        plan.split_interval(h.host_name, id, h.start_micros, h.end_micros, range_start, range_end, unit_micros);
      }
    }
  }

  std::vector<std::pair<std::int64_t, std::int64_t>> spans;
  for (const auto& e : plan.edge_entries) spans.emplace_back(e.start_micros, e.end_micros);
  // Sorting by start means each span need only be compared with the last window. Touching spans
  // are joined too: [3, 10), [10, 14) and [20, 27) become [3, 14) and [20, 27). Windows must not
  // overlap, because a detection read in two of them would be counted twice.
  std::sort(spans.begin(), spans.end());
  for (const auto& span : spans) {
    if (!plan.edge_windows.empty() && span.first <= plan.edge_windows.back().second) {
      plan.edge_windows.back().second = std::max(plan.edge_windows.back().second, span.second);
    } else {
      plan.edge_windows.push_back(span);
    }
  }
  return plan;
}

std::expected<void, RecordsQueryError> load_map_table(duckdb::Connection& connection, std::string_view table,
                                                      const std::vector<MetadataMatrixMapEntry>& entries) {
  const std::string name = records_db::quote_identifier(table);
  // A temporary table lives as long as its connection, so an earlier query may have left it with
  // rows; hence create if absent, then delete.
  if (auto made = connection.execute("CREATE TEMPORARY TABLE IF NOT EXISTS " + name +
                                     " (row_id VARCHAR, key_value VARCHAR, start_micros BIGINT, end_micros BIGINT); "
                                     "DELETE FROM " + name + ";");
      !made) {
    return std::unexpected(records_query_context::duckdb_error(made.error()));
  }
  // Each row takes four parameters, so a full batch of 512 binds 2,048.
  for (std::size_t first = 0; first < entries.size(); first += kBatchRows) {
    const std::size_t last = std::min(entries.size(), first + kBatchRows);
    std::string values;
    std::vector<sql::Param> params;
    for (std::size_t i = first; i < last; ++i) {
      if (i > first) values += ", ";
      values += "(?, ?, ?, ?)";
      params.push_back(sql::Param::string(entries[i].row_id));
      params.push_back(sql::Param::string(entries[i].key_value));
      params.push_back(sql::Param::int64(entries[i].start_micros));
      params.push_back(sql::Param::int64(entries[i].end_micros));
    }
    if (auto done = sql::run(connection,
                             "INSERT INTO " + name + " (row_id, key_value, start_micros, end_micros) VALUES " + values,
                             params);
        !done) {
      return std::unexpected(records_query_context::duckdb_error(done.error()));
    }
  }
  return {};
}

std::expected<void, RecordsQueryError> load_plan_tables(duckdb::Connection& connection,
                                                        const MetadataMatrixPlan& plan) {
  // An empty list still creates and empties its table, so a plan without stable entries can't join
  // rows of a previous plan.
  if (auto stable = load_map_table(connection, kStableMapTable, plan.stable_entries); !stable) return stable;
  return load_map_table(connection, kEdgeMapTable, plan.edge_entries);
}

}  // namespace corv::records_matrix::metadata_matrix_plan
