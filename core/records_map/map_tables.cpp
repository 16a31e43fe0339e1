// The records map's temporary tables and counting statements.

#include "core/records_map/map_tables.h"

#include <algorithm>
#include <memory>
#include <mutex>

#include "core/records_db/records_db.h"
#include "core/records_query/metadata_joins.h"
#include "core/records_query/sql_rows.h"

namespace corv::records_map::tables {
namespace {

namespace sql = records_query::sql;
using records_db::quote_identifier;
using records_query_context::duckdb_error;

// Fills the temporary tables and builds the statements that count detections per station, or per
// source and target pair. The fills share one batched insert helper; each count function assembles
// SQL over those tables, binds a start and an end, and feeds its rows to the caller's accumulator.
// Tables are found by name on the given connection, so those a statement joins must be filled on
// it first; only the edge windows are loaded by their own count. Time intervals include their
// start and exclude their end, so adjoining ones never share a detection.
std::string q(std::string_view identifier) { return quote_identifier(identifier); }

// Expressions over DET rows under the alias d.
struct DetExprs {
  // Must stay declared before time, whose initialiser reads it; members are initialised in
  // declaration order.
  std::string time_column = q("Device Time (UTC)");
  // Integer microseconds, comparable with the BIGINT bounds in the interval tables.
  std::string time = "epoch_us(d." + time_column + ")";
  std::string receiver = "trim(d." + q("Serial Number") + ")";
  std::string transmitter = "trim(d." + q("Full ID") + ")";
  // COALESCE turns a NULL detection type into FALSE. Without it, NOT (NULL) would be NULL and the
  // WHERE clause would drop the row.
  std::string self = "COALESCE(right(d." + q("Detection Type") + ", 5) = '_SELF', FALSE)";
};

const DetExprs& det() {
  // Built on the first call and shared afterwards; initialisation of a function-local static is
  // thread-safe.
  static const DetExprs exprs;
  return exprs;
}

// A column's text; none for NULL.
std::optional<std::string> text_cell(const sql::Columns& chunk, idx_t column, idx_t row) {
  return sql::text_at(chunk.column(column), row);
}

double double_cell(const sql::Columns& chunk, idx_t column, idx_t row) {
  const auto& vector = chunk.column(column);
  // NULL becomes NaN rather than 0, so a missing distance cannot pass for two stations at the same
  // spot.
  if (!vector.is_valid(row)) return std::numeric_limits<double>::quiet_NaN();
  return vector.values<double>()[row];
}

// Prepares, binds the two bounds and hands every row to the mode's accumulator method.
Result run_counts(duckdb::Connection& connection, const std::string& statement, std::vector<sql::Param> params,
                  RecordsMapMode mode, RecordsMapAccumulator& accumulator, const RequestCheck& check) {
  auto result = sql::run(connection, statement, params);
  if (!result) return std::unexpected(duckdb_error(result.error()));
  // Starts as success, so a statement without rows succeeds without a call to check.
  Result outcome;
  sql::for_each_row(*result, [&](const sql::Columns& chunk, idx_t row) {
    // Columns are read by position and must match the SELECT lists below: station and count for
    // animal detections, otherwise source, target, distance and count.
    if (mode == RecordsMapMode::animal_detections) {
      accumulator.add_animal_row(text_cell(chunk, 0, row), sql::int_at(chunk.column(1), row));
    } else {
      accumulator.add_synctag_row(text_cell(chunk, 0, row), text_cell(chunk, 1, row), double_cell(chunk, 2, row),
                                  sql::int_at(chunk.column(3), row));
    }
    // The last check becomes the return value. Rows added before a failed check stay in the
    // accumulator, so after an error it holds partial counts.
    outcome = check();
    return outcome.has_value();
  });
  return outcome;
}

// Binds values to consecutive parameters, keeping the first failure.
class Binder {
 public:
  explicit Binder(duckdb::Prepared& statement) : statement_(statement) {}
  // The index is raised before use because DuckDB numbers parameters from 1. Calls must therefore
  // follow the order of the placeholders.
  void text(std::string_view value) { keep(statement_.bind_text(++index_, value)); }
  void int64(std::int64_t value) { keep(statement_.bind_int64(++index_, value)); }
  void real(double value) { keep(statement_.bind_double(++index_, value)); }
  bool ok() const { return !error_; }
  // Call only when ok() is false; otherwise there is no error to dereference.
  const duckdb::Error& error() const { return *error_; }

