// Appends from several connections at once: one file's writes in a transaction of their own, which
// commits the file's rows together with its `_project_file` row or leaves nothing, and whole ingests
// whose workers append to the same tables at the same time while one of their files fails.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <optional>
#include <string>

#include "core/records_db/file_transaction.h"
#include "core/records_db/parallel_ingest.h"
#include "core/records_db/tests/ingest_support.h"

namespace corv::records_db::testing {
namespace {

using parallel_ingest::FileTransaction;

// The main connection under its lock, and a writer connection beside it, on a fresh database.
class FileTransactionTest : public ::testing::Test {
 protected:
  FileTransactionTest()
      : db_(ok(open_in_memory())), guard_(ok(db_.lock_connection("test"))), writer_(ok(guard_.connect_writer())) {}

  static streamed_batches::PreparedRecordBatch prepare(std::string_view type, const TextColumns& columns,
                                                       std::uint32_t id) {
    const auto batch = text_batch(columns);
    auto prepared = streamed_batches::prepare_record_batch(type, batch, offsets(batch.num_rows), id);
    if (!prepared || !*prepared) throw Failure("no prepared batch");
    return std::move(**prepared);
  }

  // Rows of `table` as the main connection sees them: committed rows only.
  std::int64_t committed_rows(std::string_view table) {
    return scalar(guard_.connection(), "SELECT count(*) FROM " + quote_identifier(table));
  }

  static fcsv::ParsedReceiverLog totals(std::string serial) {
    fcsv::ParsedReceiverLog totals;
    totals.summary.receiver_serial = std::move(serial);
    totals.estimated_memory_bytes = 64;
    return totals;
  }

  RecordsDb db_;
  ConnectionGuard guard_;
  duckdb::Connection writer_;
};

TEST_F(FileTransactionTest, AFilesRowsBecomeVisibleTogetherWithItsProvenanceRowAtTheCommit) {
  FileTransaction writes(writer_, 0);
  ok(writes.append(prepare("DET", {{"Full ID", {"A69-1", "A69-2", "A69-3"}}}, 5)));
  ok(writes.append(prepare("DIAG", {{"Tilt (deg)", {"1.5"}}}, 5)));
  EXPECT_EQ(committed_rows("DET"), 0);

  writes.commit(5, totals(" 472465 "), 4, "logs/VR2W_472465.csv");

  EXPECT_EQ(writes.error(), std::nullopt);
  EXPECT_EQ(committed_rows("DET"), 3);
  EXPECT_EQ(committed_rows("DIAG"), 1);
  EXPECT_EQ(text_rows(guard_.connection(), "SELECT _project_file_id, path, file_name, receiver_serial, record_count, "
                                           "estimated_memory_bytes FROM _project_file"),
            std::vector<std::string>{"5|logs/VR2W_472465.csv|VR2W_472465.csv|472465|4|64"});
  EXPECT_GT(writes.times().appender_close_ms, 0.0);
  EXPECT_GT(writes.times().append_file_ms, 0.0);
  EXPECT_EQ(writes.times().cleanup_ms, 0.0);
}

TEST_F(FileTransactionTest, TheFirstFailureRollsBackEveryTableAndTheConnectionServesTheNextFile) {
  ok(guard_.connection().execute("DROP TABLE \"EVENT\""));
  FileTransaction writes(writer_, 0);
  ok(writes.append(prepare("DET", {{"Full ID", {"A69-1", "A69-2"}}}, 1)));
  ok(writes.append(prepare("DIAG", {{"Tilt (deg)", {"1.5"}}}, 1)));

  const auto failed = writes.append(prepare("EVENT", {{"Type", {"x"}}}, 1));
  writes.commit(1, totals("1"), 3, "a.csv");  // nothing more is written after a failure

  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("duckdb EVENT appender: ")) << failed.error();
  EXPECT_EQ(writes.error(), failed.error());
  EXPECT_GT(writes.times().cleanup_ms, 0.0);
  EXPECT_EQ(committed_rows("DET") + committed_rows("DIAG") + committed_rows(kProjectFileTable), 0);

