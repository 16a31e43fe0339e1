// The evidence of small hand-written records against an SQL oracle, through the agreeing hourly
// roll-up, the raw detections, and a roll-up that is dropped or altered.

#include <gtest/gtest.h>

#include "core/metadata_log_devices/metadata_log_devices.h"
#include "core/records_db/tests/ingest_support.h"

namespace corv::metadata_log_devices {
namespace {

using records_db::testing::ok;
using records_db::testing::text_rows;

void exec(const records_db::RecordsDb& db, const std::vector<std::string>& statements) {
  auto guard = ok(db.lock_connection("test"));
  for (const auto& sql : statements) ok(guard.connection().execute(sql));
}

std::string det(const std::string& time, const std::string& serial, const std::string& full_id, const std::string& type,
                int file = 1) {
  return "INSERT INTO \"DET\" (_project_file_id, _file_record_offset, \"Device Time (UTC)\", \"Serial Number\", "
         "\"Full ID\", \"Detection Type\") VALUES (" + std::to_string(file) + ", 0, " + time + ", " + serial + ", " +
         full_id + ", " + type + ")";
}

std::string cfg(const std::string& receiver_serial_number, const std::string& receiver_serial, const std::string& serial,
                const std::string& full_id, const std::string& transmitter_full_id, const std::string& full_transmitter_id) {
  return "INSERT INTO \"CFG_TRANSMITTER\" (_project_file_id, _file_record_offset, \"Receiver Serial Number\", "
         "\"Receiver Serial\", \"Serial Number\", \"Full ID\", \"Transmitter Full ID\", \"Full Transmitter ID\") VALUES "
         "(1, 0, " + receiver_serial_number + ", " + receiver_serial + ", " + serial + ", " + full_id + ", " +
         transmitter_full_id + ", " + full_transmitter_id + ")";
}

records_db::RecordsDb small_logs() {
  auto db = ok(records_db::open_in_memory());
  exec(db, {
               "INSERT INTO _project_file VALUES (1, 'a.csv', 'a.csv', ' R0 ', NULL, 0, 0), "
               "(2, 'b.csv', 'b.csv', 'R1', NULL, 0, 0), (3, 'c.csv', 'c.csv', '  ', NULL, 0, 0)",
               // R1 hears its own T1 twice; one copy sits in two overlapping files.
               det("'2024-01-01 10:00:00'", "'R1'", "'T1'", "'PPM_SELF'", 1),
               det("'2024-01-01 10:00:00'", "'R1'", "'T1'", "'PPM_SELF'", 2),
               det("'2024-01-01 11:00:00'", "' R1'", "'T1 '", "'PPM_SELF'", 2),
               // X1 heard by R1 (a missing type is external), R2 and "#R9"; once in two files.
               det("'2024-01-01 10:05:00'", "'R1'", "'X1'", "NULL", 1),
               det("'2024-01-01 10:05:00'", "'R1'", "'X1'", "NULL", 2),
               det("'2024-01-01 10:06:00'", "'R2'", "'X1'", "'PPM'"),
               det("'2024-01-01 10:07:00'", "'#R9'", "'X1'", "'PPM'"),
               det("'2024-01-02 10:07:00'", "'#R9'", "'X2'", "'PPM'"),
               det("'2024-01-02 10:08:00'", "'R2'", "'T2'", "'HR_SELF'"),
               det("'2024-01-02 10:09:00'", "'R2'", "'T2'", "'_self'"),  // case as written: external
               // Left out: blank serial, blank id, missing time.
               det("'2024-01-02 10:10:00'", "'  '", "'X3'", "'PPM'"),
               det("'2024-01-02 10:10:00'", "'R2'", "' '", "'PPM'"),
               det("NULL", "'R2'", "'X4'", "'PPM'"),
               // Configuration: each transmitter column once, one row naming T4 twice, blanks adding nothing.
               cfg("'R3'", "NULL", "NULL", "'T3'", "NULL", "NULL"),
               cfg("' '", "'R1'", "NULL", "NULL", "'T1'", "NULL"),
               cfg("NULL", "NULL", "'R4'", "NULL", "NULL", "'T4'"),
               cfg("NULL", "NULL", "'R4'", "'T4'", "'T4'", "NULL"),
               cfg("' '", "NULL", "' '", "'T5'", "NULL", "NULL"),
               cfg("'R5'", "NULL", "NULL", "' '", "NULL", "NULL"),
           });
  ok(records_db::rebuild_det_rollups(ok(db.lock_connection("rebuild DET rollups")).connection()));
  return db;
}

// The same evidence from SQL of its own, folded with plain loops.
DeviceLogObservations oracle(const records_db::RecordsDb& db) {
  const std::string distinct =
      "SELECT DISTINCT trim(\"Serial Number\") r, \"Device Time (UTC)\" t, trim(\"Full ID\") x, "
      "coalesce(ends_with(\"Detection Type\", '_SELF'), false) s FROM \"DET\" WHERE trim(\"Serial Number\") <> '' AND "
      "\"Device Time (UTC)\" IS NOT NULL AND trim(\"Full ID\") <> ''";
  auto split = [](const std::string& row) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t bar; (bar = row.find('|', start)) != std::string::npos; start = bar + 1) parts.push_back(row.substr(start, bar - start));
    parts.push_back(row.substr(start));
    return parts;
  };
  DeviceLogObservations o;
  for (const auto& r : text_rows(db, "SELECT DISTINCT trim(receiver_serial) FROM _project_file WHERE trim(receiver_serial) <> ''")) {
    o.known_receivers.insert(r);
    o.receivers[r];
  }
  for (const auto& row : text_rows(db, "SELECT r, x, count(*) FROM (" + distinct + ") WHERE s GROUP BY r, x")) {
    const auto p = split(row);
    const std::uint64_t n = std::stoull(p[2]);
    o.known_receivers.insert(p[0]);
    o.receivers[p[0]].claimed_transmitter_counts[p[1]] += n;
    o.receivers[p[0]].self_transmission_counts[p[1]] += n;
    o.transmitters[p[1]].receiver_transmission_count += n;
    o.transmitters[p[1]].claiming_receivers.insert(p[0]);
  }
  const std::string cfg_rows =
      "SELECT coalesce(nullif(trim(\"Receiver Serial Number\"), ''), nullif(trim(\"Receiver Serial\"), ''), "
      "nullif(trim(\"Serial Number\"), '')) r, trim(unnest([\"Full ID\", \"Transmitter Full ID\", \"Full Transmitter ID\"])) x "
      "FROM \"CFG_TRANSMITTER\"";
  for (const auto& row : text_rows(db, "SELECT r, x, count(*) FROM (" + cfg_rows + ") WHERE r IS NOT NULL AND x <> '' GROUP BY r, x")) {
    const auto p = split(row);
    o.known_receivers.insert(p[0]);
    o.receivers[p[0]].claimed_transmitter_counts[p[1]] += std::stoull(p[2]);
    o.transmitters[p[1]].claiming_receivers.insert(p[0]);
  }
  for (const auto& row : text_rows(db, "SELECT x, count(*) FROM (" + distinct + ") WHERE NOT s GROUP BY x")) {
    const auto p = split(row);
    o.transmitters[p[0]].external_detection_count += std::stoull(p[1]);
  }
  for (const auto& row : text_rows(db, "SELECT DISTINCT x, r FROM (" + distinct + ") WHERE NOT s")) {
    const auto p = split(row);
    o.transmitters[p[0]].receiving_receivers.insert(p[1]);
  }
  return o;
}