 private:
  void keep(duckdb::Expected<void> bound) {
    if (!bound && !error_) error_ = bound.error();
  }
  duckdb::Prepared& statement_;
  idx_t index_ = 0;
  std::optional<duckdb::Error> error_;
};

// Creates and empties `table`, then inserts `rows` rows of `placeholder` in batches.
template <class Bind>
Result fill_table(duckdb::Connection& connection, std::string_view table, std::string_view columns,
                  std::string_view placeholder, std::size_t rows, const RequestCheck& check, Bind bind) {
  if (auto current = check(); !current) return current;
  const std::string name = q(table);
  // A table left on this connection by an earlier fill is reused, and the DELETE clears its rows.
  // This happens even when no rows follow, so old rows cannot reach a later count.
  if (auto made = connection.execute("CREATE TEMPORARY TABLE IF NOT EXISTS " + name + " (" + std::string(columns) +
                                     "); DELETE FROM " + name + ";");
      !made) {
    return std::unexpected(duckdb_error(made.error()));
  }
  if (auto current = check(); !current) return current;
  std::string names;
  // Takes the column names from the definitions by cutting at each comma and space, then keeping
  // the text before the first space: "start_micros BIGINT, end_micros BIGINT" yields
  // "start_micros, end_micros". A type that itself contains a comma and space would be cut in two.
  for (std::string_view rest = columns; !rest.empty();) {
    const auto comma = rest.find(", ");
    const std::string_view column = rest.substr(0, comma);
    if (!names.empty()) names += ", ";
    names += column.substr(0, column.find(' '));
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 2);
  }
  // With 1200 rows the batches hold 512, 512 and 176. Each is its own statement, so an error in a
  // later batch can come after earlier ones were inserted.
  for (std::size_t first = 0; first < rows; first += kInsertBatchRows) {
    if (auto current = check(); !current) return current;
    const std::size_t last = std::min(rows, first + kInsertBatchRows);
    std::string values;
    for (std::size_t i = first; i < last; ++i) {
      if (i > first) values += ", ";
      values += placeholder;
    }
    // Prepared anew for each batch, as the last one may have fewer placeholders.
    auto prepared = connection.prepare("INSERT INTO " + name + " (" + names + ") VALUES " + values);
    if (!prepared) return std::unexpected(duckdb_error(prepared.error()));
    Binder binder{*prepared};
    // Parameter numbers run on across the rows of a batch, so bind must supply exactly one value
    // per question mark, in column order. With four columns, the second row starts at parameter 5.
    for (std::size_t i = first; i < last && binder.ok(); ++i) bind(i, binder);
    if (!binder.ok()) return std::unexpected(duckdb_error(binder.error()));
    if (auto done = prepared->execute(); !done) return std::unexpected(duckdb_error(done.error()));
  }
  return check();
}

std::string scope_on(TransmitterScopeKind scope, std::string_view id) {
  // The id is an SQL expression placed in the statement, such as r.transmitter_full_id, not the
  // value of an id.
  return query_scope::transmitter_scope_predicate(scope, id);
}

// Whether the id is one of the receivers' own transmitter ids, read from the table this query filled.
std::string builtin_on(std::string_view id) {
  // An empty id becomes NULL, for which IN may give NULL; COALESCE makes that FALSE. The negated
  // form used for animal detections then keeps such a row instead of losing it.
  return "COALESCE(NULLIF(" + std::string(id) + ", '') IN (SELECT transmitter_id FROM " +
         q(kBuiltinTransmitterTable) + "), FALSE)";
}

std::vector<sql::Param> bounds_params(Interval range) {
  // Start before end, matching the order of the two placeholders in each statement.
  return {sql::Param::int64(range.first), sql::Param::int64(range.second)};
}

}  // namespace

