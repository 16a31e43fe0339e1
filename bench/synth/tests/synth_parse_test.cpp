// The generator's report is what the parser must find: rows per record type, distinct transmitters
// and header facts, for every receiver model, both line endings and a log without detections.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "bench/synth/synth.h"
#include "fcsv/parser.h"

namespace corv::synth {
namespace {

namespace parser = fcsv::parser;

void expect_same_facts(const InspectionFacts& want, const fcsv::InspectionSummary& got) {
  EXPECT_EQ(got.source_filename, want.source_filename);
  EXPECT_EQ(got.source_uuid, want.source_uuid);
  EXPECT_EQ(got.source_size_bytes, want.source_size_bytes);
  EXPECT_EQ(got.receiver_model, want.receiver_model);
  EXPECT_EQ(got.receiver_serial, want.receiver_serial);
  EXPECT_EQ(got.firmware_version, want.firmware_version);
  EXPECT_EQ(got.local_timezone, want.local_timezone);
  EXPECT_EQ(got.init_device_time, want.init_device_time);
  EXPECT_EQ(got.offload_device_time, want.offload_device_time);
  EXPECT_EQ(got.offload_external_time, want.offload_external_time);
  EXPECT_EQ(got.offload_ppm_count, want.offload_ppm_count);
  EXPECT_EQ(got.offload_hr_count, want.offload_hr_count);
  EXPECT_EQ(got.offload_memory_remaining_percent, want.offload_memory_remaining_percent);
  EXPECT_EQ(got.offload_battery_remaining_percent, want.offload_battery_remaining_percent);
}

// Leaves out tables with no rows: the parser keeps a table for each declared type, while the
// report's `record_counts` lists types with rows only, so comparing the two maps directly would
// differ on types such as ATTITUDE.
std::map<std::string, std::uint64_t> rows_by_type(const fcsv::ParsedReceiverLog& log) {
  std::map<std::string, std::uint64_t> rows;
  for (const auto& [type, table] : log.tables) {
    if (table.total_rows > 0) rows[type] = table.total_rows;
  }
  return rows;
}

// Gives each test process its own directory through the process id. Only the path is set and
// leftovers removed; the directory itself is not created, so a test that writes straight into it
// must create it first.
class SynthParseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("corv-synth-parse-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(SynthParseTest, ParserFindsWhatTheGeneratorReports) {
  // Small flush limits, so every record type with rows spans several batches.
  const auto options = fcsv::ParseOptions::make(1, 1, 500);
  // Members in order: four logs, 2500 detections each, seed 17, two threads. Four file indexes
  // bring both line endings, since odd indexes use CR LF.
  const auto set = generate_log_set({dir_ / "set", 4, 2500, 17, 2});
  ASSERT_TRUE(set) << set.error().message;
  const auto parsed = parser::parse_directory(dir_ / "set", options, 2);
  ASSERT_TRUE(parsed.failures.empty()) << parsed.failures.front().error.message();
  ASSERT_EQ(parsed.files.size(), set->files.size());
  for (const auto& log : parsed.files) {
    // Pairs the two sides by path, so the test does not depend on the order in which the parser
    // returns its files.
    const auto report = std::find_if(set->files.begin(), set->files.end(),
                                     [&](const LogReport& file) { return file.path == log.path; });
    ASSERT_NE(report, set->files.end()) << log.path;
    SCOPED_TRACE(report->file_name);
    EXPECT_EQ(rows_by_type(log), report->record_counts);
    EXPECT_EQ(log.total_row_count(), report->total_rows);
    // Order counts here: the report's ids are ascending, so the parser's container must iterate in
    // ascending order too.
    EXPECT_EQ(std::vector<std::string>(log.transmitter_ids.begin(), log.transmitter_ids.end()),
              report->transmitter_ids);
    EXPECT_EQ(log.format_version, report->producer.format_version);
    EXPECT_EQ(log.fathom_connect, report->producer.fathom_connect);
    EXPECT_EQ(log.vdatapi, report->producer.vdatapi);
    expect_same_facts(report->inspection, log.summary);
    // Compares with the declarations and not with `record_counts`, because types declared without
    // rows must get a table as well.
    EXPECT_EQ(log.tables.size(), report->declared_record_types.size());
  }
  EXPECT_EQ(parsed.unique_transmitters(), set->unique_transmitters);
  EXPECT_EQ(parsed.record_type_totals(), set->record_type_totals);
}

TEST_F(SynthParseTest, LogWithoutDetectionsStillHasItsFacts) {
  // `write_log_file` reports a missing directory as an error, unlike `generate_log_set`, which
  // creates its output directory.
  std::filesystem::create_directories(dir_);
  // Seed 3, the second log of a set of two, no detections; index 1 also makes this a CR LF log.
  const auto written = write_log_file({3, 1, 2, 0}, dir_);
  ASSERT_TRUE(written) << written.error().message;
  const auto parsed = parser::parse_file(written->path, fcsv::ParseOptions::standard());
  ASSERT_EQ(parsed.files.size(), 1u);
  const auto& log = parsed.files.front();
  EXPECT_EQ(rows_by_type(log), written->record_counts);
  EXPECT_FALSE(rows_by_type(log).contains("DET"));
  EXPECT_TRUE(log.transmitter_ids.empty());
  expect_same_facts(written->inspection, log.summary);
}

}  // namespace
}  // namespace corv::synth
