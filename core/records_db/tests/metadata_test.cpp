/*
 * Checks the facts a records database keeps about its contents and the rules for trusting a stored
 * file. Loading reads build id, record count, memory estimate, time extent and receiver serials
 * from the tables, and refuses a database whose build, file and record rows contradict each other.
 * Writing build metadata replaces the build row, then reloads, and the cached facts change only if
 * the reload succeeds. The verified opens compare build id, count and file receipts, in that
 * order, with what the caller expects. Most tests start from the three files stored by fill_valid.
 */
#include <fstream>

#include "core/records_db/tests/support.h"

namespace corv::records_db {
namespace {

using testing::det_row;
using testing::error_of;
using testing::exec;
using testing::file_row;
using testing::ok;
using testing::scalar;
using testing::TempDir;

constexpr std::string_view kT1 = "TIMESTAMP '2024-03-01 10:00:00.250'";
constexpr std::string_view kT2 = "TIMESTAMP '2024-03-02 00:00:00'";
// The two instants above as microseconds since 1970 in UTC. They lie 50,399,750,000 apart, which
// is 14 hours less the quarter second.
constexpr std::int64_t kT1Micros = 1709287200250000;
constexpr std::int64_t kT2Micros = 1709337600000000;

// Three loaded files: a.csv with two DET rows (one without time), b/c.csv with one, empty.csv with none.
void fill_valid(const RecordsDb& db) {
  // Serials, counts and times are passed as SQL text, hence the inner quotes and the bare NULL.
  // The later time belongs to file 1 and the earlier one to file 2, so a time extent taken from
  // the first and last row would come out reversed.
  exec(db, {file_row(1, "a.csv", "'R1'", "2", 100), file_row(2, "b/c.csv", "'R2 '", "1", 50),
            file_row(3, "empty.csv", "NULL", "0"), det_row(1, 0, std::string(kT2)), det_row(1, 1, "NULL"),
            det_row(2, 0, std::string(kT1))});
}

// Calls load_metadata directly, without touching the facts cached in the handle, and returns the
// error unopened so that tests can inspect it. The guard holds the connection for the whole load.
Expected<RecordsDbMetadata> load(const RecordsDb& db) {
  auto guard = ok(db.lock_connection("test"));
  return load_metadata(guard.connection());
}

TEST(LoadMetadata, ReadsTheFactsOfAValidDatabase) {
  auto db = ok(open_in_memory());
  fill_valid(db);
  // The counts 2, 1 and 0 add up to 3, and the sizes 100 and 50 to 150, with empty.csv adding
  // nothing. The DET row without a time counts as a record but does not affect the extent, and the
  // NULL serial is not listed.
  const RecordsDbMetadata expected{.records_build_id = "records-build-initial",
                                   .record_count = 3,
                                   .estimated_memory_bytes = 150,
                                   .has_det_records = true,
                                   .time_extent = {kT1Micros, kT2Micros},
                                   .known_receiver_serials = {"R1", "R2 "}};
  EXPECT_EQ(ok(load(db)), expected);
}

TEST(LoadMetadata, KnownSerialsSkipBlanksAndKeepTrailingSpaces) {
  auto db = ok(open_in_memory());
  // The blank and the empty serial are dropped and "A1" is listed once although two files carry
  // it. "A1 " stays a serial of its own because trailing spaces are not trimmed.
  exec(db, {file_row(1, "1.csv", "' '", "0"), file_row(2, "2.csv", "''", "0"), file_row(3, "3.csv", "'A1'", "0"),
            file_row(4, "4.csv", "'A1 '", "0"), file_row(5, "5.csv", "'A1'", "0")});
  EXPECT_EQ(ok(load(db)).known_receiver_serials, (std::vector<std::string>{"A1", "A1 "}));
}

TEST(LoadMetadata, DetWithoutTimesHasRecordsButNoExtent) {
  auto db = ok(open_in_memory());
  exec(db, {file_row(1, "a.csv", "'R1'", "1"), det_row(1, 0, "NULL")});
  const auto metadata = ok(load(db));
  EXPECT_TRUE(metadata.has_det_records);
  EXPECT_EQ(metadata.time_extent, TimeExtent{});
}

// One way to damage a database and the error it must give. The statements are run in order on a
// freshly opened database.
struct BrokenCase {
  std::string name;
  std::vector<std::string> statements;
  std::string_view code;
  std::string message;  // exact, or the prefix before the engine's text when `prefix_only`
  bool prefix_only = false;
};

TEST(LoadMetadata, RefusesEveryBrokenProvenanceAndUnreadableTable) {
  // A new database already has one build row, so deleting gives 0 and this insert gives 2; both
  // are refused.
  const std::string row = "INSERT INTO _records_build VALUES ('x', 'x', '{}', '{}')";
  // Each case breaks one rule. Record rows must name a known file: the DET row for id 9 does not.
  // A file's count covers all its tables: one DET and one EVENT row against a count of 1 is too
  // low. Missing tables give two different codes, one for the build table and another for the file
  // and record tables.
  const std::vector<BrokenCase> cases = {
      {"no build row", {"DELETE FROM _records_build"}, error_code::records_build_id_missing,
       "duckdb records build metadata must contain exactly one row; found 0"},
      {"two build rows", {row}, error_code::records_build_id_duplicate,
       "duckdb records build metadata must contain exactly one row; found 2"},
      {"backslash path", {file_row(1, "dir\\a.csv", "NULL", "0")}, error_code::records_provenance_mismatch,
       "duckdb project-file provenance has non-canonical paths"},
      {"dot component", {file_row(1, "./a.csv", "NULL", "0")}, error_code::records_provenance_mismatch,
       "duckdb project-file provenance has non-canonical paths"},
      {"doubled slash", {file_row(1, "a//b.csv", "NULL", "0")}, error_code::records_provenance_mismatch,
       "duckdb project-file provenance has non-canonical paths"},
      {"parent component", {file_row(1, "a/../b.csv", "NULL", "0")}, error_code::records_provenance_mismatch,
       "duckdb project-file provenance has non-canonical paths"},
      {"absolute", {file_row(1, "/a.csv", "NULL", "0")}, error_code::records_provenance_mismatch,
       "duckdb project-file provenance has non-canonical paths"},
      {"drive prefix", {file_row(1, "C:a.csv", "NULL", "0")}, error_code::records_provenance_mismatch,
       "duckdb project-file provenance has non-canonical paths"},
      {"duplicate paths", {file_row(1, "a.csv", "NULL", "0"), file_row(2, "a.csv", "NULL", "0")},
       error_code::records_provenance_mismatch, "duckdb project-file provenance has duplicate paths"},
      {"duplicate ids", {file_row(1, "a.csv", "NULL", "0"), file_row(1, "b.csv", "NULL", "0")},
       error_code::records_provenance_mismatch, "duckdb project-file provenance has duplicate project-file ids"},
      {"orphan record", {file_row(1, "a.csv", "NULL", "1"), det_row(1, 0, "NULL"), det_row(9, 0, "NULL")},
       error_code::records_provenance_mismatch, "duckdb record rows reference unknown project-file ids"},
      {"orphan in another table",
       {"INSERT INTO \"DIAG_NEXTRAK\" (_project_file_id, _file_record_offset) VALUES (4, 0)"},
       error_code::records_provenance_mismatch, "duckdb record rows reference unknown project-file ids"},
      {"null record count", {file_row(1, "a.csv", "NULL", "NULL")}, error_code::records_provenance_mismatch,
       "duckdb project-file record counts do not match materialized typed rows"},
      {"count too high", {file_row(1, "a.csv", "NULL", "2"), det_row(1, 0, "NULL")},
       error_code::records_provenance_mismatch,
       "duckdb project-file record counts do not match materialized typed rows"},
      {"count too low",
       {file_row(1, "a.csv", "NULL", "1"), det_row(1, 0, "NULL"),
        "INSERT INTO \"EVENT\" (_project_file_id, _file_record_offset) VALUES (1, 1)"},
       error_code::records_provenance_mismatch,
       "duckdb project-file record counts do not match materialized typed rows"},
      {"build table gone", {"DROP TABLE _records_build"}, error_code::records_db_open_failed,
       "duckdb records build row count: ", true},
      {"file table gone", {"DROP TABLE _project_file"}, error_code::records_metadata_unreadable,
       "duckdb sum file record counts: ", true},
      {"record table gone", {"DROP TABLE \"DIAG\""}, error_code::records_metadata_unreadable,
       "duckdb count DIAG rows: ", true},
  };
  for (const auto& c : cases) {
    // A new database for every case, so the damage of one cannot hide or cause the error of the
    // next.
    auto db = ok(open_in_memory());
    for (const auto& sql : c.statements) exec(db, {sql});
    const auto failure = error_of(load(db));
    EXPECT_EQ(failure.code, c.code) << c.name;
    if (c.prefix_only) {
      // The message must also be longer than the prefix, so an error that lost the engine's
      // explanation does not pass.
      EXPECT_TRUE(failure.message.starts_with(c.message) && failure.message.size() > c.message.size())
          << c.name << ": " << failure.message;
    } else {
      EXPECT_EQ(failure.message, c.message) << c.name;
    }
  }
}

TEST(LoadMetadata, AFileWithoutRecordsPassesEveryCheck) {
  auto db = ok(open_in_memory());
  // A count of 0 with no record rows is consistent, and slashes between ordinary path components
  // are allowed.
  exec(db, {file_row(1, "deep/nested/x.csv", "NULL", "0")});
  EXPECT_EQ(ok(load(db)).record_count, 0u);
}

TEST(BuildMetadata, WriteReplacesTheRowAndTheCachedFacts) {
  auto db = ok(open_in_memory());
  fill_valid(db);
  // The row is written and the facts are read again from the tables, so the accessors below show
  // the new build id beside the unchanged figures of the three files.
  ok(db.write_build_metadata("records-build-42", "2024-05-06T07:08:09Z", {"corvantiline-fcsv", "0.8.7"},
                             {"corvantiline-duckdb-ingester", "0.8.7"}));
  EXPECT_EQ(db.records_build_id(), "records-build-42");
  EXPECT_EQ(db.record_count(), 3u);
  EXPECT_EQ(db.estimated_memory_bytes(), 150u);
  EXPECT_TRUE(db.has_det_records());
  EXPECT_EQ(db.time_extent(), (TimeExtent{kT1Micros, kT2Micros}));
  EXPECT_EQ(db.known_receiver_serials(), (std::vector<std::string>{"R1", "R2 "}));
  auto guard = ok(db.lock_connection("test"));
  // count(*) and any_value give one result row however many build rows exist. The count of 1 shows
  // that the old row was replaced and not joined by a second, and that any_value had just one row
  // to pick from.
  auto row = ok(guard.connection().query(
      "SELECT count(*)::BIGINT, any_value(built_at || '|' || parser_identity || '|' || ingestion_engine_identity) "
      "FROM _records_build"));
  auto chunk = row.next_chunk();
  EXPECT_EQ(chunk->column(0).values<std::int64_t>()[0], 1);
  EXPECT_EQ(chunk->column(1).text(0),
            "2024-05-06T07:08:09Z|{\"type\":\"corvantiline-fcsv\",\"version\":\"0.8.7\"}|"
            "{\"type\":\"corvantiline-duckdb-ingester\",\"version\":\"0.8.7\"}");
}

TEST(BuildMetadata, IdentityTextsAreEscapedJson) {
  // The quote, the backslash and the newline each come out as a JSON escape, so the identity stays
  // one valid line of text.
  EXPECT_EQ(ok(identity_json({"a\"b\\c", "1\n"})), R"({"type":"a\"b\\c","version":"1\n"})");
  // The byte 0xFF cannot occur in UTF-8, so the text has no JSON form and an error is returned.
  EXPECT_FALSE(identity_json({"\xff", "1"}).has_value());
  auto db = ok(open_in_memory());
  // The byte 0xC3 opens a two-byte UTF-8 character that never ends. The parser identity is valid
  // here, so the message has to name the ingestion engine.
  const auto failure = error_of(db.write_build_metadata("b", "t", {"p", "1"}, {"e", "\xc3"}));
  EXPECT_EQ(failure.code, error_code::records_db_open_failed);
  EXPECT_TRUE(failure.message.starts_with("serialize ingestion engine records build identity: ")) << failure.message;
  EXPECT_EQ(db.records_build_id(), "records-build-initial");
}

TEST(BuildMetadata, AFailedReloadKeepsTheCachedFactsThoughTheRowChanged) {
  auto db = ok(open_in_memory());
  // Refers to a file id with no row in _project_file. Writing the build row still works, but the
  // reload that follows is refused.
  exec(db, {det_row(5, 0, "NULL")});  // an orphan record: every load fails from now on
  const auto failure = error_of(db.write_build_metadata("records-build-2", "t", {"p", "1"}, {"e", "1"}));
  EXPECT_EQ(failure.message, "duckdb record rows reference unknown project-file ids");
  EXPECT_EQ(db.records_build_id(), "records-build-initial");
  // The table already holds the new id while the handle still reports the old one: the write is
  // not undone when the reload fails.
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM _records_build WHERE records_build_id = 'records-build-2'"), 1);
}

TEST(BuildMetadata, RoundTripsThroughAFile) {
  TempDir dir;
  const auto path = dir / "records.duckdb";
  {
    auto db = ok(RecordsDb::open_read_write(path));
    fill_valid(db);
    ok(db.write_build_metadata("records-build-9", "2024-01-01T00:00:00Z", {"p", "1"}, {"e", "1"}));
    ok(db.checkpoint());
  }
  auto db = ok(RecordsDb::open_read_only(path));
  EXPECT_EQ(db.records_build_id(), "records-build-9");
  EXPECT_EQ(db.record_count(), 3u);
  // A database opened read-only reports the file its pooled connections are opened from.
  EXPECT_EQ(db.read_pool_path(), path);
  // The receipts hold each file's path and stored count, including the file without records. The
  // lock is a temporary that lasts until the read has finished.
  EXPECT_EQ(ok(read_project_file_receipts(ok(db.lock_connection("test")).connection())),
            (std::vector<RecordsProjectFileReceipt>{{"a.csv", 2}, {"b/c.csv", 1}, {"empty.csv", 0}}));
}

TEST(BuildMetadata, WriteIsRefusedOnAReadOnlyHandle) {
  TempDir dir;
  const auto path = dir / "records.duckdb";
  // Creates the database and closes it again at the end of the statement, so the read-only open
  // finds a file to open.
  ok(RecordsDb::open_read_write(path));
  auto db = ok(RecordsDb::open_read_only(path));
  const auto failure = error_of(db.write_build_metadata("b", "t", {"p", "1"}, {"e", "1"}));
  EXPECT_EQ(failure.code, error_code::records_db_open_failed);
  // Removing the old build row is the first write of the operation, so that is the step a
  // read-only database refuses.
  EXPECT_TRUE(failure.message.starts_with("duckdb clear records build metadata: ")) << failure.message;
  EXPECT_EQ(db.records_build_id(), "records-build-initial");
}

// ---- Verification ----

class Verification : public ::testing::Test {
 protected:
  // The writable handle ends with this function. Each test can then open the finished file in the
  // way it needs.
  void SetUp() override {
    auto db = ok(RecordsDb::open_read_write(path_));
    fill_valid(db);
    ok(db.write_build_metadata("records-build-7", "2024-01-01T00:00:00Z", {"p", "1"}, {"e", "1"}));
    ok(db.checkpoint());
  }