Result fill_builtin_transmitter_table(duckdb::Connection& connection, const std::vector<std::string>& ids,
                                      const RequestCheck& check) {
  // Repeated ids do not inflate counts, because builtin_on reads this table through IN and not
  // through a join.
  return fill_table(connection, kBuiltinTransmitterTable, "transmitter_id VARCHAR", "(?)", ids.size(), check,
                    [&](std::size_t i, Binder& b) { b.text(ids[i]); });
}

Result fill_edge_window_table(duckdb::Connection& connection, const std::vector<Interval>& windows,
                              const RequestCheck& check) {
  // The windows should not overlap, since count_edge_rows joins against them: with [0, 10) and [5,
  // 15), a detection at 7 would match both and count twice.
  return fill_table(connection, kEdgeWindowTable, "start_micros BIGINT, end_micros BIGINT", "(?, ?)", windows.size(),
                    check, [&](std::size_t i, Binder& b) {
                      b.int64((windows[i].first));
                      b.int64((windows[i].second));
                    });
}

Result fill_plan_table(duckdb::Connection& connection, std::string_view table,
                       const std::vector<MetadataMatrixMapEntry>& entries, const RequestCheck& check) {
  // One layout serves receiver and transmitter tables alike: row_id is read as the station and
  // key_value is matched to a serial or a transmitter id. Overlapping intervals for one key would
  // multiply the joined rows.
  return fill_table(connection, table, "row_id VARCHAR, key_value VARCHAR, start_micros BIGINT, end_micros BIGINT",
                    "(?, ?, ?, ?)", entries.size(), check, [&](std::size_t i, Binder& b) {
                      b.text((entries[i].row_id));
                      b.text((entries[i].key_value));
                      b.int64((entries[i].start_micros));
                      b.int64((entries[i].end_micros));
                    });
}

Result fill_neighbor_pair_table(duckdb::Connection& connection, const std::vector<StationNeighborPair>& pairs,
                                const RequestCheck& check) {
  // Pairs have a direction: the joins match source to source and target to target, so A to B and B
  // to A each need a row.
  return fill_table(connection, kNeighborPairTable,
                    "source_station VARCHAR, target_station VARCHAR, distance_meters DOUBLE", "(?, ?, ?)",
                    pairs.size(), check, [&](std::size_t i, Binder& b) {
                      b.text((pairs[i].source_station));
                      b.text((pairs[i].target_station));
                      b.real((pairs[i].distance_meters));
                    });
}

Result fill_projected_station_table(duckdb::Connection& connection, const std::vector<std::string>& names,
                                    const RequestCheck& check) {
  // Names must be unique, because count_raw_rows joins on them and a repeated name would double
  // that station's count.
  return fill_table(connection, kProjectedStationTable, "station_name VARCHAR", "(?)", names.size(), check,
                    [&](std::size_t i, Binder& b) {
                      b.text((names[i]));
                    });
}

std::optional<Interval> edge_window_bounds(const std::vector<Interval>& windows) {
  if (windows.empty()) return std::nullopt;
  std::int64_t start = windows.front().first;
  std::int64_t end = windows.front().second;
  for (const auto& [s, e] : windows) {
    // Windows [10, 20) and [40, 50) give [10, 50). The gap is not counted, because count_edge_rows
    // still joins each detection to a single window.
    start = std::min(start, s);
    end = std::max(end, e);
  }
  // A lone window [5, 5) ends here with none, so the caller runs no statement.
  if (!(start < end)) return std::nullopt;
  return Interval{start, end};
}