TEST(DevicesFromLogsEvidence, EqualsTheOracleOnEveryPath) {
  const auto db = small_logs();
  const DeviceLogObservations expected = oracle(db);
  auto& guard_db = db;
  {
    auto lease = ok(guard_db.lease_read_connection("test"));
    auto matches = hourly_rollup_matches_raw(lease.connection());
    ASSERT_TRUE(matches.has_value());
    EXPECT_TRUE(*matches);
  }
  EXPECT_EQ(gather_observations(db).value(), expected);
  EXPECT_EQ(gather_observations(db, true).value(), expected);
  // Spot checks of what the oracle and the search agree on.
  EXPECT_EQ(expected.known_receivers, (std::set<std::string>{"R0", "R1", "R2", "R3", "R4"}));
  EXPECT_EQ(expected.receivers.at("R1").self_transmission_counts.at("T1"), 2u);
  EXPECT_EQ(expected.receivers.at("R1").claimed_transmitter_counts.at("T1"), 3u);
  EXPECT_EQ(expected.receivers.at("R4").claimed_transmitter_counts.at("T4"), 3u);
  EXPECT_EQ(expected.transmitters.at("X1").external_detection_count, 3u);
  EXPECT_EQ(expected.transmitters.at("X1").distinct_receiving_receiver_count(), 2u);
  EXPECT_EQ(expected.transmitters.at("T2").external_detection_count, 1u);

  // An altered roll-up is not trusted; a dropped one is not needed.
  exec(db, {"UPDATE _det_hour_receiver_transmitter_rollup SET detection_count = detection_count + 1 WHERE transmitter_full_id = 'X1'"});
  {
    auto lease = ok(guard_db.lease_read_connection("test"));
    EXPECT_FALSE(hourly_rollup_matches_raw(lease.connection()).value());
  }
  EXPECT_EQ(gather_observations(db).value(), expected);
  exec(db, {"DROP TABLE _det_hour_receiver_transmitter_rollup"});
  EXPECT_EQ(gather_observations(db).value(), expected);
}

TEST(DevicesFromLogsEvidence, DatabaseFailuresAreInternalErrors) {
  const auto db = small_logs();
  exec(db, {"DROP TABLE \"CFG_TRANSMITTER\""});
  auto gathered = gather_observations(db);
  ASSERT_FALSE(gathered.has_value());
  EXPECT_TRUE(gathered.error().message.starts_with("metadata_find_devices_from_logs duckdb: ")) << gathered.error().message;
}

}  // namespace
}  // namespace corv::metadata_log_devices