  FileTransaction next(writer_, 1);
  ok(next.append(prepare("DET", {{"Full ID", {"A69-9"}}}, 2)));
  next.commit(2, totals("2"), 1, "b.csv");
  EXPECT_EQ(next.error(), std::nullopt);
  EXPECT_EQ(text_rows(guard_.connection(), "SELECT _project_file_id, \"Full ID\" FROM \"DET\""),
            std::vector<std::string>{"2|A69-9"});
}

TEST_F(FileTransactionTest, AProvenanceRowThatDoesNotReachItsTableFailsTheFileAndTakesItsRecords) {
  // A `_project_file` that refuses the row at the appender's final flush.
  std::string ddl = project_file_ddl(true);
  ddl.insert(ddl.rfind(')'), ", CHECK (record_count < 100)");
  ok(guard_.connection().execute(ddl));
  FileTransaction writes(writer_, 0);
  ok(writes.append(prepare("DET", {{"Full ID", {"A69-1"}}}, 1)));

  writes.commit(1, totals("1"), 100, "a.csv");

  ASSERT_TRUE(writes.error());
  EXPECT_TRUE(writes.error()->starts_with("duckdb append project file: ")) << *writes.error();
  EXPECT_EQ(committed_rows("DET") + committed_rows(kProjectFileTable), 0);
}

TEST_F(FileTransactionTest, AnAbandonedOrUnfinishedFileLeavesNothingWithoutAnError) {
  {
    FileTransaction unfinished(writer_, 0);
    ok(unfinished.append(prepare("DET", {{"Full ID", {"A69-1"}}}, 1)));
  }
  FileTransaction abandoned(writer_, 1);
  ok(abandoned.append(prepare("DET", {{"Full ID", {"A69-2"}}}, 2)));

  abandoned.abandon();

  EXPECT_EQ(abandoned.error(), std::nullopt);
  EXPECT_EQ(committed_rows("DET"), 0);
  FileTransaction next(writer_, 2);
  EXPECT_EQ(next.error(), std::nullopt);  // no transaction was left open on the connection
}

// CORVANTILINE_INGEST_WORKERS for one test; what was there before is restored.
class IngestWorkers {
 public:
  explicit IngestWorkers(const char* value) {
    if (const char* old = std::getenv(kName)) old_ = old;
    ::setenv(kName, value, 1);
  }
  IngestWorkers(const IngestWorkers&) = delete;
  IngestWorkers& operator=(const IngestWorkers&) = delete;
  ~IngestWorkers() {
    if (old_) {
      ::setenv(kName, old_->c_str(), 1);
    } else {
      ::unsetenv(kName);
    }
  }

 private:
  static constexpr const char* kName = "CORVANTILINE_INGEST_WORKERS";
  std::optional<std::string> old_;
};

bool is_loaded_type(std::string_view type) {
  const auto& loaded = synth::loaded_record_types();
  return std::find(loaded.begin(), loaded.end(), type) != loaded.end();
}

// Four workers take one file each and append to the same tables at once; each file's `DET` rows
// fill more than one of the engine's row groups, so its transaction writes to the database file
// before it commits. The second file breaks on its last line, after most of its rows were appended.
TEST(ParallelIngest, FilesAppendedAtOnceLoadUnderTheirOwnIdsAndAFailingOneLeavesNothing) {
  const IngestWorkers workers("4");
  ScratchDir scratch;
  const auto report = generate(scratch.path() / "logs", 4, 200'000);
  {
    std::ofstream out(report.files[1].path, std::ios::app | std::ios::binary);
    out << "DET,\"2024-01-01 00:00:00,1,VR2AR,1\n";
  }
  const auto db = ok(RecordsDb::open_read_write(scratch.path() / "records.duckdb"));
  const auto setting = text_rows(db, "SELECT current_setting('write_buffer_row_group_count')");
  const auto inputs = inputs_for(report);

  const IngestResult result = ingest_paths(db, inputs, false, {});

  EXPECT_EQ(result.timings.parse_worker_count, 4u);
  ASSERT_FALSE(result.maintenance_error) << *result.maintenance_error;  // provenance checked on reload
  const FileIngestOutcome& broken = result.outcomes[1];
  EXPECT_EQ(broken.error, "bad row at line " + std::to_string(report.files[1].lines + 1) +
                              ": quoted field is not closed before the physical line ending");
  EXPECT_GT(broken.timings.rows_ingested, 122'880u);
  EXPECT_GT(broken.timings.cleanup_ms, 0.0);
  std::uint64_t loaded_rows = 0;
  for (std::size_t i : {0u, 2u, 3u}) {
    const FileIngestOutcome& outcome = result.outcomes[i];
    ASSERT_TRUE(outcome.loaded()) << *outcome.error;
    loaded_rows += report.files[i].loaded_rows;
    for (const auto& [type, rows] : report.files[i].record_counts) {
      if (!is_loaded_type(type)) continue;
      EXPECT_EQ(rows_per_file(db, type)[*outcome.project_file_id], static_cast<std::int64_t>(rows)) << type;
    }
  }
  for (const auto& table : record_table_descriptors()) {
    EXPECT_FALSE(rows_per_file(db, table.name).contains(*broken.project_file_id)) << table.name;
  }
  EXPECT_EQ(db.record_count(), loaded_rows);
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM _project_file"), 3);
  EXPECT_EQ(text_rows(db, "SELECT current_setting('write_buffer_row_group_count')"), setting);
}

}  // namespace
}  // namespace corv::records_db::testing