Result count_rollup_rows(duckdb::Connection& connection, RecordsMapMode mode, Interval range,
                         TransmitterScopeKind scope, DetRollupChoice choice, RecordsMapAccumulator& accumulator,
                         const RequestCheck& check) {
  const std::string table = q(map_query::rollup_table(choice));
  // A roll-up row goes by this one time value: its whole count falls inside or outside an interval
  // and is never split.
  const std::string bucket = "r." + std::string(map_query::rollup_time_column(choice));
  const std::string id = "r.transmitter_full_id";
  // An inner join, so a row whose receiver has no entry covering the bucket time is not counted.
  const std::string dst = " JOIN " + q(kReceiverStableTable) + " dst ON dst.key_value = r.receiver_serial AND " +
                          bucket + " >= dst.start_micros AND " + bucket + " < dst.end_micros";
  // Ends in AND because each mode appends its own test: animal detections exclude the built-in
  // ids, the other mode requires them.
  const std::string where = " WHERE " + bucket + " >= ? AND " + bucket + " < ? AND " + scope_on(scope, id) +
                            " AND NOT r.is_self_transmission AND ";
  // DuckDB sums integers into a wider type, so the cast brings the total back to the 64-bit
  // integer that run_counts reads.
  const std::string sum = "CAST(COALESCE(sum(r.detection_count), 0) AS BIGINT) AS detection_count";
  std::string statement;
  if (mode == RecordsMapMode::animal_detections) {
    statement = "SELECT dst.row_id AS station_name, " + sum + " FROM " + table + " r" + dst + where + "NOT (" +
                builtin_on(id) + ") GROUP BY 1";
  } else {
    // The distance is not a grouping column, so it needs an aggregate; with one table row per
    // pair, min simply returns that pair's distance.
    statement = "SELECT src.row_id AS source_station, dst.row_id AS target_station, "
                "min(neighbor_pair.distance_meters) AS distance_meters, " +
                sum + " FROM " + table + " r JOIN " + q(kTransmitterStableTable) +
                " src ON src.key_value = r.transmitter_full_id AND " + bucket + " >= src.start_micros AND " + bucket +
                " < src.end_micros" + dst + " JOIN " + q(kNeighborPairTable) +
                " neighbor_pair ON neighbor_pair.source_station = src.row_id AND neighbor_pair.target_station = "
                "dst.row_id" +
                where + builtin_on(id) + " AND src.row_id != dst.row_id GROUP BY 1, 2";
  }
  return run_counts(connection, statement, bounds_params(range), mode, accumulator, check);
}

Result count_edge_rows(duckdb::Connection& connection, RecordsMapMode mode, TransmitterScopeKind scope,
                       const std::vector<Interval>& windows, RecordsMapAccumulator& accumulator,
                       const RequestCheck& check) {
  // Runs before the bounds test, so the table is emptied even when there are no windows.
  if (auto loaded = fill_edge_window_table(connection, windows, check); !loaded) return loaded;
  const auto bounds = edge_window_bounds(windows);
  // Nothing to count is a success and leaves the accumulator untouched.
  if (!bounds) return {};
  const DetExprs& e = det();
  const std::string window_join = " JOIN " + q(kEdgeWindowTable) + " edge_window ON " + e.time +
                                  " >= edge_window.start_micros AND " + e.time + " < edge_window.end_micros";
  // A left join keeps detections without a matching entry; their row_id is NULL, which the
  // expressions below test or replace.
  auto edge_join = [&](std::string_view table, std::string_view alias, const std::string& key) {
    const std::string a(alias);
    return " LEFT JOIN " + q(table) + " " + a + " ON " + a + ".key_value = " + key + " AND " + e.time + " >= " + a +
           ".start_micros AND " + e.time + " < " + a + ".end_micros";
  };
  const std::string in_bounds = " WHERE d." + e.time_column + " >= make_timestamp(?) AND d." + e.time_column +
                                " < make_timestamp(?) AND " + e.receiver + " != '' AND " + e.transmitter + " != ''";
  // The joined entry wins over the station carried by the detection. Animal detections also demand
  // a non-NULL row_id, so the fallback takes effect only in the other mode.
  const std::string dst = "COALESCE(dst_edge.row_id, d." + q("receiver_station") + ")";
  std::string statement;
  if (mode == RecordsMapMode::animal_detections) {
    statement = "SELECT " + dst + " AS station_name, count(*) AS detection_count FROM " +
                metadata_resolution::det_with_receiver_station_sql() + window_join +
                edge_join(kReceiverEdgeTable, "dst_edge", e.receiver) + in_bounds +
                " AND dst_edge.row_id IS NOT NULL AND " + dst + " IS NOT NULL AND " + dst + " != '' AND " +
                scope_on(scope, e.transmitter) + " AND NOT (" + e.self + ") AND NOT (" + builtin_on(e.transmitter) +
                ") GROUP BY 1";
  } else {
    // One matched side is enough: if the transmitter entry gives station A and the receiver has
    // none, the pair is A and the detection's own receiver_station. With neither side matched, the
    // row is left out.
    const std::string src = "COALESCE(src_edge.row_id, d." + q("transmitter_station") + ")";
    statement = "SELECT " + src + " AS source_station, " + dst +
                " AS target_station, min(neighbor_pair.distance_meters) AS distance_meters, count(*) AS "
                "detection_count FROM " +
                metadata_resolution::det_with_station_metadata_sql() + window_join +
                edge_join(kTransmitterEdgeTable, "src_edge", e.transmitter) +
                edge_join(kReceiverEdgeTable, "dst_edge", e.receiver) + " JOIN " + q(kNeighborPairTable) +
                " neighbor_pair ON neighbor_pair.source_station = " + src + " AND neighbor_pair.target_station = " +
                dst + in_bounds + " AND (src_edge.row_id IS NOT NULL OR dst_edge.row_id IS NOT NULL) AND " + src +
                " IS NOT NULL AND " + src + " != '' AND " + dst + " IS NOT NULL AND " + dst + " != '' AND " + src +
                " != " + dst + " AND " + scope_on(scope, e.transmitter) + " AND NOT (" + e.self + ") AND " +
                builtin_on(e.transmitter) + " GROUP BY 1, 2";
  }
  return run_counts(connection, statement, bounds_params(*bounds), mode, accumulator, check);
}