  TempDir dir_;
  std::filesystem::path path_ = dir_ / "records.duckdb";
  // Deliberately not in path order, so the matching test shows that receipts are sorted before
  // they are compared.
  std::vector<RecordsProjectFileReceipt> receipts_ = {{"empty.csv", 0}, {"b/c.csv", 1}, {"a.csv", 2}};
};

TEST_F(Verification, MatchingReceiptsInAnyOrderPass) {
  // The handle is a temporary that is gone before the next statement opens the same file again.
  EXPECT_EQ(ok(RecordsDb::open_read_only_verified(path_, "records-build-7", 3, receipts_)).records_build_id(),
            "records-build-7");
  ok(RecordsDb::open_existing_read_only_verified(path_, "records-build-7", 3, receipts_));
}

TEST_F(Verification, ReceiptMismatchShowsBothSortedLists) {
  auto db = ok(RecordsDb::open_read_only(path_));
  // The stored side of the message in path order. It is the same in every mismatch below, since
  // only the expected receipts change.
  const std::string found =
      R"([RecordsProjectFileReceipt { path: "a.csv", record_count: 2 }, )"
      R"(RecordsProjectFileReceipt { path: "b/c.csv", record_count: 1 }, )"
      R"(RecordsProjectFileReceipt { path: "empty.csv", record_count: 0 }])";
  // The receipts go in unsorted, yet the message lists them by path, which lets a reader compare
  // the two lists side by side. The one difference is the count 3 for a.csv, where 2 is stored.
  const auto failure = error_of(db.verify_project_file_receipts(
      std::vector<RecordsProjectFileReceipt>{{"b/c.csv", 1}, {"a.csv", 3}, {"empty.csv", 0}}));
  EXPECT_EQ(failure.code, error_code::records_provenance_mismatch);
  EXPECT_EQ(failure.message,
            "project-file receipt mismatch: project-state dataset loaded project files "
            R"([RecordsProjectFileReceipt { path: "a.csv", record_count: 3 }, )"
            R"(RecordsProjectFileReceipt { path: "b/c.csv", record_count: 1 }, )"
            R"(RecordsProjectFileReceipt { path: "empty.csv", record_count: 0 }])"
            " do not match records.duckdb _project_file rows " +
                found);

  const std::vector<std::vector<RecordsProjectFileReceipt>> wrong = {
      {{"a.csv", 2}, {"b/c.csv", 1}},                                       // one less
      {{"a.csv", 2}, {"b/c.csv", 1}, {"empty.csv", 0}, {"new.csv", 0}},     // one more
      {{"a.csv", 2}, {"b/c.csv", 1}, {"empty2.csv", 0}},                    // other path
      {},
  };
  for (const auto& receipts : wrong) {
    const auto mismatch = error_of(db.verify_project_file_receipts(receipts));
    // The expected lists differ in length, in one path, or are empty. None may pass as a partial
    // match, and the stored list has to end the message each time.
    EXPECT_TRUE(mismatch.message.ends_with(found)) << mismatch.message;
  }
}

TEST_F(Verification, BuildIdAndCountMismatchesNameBothValues) {
  auto db = ok(RecordsDb::open_read_only(path_));
  // The expected value comes first in the message and the stored one second; swapping them would
  // mislead whoever reads the error.
  EXPECT_EQ(error_of(db.verify_records_build_id("records-build-8")),
            (RecordsDbError{"records_build_id_mismatch",
                            "records build id mismatch: project-state dataset expects records-build-8, records.duckdb "
                            "contains records-build-7"}));
  EXPECT_EQ(error_of(db.verify_record_count(4)),
            (RecordsDbError{"records_provenance_mismatch",
                            "records record count mismatch: project-state dataset summary expects 4, records.duckdb "
                            "contains 3"}));
}

TEST_F(Verification, BuildIdIsCheckedBeforeAnyCount) {
  // Build id, count and receipts are all wrong here, and the id must be the one reported.
  const auto failure = error_of(RecordsDb::open_read_only_verified(path_, "other", 99, {}));
  EXPECT_EQ(failure.code, error_code::records_build_id_mismatch);
  const auto existing = error_of(RecordsDb::open_existing_read_only_verified(path_, "other", 99, {}));
  EXPECT_EQ(existing.code, error_code::records_build_id_mismatch);
  // With the right id the count is next: 99 is reported although the empty receipts would not
  // match either.
  const auto count = error_of(RecordsDb::open_read_only_verified(path_, "records-build-7", 99, {}));
  EXPECT_TRUE(count.message.starts_with("records record count mismatch")) << count.message;
}

TEST_F(Verification, AFailedVerificationReleasesTheFile) {
  // Id and count match, so the open gets as far as the receipts and is refused there, with the
  // database already open.
  error_of(RecordsDb::open_read_only_verified(path_, "records-build-7", 3, {}));
  // Only one engine instance per file may exist in the process: the refused handle is gone.
  ok(RecordsDb::open_read_write(path_));
}

TEST_F(Verification, MissingFileIsReportedBeforeOpening) {
  const auto missing = dir_ / "gone" / "records.duckdb";
  // Both opens check that the file exists before they do anything else, so the error names the
  // path and not an engine failure.
  for (const auto& failure : {error_of(RecordsDb::open_read_only_for_build(missing, "records-build-7")),
                              error_of(RecordsDb::open_existing_read_only_verified(missing, "x", 0, {}))}) {
    EXPECT_EQ(failure, (RecordsDbError{"missing_records_db", "records database missing: " + missing.string()}));
  }
  // The refused opens must leave the disk as it was. The plain open below is different and leaves
  // the new directory behind.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "gone"));

  // A plain read-only open creates the directory first and then fails to open the missing file.
  const auto plain = error_of(RecordsDb::open_read_only(missing));
  EXPECT_EQ(plain.code, error_code::records_db_open_failed);
  EXPECT_TRUE(plain.message.starts_with("duckdb open " + missing.string() + ": ")) << plain.message;
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "gone"));
}

TEST(OpenFailures, ParentThatIsAFileCannotBeCreated) {
  TempDir dir;
  { std::ofstream(dir / "file") << "x"; }
  // "file" is a regular file, so it cannot serve as the parent directory. The message names that
  // parent and not the database path, since creating the directory is the step that fails.
  const auto failure = error_of(RecordsDb::open_read_write(dir / "file/records.duckdb"));
  EXPECT_EQ(failure.code, error_code::records_db_open_failed);
  EXPECT_TRUE(failure.message.starts_with("duckdb create database directory " + (dir / "file").string() + ": "))
      << failure.message;
}

}  // namespace
}  // namespace corv::records_db
