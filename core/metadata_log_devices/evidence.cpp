// Gathering the evidence: distinct detections (raw rows or the agreeing hourly roll-up), project
// files and configuration rows, folded into ordered maps.

#include <chrono>

#include "core/metadata_log_devices/metadata_log_devices.h"
#include "fcsv/cell_text.h"

namespace corv::metadata_log_devices {

using records_db::quote_identifier;

namespace {

constexpr std::string_view kContext = "metadata_find_devices_from_logs";

std::string trimmed(std::string_view text) { return std::string(fcsv::trim_white_space(text)); }

// An unsigned sum that wraps is smaller than either operand, so the test catches the overflow:
// UINT64_MAX - 1 plus 5 wraps to 3 and is clamped to UINT64_MAX.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a + b < a ? UINT64_MAX : a + b; }

MiningError duckdb_error(const duckdb::Error& error) {
  return {"metadata_find_devices_from_logs duckdb: " + error.message};
}

// One row of a result: texts (null: none) and the signed counts of the listed columns.
struct Row {
  std::vector<std::optional<std::string>> texts;
  // Empty when the cell is null, and also when the statement was run without a count column.
  std::optional<std::int64_t> count;
};

// Runs `sql` and hands each row's first `text_columns` columns as text, and the next column (when
// `with_count`) as a signed 64-bit count. A column of another type fails as the engine would.
std::expected<void, MiningError> for_each_row(duckdb::Connection& connection, const std::string& sql,
                                              std::size_t text_columns, bool with_count,
                                              const std::function<void(const Row&)>& visit) {
  auto result = connection.query(sql);
  if (!result) return std::unexpected(duckdb_error(result.error()));
  const std::size_t needed = text_columns + (with_count ? 1 : 0);
  // Columns beyond the needed ones are ignored; too few stop the run before any cell is read.
  if (result->column_count() < needed) return std::unexpected(MiningError{"metadata_find_devices_from_logs duckdb: unexpected result columns"});
  // Types are checked once, ahead of the first chunk, so `visit` sees no row of a mismatched
  // result, and a wrong type is reported even when there are no rows.
  for (std::size_t c = 0; c < text_columns; ++c) {
    if (result->column_type(c) != DUCKDB_TYPE_VARCHAR) {
      return std::unexpected(MiningError{"metadata_find_devices_from_logs duckdb: column " + std::to_string(c) + " is not text"});
    }
  }
  // The cells are read below as std::int64_t, so the column has to be exactly BIGINT. This is why
  // the statements cast their sums.
  if (with_count && result->column_type(text_columns) != DUCKDB_TYPE_BIGINT) {
    return std::unexpected(MiningError{"metadata_find_devices_from_logs duckdb: count column is not BIGINT"});
  }
  // One Row is refilled for every result row; a visitor has to copy whatever it wants to keep.
  Row row;
  row.texts.resize(text_columns);
  while (auto chunk = result->next_chunk()) {
    std::vector<duckdb::Vector> columns;
    for (std::size_t c = 0; c < needed; ++c) columns.push_back(chunk->column(c));
    for (idx_t r = 0; r < chunk->size(); ++r) {
      for (std::size_t c = 0; c < text_columns; ++c) {
        // Validity is tested before the cell is read, and the text is copied into a string of its
        // own, independent of the chunk.
        row.texts[c] = columns[c].is_valid(r) ? std::optional<std::string>(std::string(columns[c].text(r))) : std::nullopt;
      }
      if (with_count) {
        const auto& v = columns[text_columns];
        row.count = v.is_valid(r) ? std::optional<std::int64_t>(v.values<std::int64_t>()[r]) : std::nullopt;
      }
      visit(row);
    }
  }
  return {};
}

// The connection of the search and the timer of its statements.
struct Statements {
  // Both members are references, so the connection and the timer must outlive this object.
  duckdb::Connection& connection;
  const StatementTimer& timer;

