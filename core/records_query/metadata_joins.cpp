/*
 * Copies an expanded metadata resolution into temporary tables of a DuckDB connection and builds
 * the SQL text of derived tables that join it to DET. ensure_metadata_tables has to succeed on a
 * connection before a query with one of the three SQL sources runs there, because their joins name
 * those tables. It hashes the resolution, asks holds whether the state row matches, and otherwise
 * empties and refills the tables. The join builders share fixed aliases: d for the detection,
 * transmitter_device for the id-to-serial lookup.
 */
#include "core/records_query/metadata_joins.h"

#include "core/records_db/records_db.h"
#include "core/records_query/content_hash.h"
#include "core/records_query/sql_rows.h"

namespace corv::metadata_resolution {
namespace {

namespace sql = records_query::sql;
using records_db::quote_identifier;
using records_query::ContentHash;

std::string q(std::string_view name) { return quote_identifier(name); }

RecordsQueryError step_error(std::string_view step, const duckdb::Error& error) {
  return RecordsQueryError::failed(std::string(step) + ": " + error.message);
}

// epoch_us turns the timestamp into integer microseconds, the unit of the BIGINT bounds in the
// attachments table.
std::string detection_time() { return "epoch_us(d." + q(records_db::kDeviceTimeColumn) + ")"; }
std::string receiver_key() { return records_db::det_receiver_serial_sql("d"); }
std::string transmitter_key() { return records_db::det_transmitter_id_sql("d"); }

// Half-open test: the start belongs to the interval, the end does not, and a NULL bound leaves its
// side open. With one attachment ending at 100 and the next starting at 100, a detection at 100
// fails 100 < 100 on the first and passes 100 >= 100 on the second, so it matches just one.
std::string interval_test(std::string_view alias) {
  const std::string a(alias);
  const std::string t = detection_time();
  return "(" + a + ".start_micros IS NULL OR " + t + " >= " + a + ".start_micros) AND (" + a +
         ".end_micros IS NULL OR " + t + " < " + a + ".end_micros)";
}

// The kind and interval tests stand in the ON clause, not in a WHERE, so a detection without a
// matching station keeps its row and gets a NULL host_name.
std::string receiver_station_join() {
  return " LEFT JOIN " + q(kHostAttachmentsTable) +
         " receiver_station ON receiver_station.host_kind = 'station' AND receiver_station.device_serial = " +
         receiver_key() + " AND " + interval_test("receiver_station");
}

// transmitter_host_join reads this alias, so this join must come before it in the FROM clause.
std::string transmitter_device_join() {
  return " LEFT JOIN " + q(kTransmittersTable) + " transmitter_device ON transmitter_device.transmitter_id = " +
         transmitter_key();
}

// alias and kind go into the SQL unquoted; callers here pass fixed literals. An id without a known
// serial gives a NULL transmitter_serial, which equals nothing, so its host_name is NULL as well.
std::string transmitter_host_join(std::string_view alias, std::string_view kind) {
  const std::string a(alias);
  return " LEFT JOIN " + q(kHostAttachmentsTable) + " " + a + " ON " + a + ".host_kind = '" + std::string(kind) +
         "' AND " + a + ".device_serial = transmitter_device.transmitter_serial AND " + interval_test(alias);
}

// step is an output, set before each stage, so on failure it still names the stage that broke and
// the caller can put it in the message.
duckdb::Expected<void> insert_transmitters(duckdb::Connection& connection, const ExpandedMetadataResolution& r,
                                           std::string& step) {
  step = "metadata transmitter insert plan";
  auto insert = connection.prepare("INSERT INTO " + q(kTransmittersTable) +
                                   " (transmitter_id, transmitter_serial) VALUES (?, ?)");
  if (!insert) return std::unexpected(insert.error());
  step = "metadata transmitter insert";
  for (const auto& t : r.transmitters) {
    if (auto b = sql::bind_all(*insert, {sql::Param::string(t.transmitter_id),
                                         sql::Param::string(t.transmitter_serial)});
        !b) {
      return b;
    }
    if (auto done = insert->execute(); !done) return std::unexpected(done.error());
  }
  return {};
}

// An absent bound must reach the table as NULL, since interval_test takes NULL as open; a 0 would
// be a real limit.
sql::Param optional_param(const std::optional<std::int64_t>& value) {
  return value ? sql::Param::int64(*value) : sql::Param::none();
}

duckdb::Expected<void> insert_hosts(duckdb::Connection& connection, const ExpandedMetadataResolution& r,
                                    std::string& step) {
  step = "metadata host insert plan";
  auto insert = connection.prepare("INSERT INTO " + q(kHostAttachmentsTable) +
                                   " (device_serial, host_kind, host_name, start_micros, end_micros) VALUES "
                                   "(?, ?, ?, ?, ?)");
  if (!insert) return std::unexpected(insert.error());
  step = "metadata host insert";
  for (const auto& h : r.host_attachments) {
    // These strings have to match the literals in the join builders; a kind other than station is
    // stored as animal.
    const std::string kind = h.host_kind == MetadataHostKind::station ? "station" : "animal";
    if (auto b = sql::bind_all(*insert, {sql::Param::string(h.device_serial), sql::Param::string(kind),
                                         sql::Param::string(h.host_name), optional_param(h.start_micros),
                                         optional_param(h.end_micros)});
        !b) {
      return b;
    }
    if (auto done = insert->execute(); !done) return std::unexpected(done.error());
  }
  return {};
}

bool holds(duckdb::Connection& connection, std::uint64_t hash, const ExpandedMetadataResolution& r) {
  auto stored =
      sql::run(connection, "SELECT resolution_hash, transmitter_count, host_count FROM " + q(kStateTable) + " LIMIT 1", {});
  // A failed read counts as not held, so the caller refills instead of reporting this error.
  if (!stored) return false;
  // Stays false when the state table is empty, so even a resolution with no entries gets its state
  // row.
  bool same = false;
  sql::for_each_row(*stored, [&](const sql::Columns& chunk, idx_t row) {
    same = sql::count_at(chunk.column(0), row) == hash &&
           sql::count_at(chunk.column(1), row) == r.transmitters.size() &&
           sql::count_at(chunk.column(2), row) == r.host_attachments.size();
    return false;
  });
  return same;
}

}  // namespace

// The length of each list goes in ahead of its entries, which marks where transmitters end and
// attachments begin. A column that is inserted must be fed in here too; left out, a change to it
// alone would pass as already held.
std::uint64_t resolution_hash(const ExpandedMetadataResolution& resolution) {
  ContentHash hash;
  hash.count(resolution.transmitters.size());
  for (const auto& t : resolution.transmitters) {
    hash.text(t.transmitter_id);
    hash.text(t.transmitter_serial);
  }
  hash.count(resolution.host_attachments.size());
  for (const auto& h : resolution.host_attachments) {
    hash.text(h.device_serial);
    hash.count(h.host_kind == MetadataHostKind::station ? 0 : 1);
    hash.text(h.host_name);
    hash.optional_i64(h.start_micros);
    hash.optional_i64(h.end_micros);
  }
  return hash.finish();
}

std::expected<void, RecordsQueryError> ensure_metadata_tables(duckdb::Connection& connection,
                                                              const ExpandedMetadataResolution& resolution) {
  if (auto made = connection.execute(
          "CREATE TEMPORARY TABLE IF NOT EXISTS " + q(kTransmittersTable) +
          " (transmitter_id VARCHAR, transmitter_serial VARCHAR); CREATE TEMPORARY TABLE IF NOT EXISTS " +
          q(kHostAttachmentsTable) +
          " (device_serial VARCHAR, host_kind VARCHAR, host_name VARCHAR, start_micros BIGINT, end_micros BIGINT); "
          "CREATE TEMPORARY TABLE IF NOT EXISTS " + q(kStateTable) +
          " (resolution_hash UBIGINT, transmitter_count UBIGINT, host_count UBIGINT);");
      !made) {
    return std::unexpected(step_error("metadata resolution temp tables", made.error()));
  }
  const std::uint64_t hash = resolution_hash(resolution);
  if (holds(connection, hash, resolution)) return {};
  // The inserts append, so old rows must go first; leftovers could match a detection a second time
  // and multiply DET rows.
  if (auto cleared = connection.execute("DELETE FROM " + q(kTransmittersTable) + "; DELETE FROM " +
                                        q(kHostAttachmentsTable) + "; DELETE FROM " + q(kStateTable) + ";");
      !cleared) {
    return std::unexpected(step_error("metadata resolution temp clear", cleared.error()));
  }
  std::string step;
  if (auto done = insert_transmitters(connection, resolution, step); !done) {
    return std::unexpected(step_error(step, done.error()));
  }
  if (auto done = insert_hosts(connection, resolution, step); !done) {
    return std::unexpected(step_error(step, done.error()));
  }
  // Written last: if an insert above fails, the state table is still empty from the clearing,
  // holds returns false on the next call, and the fill starts over.
  if (auto done = sql::run(connection,
                           "INSERT INTO " + q(kStateTable) +
                               " (resolution_hash, transmitter_count, host_count) VALUES (?, ?, ?)",
                           {sql::Param::uint64(hash), sql::Param::uint64(resolution.transmitters.size()),
                            sql::Param::uint64(resolution.host_attachments.size())});
      !done) {
    return std::unexpected(step_error("metadata state insert", done.error()));
  }
  return {};
}

// Built on the first call and kept for the life of the program, so the returned reference stays
// valid. The outer alias is d again, so expressions written for DET as d also work on this source.
const std::string& det_with_metadata_sql() {
  static const std::string text =
      "(SELECT d.*, receiver_station.host_name AS " + q("receiver_station") +
      ", transmitter_device.transmitter_serial AS " + q("transmitter_serial") +
      ", transmitter_station.host_name AS " + q("transmitter_station") + ", transmitter_animal.host_name AS " +
      q("animal_name") + " FROM " + q("DET") + " d" + receiver_station_join() + transmitter_device_join() +
      transmitter_host_join("transmitter_station", "station") + transmitter_host_join("transmitter_animal", "animal") +
      ") d";
  return text;
}

// transmitter_device is joined though its serial is not selected, because the transmitter_station
// join compares against that serial.
const std::string& det_with_station_metadata_sql() {
  static const std::string text = "(SELECT d.*, receiver_station.host_name AS " + q("receiver_station") +
                                  ", transmitter_station.host_name AS " + q("transmitter_station") + " FROM " +
                                  q("DET") + " d" + receiver_station_join() + transmitter_device_join() +
                                  transmitter_host_join("transmitter_station", "station") + ") d";
  return text;
}

const std::string& det_with_receiver_station_sql() {
  static const std::string text = "(SELECT d.*, receiver_station.host_name AS " + q("receiver_station") + " FROM " +
                                  q("DET") + " d" + receiver_station_join() + ") d";
  return text;
}

}  // namespace corv::metadata_resolution
