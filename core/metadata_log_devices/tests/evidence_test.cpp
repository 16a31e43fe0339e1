// The evidence of small hand-written records against an SQL oracle, through the agreeing hourly
// roll-up, the raw detections, and a roll-up that is dropped or altered.

#include <gtest/gtest.h>

#include "core/metadata_log_devices/metadata_log_devices.h"
#include "core/metadata_log_devices/tests/small_logs.h"

namespace corv::metadata_log_devices {
namespace {

using records_db::testing::ok;
using records_db::testing::text_rows;
using testing::exec;
using testing::small_logs;

// The same evidence from SQL of its own, folded with plain loops.
DeviceLogObservations oracle(const records_db::RecordsDb& db) {
  // The oracle reads only DET, the configuration and the project files, never the roll-up, so its
  // answer stays valid when a test later alters or drops the roll-up.
  const std::string& distinct = testing::kDistinctDetections;
  using testing::split;
  DeviceLogObservations o;
  for (const auto& r : text_rows(db, "SELECT DISTINCT trim(receiver_serial) FROM _project_file WHERE trim(receiver_serial) <> ''")) {
    o.known_receivers.insert(r);
    // Indexing inserts an empty entry, so a receiver known only from a project file, such as R0,
    // still appears in the map when the results are compared.
    o.receivers[r];
  }
  for (const auto& row : text_rows(db, "SELECT r, x, count(*) FROM (" + distinct + ") WHERE s GROUP BY r, x")) {
    const auto p = split(row);
    const std::uint64_t n = std::stoull(p[2]);
    o.known_receivers.insert(p[0]);
    // A self transmission counts as a claim as well as a transmission; the configuration rows
    // below add to the claims alone.
    o.receivers[p[0]].claimed_transmitter_counts[p[1]] += n;
    o.receivers[p[0]].self_transmission_counts[p[1]] += n;
    o.transmitters[p[1]].receiver_transmission_count += n;
    o.transmitters[p[1]].claiming_receivers.insert(p[0]);
  }
  const std::string& cfg_rows = testing::kConfiguredTransmitters;
  // This counts cells, not rows: R4 names T4 once in one row and twice in another, which makes
  // three claims.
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
  // Receivers whose serial starts with "#" stay in this set; they are left out only when distinct
  // receivers are counted.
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
    // The lease ends with this block, before gather_observations is called on the same database.
    auto lease = ok(guard_db.lease_read_connection("test"));
    auto matches = hourly_rollup_matches_raw(lease.connection());
    ASSERT_TRUE(matches.has_value());
    EXPECT_TRUE(*matches);
  }
  EXPECT_EQ(gather_observations(db).value(), expected);
  EXPECT_EQ(gather_observations(db, true).value(), expected);
  // Spot checks of what the oracle and the search agree on.
  EXPECT_EQ(expected.known_receivers, (std::set<std::string>{"R0", "R1", "R2", "R3", "R4"}));
  // Three rows give two: the 10:00 detection sits in two files and collapses under DISTINCT, and
  // the 11:00 one matches after trimming.
  EXPECT_EQ(expected.receivers.at("R1").self_transmission_counts.at("T1"), 2u);
  // Two self transmissions plus one configuration row, whose blank first serial column falls
  // through to the next one holding R1.
  EXPECT_EQ(expected.receivers.at("R1").claimed_transmitter_counts.at("T1"), 3u);
  EXPECT_EQ(expected.receivers.at("R4").claimed_transmitter_counts.at("T4"), 3u);
  EXPECT_EQ(expected.transmitters.at("X1").external_detection_count, 3u);
  // R1 and R2 count; "#R9" adds to the three detections but not to the receivers.
  EXPECT_EQ(expected.transmitters.at("X1").distinct_receiving_receiver_count(), 2u);
  // Only the "_self" row is external, since the suffix match is case-sensitive; the "HR_SELF" row
  // is R2's own transmission.
  EXPECT_EQ(expected.transmitters.at("T2").external_detection_count, 1u);

  // An altered roll-up is not trusted; a dropped one is not needed.
  exec(db, {"UPDATE _det_hour_receiver_transmitter_rollup SET detection_count = detection_count + 1 WHERE transmitter_full_id = 'X1'"});
  {
    auto lease = ok(guard_db.lease_read_connection("test"));
    // A mismatch comes back as the value false, not as an error, so value() must succeed here.
    EXPECT_FALSE(hourly_rollup_matches_raw(lease.connection()).value());
  }
  EXPECT_EQ(gather_observations(db).value(), expected);
  exec(db, {"DROP TABLE _det_hour_receiver_transmitter_rollup"});
  EXPECT_EQ(gather_observations(db).value(), expected);
}

TEST(DevicesFromLogsEvidence, DatabaseFailuresAreInternalErrors) {
  const auto db = small_logs();
  // The configuration table has no fallback, unlike the roll-up, so its absence has to surface as
  // an error carrying the operation's prefix.
  exec(db, {"DROP TABLE \"CFG_TRANSMITTER\""});
  auto gathered = gather_observations(db);
  ASSERT_FALSE(gathered.has_value());
  EXPECT_TRUE(gathered.error().message.starts_with("metadata_find_devices_from_logs duckdb: ")) << gathered.error().message;
}

}  // namespace
}  // namespace corv::metadata_log_devices
