/*
 * Checks the tables a records database carries, in memory and on disk, by comparing the engine's
 * own catalogue with a hand-written list. Both sides are turned into the same form, a map from
 * table name to one string of columns, so a single equality covers names, types, nullability and
 * column order. Opening, reopening and creating the schema are run against a real database, while
 * the DDL builders are also compared as plain text. The shared freshness check combines the schema
 * comparison, row counts and the initial build row, and it serves both the in-memory and the file
 * case.
 */
#include <map>

#include "core/records_db/tests/support.h"

namespace corv::records_db {
namespace {

using testing::error_of;
using testing::exec;
using testing::ok;
using testing::scalar;
using testing::TempDir;

// The two columns that lead every record table. The text ends in a comma and a space so that a
// table's own columns can be appended directly.
constexpr std::string_view kProvenance = "_project_file_id UINTEGER NOT NULL, _file_record_offset UBIGINT NOT NULL, ";

// The schema as the records database must carry it: every table with its columns in order.
std::map<std::string, std::string> expected_schema() {
  // Copied into a std::string because a string_view cannot be joined to a literal with +.
  const std::string p(kProvenance);
  // The order of the tables here does not matter, since the map sorts its keys, but the order of
  // columns inside each string does. Column names stand unquoted, as the catalogue reports them.
  return {
      {"_records_build",
       "records_build_id TEXT NOT NULL, built_at TEXT NOT NULL, parser_identity TEXT NOT NULL, "
       "ingestion_engine_identity TEXT NOT NULL"},
      {"_project_file",
       "_project_file_id UINTEGER NOT NULL, path TEXT NOT NULL, file_name TEXT NOT NULL, receiver_serial TEXT, "
       "source_uuid TEXT, record_count UBIGINT, estimated_memory_bytes UBIGINT"},
      {"DET", p + "Device Time (UTC) TIMESTAMP, Time Correction (s) REAL, Model TEXT, Serial Number TEXT, "
                  "Detection Type TEXT, Full ID TEXT"},
      {"CFG_TRANSMITTER",
       p + "Device Time (UTC) TIMESTAMP, Time Correction (s) REAL, Model TEXT, Serial Number TEXT, Receiver Serial "
           "Number TEXT, Receiver Serial TEXT, Full ID TEXT, Transmitter Full ID TEXT, Full Transmitter ID TEXT"},
      {"EVENT", p + "Device Time (UTC) TIMESTAMP, Time Correction (s) REAL, Model TEXT, Serial Number TEXT, Type "
                    "TEXT, Subtype TEXT, Description TEXT, Values TEXT"},
      {"EVENT_FAULT", p + "Device Time (UTC) TIMESTAMP, Time Correction (s) REAL, Model TEXT, Serial Number TEXT, "
                          "Fault Importance TEXT, Fault Code TEXT, Fault Description TEXT"},
      {"EVENT_INIT", p + "Device Time (UTC) TIMESTAMP, Prior Device Time (UTC) TIMESTAMP, Time Correction (s) REAL, "
                         "Model TEXT, Serial Number TEXT, External Time Zone TEXT, Firmware Version TEXT"},
      {"EVENT_OFFLOAD",
       p + "Device Time (UTC) TIMESTAMP, External Time (UTC) TIMESTAMP, Time Correction (s) REAL, Model TEXT, Serial "
           "Number TEXT, PPM Total Accepted Detections UINTEGER, HR Total Accepted Detections UINTEGER, Memory "
           "Remaining (%) REAL, Battery Remaining (%) REAL"},
      {"DIAG", p + "Device Time (UTC) TIMESTAMP, Time Correction (s) REAL, Model TEXT, Serial Number TEXT, Ambient "
                   "Temperature (deg C) REAL, Noise Mean (mV) REAL, Noise (mV) REAL, Tilt (deg) REAL, Depth (m) REAL, "
                   "PPM Pings UINTEGER, PPM Detections UINTEGER"},
      {"DIAG_FAST", p + "Device Time (UTC) TIMESTAMP, Time Correction (s) REAL, Model TEXT, Serial Number TEXT, "
                        "Ambient Temperature (deg C) REAL, Noise Mean (mV) REAL, Noise (mV) REAL, Tilt (deg) REAL, "
                        "Depth (m) REAL"},
      {"DIAG_NEXTRAK", p + "Device Time (UTC) TIMESTAMP, Time Correction (s) REAL, Model TEXT, Serial Number TEXT, "
                           "Ambient Temperature (deg C) REAL, Noise (dB) REAL, Tilt (deg) REAL, Depth (m) REAL, Pings "
                           "UINTEGER, Detections UINTEGER"},
      {"_det_hour_receiver_transmitter_rollup",
       "receiver_serial TEXT NOT NULL, hour_start_micros BIGINT NOT NULL, transmitter_full_id TEXT NOT NULL, "
       "is_self_transmission BOOLEAN NOT NULL, detection_count UBIGINT NOT NULL"},
      {"_det_day_receiver_transmitter_rollup",
       "receiver_serial TEXT NOT NULL, day_start_micros BIGINT NOT NULL, transmitter_full_id TEXT NOT NULL, "
       "is_self_transmission BOOLEAN NOT NULL, detection_count UBIGINT NOT NULL"},
  };
}

// DuckDB reports TEXT columns as VARCHAR and REAL columns as FLOAT, so those two are turned back
// into the names the expected schema uses. Other types, such as UBIGINT, pass through unchanged.
std::string spec_type(std::string_view engine_type) {
  if (engine_type == "VARCHAR") return "TEXT";
  if (engine_type == "FLOAT") return "REAL";
  return std::string(engine_type);
}

// The tables of the database with their columns as "name TYPE[ NOT NULL]", in column order.
std::map<std::string, std::string> actual_schema(const RecordsDb& db) {
  auto guard = ok(db.lock_connection("test"));
  // No filter on table names, so an unexpected table shows up as an extra key and fails the
  // comparison. Sorting by ordinal_position is essential because the column strings are built by
  // appending.
  auto result = ok(guard.connection().query(
      "SELECT table_name, column_name, data_type, is_nullable FROM information_schema.columns "
      "ORDER BY table_name, ordinal_position"));
  std::map<std::string, std::string> schema;
  while (auto chunk = result.next_chunk()) {
    for (idx_t row = 0; row < chunk->size(); ++row) {
      // The first row of a table creates an empty entry, which is how the first column is known to
      // need no separator. For DET the string grows from "_project_file_id UINTEGER NOT NULL" to
      // that text plus ", _file_record_offset UBIGINT NOT NULL".
      auto& columns = schema[std::string(chunk->column(0).text(row))];
      if (!columns.empty()) columns += ", ";
      columns += std::string(chunk->column(1).text(row)) + " " + spec_type(chunk->column(2).text(row));
      // The catalogue gives nullability as text, not as a boolean.
      if (chunk->column(3).text(row) == "NO") columns += " NOT NULL";
    }
  }
  return schema;
}

// Counts rows in the expected tables only. `_records_build` is left out because even a fresh
// database holds one row there, so a fresh database totals 0.
std::int64_t total_rows(const RecordsDb& db) {
  std::int64_t total = 0;
  for (const auto& [table, columns] : expected_schema()) {
    if (table != "_records_build") total += scalar(db, "SELECT count(*) FROM " + quote_identifier(table));
  }
  return total;
}

void expect_fresh(const RecordsDb& db) {
  EXPECT_EQ(actual_schema(db), expected_schema());
  EXPECT_EQ(total_rows(db), 0);
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM _records_build"), 1);
  // Fields not named here keep their defaults, so the equality also fails if any other compared
  // metadata field has been set.
  const RecordsDbMetadata fresh{.records_build_id = "records-build-initial"};
  EXPECT_EQ(db.metadata(), fresh);
  auto guard = ok(db.lock_connection("test"));
  // Joins the four columns into one value so that a single comparison covers the row. The initial
  // built_at is not a time: it holds the same text as the build id.
  auto row = ok(guard.connection().query(
      "SELECT records_build_id || '|' || built_at || '|' || parser_identity || '|' || ingestion_engine_identity "
      "FROM _records_build"));
  EXPECT_EQ(row.next_chunk()->column(0).text(0),
            "records-build-initial|records-build-initial|{\"type\":\"corvantiline-fcsv\",\"version\":\"unknown\"}|"
            "{\"type\":\"corvantiline-duckdb-ingester\",\"version\":\"unknown\"}");
}

TEST(Schema, FreshInMemoryDatabaseHasEveryTableAndTheInitialBuildRow) {
  auto db = ok(open_in_memory());
  expect_fresh(db);
  EXPECT_FALSE(db.read_pool_path().has_value());
}

TEST(Schema, FreshFileInMissingDirectoryHasEveryTableAndTheInitialBuildRow) {
  TempDir dir;
  // Neither `a` nor `a/b` exists yet, so opening has to create the parent directories as well as
  // the file.
  auto db = ok(RecordsDb::open_read_write(dir / "a/b/records.duckdb"));
  expect_fresh(db);
  EXPECT_FALSE(db.read_pool_path().has_value());
  EXPECT_TRUE(std::filesystem::is_regular_file(dir / "a/b/records.duckdb"));
}

TEST(Schema, OpeningAnExistingFileReadWriteEmptiesIt) {
  TempDir dir;
  const auto path = dir / "records.duckdb";
  {
    // The inner scope destroys this database before the same path is opened again below.
    auto db = ok(RecordsDb::open_read_write(path));
    // Leaves something in a schema table, in the file table and outside the schema, so that the
    // reopening has both rows to clear and a table to spare.
    exec(db, {testing::file_row(7, "a.csv", "'R1'", "1"), testing::det_row(7, 0, "TIMESTAMP '2024-01-01 00:00:00'"),
              "CREATE TABLE leftover (v INTEGER)"});
    ok(db.write_build_metadata("build-1", "2024-01-01T00:00:00Z", {"p", "1"}, {"e", "1"}));
    ok(db.checkpoint());
  }
  auto db = ok(RecordsDb::open_read_write(path));
  EXPECT_EQ(total_rows(db), 0);
  // The "build-1" row written above is gone too, replaced by the initial one.
  EXPECT_EQ(db.records_build_id(), "records-build-initial");
  // Tables outside the schema are not the schema's business and stay.
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM leftover"), 0);
}

TEST(Schema, DescriptorsAreFoundByTheirExactName) {
  std::vector<std::string_view> names;
  for (const auto& descriptor : record_table_descriptors()) names.push_back(descriptor.name);
  // Compares vectors, so the order of the descriptors is fixed along with their names.
  EXPECT_EQ(names, (std::vector<std::string_view>{"DET", "CFG_TRANSMITTER", "EVENT", "EVENT_FAULT", "EVENT_INIT",
                                                  "EVENT_OFFLOAD", "DIAG", "DIAG_FAST", "DIAG_NEXTRAK"}));
  for (std::string_view name : names) {
    const auto* descriptor = record_table_descriptor(name);
    ASSERT_NE(descriptor, nullptr) << name;
    EXPECT_EQ(descriptor->name, name);
  }
  // Lookup neither folds case nor trims: "det" and "DET " both miss. An unknown or empty name
  // gives a null pointer.
  for (std::string_view other : {"det", "Det", "DET ", "", "TEMP", "DATA_SOURCE_FILE"}) {
    EXPECT_EQ(record_table_descriptor(other), nullptr) << other;
  }
}

TEST(Schema, DdlTextsInBothForms) {
  // With true the text is two statements, a drop and a plain create, which discards existing rows.
  // With false it is one CREATE TABLE IF NOT EXISTS, which leaves an existing table alone.
  EXPECT_EQ(record_table_ddl(*record_table_descriptor("DET"), true),
            "DROP TABLE IF EXISTS \"DET\"; CREATE TABLE \"DET\" (_project_file_id UINTEGER NOT NULL, "
            "_file_record_offset UBIGINT NOT NULL, \"Device Time (UTC)\" TIMESTAMP, \"Time Correction (s)\" REAL, "
            "\"Model\" TEXT, \"Serial Number\" TEXT, \"Detection Type\" TEXT, \"Full ID\" TEXT)");
  EXPECT_EQ(det_hour_rollup_ddl(false),
            "CREATE TABLE IF NOT EXISTS \"_det_hour_receiver_transmitter_rollup\" (receiver_serial TEXT NOT NULL, "
            "hour_start_micros BIGINT NOT NULL, transmitter_full_id TEXT NOT NULL, is_self_transmission BOOLEAN NOT "
            "NULL, detection_count UBIGINT NOT NULL)");
  EXPECT_TRUE(records_build_ddl(true).starts_with("DROP TABLE IF EXISTS \"_records_build\"; CREATE TABLE "
                                                  "\"_records_build\" (records_build_id TEXT NOT NULL"));
  EXPECT_TRUE(project_file_ddl(false).starts_with("CREATE TABLE IF NOT EXISTS \"_project_file\" (_project_file_id"));
}

TEST(Schema, RollupDdlWithoutReplaceKeepsExistingRows) {
  auto db = ok(open_in_memory());
  // The statements run in order, so both DDL texts meet tables that already exist, one of them
  // holding a row. Had the day table been recreated, the sum would be NULL instead of 3.
  exec(db, {"INSERT INTO _det_day_receiver_transmitter_rollup VALUES ('R1', 0, 'A69-1601-1', false, 3)",
            det_day_rollup_ddl(false), det_hour_rollup_ddl(false)});
  EXPECT_EQ(scalar(db, "SELECT sum(detection_count) FROM _det_day_receiver_transmitter_rollup"), 3);
}

TEST(Schema, QuotedNamesDoubleTheirQuotes) {
  EXPECT_EQ(quote_identifier("Noise (mV)"), "\"Noise (mV)\"");
  // A quote inside a name is written twice within the outer quotes, so a"b becomes "a""b".
  EXPECT_EQ(quote_identifier("a\"b"), "\"a\"\"b\"");
  const RecordColumn columns[] = {{"x\"y", ColumnType::real}};
  const RecordTableDescriptor odd{"T\"1", columns};
  EXPECT_EQ(record_table_ddl(odd, false),
            "CREATE TABLE IF NOT EXISTS \"T\"\"1\" (_project_file_id UINTEGER NOT NULL, _file_record_offset UBIGINT "
            "NOT NULL, \"x\"\"y\" REAL)");
  // Runs the generated text as well, which shows that the engine reads the doubled quotes back as
  // one name.
  auto db = ok(open_in_memory());
  exec(db, {record_table_ddl(odd, true)});
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM \"T\"\"1\""), 0);
}

TEST(Schema, CreateSchemaReportsTheFailingTable) {
  auto db = ok(open_in_memory());
  // A view named like a record table cannot be dropped by DROP TABLE.
  exec(db, {"DROP TABLE \"EVENT\"", "CREATE VIEW \"EVENT\" AS SELECT 1 AS v"});
  auto guard = ok(db.lock_connection("test"));
  // Runs over a database that already has its schema, so the failure comes from replacing `EVENT`.
  // Only the start of the message is compared, as the rest is the cause reported for that table.
  auto failure = error_of(create_schema(guard.connection()));
  EXPECT_EQ(failure.code, error_code::records_db_open_failed);
  EXPECT_TRUE(failure.message.starts_with("duckdb create EVENT: ")) << failure.message;
}

}  // namespace
}  // namespace corv::records_db
