// The hourly and daily detection roll-ups, rebuilt from `DET` in two statements: the hourly one
// over the distinct detections, the daily one from the hourly rows. The serial and the full id are
// keyed trimmed; trimming is a regular expression, so it is worked out per row only when some stored
// value is not trimmed already (the ingest stores them trimmed): a look over the distinct values
// decides, and otherwise the stored text serves as its own trimmed form.
//
// The hourly rows are stored in hour order, which keeps each row group to a short span of hours for
// the range filters of the queries; within an hour they stay in the order the aggregation gives.
// Every reader orders what it answers; the full four-key sort cost a fifth of the roll-ups' time.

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

// Whether some distinct non-null value of `column` in `DET` differs from its trimmed form.
std::string untrimmed_values_sql(std::string_view column) {
  return "(SELECT COALESCE(bool_or(" + white_space_trim_sql("v") + " != v), FALSE) FROM (SELECT DISTINCT " +
         quote_identifier(column) + " AS v FROM " + quote_identifier(kDetTable) + "))";
}

// True when a serial or a full id of `DET` is stored with white space at an edge.
Expected<bool> det_keys_need_trimming(duckdb::Connection& connection, std::string_view step) {
  auto result = connection.query("SELECT " + untrimmed_values_sql("Serial Number") + " OR " +
                                 untrimmed_values_sql("Full ID"));
  if (!result) return std::unexpected(detail::plain_error(std::string(step) + ": " + result.error().message));
  auto chunk = result->next_chunk();
  if (!chunk || chunk->size() != 1 || !chunk->column(0).is_valid(0)) {
    return std::unexpected(detail::plain_error(std::string(step) + ": no answer to the trimmed-key check"));
  }
  return chunk->column(0).values<bool>()[0];
}

// With `trim_keys` false the serial and full id columns stand for their trimmed forms, which the
// caller has found equal to them.
std::string hourly_fill_sql(bool trim_keys) {
  const std::string serial = quote_identifier("Serial Number");
  const std::string time = quote_identifier(kDeviceTimeColumn);
  const std::string full_id = quote_identifier("Full ID");
  const std::string type = quote_identifier("Detection Type");
  const std::string self = "COALESCE(right(" + type + ", " + std::to_string(kSelfSuffix.size()) + ") = '" +
                           std::string(kSelfSuffix) + "', FALSE)";
  const std::string hour(kHourMicros);
  const std::string trimmed_serial = trim_keys ? det_receiver_serial_sql() : serial;
  const std::string trimmed_id = trim_keys ? det_transmitter_id_sql() : full_id;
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
         " is_self_transmission ORDER BY hour_start_micros";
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
  constexpr std::string_view kHourlyStep = "duckdb rebuild DET hourly rollup";
  const auto trim_keys = det_keys_need_trimming(connection, kHourlyStep);
  if (!trim_keys) return std::unexpected(trim_keys.error());
  if (auto done = run_prepared(connection, hourly_fill_sql(*trim_keys), kHourlyStep); !done) return done;
  return run_prepared(connection, daily_fill_sql(), "duckdb rebuild DET daily rollup");
}

}  // namespace corv::records_db
