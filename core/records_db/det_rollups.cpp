// The hourly and daily detection roll-ups, rebuilt from `DET` in two statements: the hourly one
// over the distinct detections, the daily one from the hourly rows.

#include <string>

#include "core/records_db/ingest.h"
#include "core/records_db/shared_state.h"

namespace corv::records_db {
namespace {

constexpr std::string_view kHourMicros = "3600000000";
constexpr std::string_view kDayMicros = "86400000000";
constexpr std::string_view kSelfSuffix = "_SELF";

Expected<void> run(duckdb::Connection& connection, const std::string& sql, std::string_view step) {
  if (auto done = connection.execute(sql); !done) {
    return std::unexpected(detail::plain_error(std::string(step) + ": " + done.error().message));
  }
  return {};
}

Expected<void> run_prepared(duckdb::Connection& connection, const std::string& sql, std::string_view step) {
  auto statement = connection.prepare(sql);
  if (!statement) return std::unexpected(detail::plain_error(std::string(step) + ": " + statement.error().message));
  if (auto done = statement->execute(); !done) {
    return std::unexpected(detail::plain_error(std::string(step) + ": " + done.error().message));
  }
  return {};
}

std::string hourly_fill_sql() {
  const std::string serial = quote_identifier("Serial Number");
  const std::string time = quote_identifier(kDeviceTimeColumn);
  const std::string full_id = quote_identifier("Full ID");
  const std::string type = quote_identifier("Detection Type");
  const std::string self = "COALESCE(right(" + type + ", " + std::to_string(kSelfSuffix.size()) + ") = '" +
                           std::string(kSelfSuffix) + "', FALSE)";
  const std::string hour(kHourMicros);
  const std::string trimmed_serial = det_receiver_serial_sql();
  const std::string trimmed_id = det_transmitter_id_sql();
  return "WITH canonical_det AS ( SELECT " + trimmed_serial + " AS receiver_serial, epoch_us(" + time +
         ") AS detection_micros, " + trimmed_id + " AS transmitter_full_id, " + self +
         " AS is_self_transmission FROM " + quote_identifier(kDetTable) + " WHERE " + serial +
         " IS NOT NULL AND " + trimmed_serial + " != '' AND " + time + " IS NOT NULL AND " + full_id +
         " IS NOT NULL AND " + trimmed_id + " != ''  GROUP BY " + trimmed_serial + ", " + time + ", " +
         trimmed_id + ", " + self + " ) INSERT INTO " + quote_identifier(kDetHourRollupTable) +
         " ( receiver_serial, hour_start_micros, transmitter_full_id, is_self_transmission, detection_count )"
         " SELECT receiver_serial, CAST(floor(CAST(detection_micros AS DOUBLE) / " + hour + ") AS BIGINT) * " +
         hour + " AS hour_start_micros, transmitter_full_id, is_self_transmission, count(*) AS detection_count"
         " FROM canonical_det GROUP BY receiver_serial, hour_start_micros, transmitter_full_id,"
         " is_self_transmission ORDER BY hour_start_micros, receiver_serial, transmitter_full_id,"
         " is_self_transmission";
}

std::string daily_fill_sql() {
  const std::string day(kDayMicros);
  return "INSERT INTO " + quote_identifier(kDetDayRollupTable) +
         " ( receiver_serial, day_start_micros, transmitter_full_id, is_self_transmission, detection_count )"
         " SELECT receiver_serial, CAST(floor(CAST(hour_start_micros AS DOUBLE) / " + day + ") AS BIGINT) * " +
         day + " AS day_start_micros, transmitter_full_id, is_self_transmission,"
         " CAST(COALESCE(sum(detection_count), 0) AS UBIGINT) AS detection_count FROM " +
         quote_identifier(kDetHourRollupTable) +
         "  GROUP BY receiver_serial, day_start_micros, transmitter_full_id, is_self_transmission"
         " ORDER BY day_start_micros, receiver_serial, transmitter_full_id, is_self_transmission";
}

}  // namespace

Expected<void> rebuild_det_rollups(duckdb::Connection& connection) {
  const std::string hourly = quote_identifier(kDetHourRollupTable);
  const std::string daily = quote_identifier(kDetDayRollupTable);
  if (auto done = run(connection, det_hour_rollup_ddl(false), "duckdb ensure DET hourly rollup"); !done) return done;
  if (auto done = run(connection, det_day_rollup_ddl(false), "duckdb ensure DET daily rollup"); !done) return done;
  if (auto done = run_prepared(connection, "DELETE FROM " + hourly, "duckdb clear DET hourly rollup"); !done) {
    return done;
  }
  if (auto done = run_prepared(connection, "DELETE FROM " + daily, "duckdb clear DET daily rollup"); !done) {
    return done;
  }
  if (auto done = run_prepared(connection, hourly_fill_sql(), "duckdb rebuild DET hourly rollup"); !done) return done;
  return run_prepared(connection, daily_fill_sql(), "duckdb rebuild DET daily rollup");
}

}  // namespace corv::records_db
