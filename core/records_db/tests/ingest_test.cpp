// The ingest end to end: generated logs and the real exports loaded into a records database, each
// file's rows, provenance row and roll-ups checked against what the generator wrote and what the
// parser reads independently; failing files leave nothing behind and never stop the others.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <tuple>

#include "core/records_db/ingest.h"
#include "core/records_db/tests/ingest_support.h"
#include "fcsv/cell_text.h"
#include "fcsv/parser.h"

namespace corv::records_db::testing {
namespace {

using Kind = IngestProgressEvent::Kind;
using RollupKey = std::tuple<std::string, std::int64_t, std::string, bool>;
using Rollup = std::map<RollupKey, std::int64_t>;

// Times here are whole microseconds, so an hour is 3,600 seconds times 1,000,000 and a day is 24
// of those hours.
constexpr std::int64_t kHour = 3'600'000'000;
constexpr std::int64_t kDay = 86'400'000'000;

// Rounds down to a multiple of width, also below zero, where integer division rounds towards zero
// instead. With width kHour, 5,400,000,000 gives q = 1 and so 3,600,000,000; -1 gives q = 0, and
// since 0 is greater than -1 the quotient drops to -1 and the result is -3,600,000,000.
std::int64_t floor_to(std::int64_t micros, std::int64_t width) {
  const std::int64_t q = micros / width;
  return (q * width > micros ? q - 1 : q) * width;
}

// The hourly roll-up of the DET rows of `files`, computed from the parser's whole-file tables.
Rollup expected_hourly(const std::vector<std::filesystem::path>& files) {
  // Collects distinct times per key, not rows: two DET rows with the same serial, hour, id, self
  // flag and microsecond count as one detection. The set outlives the file loop, so this also
  // holds for rows that come from different files.
  std::map<RollupKey, std::set<std::int64_t>> detections;
  for (const auto& path : files) {
    auto parsed = fcsv::parser::parse_file(path, fcsv::ParseOptions::standard());
    if (parsed.files.empty()) continue;
    const auto& tables = parsed.files.front().tables;
    const auto det = tables.find("DET");
    if (det == tables.end()) continue;
    for (std::uint64_t row = 0; row < det->second.total_rows; ++row) {
      // A cell with no text and a cell of blanks both come back as an empty string, so the check
      // below needs just one test for each column.
      auto cell = [&](std::string_view column) {
        auto text = fcsv::parser::table_cell_text(det->second, row, column);
        return text ? std::string(fcsv::trim_white_space(*text)) : std::string();
      };
      const std::string serial = cell("Serial Number");
      const std::string id = cell("Full ID");
      const auto time = fcsv::parse_device_time_micros(cell("Device Time (UTC)"));
      // A detection needs a serial, an id and a time that parses to have a place in the roll-up,
      // so rows lacking one of them are left out of the expected counts.
      if (serial.empty() || id.empty() || !time) continue;
      // The flag comes from the ending of the detection type alone and is case-sensitive: "Z_SELF"
      // is a self transmission, "PPM" is not.
      const bool self = cell("Detection Type").ends_with("_SELF");
      detections[{serial, floor_to(*time, kHour), id, self}].insert(*time);
    }
  }
  Rollup hourly;
  for (const auto& [key, times] : detections) hourly[key] = static_cast<std::int64_t>(times.size());
  return hourly;
}

// Adding up hourly counts gives the distinct count of the day, because each hour lies in exactly
// one day and one time cannot fall in two hours. Hours 22:00 and 23:00 with 2 and 3 detections
// make 5 for that day, while 00:00 starts the next key.
Rollup daily_of(const Rollup& hourly) {
  Rollup daily;
  for (const auto& [key, count] : hourly) {
    const auto& [serial, hour, id, self] = key;
    daily[{serial, floor_to(hour, kDay), id, self}] += count;
  }
  return daily;
}

// Reads a roll-up table into the same map type as the expected one, so a test can compare the two
// with a single equality. The start column goes into the SQL as it is, while the table name is
// quoted. The guard is declared before the result and so holds the connection until the last chunk
// has been read.
Rollup read_rollup(const RecordsDb& db, std::string_view table, std::string_view start_column) {
  auto guard = ok(db.lock_connection("test"));
  // The count is cast to BIGINT so that its column can be read as std::int64_t below.
  auto result = ok(guard.connection().query("SELECT receiver_serial, " + std::string(start_column) +
                                            ", transmitter_full_id, is_self_transmission, detection_count::BIGINT "
                                            "FROM " + quote_identifier(table)));
  Rollup rows;
  while (auto chunk = result.next_chunk()) {
    for (idx_t i = 0; i < chunk->size(); ++i) {
      RollupKey key{std::string(chunk->column(0).text(i)), chunk->column(1).values<std::int64_t>()[i],
                    std::string(chunk->column(2).text(i)), chunk->column(3).values<bool>()[i]};
      // The map would silently merge two rows with one key, so a repeated key has to be reported
      // here before the assignment overwrites the first count.
      EXPECT_FALSE(rows.contains(key)) << "duplicate roll-up row";
      rows[key] = chunk->column(4).values<std::int64_t>()[i];
    }
  }
  return rows;
}

// The generator also writes record types that have no table. The tests use this to tell the types
// whose rows must arrive from those that must leave no trace in the timings.
bool is_loaded_type(std::string_view type) {
  const auto& loaded = synth::loaded_record_types();
  return std::find(loaded.begin(), loaded.end(), type) != loaded.end();
}

// Keeps its own copy of the path, so a recorded event does not depend on the callback's argument
// after the callback has returned.
struct Recorded {
  Kind kind;
  std::string path;
  std::uint64_t rows;
};

class IngestTest : public ::testing::Test {
 protected:
  // Clears the events first, so after a second call in one test events_ describes the latest
  // ingest alone.
  IngestResult ingest(const RecordsDb& db, const std::vector<IngestInput>& inputs, bool skip_maintenance = false) {
    events_.clear();
    return ingest_paths(db, inputs, skip_maintenance, [&](const IngestProgressEvent& event) {
      events_.push_back({event.kind, std::string(event.path), event.rows});
    });
  }

