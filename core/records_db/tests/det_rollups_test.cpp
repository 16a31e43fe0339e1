// The detection roll-ups as data in, rows out: distinct detections per receiver, hour, transmitter
// and self flag; days summing hours; blank and timeless detections left out.

#include <gtest/gtest.h>

#include <random>

#include "core/records_db/ingest.h"
#include "core/records_db/tests/ingest_support.h"

namespace corv::records_db::testing {
namespace {

// A DET row of file `id`: time as SQL text (NULL allowed), serial, full id, detection type.
std::string det(const std::string& time, const std::string& serial, const std::string& full_id,
                const std::string& type = "'PPM'", std::uint32_t id = 1) {
  return "INSERT INTO \"DET\" (_project_file_id, _file_record_offset, \"Device Time (UTC)\", \"Serial Number\", "
         "\"Full ID\", \"Detection Type\") VALUES (" + std::to_string(id) + ", 0, " + time + ", " + serial + ", " +
         full_id + ", " + type + ")";
}

std::vector<std::string> hourly(const RecordsDb& db) {
  return text_rows(db, "SELECT * FROM _det_hour_receiver_transmitter_rollup ORDER BY ALL");
}
std::vector<std::string> daily(const RecordsDb& db) {
  return text_rows(db, "SELECT * FROM _det_day_receiver_transmitter_rollup ORDER BY ALL");
}

void rebuild(const RecordsDb& db) { ok(rebuild_det_rollups(ok(db.lock_connection("rebuild DET rollups")).connection())); }

TEST(DetRollups, AnEmptyDetTableGivesEmptyRollups) {
  const auto db = ok(open_in_memory());
  rebuild(db);
  EXPECT_TRUE(hourly(db).empty());
  EXPECT_TRUE(daily(db).empty());
}

TEST(DetRollups, CopiesOfOneDetectionCountOnceUnderTheTrimmedSerialAndId) {
  const auto db = ok(open_in_memory());
  exec(db, {det("'2024-01-01 10:15:00'", "'R1'", "'A69-1'", "'PPM'", 1),
            det("'2024-01-01 10:15:00'", "'R1'", "'A69-1'", "'PPM'", 2),  // the same detection in another file
            det("'2024-01-01 10:15:00'", "' R1 '", "'A69-1 '", "'PPM'", 1),
            det("'2024-01-01 10:45:00'", "'R1'", "'A69-1'", "'HR'", 1),
            det("'2024-01-01 10:45:00.000001'", "'R1'", "'A69-1'", "'PPM'", 1)});
  rebuild(db);
  // 2024-01-01 10:00 UTC = 1704103200 s.
  EXPECT_EQ(hourly(db), std::vector<std::string>{"R1|1704103200000000|A69-1|false|3"});
  EXPECT_EQ(daily(db), std::vector<std::string>{"R1|1704067200000000|A69-1|false|3"});
}

TEST(DetRollups, HoursAndDaysFloorTowardsTheEarlierBoundaryAlsoBefore1970) {
  const auto db = ok(open_in_memory());
  exec(db, {det("'1970-01-01 23:59:59.999999'", "'R'", "'T'"), det("'1970-01-02 00:00:00'", "'R'", "'T'"),
            det("'1969-12-31 23:30:00'", "'R'", "'T'")});
  rebuild(db);
  EXPECT_EQ(text_rows(db, "SELECT hour_start_micros, detection_count FROM _det_hour_receiver_transmitter_rollup ORDER BY 1"),
            (std::vector<std::string>{"-3600000000|1", "82800000000|1", "86400000000|1"}));
  EXPECT_EQ(text_rows(db, "SELECT day_start_micros, detection_count FROM _det_day_receiver_transmitter_rollup ORDER BY 1"),
            (std::vector<std::string>{"-86400000000|1", "0|1", "86400000000|1"}));
}

TEST(DetRollups, OnlyADetectionTypeEndingInSelfFlagsASelfTransmission) {
  const auto db = ok(open_in_memory());
  exec(db, {det("'2024-01-01 00:00:01'", "'R'", "'T'", "'PPM_SELF'"), det("'2024-01-01 00:00:02'", "'R'", "'T'", "'HR_SELF'"),
            det("'2024-01-01 00:00:03'", "'R'", "'T'", "'_SELF_PPM'"), det("'2024-01-01 00:00:04'", "'R'", "'T'", "NULL"),
            det("'2024-01-01 00:00:05'", "'R'", "'T'", "'PPM'")});
  rebuild(db);
  EXPECT_EQ(text_rows(db, "SELECT is_self_transmission, detection_count FROM _det_hour_receiver_transmitter_rollup ORDER BY 1"),
            (std::vector<std::string>{"false|3", "true|2"}));
}

TEST(DetRollups, DetectionsWithoutSerialIdOrTimeAreLeftOut) {
  const auto db = ok(open_in_memory());
  exec(db, {det("'2024-01-01 00:00:00'", "'  '", "'T'"), det("'2024-01-01 00:00:00'", "NULL", "'T'"),
            det("'2024-01-01 00:00:00'", "'R'", "' '"), det("'2024-01-01 00:00:00'", "'R'", "NULL"),
            det("NULL", "'R'", "'T'")});
  rebuild(db);
  EXPECT_TRUE(hourly(db).empty());
  EXPECT_TRUE(daily(db).empty());
}

TEST(DetRollups, ARebuildReplacesTheRowsAndRestoresMissingTables) {
  const auto db = ok(open_in_memory());
  exec(db, {det("'2024-01-01 00:00:00'", "'R'", "'T'"), "DROP TABLE _det_day_receiver_transmitter_rollup"});
  rebuild(db);
  rebuild(db);
  EXPECT_EQ(hourly(db), std::vector<std::string>{"R|1704067200000000|T|false|1"});
  EXPECT_EQ(daily(db), std::vector<std::string>{"R|1704067200000000|T|false|1"});
}

// The roll-ups key on trimmed serials and ids; when every stored one is trimmed already the stored
// text stands in for the trimmed form. Random detections, all trimmed, rolled up once that way and
// once more after a blank-serial detection (left out of the roll-ups, but untrimmed) makes every row
// be trimmed again: the rows must be the same.
TEST(DetRollups, TrimmedKeysGiveTheSameRowsWhetherOrNotAnyKeyNeedsTrimming) {
  const std::vector<std::string> serials = {"'R1'", "'R2'", "'485 1'", "'R\xC2\xA0X'"};
  const std::vector<std::string> ids = {"'A69-1'", "'A69-2'", "'A180-1702-7'", "'T 9'", "''"};
  const std::vector<std::string> types = {"'PPM'", "'HR'", "'PPM_SELF'", "NULL", "'X_SELF_'"};
  for (const unsigned seed : {1u, 2u, 3u}) {
    const auto db = ok(open_in_memory());
    std::mt19937 random(seed);
    auto pick = [&](const std::vector<std::string>& from) { return from[random() % from.size()]; };
    std::vector<std::string> rows;
    for (int i = 0; i < 300; ++i) {
      // Times within a few days, often repeated so that copies of one detection occur.
      const auto micros = 1'704'067'200'000'000LL + static_cast<long long>(random() % 40) * 7'200'000'001LL;
      const std::string time = i % 29 == 0 ? "NULL" : "make_timestamp(" + std::to_string(micros) + ")";
      rows.push_back(det(time, pick(serials), pick(ids), pick(types), 1 + random() % 3));
    }
    for (const std::string& row : rows) exec(db, {row});
    rebuild(db);
    const auto trimmed_hourly = hourly(db);
    const auto trimmed_daily = daily(db);
    ASSERT_FALSE(trimmed_hourly.empty());
    exec(db, {det("make_timestamp(1704067200000000)", "' '", "'A69-1'")});
    rebuild(db);
    EXPECT_EQ(hourly(db), trimmed_hourly) << "seed " << seed;
    EXPECT_EQ(daily(db), trimmed_daily) << "seed " << seed;
  }
}

TEST(DetRollups, AFailureNamesItsStep) {
  const auto db = ok(open_in_memory());
  exec(db, {"DROP TABLE \"DET\""});
  auto guard = ok(db.lock_connection("rebuild DET rollups"));
  const auto failed = rebuild_det_rollups(guard.connection());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message.starts_with("duckdb rebuild DET hourly rollup: ")) << failed.error().message;
  EXPECT_EQ(failed.error().code, error_code::records_db_open_failed);
}

}  // namespace
}  // namespace corv::records_db::testing
