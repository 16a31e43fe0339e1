/*
 * Tests bulk loading through the appender in its two forms, value by value and whole chunk, and
 * the Arrow conversions that feed the second. Each test gets a fresh in-memory database with two
 * tables, loads rows whose content follows from the row number, closes the appender and then
 * checks the stored rows with SQL. The numbering rules let one count query verify thousands of
 * rows. A record batch built by hand checks who releases Arrow memory, and when.
 */
#include <cmath>
#include <string>
#include <vector>

#include "fcsv/arrow_abi.h"
#include "core/duckdb/tests/support.h"

namespace corv::duckdb {
namespace {

using testing::error_of;
using testing::ok;
using testing::scalar;

// Gives each test its own database with a table of ten column types and a DET table whose column
// names need quoting. The first two DET columns are NOT NULL, which the failure test relies on.
class AppenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ok(connection_.execute(
        "CREATE TABLE every_type (b BOOLEAN, i INTEGER, l BIGINT, u UINTEGER, ul UBIGINT, f REAL, d DOUBLE, "
        "t VARCHAR, bl BLOB, ts TIMESTAMP);"
        "CREATE TABLE " +
        quote_identifier("DET") +
        " (_project_file_id UINTEGER NOT NULL, "
        "_file_record_offset UBIGINT NOT NULL, " +
        quote_identifier("Device Time (UTC)") + " TIMESTAMP, " + quote_identifier("Time Correction (s)") +
        " REAL, " + quote_identifier("Full ID") + " TEXT)"));
  }

  // The database is declared before the connection because the connection is made from it; both
  // exist by the time SetUp runs.
  Database database_ = ok(Database::open(":memory:"));
  Connection connection_ = ok(Connection::connect(database_));
};