Result count_raw_rows(duckdb::Connection& connection, RecordsMapMode mode, Interval range,
                      TransmitterScopeKind scope, RecordsMapAccumulator& accumulator, const RequestCheck& check) {
  const DetExprs& e = det();
  // A NULL serial or id fails these comparisons too, so it is dropped along with the blank ones.
  const std::string in_range = " WHERE d." + e.time_column + " >= make_timestamp(?) AND d." + e.time_column +
                               " < make_timestamp(?) AND " + e.receiver + " != '' AND " + e.transmitter + " != ''";
  // Stations come straight from the detection's own columns here; no interval table is joined.
  const std::string dst = "d." + q("receiver_station");
  std::string statement;
  if (mode == RecordsMapMode::animal_detections) {
    // The inner join keeps only stations in the projected table, so detections at other stations
    // are not counted.
    statement = "SELECT " + dst + " AS station_name, count(*) AS detection_count FROM " +
                metadata_resolution::det_with_receiver_station_sql() + " JOIN " +
                q(kProjectedStationTable) + " projected_station ON projected_station.station_name = " + dst +
                in_range + " AND " + dst + " IS NOT NULL AND " + dst + " != '' AND " + scope_on(scope, e.transmitter) +
                " AND NOT (" + e.self + ") AND NOT (" + builtin_on(e.transmitter) + ") GROUP BY 1";
  } else {
    // No join to the projected stations is needed in this mode: the pair table already limits both
    // ends.
    const std::string src = "d." + q("transmitter_station");
    statement = "SELECT " + src + " AS source_station, " + dst +
                " AS target_station, min(neighbor_pair.distance_meters) AS distance_meters, count(*) AS "
                "detection_count FROM " +
                metadata_resolution::det_with_station_metadata_sql() + " JOIN " +
                q(kNeighborPairTable) + " neighbor_pair ON neighbor_pair.source_station = " + src +
                " AND neighbor_pair.target_station = " + dst + in_range + " AND " + src + " IS NOT NULL AND " + src +
                " != '' AND " + dst + " IS NOT NULL AND " + dst + " != '' AND " + src + " != " + dst + " AND " +
                scope_on(scope, e.transmitter) + " AND NOT (" + e.self + ") AND " + builtin_on(e.transmitter) +
                " GROUP BY 1, 2";
  }
  return run_counts(connection, statement, bounds_params(range), mode, accumulator, check);
}

}  // namespace corv::records_map::tables