  // Matches on the path given in IngestInput, the one stored in the database, not on the source
  // file's location on disk. The order of arrival is kept, which the checks on first and last
  // events rely on.
  std::vector<Recorded> events_for(const std::string& path) const {
    std::vector<Recorded> events;
    for (const auto& event : events_) {
      if (event.path == path) events.push_back(event);
    }
    return events;
  }

  // GoogleTest builds a new fixture object for each test, so recorded events never carry over from
  // one test to the next.
  ScratchDir scratch_;
  std::vector<Recorded> events_;
};

TEST_F(IngestTest, GeneratedLogsLoadEveryRecordOfTheNineTablesWithProvenanceAndRollups) {
  const auto report = generate(scratch_.path() / "logs", 3, 3000);
  const auto db = ok(RecordsDb::open_read_write(scratch_.path() / "records.duckdb"));
  const auto inputs = inputs_for(report);

  const IngestResult result = ingest(db, inputs);

  // The text after << is evaluated just when the assertion fails, which is when the optional holds
  // an error, so the dereference is valid there. The same pattern is used for the outcome errors
  // below.
  ASSERT_FALSE(result.maintenance_error) << *result.maintenance_error;
  ASSERT_EQ(result.outcomes.size(), 3u);
  std::uint64_t loaded_rows = 0;
  // Outcomes are matched to the generated files by index, so this loop also requires the ingest to
  // return them in the order of the inputs.
  for (std::size_t i = 0; i < 3; ++i) {
    const FileIngestOutcome& outcome = result.outcomes[i];
    const auto& file = report.files[i];
    ASSERT_TRUE(outcome.loaded()) << *outcome.error;
    ASSERT_TRUE(outcome.project_file_id);
    EXPECT_EQ(outcome.timings.rows_ingested, file.loaded_rows);
    loaded_rows += file.loaded_rows;
    for (const auto& [type, rows] : file.record_counts) {
      // Types without a table must be absent from the timings rather than listed with zero. The
      // loop moves on here because the at() call below would throw for them.
      if (!is_loaded_type(type)) {
        EXPECT_FALSE(outcome.timings.rows_by_record_type.contains(type)) << type;
        continue;
      }
      // The same number is checked in two places, the rows stored under this file's id and the
      // count the ingest reports, so neither can drift from the generator alone.
      EXPECT_EQ(rows_per_file(db, type)[*outcome.project_file_id], static_cast<std::int64_t>(rows)) << type;
      EXPECT_EQ(outcome.timings.rows_by_record_type.at(type), rows) << type;
    }
    // text_rows gives each row as its columns joined by "|". The stored path keeps the "logs/"
    // prefix of the input, while file_name is the last part alone.
    EXPECT_EQ(text_rows(db, "SELECT path, file_name, receiver_serial, source_uuid, record_count FROM _project_file "
                            "WHERE _project_file_id = " + std::to_string(*outcome.project_file_id)),
              std::vector<std::string>{"logs/" + file.file_name + "|" + file.file_name + "|" +
                                       *file.inspection.receiver_serial + "|" + *file.inspection.source_uuid + "|" +
                                       std::to_string(file.loaded_rows)});
    ASSERT_TRUE(outcome.content_fingerprint);
    EXPECT_TRUE(outcome.content_fingerprint->complete);
    // The fingerprint must cover the whole file, so its byte count equals the size the generator
    // wrote.
    EXPECT_EQ(outcome.content_fingerprint->bytes_read, file.bytes);
  }
  EXPECT_EQ(result.timings.rows_ingested, loaded_rows);
  EXPECT_EQ(result.timings.success_count, 3u);
  EXPECT_TRUE(result.timings.checkpoint_performed);
  EXPECT_TRUE(result.timings.metadata_refresh_performed);
  EXPECT_EQ(db.record_count(), loaded_rows);  // the refreshed facts, checked provenance included

  // The lock is a temporary that ends with this statement, so read_rollup can take the same lock
  // afterwards. Naming the guard would keep the connection held through the reads below.
  ok(rebuild_det_rollups(ok(db.lock_connection("rebuild DET rollups")).connection()));
  std::vector<std::filesystem::path> paths;
  for (const auto& file : report.files) paths.push_back(file.path);
  // The expected counts come from the log files and not from the DET table, so a row lost while
  // loading shows up as a difference here.
  const Rollup hourly = expected_hourly(paths);
  EXPECT_EQ(read_rollup(db, kDetHourRollupTable, "hour_start_micros"), hourly);
  EXPECT_EQ(read_rollup(db, kDetDayRollupTable, "day_start_micros"), daily_of(hourly));

  // Self transmissions are flagged with the receivers' own transmitter ids.
  std::set<std::string> self_ids;
  for (const auto& file : report.files) self_ids.insert(file.self_transmitter_id);
  const auto flagged = text_rows(db, "SELECT DISTINCT transmitter_full_id FROM " +
                                         quote_identifier(kDetHourRollupTable) + " WHERE is_self_transmission");
  // Both sides are sets, so the query needs no ORDER BY. The equality fails for a receiver id that
  // was never flagged as well as for a foreign id that was.
  EXPECT_EQ(std::set<std::string>(flagged.begin(), flagged.end()), self_ids);
}

// A file's batches are appended on a thread of their own while the parse goes on; they must still
// reach every table in file order.
TEST_F(IngestTest, AFileOfManyBatchesKeepsItsRecordsInFileOrderInEveryTable) {
  const auto report = generate(scratch_.path() / "logs", 2, 140'000);
  const auto db = ok(RecordsDb::open_read_write(scratch_.path() / "records.duckdb"));

  const IngestResult result = ingest(db, inputs_for(report));

  ASSERT_FALSE(result.maintenance_error) << *result.maintenance_error;
  for (const FileIngestOutcome& outcome : result.outcomes) {
    ASSERT_TRUE(outcome.loaded()) << *outcome.error;
    // With a single batch the order could hardly go wrong, so the test insists on at least two DET
    // batches for each file.
    EXPECT_GT(outcome.timings.batches_by_record_type.at("DET"), 1u);
  }
  for (const RecordTableDescriptor& table : record_table_descriptors()) {
    // Compares each record's offset with the one stored just before it for the same file. Offsets
    // 0, 4, 3 give steps NULL, 4 and -1, so one row is counted; the NULL of a file's first row
    // fails the WHERE and drops out. Gaps are fine, but a repeated offset gives step 0 and counts
    // as an error.
    EXPECT_EQ(text_rows(db, "SELECT count(*) FROM (SELECT _file_record_offset - lag(_file_record_offset) OVER "
                            "(PARTITION BY _project_file_id ORDER BY rowid) AS step FROM " +
                                quote_identifier(table.name) + ") WHERE step <= 0"),
              std::vector<std::string>{"0"})
        << table.name;
  }
  // The order check passes on an empty table too, so the DET total is compared as well to show
  // that the rows did arrive.
  std::uint64_t det_rows = 0;
  for (const auto& file : report.files) det_rows += file.record_counts.at("DET");
  EXPECT_EQ(text_rows(db, "SELECT count(*) FROM \"DET\""), std::vector<std::string>{std::to_string(det_rows)});
}

TEST_F(IngestTest, RealExportsLoadOrFailOneByOne) {
  const auto fixtures = corv::testing::real_fixtures_dir();
  std::vector<IngestInput> inputs;
  for (const char* name : {"VR2AR-69_555438.csv", "VR2AR-69_555438-long.csv", "VR2W_109924_20110718_1-vue-export.csv"}) {
    // Works on copies in the scratch directory. The parent directory has to exist before copy_file
    // runs; creating it again for the next name does nothing.
    const auto copy = scratch_.path() / "project" / name;
    std::filesystem::create_directories(copy.parent_path());
    std::filesystem::copy_file(fixtures / name, copy);
    // The input path starts with "exports/" while the copy lies under "project/", so the rows
    // checked below show that the given path is stored and not the place the file was read from.
    inputs.push_back({std::string("exports/") + name, copy, std::nullopt});
  }
  const auto db = ok(open_in_memory());

  const IngestResult result = ingest(db, inputs);

  ASSERT_FALSE(result.maintenance_error) << *result.maintenance_error;
  // The two receiver logs hold only record types without a table: loaded, with no rows.
  for (std::size_t i = 0; i < 2; ++i) {
    ASSERT_TRUE(result.outcomes[i].loaded()) << *result.outcomes[i].error;
    EXPECT_EQ(result.outcomes[i].timings.rows_ingested, 0u);
    EXPECT_TRUE(result.outcomes[i].timings.rows_by_record_type.empty());
  }
  // The "-long" file comes first because "-" sorts before "." in the character order.
  EXPECT_EQ(text_rows(db, "SELECT path, receiver_serial, record_count FROM _project_file ORDER BY path"),
            (std::vector<std::string>{"exports/VR2AR-69_555438-long.csv|NULL|0",
                                      "exports/VR2AR-69_555438.csv|NULL|0"}));  // no EVENT_INIT row names it
  const FileIngestOutcome& export_file = result.outcomes[2];
  EXPECT_EQ(export_file.error, "missing or invalid magic line: expected 'VEMCO DATA LOG,...'");
  // Although parsing is refused at the magic line, the fingerprint still covers the whole file, as
  // the comparison with the file size shows.
  ASSERT_TRUE(export_file.content_fingerprint);
  EXPECT_TRUE(export_file.content_fingerprint->complete);
  EXPECT_EQ(export_file.content_fingerprint->bytes_read, std::filesystem::file_size(inputs[2].source_path));
  EXPECT_EQ(result.timings.success_count, 2u);
  EXPECT_EQ(result.timings.failure_count, 1u);
}

TEST_F(IngestTest, AFileThatFailsMidParseLeavesNoRowsAndTheOthersLoad) {
  // Enough detections for several appended batches before the bad line at the end.
  const auto report = generate(scratch_.path() / "logs", 2, 150'000);
  const auto& broken = report.files[0];
  {
    // The stream is closed at the end of this block, so the extra line is on disk before the
    // ingest opens the file.
    std::ofstream out(broken.path, std::ios::app | std::ios::binary);
    // The quote before the time is never closed. The line is added after everything the generator
    // wrote, hence the line number broken.lines + 1 in the expected error.
    out << "DET,\"2024-01-01 00:00:00,1,VR2AR,1\n";
  }
  const auto db = ok(RecordsDb::open_read_write(scratch_.path() / "records.duckdb"));
  const auto inputs = inputs_for(report);

  const IngestResult result = ingest(db, inputs);

  const FileIngestOutcome& failed = result.outcomes[0];
  ASSERT_FALSE(failed.loaded());
  EXPECT_EQ(*failed.error, "bad row at line " + std::to_string(broken.lines + 1) +
                               ": quoted field is not closed before the physical line ending");
  // Counts the batches reported for the broken file. Without at least two of them the test would
  // pass even if the cleanup of appended rows did nothing.
  const auto failed_events = events_for(inputs[0].path);
  const auto appended = std::count_if(failed_events.begin(), failed_events.end(),
                                      [](const Recorded& e) { return e.kind == Kind::batch_appended; });
  EXPECT_GE(appended, 2) << "the failure should come after batches of the file were appended";
  EXPECT_GT(failed.timings.cleanup_ms, 0.0);
  // A failed file still has the id its rows were stored under. Looking for that id in each record
  // table shows that no table keeps a part of the file.
  for (const auto& table : record_table_descriptors()) {
    EXPECT_FALSE(rows_per_file(db, table.name).contains(*failed.project_file_id)) << table.name;
  }
  ASSERT_TRUE(result.outcomes[1].loaded()) << *result.outcomes[1].error;
  EXPECT_EQ(text_rows(db, "SELECT path, record_count FROM _project_file"),
            std::vector<std::string>{inputs[1].path + "|" + std::to_string(report.files[1].loaded_rows)});
  EXPECT_FALSE(result.maintenance_error);  // the provenance checks of the reload pass
  EXPECT_EQ(db.record_count(), report.files[1].loaded_rows);
}

TEST_F(IngestTest, AFileWhoseAppendFailsLosesItsRowsAndTheOthersLoad) {
  // Detections stand both before and after the fault record, so the file has DET rows that must
  // vanish although only the EVENT_FAULT append fails.
  const auto with_fault = scratch_.write("a/with-fault.csv", small_log({"DET,2024-01-01 00:00:00,0,VR2W,1,PPM,A69-1",
                                                                        "EVENT_FAULT,2024-01-01 00:00:01,HIGH,7,x",
                                                                        "DET,2024-01-01 00:00:02,0,VR2W,1,PPM,A69-2"}));
  const auto plain = scratch_.write("a/plain.csv", small_log({"DET,2024-01-01 00:00:00,0,VR2W,2,PPM,A69-3"}));
  const auto db = ok(open_in_memory());
  // The table is dropped after the database was opened, so the file parses well and the failure
  // comes from the appender for this type.
  exec(db, {"DROP TABLE \"EVENT_FAULT\""});

  const IngestResult result = ingest(db, {{"a/with-fault.csv", with_fault, std::nullopt},
                                          {"a/plain.csv", plain, std::nullopt}});

  ASSERT_TRUE(result.outcomes[0].error);
  // Only the start of the message is compared, because what follows is the engine's own text.
  EXPECT_TRUE(result.outcomes[0].error->starts_with("duckdb EVENT_FAULT appender: ")) << *result.outcomes[0].error;
  EXPECT_FALSE(result.outcomes[0].parse_totals);
  ASSERT_TRUE(result.outcomes[1].loaded()) << *result.outcomes[1].error;
  EXPECT_EQ(text_rows(db, "SELECT \"Full ID\" FROM \"DET\""), std::vector<std::string>{"A69-3"});
  EXPECT_EQ(text_rows(db, "SELECT path FROM _project_file"), std::vector<std::string>{"a/plain.csv"});
}

TEST_F(IngestTest, CellsThatDoNotConvertAreStoredAsNull) {
  // The first row shows what is cleaned up: the quoted " 1,250.5 " loses its blanks and thousands
  // comma and becomes 1250.5, " 7 " becomes 7, and 29 February is valid in 2024. In the second, 30
  // February, "abc", empty and blank cells all become NULL. In the third, a "T" between date and
  // time is accepted, while "nan" and the empty id become NULL.
  const auto log = scratch_.write("cells.csv", small_log({"DET,2024-02-29 23:59:59.5,\" 1,250.5 \",VR2W, 7 ,PPM ,A69-1",
                                                          "DET,2024-02-30 00:00:00,abc,,  ,,A69-2",
                                                          "DET,2024-03-01T00:00:00,nan,X,Y,Z_SELF,"}));
  const auto db = ok(open_in_memory());

  const IngestResult result = ingest(db, {{"cells.csv", log, std::nullopt}});

  ASSERT_TRUE(result.outcomes[0].loaded()) << *result.outcomes[0].error;
  // Ordering by record offset puts the rows in the order of the log lines, so each expected string
  // belongs to one line above.
  EXPECT_EQ(text_rows(db, "SELECT \"Device Time (UTC)\", \"Time Correction (s)\", \"Model\", \"Serial Number\", "
                          "\"Detection Type\", \"Full ID\" FROM \"DET\" ORDER BY _file_record_offset"),
            (std::vector<std::string>{"2024-02-29 23:59:59.5|1250.5|VR2W|7|PPM|A69-1",
                                      "NULL|NULL|NULL|NULL|NULL|A69-2",
                                      "2024-03-01 00:00:00|NULL|X|Y|Z_SELF|NULL"}));
}

TEST_F(IngestTest, ASecondIngestOfAPathReplacesItsRows) {
  const auto report = generate(scratch_.path() / "logs", 2, 500);
  const auto db = ok(open_in_memory());
  const auto inputs = inputs_for(report);
  ASSERT_EQ(ingest(db, inputs).timings.success_count, 2u);

  // Only the second file is loaded again. Its old rows must go and the first file's must stay,
  // which the unchanged total below confirms: without the removal the second file would count
  // twice.
  const IngestResult again = ingest(db, {inputs[1]});

  ASSERT_TRUE(again.outcomes[0].loaded());
  EXPECT_EQ(*again.outcomes[0].project_file_id, 1u);  // one past the largest id left after the removal
  EXPECT_EQ(text_rows(db, "SELECT _project_file_id, path FROM _project_file ORDER BY 1"),
            (std::vector<std::string>{"0|" + inputs[0].path, "1|" + inputs[1].path}));
  EXPECT_EQ(db.record_count(), report.files[0].loaded_rows + report.files[1].loaded_rows);
}

TEST_F(IngestTest, CollidingIdsMoveToTheNextFreeIdSoAFailureNeverTouchesAnotherFile) {
  const auto good = scratch_.write("good.csv", small_log({"DET,2024-01-01 00:00:00,0,VR2W,1,PPM,A69-1"}));
  // The first record is good and the second has an unclosed quote, so the file fails after it has
  // been given an id.
  const auto bad = scratch_.write("bad.csv", small_log({"DET,2024-01-01 00:00:00,0,VR2W,1,PPM,A69-2", "DET,\"x"}));
  const auto other = scratch_.write("other.csv", small_log({"DET,2024-01-01 00:00:00,0,VR2W,1,PPM,A69-3"}));
  const auto db = ok(open_in_memory());
  // Takes id 41 for a file already in the database, the id two of the inputs below ask for as
  // well.
  ASSERT_TRUE(ingest(db, {{"old.csv", other, 41u}}).outcomes[0].loaded());

  const IngestResult result =
      ingest(db, {{"good.csv", good, 41u}, {"bad.csv", bad, 41u}, {"auto.csv", other, std::nullopt}});

  EXPECT_EQ(result.outcomes[0].project_file_id, 42u);
  // The outcome keeps the id that was asked for beside the one really used, so a caller can see
  // that the file was moved.
  EXPECT_EQ(result.outcomes[0].requested_project_file_id, 41u);
  EXPECT_EQ(result.outcomes[1].project_file_id, 43u);
  EXPECT_EQ(result.outcomes[2].project_file_id, 44u);  // past every id taken in this ingest
  EXPECT_FALSE(result.outcomes[1].loaded());
  // Id 43 was used by the failed file and is not handed on, so 44 follows 42. "A69-3" appears
  // twice because one source file was loaded under two paths, and a path is what identifies a
  // loaded file.
  EXPECT_EQ(text_rows(db, "SELECT _project_file_id, \"Full ID\" FROM \"DET\" ORDER BY 1"),
            (std::vector<std::string>{"41|A69-3", "42|A69-1", "44|A69-3"}));
  EXPECT_FALSE(result.maintenance_error);
}

TEST_F(IngestTest, ProgressReportsEachFileStartedBatchesFinishedThenFinalizingOnce) {
  const auto report = generate(scratch_.path() / "logs", 3, 200);
  const auto db = ok(open_in_memory());
  auto inputs = inputs_for(report);
  // A file that does not exist must still report its start and its end, with no batch between
  // them.
  inputs.push_back({"missing.csv", scratch_.path() / "missing.csv", std::nullopt});

  const IngestResult result = ingest(db, inputs);

  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const auto events = events_for(inputs[i].path);
    // Must stop the test when it fails, since front() and back() are undefined on an empty vector.
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.front().kind, Kind::file_started);
    EXPECT_EQ(events.back().kind, Kind::file_finished);
    std::uint64_t rows = 0;
    // Visits the events between the first and the last. Writing e + 1 < size() instead of
    // subtracting from size() avoids wrapping round for an unsigned zero.
    for (std::size_t e = 1; e + 1 < events.size(); ++e) {
      EXPECT_EQ(events[e].kind, Kind::batch_appended);
      rows += events[e].rows;
    }
    EXPECT_EQ(rows, result.outcomes[i].timings.rows_ingested);
  }
  // "I/O error: " is 11 characters long; the system's own text after it is not compared.
  EXPECT_EQ(result.outcomes[3].error->substr(0, 11), "I/O error: ");
  EXPECT_FALSE(result.outcomes[3].content_fingerprint);
  ASSERT_FALSE(events_.empty());
  EXPECT_EQ(events_.back().kind, Kind::finalizing);
  EXPECT_EQ(std::count_if(events_.begin(), events_.end(), [](const Recorded& e) { return e.kind == Kind::finalizing; }),
            1);
}

// An empty ingest still reloads the cached facts, but it starts no parse workers and has nothing
// to checkpoint, so the counts stay zero and the callback is never called.
TEST_F(IngestTest, NoInputsReloadTheFactsWithoutCheckpointOrEvents) {
  const auto db = ok(open_in_memory());

  const IngestResult result = ingest(db, {});

  EXPECT_TRUE(result.outcomes.empty());
  EXPECT_TRUE(events_.empty());
  EXPECT_FALSE(result.timings.checkpoint_performed);
  EXPECT_TRUE(result.timings.metadata_refresh_performed);
  EXPECT_EQ(result.timings.file_count, 0u);
  EXPECT_EQ(result.timings.failure_count, 0u);
  EXPECT_EQ(result.timings.parse_worker_count, 0u);
  EXPECT_EQ(result.timings.channel_capacity, 0u);
}

TEST_F(IngestTest, WhenEveryFileFailsNothingIsCheckpointed) {
  const auto db = ok(open_in_memory());

  // Neither file is created, yet both errors are about the extension and not about reading, so the
  // name is judged before the file is opened. ".hidden.csv" is refused with the same message
  // although it ends in .csv.
  const IngestResult result = ingest(db, {{"a.txt", scratch_.path() / "a.txt", std::nullopt},
                                          {".hidden.csv", scratch_.path() / ".hidden.csv", std::nullopt}});

  EXPECT_EQ(result.outcomes[0].error, "unsupported receiver-log extension: expected .csv");
  EXPECT_EQ(result.outcomes[1].error, "unsupported receiver-log extension: expected .csv");
  EXPECT_FALSE(result.timings.checkpoint_performed);
  EXPECT_EQ(result.timings.failure_count, 2u);
}

TEST_F(IngestTest, SkippingMaintenanceLeavesTheCachedFactsAsTheyWere) {
  const auto log = scratch_.write("one.csv", small_log({"DET,2024-01-01 00:00:00,0,VR2W,1,PPM,A69-1"}));
  const auto db = ok(open_in_memory());

  const IngestResult result = ingest(db, {{"one.csv", log, std::nullopt}}, /*skip_maintenance=*/true);

  ASSERT_TRUE(result.outcomes[0].loaded());
  EXPECT_FALSE(result.timings.checkpoint_performed);
  EXPECT_FALSE(result.timings.metadata_refresh_performed);
  // The cached count stays at 0 while the table already holds one row; the two agree again only
  // after the facts are reloaded.
  EXPECT_EQ(db.record_count(), 0u);
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM \"DET\""), 1);
}

TEST_F(IngestTest, APoisonedLockFailsEveryFileWithoutEvents) {
  const auto db = ok(open_in_memory());
  // The guard is destroyed while the exception unwinds the stack, and that is what poisons the
  // lock. Leaving the block normally would not.
  try {
    auto guard = ok(db.lock_connection("test"));
    throw Failure("a holder dies");
  } catch (const Failure&) {
  }

  // "a.csv" does not exist either, but the error is about the lock, so the lock is tried before
  // any file is opened and no file_started event is sent.
  const IngestResult result = ingest(db, {{"a.csv", scratch_.path() / "a.csv", std::nullopt}});

  EXPECT_EQ(result.maintenance_error, "ingest paths: duckdb lock poisoned");
  EXPECT_EQ(result.outcomes[0].error, "ingest paths: duckdb lock poisoned");
  EXPECT_TRUE(events_.empty());
  EXPECT_EQ(result.timings.failure_count, 1u);
}

}  // namespace
}  // namespace corv::records_db::testing