TEST_F(AppenderTest, RowFormAppendsEveryTypeAndNull) {
  auto appender = ok(connection_.appender("every_type"));
  EXPECT_EQ(appender.column_count(), 10u);
  // The explicit length keeps all three bytes; without it the leading zero byte would make the
  // string empty.
  const std::string blob("\0\x01\xfe", 3);
  ok(appender.append_bool(true));
  ok(appender.append_int32(-5));
  ok(appender.append_int64(std::numeric_limits<int64_t>::min()));
  ok(appender.append_uint32(std::numeric_limits<uint32_t>::max()));
  ok(appender.append_uint64(std::numeric_limits<uint64_t>::max()));
  ok(appender.append_float(1234.5f));
  ok(appender.append_double(-2e3));
  // The engine stores strings of up to twelve bytes inline and longer ones elsewhere, so these 31
  // bytes take the second route.
  ok(appender.append_text("a text longer than twelve bytes"));
  ok(appender.append_blob(std::as_bytes(std::span(blob))));
  // This is 2024-02-29 23:59:59.5 UTC: a leap day, with a fraction that a conversion to whole
  // seconds would lose.
  ok(appender.append_timestamp_micros(1'709'251'199'500'000));
  ok(appender.end_row());
  for (int column = 0; column < 10; ++column) ok(appender.append_null());
  ok(appender.end_row());
  ok(appender.close());

  // Sorting nulls last puts the row of values at index 0 and the row of nulls at index 1, which
  // the checks below depend on.
  auto result = ok(connection_.query("SELECT * FROM every_type ORDER BY b NULLS LAST"));
  auto chunk = result.next_chunk();
  // ASSERT leaves the test here if no chunk came back, so the lines below never dereference an
  // empty optional.
  ASSERT_TRUE(chunk && chunk->size() == 2);
  EXPECT_EQ(chunk->column(0).values<bool>()[0], true);
  EXPECT_EQ(chunk->column(1).values<int32_t>()[0], -5);
  EXPECT_EQ(chunk->column(2).values<int64_t>()[0], std::numeric_limits<int64_t>::min());
  EXPECT_EQ(chunk->column(3).values<uint32_t>()[0], std::numeric_limits<uint32_t>::max());
  EXPECT_EQ(chunk->column(4).values<uint64_t>()[0], std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(chunk->column(5).values<float>()[0], 1234.5f);
  EXPECT_EQ(chunk->column(6).values<double>()[0], -2e3);
  EXPECT_EQ(chunk->column(7).text(0), "a text longer than twelve bytes");
  EXPECT_EQ(chunk->column(8).text(0), blob);
  EXPECT_EQ(chunk->column(9).timestamps()[0], 1'709'251'199'500'000);
  for (idx_t column = 0; column < 10; ++column) {
    EXPECT_TRUE(chunk->column(column).is_valid(0)) << column;
    EXPECT_FALSE(chunk->column(column).is_valid(1)) << column;
  }
}

TEST_F(AppenderTest, FailuresAreValues) {
  auto missing = error_of(connection_.appender("no_such_table"));
  EXPECT_EQ(missing.code, error_code::appender);
  EXPECT_NE(missing.message.find("no_such_table"), std::string::npos) << missing.message;

  auto appender = ok(connection_.appender("every_type"));
  ok(appender.append_bool(true));
  // Only one of the ten columns has a value, so the row cannot be ended.
  auto short_row = error_of(appender.end_row());
  EXPECT_EQ(short_row.code, error_code::append);
  EXPECT_FALSE(short_row.message.empty());

  auto det = ok(connection_.appender("DET"));
  // The first DET column is an unsigned integer, so the text fails to convert at the append
  // itself, before any row is finished.
  EXPECT_EQ(error_of(det.append_text("not a number")).code, error_code::append);

  // NOT NULL is checked when the rows reach the table.
  auto nulls = ok(connection_.appender("DET"));
  // The nulls and the end of the row are accepted although two of these columns forbid null; the
  // refusal comes from the flush.
  for (int column = 0; column < 5; ++column) ok(nulls.append_null());
  ok(nulls.end_row());
  auto rejected = error_of(nulls.flush());
  EXPECT_EQ(rejected.code, error_code::append);
  EXPECT_NE(rejected.message.find("NOT NULL"), std::string::npos) << rejected.message;

  // A closed appender refuses everything instead of buffering rows that would never be written.
  auto closed = ok(connection_.appender("every_type"));
  ok(closed.close());
  for (auto error : {error_of(closed.append_null()), error_of(closed.end_row()), error_of(closed.flush()),
                     error_of(closed.close())}) {
    EXPECT_EQ(error.code, error_code::append);
    EXPECT_EQ(error.message, "the appender is closed");
  }
}

// Fills the DET chunk with rows [first, first + count): every seventh row has no time, every
// fifth no text.
void fill_det(DataChunk& chunk, uint64_t first, idx_t count) {
  auto file_id = chunk.column(0).mutable_values<uint32_t>();
  auto offset = chunk.column(1).mutable_values<uint64_t>();
  // The vector is kept under a name because both its values and its null marks are written through
  // it.
  auto time_column = chunk.column(2);
  auto time = time_column.mutable_timestamps();
  auto correction = chunk.column(3).mutable_values<float>();
  auto full_id = chunk.column(4);
  for (idx_t r = 0; r < count; ++r) {
    const uint64_t n = first + r;
    file_id[r] = 3;
    offset[r] = n;
    // Row n lies n seconds after the epoch, in microseconds. The value is written for null rows
    // too, where the cleared validity bit hides it.
    time[r] = static_cast<int64_t>(n) * 1'000'000;
    if (n % 7 == 0) time_column.set_null(r);
    // Quarters of numbers this small are exact in a float, so the SQL check can compare them for
    // equality.
    correction[r] = static_cast<float>(n) / 4;
    if (n % 5 == 0) {
      full_id.set_null(r);
    } else {
      full_id.set_text(r, "A69-1602-" + std::to_string(n));
    }
  }
  // Writing into the vectors does not change the row count, so without this the chunk would keep
  // its previous size.
  chunk.set_size(count);
}

// Sends one full chunk and one partial chunk through the same buffers. With a capacity of 2048
// that is 3000 rows, of which (3000 + 6) / 7 = 429 have no time and (3000 + 4) / 5 = 600 no text,
// both rounded up because row 0 counts as a multiple.
TEST_F(AppenderTest, ChunkFormFillsVectorsDirectly) {
  auto appender = ok(connection_.appender("DET"));
  auto chunk = appender.make_chunk();
  ASSERT_EQ(chunk.column_count(), 5u);
  fill_det(chunk, 0, DataChunk::capacity());
  ok(appender.append(chunk));
  chunk.reset();  // reused: the earlier nulls must not leak into the new rows
  EXPECT_EQ(chunk.size(), 0u);
  // Numbering continues where the first chunk ended, so the null pattern shifts. With a capacity
  // of 2048, slot 0 was null for row 0 but holds values for row 2048, and a leaked null would
  // raise the counts.
  fill_det(chunk, DataChunk::capacity(), 952);
  ok(appender.append(chunk));
  ok(appender.close());

  const int64_t rows = static_cast<int64_t>(DataChunk::capacity()) + 952;
  EXPECT_EQ(scalar(connection_, "SELECT count(*) FROM \"DET\""), rows);
  EXPECT_EQ(scalar(connection_, "SELECT count(*) FROM \"DET\" WHERE \"Device Time (UTC)\" IS NULL"),
            (rows + 6) / 7);
  EXPECT_EQ(scalar(connection_, "SELECT count(*) FROM \"DET\" WHERE \"Full ID\" IS NULL"), (rows + 4) / 5);
  // Recomputes each row from its offset and skips the time or text comparison where that column is
  // null, since comparing with null would drop the row from the count.
  EXPECT_EQ(
      scalar(
          connection_,
          "SELECT count(*) FROM \"DET\" WHERE _project_file_id = 3 AND "
          "(_file_record_offset % 7 = 0 OR epoch_us(\"Device Time (UTC)\") = _file_record_offset * 1000000) "
          "AND (_file_record_offset % 5 = 0 OR \"Full ID\" = 'A69-1602-' || _file_record_offset) "
          "AND \"Time Correction (s)\" = _file_record_offset / 4"),
      rows);
}

TEST_F(AppenderTest, ArrowBatchesExportAndImport) {
  constexpr int64_t kRows = 1500;
  // The columns are created in the order of the DET columns, because the chunks built from them
  // are appended by position.
  ok(connection_.execute(
      "CREATE TABLE source AS SELECT range::UINTEGER AS id, range::UBIGINT AS offset, "
      "TIMESTAMP '2024-01-01' + to_seconds(range) AS at, (range / 8)::REAL AS correction, "
      "CASE WHEN range % 4 = 0 THEN NULL ELSE 'tag ' || range END AS tag FROM range(1500)"));
  auto result = ok(connection_.query("SELECT * FROM source ORDER BY id"));
  ArrowSchema schema{};
  ok(result.arrow_schema(schema));
  // In the Arrow format strings, "+s" is a struct whose children are the columns, "I" an unsigned
  // 32-bit integer and "tsu:" a timestamp in microseconds without a time zone.
  EXPECT_STREQ(schema.format, "+s");
  ASSERT_EQ(schema.n_children, 5);
  EXPECT_STREQ(schema.children[0]->name, "id");
  EXPECT_STREQ(schema.children[0]->format, "I");
  EXPECT_STREQ(schema.children[2]->format, "tsu:");

  // The schema is imported once and serves every batch of the loop.
  auto imported = ok(connection_.import_arrow_schema(schema));
  auto appender = ok(connection_.appender("DET"));
  int64_t exported = 0;
  while (auto chunk = result.next_chunk()) {
    ArrowArray batch{};
    ok(result.to_arrow(*chunk, batch));
    EXPECT_EQ(batch.length, static_cast<int64_t>(chunk->size()));
    exported += batch.length;
    // The import takes the batch over, so the loop does not release it. The schema stays with the
    // test, which releases it at the end.
    auto back = ok(connection_.chunk_from_arrow(imported, batch));
    EXPECT_EQ(back.size(), chunk->size());
    ok(appender.append(back));
  }
  ok(appender.close());
  schema.release(&schema);
  EXPECT_EQ(exported, kRows);
  // Every fourth tag is null, 375 of the 1500. A plain equality would drop those rows from the
  // join and count 1125, hence IS NOT DISTINCT FROM.
  EXPECT_EQ(scalar(connection_,
                   "SELECT count(*) FROM \"DET\" d JOIN source s ON d._project_file_id = s.id AND "
                   "d._file_record_offset = s.offset AND d.\"Device Time (UTC)\" = s.at AND "
                   "d.\"Time Correction (s)\" = s.correction AND d.\"Full ID\" IS NOT DISTINCT FROM s.tag"),
            kRows);
}

// A record batch built by hand, as a producer outside the engine would: an int32 column with a
// null in every third row and a text column. It counts the releases of the batch.
class HandBatch {
 public:
  // Fills the Arrow layout by hand. Validity is one bit per row, lowest bit first, so row 10 is
  // bit 2 of byte 1. Text needs one more offset than there are rows: "row 0" and "row 1" give 0,
  // 5, 10.
  explicit HandBatch(int64_t rows) : values_(rows), validity_((rows + 7) / 8, 0), offsets_{0} {
    for (int64_t r = 0; r < rows; ++r) {
      values_[r] = static_cast<int32_t>(r);
      if (r % 3 != 0) validity_[r / 8] |= static_cast<uint8_t>(1u << (r % 8));
      text_ += "row " + std::to_string(r);
      offsets_.push_back(static_cast<int32_t>(text_.size()));
    }
    // Buffer addresses are taken only after the loop, because a growing vector or string can move
    // its storage.
    value_buffers_[0] = validity_.data();
    value_buffers_[1] = values_.data();
    // Slot 0, the validity buffer, stays null, which Arrow permits for a column that declares no
    // nulls.
    text_buffers_[1] = offsets_.data();
    text_buffers_[2] = text_.data();
    // The null count rounds up because row 0 is null: ten rows have nulls at 0, 3, 6 and 9, and
    // (10 + 2) / 3 = 4.
    columns_[0] = {rows, (rows + 2) / 3, 0, 2, 0, value_buffers_, nullptr, nullptr, release_child, nullptr};
    columns_[1] = {rows, 0, 0, 3, 0, text_buffers_, nullptr, nullptr, release_child, nullptr};
    batch_ = {rows, 0, 0, 1, 2, batch_buffers_, column_pointers_, nullptr, release_batch, &releases_};
    column_schemas_[0] = {"i",    "v", nullptr, ARROW_FLAG_NULLABLE, 0, nullptr, nullptr, release_schema,
                          nullptr};
    column_schemas_[1] = {"u",    "s", nullptr, ARROW_FLAG_NULLABLE, 0, nullptr, nullptr, release_schema,
                          nullptr};
    schema_ = {"+s", "", nullptr, 0, 2, schema_pointers_, nullptr, release_schema, nullptr};
  }
  ArrowArray& batch() { return batch_; }
  ArrowSchema& schema() { return schema_; }
  int releases() const { return releases_; }

 private:
  // A null release pointer is how Arrow marks a structure as released. Nothing is freed here,
  // because the memory belongs to the HandBatch.
  static void release_child(ArrowArray* array) { array->release = nullptr; }
  static void release_batch(ArrowArray* array) {
    for (int64_t c = 0; c < array->n_children; ++c) array->children[c]->release(array->children[c]);
    // The counter is reached through private_data, so it is still found when the consumer has
    // moved the struct elsewhere.
    ++*static_cast<int*>(array->private_data);
    array->release = nullptr;
  }
  static void release_schema(ArrowSchema* schema) { schema->release = nullptr; }

  std::vector<int32_t> values_;
  std::vector<uint8_t> validity_;
  std::vector<int32_t> offsets_;
  std::string text_;
  const void* value_buffers_[2] = {};
  const void* text_buffers_[3] = {};
  const void* batch_buffers_[1] = {};
  ArrowArray columns_[2]{};
  // These pointers, like the buffer pointers above, refer to this object's own members, so it must
  // stay in place and outlive any chunk that reads the batch.
  ArrowArray* column_pointers_[2] = {&columns_[0], &columns_[1]};
  ArrowArray batch_{};
  ArrowSchema column_schemas_[2]{};
  ArrowSchema* schema_pointers_[2] = {&column_schemas_[0], &column_schemas_[1]};
  ArrowSchema schema_{};
  int releases_ = 0;
};

// Checks that a batch of 5000 rows arrives as a single chunk and is released exactly once. The
// inner block ends the chunk's life before the release count is checked again.
TEST_F(AppenderTest, ArrowBatchLargerThanAChunkIsTakenOverAndAppended) {
  constexpr int64_t kRows = 5000;
  ok(connection_.execute("CREATE TABLE pairs (v INTEGER, s VARCHAR)"));
  HandBatch hand(kRows);
  auto imported = ok(connection_.import_arrow_schema(hand.schema()));
  {
    auto chunk = ok(connection_.chunk_from_arrow(imported, hand.batch()));
    EXPECT_EQ(chunk.size(), static_cast<idx_t>(kRows));
    EXPECT_EQ(hand.releases(), 0);  // the chunk still reads the batch's buffers
    auto appender = ok(connection_.appender("pairs"));
    ok(appender.append(chunk));
    ok(appender.close());
  }
  EXPECT_EQ(hand.releases(), 1);
  EXPECT_EQ(scalar(connection_, "SELECT count(*) FROM pairs"), kRows);
  EXPECT_EQ(scalar(connection_, "SELECT count(*) FROM pairs WHERE v IS NULL"), (kRows + 2) / 3);
  // The text from its fifth character on is the row number, as in "row 42". Where v is null that
  // number stands in for it, so those rows are still counted.
  EXPECT_EQ(scalar(connection_, "SELECT count(*) FROM pairs WHERE s = 'row ' || coalesce(v, s[5:]::INTEGER)"),
            kRows);

  // A failed conversion still releases the batch, once.
  HandBatch refused(10);
  // Moving the import away leaves `imported` without a schema, which is what makes the next
  // conversion fail.
  ArrowImport moved_from = std::move(imported);
  auto error = error_of(connection_.chunk_from_arrow(imported, refused.batch()));
  EXPECT_EQ(error.code, error_code::arrow);
  EXPECT_EQ(refused.releases(), 1);
  hand.schema().release(&hand.schema());
}

}  // namespace
}  // namespace corv::duckdb
