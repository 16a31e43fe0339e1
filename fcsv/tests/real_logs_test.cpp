// Real receiver-log exports, read in place from the shared fixture folder.
#include "test_support.h"

namespace corv::fcsv {
namespace {

using testing::real_fixture;

// The map is compared as a whole, so counts must name exactly the record types that have rows: a
// missing type, an extra one or an entry of zero fails the case.
struct RealCase {
  const char* file;
  std::map<std::string, std::uint64_t> counts;
};

class RealLogs : public ::testing::TestWithParam<RealCase> {};

TEST_P(RealLogs, CountsRowsPerRecordTypeAndReadsProducer) {
  const auto set = parser::parse_file(real_fixture(GetParam().file), ParseOptions::standard());
  // front() is undefined on an empty list. The message is evaluated only when the assertion fails,
  // which is when there is a failure to read.
  ASSERT_TRUE(set.failures.empty()) << set.failures.front().error.message();
  ASSERT_EQ(set.files.size(), 1u);
  const ParsedReceiverLog& log = set.files.front();
  EXPECT_EQ(set.record_type_totals(), GetParam().counts);
  EXPECT_EQ(log.format_version, "2.0.0");
  EXPECT_EQ(log.fathom_connect, "fathom_connect-4.8.3-20260311-ba0e57-release");
  EXPECT_EQ(log.vdatapi, "vdatapi-14.12.8-20260311-ac77b9-release");
  // The expected total comes from the case itself: 10 + 2 + 1 + 10 + 10 = 33 rows for the first
  // export, 97 + 2 + 1 + 97 + 97 = 294 for the long one.
  std::uint64_t total = 0;
  for (const auto& [type, count] : GetParam().counts) total += count;
  EXPECT_EQ(log.total_rows, total);
  EXPECT_EQ(log.total_row_count(), total);
  EXPECT_EQ(log.tables.size(), 9u);  // every declaration, with or without rows
  EXPECT_EQ(log.summary.source_filename, "VR2AR-69 555438 2026-01-20 103659.vdat");
  EXPECT_EQ(log.summary.source_uuid, "d0d7fc34-0ef2-4e68-9677-21e3e4e88413");
  EXPECT_EQ(log.summary.source_size_bytes, 143490u);
  EXPECT_FALSE(log.summary.receiver_model);  // no EVENT_INIT and no DET rows
  EXPECT_GT(log.estimated_memory_bytes, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Exports, RealLogs,
    ::testing::Values(
        RealCase{"VR2AR-69_555438.csv", {{"ATTITUDE", 10}, {"CLOCK_REF", 2}, {"DATA_SOURCE_FILE", 1}, {"DEPTH", 10}, {"TEMP", 10}}},
        RealCase{"VR2AR-69_555438-long.csv",
                 {{"ATTITUDE", 97}, {"CLOCK_REF", 2}, {"DATA_SOURCE_FILE", 1}, {"DEPTH", 97}, {"TEMP", 97}}}));

// The parameterised runs are registered as Exports/RealLogs, so a plain test can use the suite
// name RealLogs beside them. A refused file shows up in the failures of the returned set and adds
// nothing to its files.
TEST(RealLogs, DetectionExportOfTheOlderDesktopFormatIsRefused) {
  const auto set = parser::parse_file(real_fixture("VR2W_109924_20110718_1-vue-export.csv"), ParseOptions::standard());
  ASSERT_EQ(set.failures.size(), 1u);
  EXPECT_TRUE(set.files.empty());
  EXPECT_EQ(set.failures.front().error.message(), "missing or invalid magic line: expected 'VEMCO DATA LOG,...'");
}

TEST(RealLogs, PaddedCellsBecomeNullAndTextIsKeptExactly) {
  const auto set = parser::parse_file(real_fixture("VR2AR-69_555438.csv"), ParseOptions::standard());
  ASSERT_EQ(set.files.size(), 1u);
  const auto& temp = set.files.front().tables.at("TEMP");
  ASSERT_EQ(temp.schema->fields.size(), 8u);
  // The expected time has no seconds: the cell comes back as text, not rewritten as a full
  // timestamp.
  EXPECT_EQ(parser::table_cell_text(temp, 0, "Device Time (UTC)"), "2019-05-29 18:00");
  EXPECT_EQ(parser::table_cell_text(temp, 0, "Ambient (deg C)"), "17.568");
  EXPECT_EQ(parser::table_cell_text(temp, 0, "Time Offset (h)"), std::nullopt);
  // value() throws when the schema has no such column, so a renamed field fails here instead of
  // indexing out of range.
  EXPECT_EQ(temp.schema->fields[temp.schema->field_index("Model").value()].type, DataType::Dictionary);
  EXPECT_EQ(temp.schema->fields[temp.schema->field_index("Time Offset (h)").value()].type, DataType::Null);
}

}  // namespace
}  // namespace corv::fcsv