  std::expected<void, MiningError> rows(std::string_view label, const std::string& sql, std::size_t text_columns,
                                        bool with_count, const std::function<void(const Row&)>& visit) const {
    // The measured time covers the query and the visiting of its rows. It is reported for a failed
    // statement too, and skipped when no timer is set.
    const auto start = std::chrono::steady_clock::now();
    auto done = for_each_row(connection, sql, text_columns, with_count, visit);
    if (timer) timer(label, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    return done;
  }
};

std::expected<bool, MiningError> hourly_rollup_exists(duckdb::Connection& connection) {
  auto statement = connection.prepare("SELECT count(*) FROM duckdb_tables() WHERE table_name = ?");
  auto fail = [](const duckdb::Error& e) { return MiningError{"duckdb inspect DET hourly rollup: " + e.message}; };
  if (!statement) return std::unexpected(fail(statement.error()));
  // Statement parameters are numbered from 1.
  if (auto bound = statement->bind_text(1, records_db::kDetHourRollupTable); !bound) return std::unexpected(fail(bound.error()));
  auto result = statement->execute();
  if (!result) return std::unexpected(fail(result.error()));
  auto chunk = result->next_chunk();
  // The chunk is tested for presence and rows before its first cell is read; without a row the
  // answer is false.
  return chunk && chunk->size() > 0 && chunk->column(0).values<std::int64_t>()[0] > 0;
}

// The choice between roll-up and raw rows, made once in gather_observations and shared by the
// detection readers, so that their figures rest on the same source. Both SQL pieces are filled in
// whichever is chosen.
struct Sources {
  bool rollup;
  std::string table;  // the roll-up table, quoted
  std::string raw;    // the raw detection subquery
};

std::expected<void, MiningError> read_project_receivers(const Statements& db, DeviceLogObservations& out) {
  const std::string sql = "SELECT DISTINCT receiver_serial FROM " + quote_identifier(records_db::kProjectFileTable) +
                          " WHERE receiver_serial IS NOT NULL AND trim(receiver_serial) != '' ORDER BY receiver_serial";
  return db.rows("project receivers", sql, 1, false, [&](const Row& row) {
    // DuckDB's trim strips spaces only, so the serial is trimmed again here and dropped if nothing
    // is left. Spellings that become equal fold into one entry.
    const std::string serial = trimmed(row.texts[0].value_or(""));
    if (!serial.empty()) out.add_known_receiver(serial);
  });
}

std::expected<void, MiningError> read_self_transmissions(const Statements& db, const Sources& s,
                                                         DeviceLogObservations& out) {
  const std::string sql =
      s.rollup ? "SELECT receiver_serial, transmitter_full_id, CAST(COALESCE(sum(detection_count), 0) AS BIGINT) AS c FROM " +
                     s.table +
                     " WHERE is_self_transmission AND receiver_serial IS NOT NULL AND trim(receiver_serial) != '' AND "
                     "transmitter_full_id IS NOT NULL AND trim(transmitter_full_id) != '' GROUP BY receiver_serial, "
                     "transmitter_full_id ORDER BY receiver_serial, transmitter_full_id"
               : "SELECT receiver_serial, transmitter_full_id, count(*) AS c FROM (" + s.raw +
                     ") WHERE is_self_transmission GROUP BY receiver_serial, transmitter_full_id ORDER BY receiver_serial, "
                     "transmitter_full_id";
  return db.rows("self transmissions", sql, 2, true, [&](const Row& row) {
    if (!row.texts[0]) return;
    const std::string r = trimmed(*row.texts[0]), t = trimmed(row.texts[1].value_or(""));
    if (!r.empty() && !t.empty()) out.add_self_transmission(r, t, row.count.value_or(0));
  });
}

// The count is the number of configuration entries naming the pair, not of detections. A row that
// gives the same transmitter in two of its ID columns adds two, since the subquery keeps
// duplicates.
std::expected<void, MiningError> read_configured(const Statements& db, DeviceLogObservations& out) {
  const std::string sql = "SELECT receiver_serial, transmitter_id, count(*) AS c FROM (" + configured_transmitter_sql() +
                          ") WHERE receiver_serial IS NOT NULL AND transmitter_id IS NOT NULL GROUP BY receiver_serial, "
                          "transmitter_id ORDER BY receiver_serial, transmitter_id";
  return db.rows("configured transmitters", sql, 2, true, [&](const Row& row) {
    const std::string r = trimmed(row.texts[0].value_or("")), t = trimmed(row.texts[1].value_or(""));
    if (!r.empty() && !t.empty()) out.add_configured_transmitter(r, t, row.count.value_or(0));
  });
}

// Runs two statements because the evidence has two shapes: one total per transmitter, then the set
// of receivers that heard it. A transmitter heard three times by R1 and twice by R2 gets the count
// 5 from the first and the receivers R1 and R2 from the second.
std::expected<void, MiningError> read_external(const Statements& db, const Sources& s,
                                               DeviceLogObservations& out) {
  const std::string counts =
      s.rollup ? "SELECT transmitter_full_id, CAST(COALESCE(sum(detection_count), 0) AS BIGINT) AS c FROM " + s.table +
                     " WHERE NOT is_self_transmission AND transmitter_full_id IS NOT NULL AND trim(transmitter_full_id) != '' "
                     "GROUP BY transmitter_full_id ORDER BY c DESC, transmitter_full_id"
               : "SELECT transmitter_full_id, count(*) AS c FROM (" + s.raw +
                     ") WHERE NOT is_self_transmission GROUP BY transmitter_full_id ORDER BY c DESC, transmitter_full_id";
  auto done = db.rows("external detection counts", counts, 1, true, [&](const Row& row) {
    if (!row.texts[0]) return;
    const std::string t = trimmed(*row.texts[0]);
    if (!t.empty()) out.add_external_detections(t, row.count.value_or(0));
  });
  // A failed count query ends the step here, so the receiver query runs only after a complete
  // first half.
  if (!done) return done;
  const std::string receivers =
      s.rollup ? "SELECT transmitter_full_id, receiver_serial FROM " + s.table +
                     " WHERE NOT is_self_transmission AND transmitter_full_id IS NOT NULL AND trim(transmitter_full_id) != '' "
                     "AND receiver_serial IS NOT NULL AND trim(receiver_serial) != '' GROUP BY transmitter_full_id, "
                     "receiver_serial ORDER BY transmitter_full_id, receiver_serial"
               : "SELECT transmitter_full_id, receiver_serial FROM (" + s.raw +
                     ") WHERE NOT is_self_transmission GROUP BY transmitter_full_id, receiver_serial ORDER BY "
                     "transmitter_full_id, receiver_serial";
  return db.rows("receiving receivers", receivers, 2, false, [&](const Row& row) {
    if (!row.texts[0]) return;
    const std::string t = trimmed(*row.texts[0]), r = trimmed(row.texts[1].value_or(""));
    if (!t.empty() && !r.empty()) out.add_receiving_receiver(t, r);
  });
}

}  // namespace

// Grouping by all four output columns without an aggregate keeps one row per distinct detection,
// so a detection stored twice counts once. The keys are grouped after trimming, which also merges
// copies that differ only in outer spaces.
std::string raw_detection_sql() {
  const std::string serial = quote_identifier("Serial Number"), time = quote_identifier("Device Time (UTC)"),
                    full_id = quote_identifier("Full ID");
  // COALESCE turns a null detection type into FALSE. Without it such a row would satisfy neither
  // the self filter nor its negation and would drop out of both readings.
  const std::string self = "COALESCE(right(" + quote_identifier("Detection Type") + ", 5) = '_SELF', FALSE)";
  return "SELECT trim(" + serial + ") AS receiver_serial, " + time + " AS device_time, trim(" + full_id +
         ") AS transmitter_full_id, " + self + " AS is_self_transmission FROM " + quote_identifier(records_db::kDetTable) +
         " WHERE " + serial + " IS NOT NULL AND trim(" + serial + ") != '' AND " + time + " IS NOT NULL AND " + full_id +
         " IS NOT NULL AND trim(" + full_id + ") != '' GROUP BY trim(" + serial + "), " + time + ", trim(" + full_id +
         "), " + self;
}

// Builds one SELECT for each column that may hold the transmitter ID and joins them, so a
// configuration row yields three result rows. Those without an ID carry null, which
// read_configured filters out.
std::string configured_transmitter_sql() {
  // NULLIF makes a blank cell null so that COALESCE moves on to the next column: with '' in the
  // first and 'R7' in the second, the receiver is R7.
  const std::string receiver = "COALESCE(NULLIF(trim(" + quote_identifier("Receiver Serial Number") + "), ''), NULLIF(trim(" +
                               quote_identifier("Receiver Serial") + "), ''), NULLIF(trim(" +
                               quote_identifier("Serial Number") + "), ''))";
  std::string sql;
  for (std::string_view column : {"Full ID", "Transmitter Full ID", "Full Transmitter ID"}) {
    // Adds the separator only between parts. UNION ALL, unlike UNION, keeps equal rows, and the
    // caller counts them.
    if (!sql.empty()) sql += " UNION ALL ";
    sql += "SELECT " + receiver + " AS receiver_serial, NULLIF(trim(" + quote_identifier(column) +
           "), '') AS transmitter_id FROM " + quote_identifier("CFG_TRANSMITTER");
  }
  return sql;
}

// Compares the detection count of each receiver, transmitter and self flag in both sources and
// accepts the roll-up only when no group differs. The roll-up's keys are compared as stored, so a
// padded serial there counts as a difference from the trimmed raw one.
std::expected<bool, MiningError> hourly_rollup_matches_raw(duckdb::Connection& connection) {
  auto exists = hourly_rollup_exists(connection);
  // Passes on a failed lookup as an error and a missing table as false, which sends the caller to
  // the raw rows.
  if (!exists || !*exists) return exists;
  // EXCEPT works in one direction, so it is applied both ways. A group with 10 raw detections and
  // 9 in the roll-up leaves one row on each side and makes the final count 2; a group found on one
  // side only makes it 1.
  const std::string sql =
      "WITH raw_counts AS ( SELECT receiver_serial, transmitter_full_id, is_self_transmission, count(*) AS c FROM (" +
      raw_detection_sql() +
      ") GROUP BY receiver_serial, transmitter_full_id, is_self_transmission ), rollup_counts AS ( SELECT receiver_serial, "
      "transmitter_full_id, is_self_transmission, CAST(COALESCE(sum(detection_count), 0) AS BIGINT) AS c FROM " +
      quote_identifier(records_db::kDetHourRollupTable) +
      " WHERE receiver_serial IS NOT NULL AND trim(receiver_serial) != '' AND transmitter_full_id IS NOT NULL AND "
      "trim(transmitter_full_id) != '' GROUP BY receiver_serial, transmitter_full_id, is_self_transmission ), differences AS "
      "( (SELECT * FROM raw_counts EXCEPT SELECT * FROM rollup_counts) UNION ALL (SELECT * FROM rollup_counts EXCEPT SELECT "
      "* FROM raw_counts) ) SELECT count(*) FROM differences";
  auto result = connection.query(sql);
  if (!result) return std::unexpected(duckdb_error(result.error()));
  auto chunk = result->next_chunk();
  if (!chunk || chunk->size() == 0 || result->column_type(0) != DUCKDB_TYPE_BIGINT) {
    return std::unexpected(MiningError{"metadata_find_devices_from_logs duckdb: the agreement test gave no count"});
  }
  return chunk->column(0).values<std::int64_t>()[0] == 0;
}

// Reads all the evidence over one leased connection, which is held until this function returns.
// The first failing step ends the work, and what was gathered up to then is discarded.
std::expected<DeviceLogObservations, MiningError> gather_observations(const records_db::RecordsDb& records_db,
                                                                      bool force_raw, const StatementTimer& timer) {
  auto lease = records_db.lease_read_connection(kContext);
  if (!lease) return std::unexpected(MiningError{lease.error().message});
  duckdb::Connection& connection = lease->connection();
  // Starts on the raw rows; the roll-up is used only after the agreement test has passed.
  Sources sources{false, quote_identifier(records_db::kDetHourRollupTable), raw_detection_sql()};
  if (!force_raw) {
    const auto start = std::chrono::steady_clock::now();
    auto matches = hourly_rollup_matches_raw(connection);
    if (timer) timer("roll-up agreement", std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    // A test that fails to run is an error for the whole search, unlike one that finds a
    // difference, which only selects the raw rows.
    if (!matches) return std::unexpected(matches.error());
    sources.rollup = *matches;
  }
  const Statements db{connection, timer};
  DeviceLogObservations out;
  // The readers may add to the same receivers and transmitters: each add step creates missing
  // entries and extends those already there.
  if (auto r = read_project_receivers(db, out); !r) return std::unexpected(r.error());
  if (auto r = read_self_transmissions(db, sources, out); !r) return std::unexpected(r.error());
  if (auto r = read_configured(db, out); !r) return std::unexpected(r.error());
  if (auto r = read_external(db, sources, out); !r) return std::unexpected(r.error());
  return out;
}

std::expected<DeviceLogMiningPlan, MiningError> find_devices_from_logs(
    const expanded_metadata::ExpandedMetadataFile& metadata, const records_db::RecordsDb& records_db,
    std::uint64_t min_external_detection_count) {
  auto observations = gather_observations(records_db);  // the lease ends here, before the plan
  if (!observations) return std::unexpected(observations.error());
  return plan_devices_from_logs(*observations, metadata, min_external_detection_count);
}

// ---- Folding rows into the evidence ----

void DeviceLogObservations::add_known_receiver(const std::string& receiver) {
  known_receivers.insert(receiver);
  // try_emplace leaves an existing entry alone, so repeating a receiver never resets its counts.
  // Every known receiver thus has an entry in the map, even with no transmitter claimed.
  receivers.try_emplace(receiver);
}

// Counts as a claim on the transmitter and as a transmission of its own. If T is seen from R1 four
// times and from R2 three times, each receiver keeps its own figure, while T's total becomes 7 and
// its claiming receivers are both.
void DeviceLogObservations::add_self_transmission(const std::string& receiver, const std::string& transmitter,
                                                  std::int64_t count) {
  // The pair itself is evidence, so a null, zero or negative count still weighs 1. The test also
  // keeps a negative number out of the unsigned cast.
  const std::uint64_t n = count < 1 ? 1 : static_cast<std::uint64_t>(count);
  add_known_receiver(receiver);
  auto& observation = receivers[receiver];
  // The map creates a missing count as 0, so the first sighting needs no separate case.
  observation.claimed_transmitter_counts[transmitter] = saturating_add(observation.claimed_transmitter_counts[transmitter], n);
  observation.self_transmission_counts[transmitter] = saturating_add(observation.self_transmission_counts[transmitter], n);
  auto& t = transmitters[transmitter];
  t.receiver_transmission_count = saturating_add(t.receiver_transmission_count, n);
  t.claiming_receivers.insert(receiver);
}

// Raises the claimed count but neither of the self-transmission figures. After 4 self
// transmissions and 2 configuration entries for a pair, the claimed count is 6 and the
// self-transmission count still 4.
void DeviceLogObservations::add_configured_transmitter(const std::string& receiver, const std::string& transmitter,
                                                       std::int64_t count) {
  const std::uint64_t n = count < 1 ? 1 : static_cast<std::uint64_t>(count);
  add_known_receiver(receiver);
  auto& observation = receivers[receiver];
  observation.claimed_transmitter_counts[transmitter] = saturating_add(observation.claimed_transmitter_counts[transmitter], n);
  transmitters[transmitter].claiming_receivers.insert(receiver);
}

void DeviceLogObservations::add_external_detections(const std::string& transmitter, std::int64_t count) {
  auto& t = transmitters[transmitter];
  // The floor is 0 here, not 1 as for claims: a count that is null or negative adds no detections,
  // though the transmitter still gets its entry.
  t.external_detection_count = saturating_add(t.external_detection_count, count < 0 ? 0 : static_cast<std::uint64_t>(count));
}

// Hearing a transmitter is no claim on it, and the receiver is not made a known one here. The set
// absorbs repeats.
void DeviceLogObservations::add_receiving_receiver(const std::string& transmitter, const std::string& receiver) {
  transmitters[transmitter].receiving_receivers.insert(receiver);
}

}  // namespace corv::metadata_log_devices
