/*
 * Checks open_verified_for_receipt against a real database file that the fixture writes anew for
 * each test. SetUp fills the tables, stores the build metadata and checkpoints; its read-write
 * handle ends with the function, before a test opens the file. Each test then varies only the
 * receipt or the path and looks at the handle or the error code.
 */
#include "core/project_dataset/verified_records.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace corv::records_db {
namespace {

namespace fs = std::filesystem;

// "records.duckdb" with a.csv (no records) and b.csv (one DET record), build "records-build-3".
class ReceiptOpen : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "corv-receipt-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so pattern holds the real folder name only after
    // this call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    auto db = RecordsDb::open_read_write(path()).value();
    {
      // The inner block releases the guard before the metadata write and the checkpoint use the
      // same database.
      auto guard = db.lock_connection("test").value();
      // The ids run against path order: b.csv is 1 and a.csv is 2, while the matching receipt
      // lists a.csv first.
      for (const char* sql : {"INSERT INTO _project_file VALUES (1, 'b.csv', 'b.csv', 'R1', NULL, 1, 0)",
                              "INSERT INTO _project_file VALUES (2, 'a.csv', 'a.csv', 'R2', NULL, 0, 0)",
                              "INSERT INTO \"DET\" (_project_file_id, _file_record_offset) VALUES (1, 0)"}) {
        ASSERT_TRUE(guard.connection().execute(sql).has_value()) << sql;
      }
    }
    ASSERT_TRUE(db.write_build_metadata("records-build-3", "2024-01-01T00:00:00Z", {"p", "1"}, {"e", "1"}));
    ASSERT_TRUE(db.checkpoint());
  }
  void TearDown() override {
    std::error_code ignored;
    // The error_code overload reports failure without throwing, so cleanup cannot fail a test.
    fs::remove_all(dir_, ignored);
  }

  fs::path path() const { return dir_ / "records.duckdb"; }

  static project_state::RecordsReceipt receipt(std::string build_id, std::uint64_t count,
                                               std::vector<project_state::RecordsProjectFileReceipt> files) {
    project_state::RecordsReceipt r;
    r.accepted_project_revision = "project-rev-1";
    r.records_build_id = std::move(build_id);
    r.record_count = count;
    // The size must be read before files is moved from on the next line.
    r.file_result_count = static_cast<std::uint32_t>(files.size());
    r.project_files = std::move(files);
    return r;
  }

  fs::path dir_;
};

TEST_F(ReceiptOpen, MatchingReceiptOpensTheDatabaseReadOnly) {
  auto db = open_verified_for_receipt(path(), receipt("records-build-3", 1, {{"a.csv", 0}, {"b.csv", 1}}));
  ASSERT_TRUE(db.has_value()) << db.error().message;
  EXPECT_EQ(db->read_pool_path(), path());
  EXPECT_EQ(db->record_count(), 1u);
}

TEST_F(ReceiptOpen, EachMismatchKeepsItsCode) {
  // The first case is wrong in both build id and count, which fixes the order of the checks. The
  // second claims 2 records where the files add up to 1. The third drops a.csv, which has 0
  // records, so the total of 1 still agrees and only the file list differs.
  struct Case {
    project_state::RecordsReceipt receipt;
    std::string_view code;
  } cases[] = {
      {receipt("records-build-4", 7, {}), error_code::records_build_id_mismatch},  // build id before counts
      {receipt("records-build-3", 2, {{"a.csv", 0}, {"b.csv", 1}}), error_code::records_provenance_mismatch},
      {receipt("records-build-3", 1, {{"b.csv", 1}}), error_code::records_provenance_mismatch},
  };
  for (const auto& c : cases) {
    auto db = open_verified_for_receipt(path(), c.receipt);
    ASSERT_FALSE(db.has_value());
    EXPECT_EQ(db.error().code, c.code) << db.error().message;
  }
  // The parent folder does not exist, so the open fails before the receipt's values can matter.
  const auto missing = open_verified_for_receipt(dir_ / "none" / "records.duckdb", receipt("x", 0, {}));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, error_code::records_db_open_failed);
}

}  // namespace
}  // namespace corv::records_db
