// Column batches through the Arrow C data interface: the exported structures as the ABI lays them
// out, their ownership, and an import by an independent consumer (DuckDB).
#include <duckdb.h>

#include "test_support.h"

namespace corv::fcsv {
namespace {

// One batch of three columns: text with a null, dictionary text with a null, and an all-null column.
RecordBatch sample_batch() {
  // Empty cells become nulls: Time lacks its second cell, Model its third and Note all four. The
  // null counts and values expected below rest on this.
  auto log = testing::parse_text(
      "VEMCO DATA LOG\n"
      "DET_DESC,Time,Model,Note\n"
      "DET,t0,VR2W,\n"
      "DET,,VR2AR,\n"
      "DET,t2,,\n"
      "DET,t3,VR2W,\n");
  EXPECT_TRUE(log);
  return log->tables.at("DET").batches.at(0);
}

// Reads the three buffers of a text array as the Arrow format orders them: validity bits, 32-bit
// offsets, bytes. It ignores the array's own offset, so it suits only arrays that start at cell 0.
std::vector<std::optional<std::string>> utf8_values(const ArrowArray& array, std::int64_t length) {
  const auto* validity = static_cast<const std::uint8_t*>(array.buffers[0]);
  const auto* offsets = static_cast<const std::int32_t*>(array.buffers[1]);
  const auto* data = static_cast<const char*>(array.buffers[2]);
  std::vector<std::optional<std::string>> out;
  for (std::int64_t i = 0; i < length; ++i) {
    // Bits run from the lowest upwards and a set bit means a value: with only cell 1 of 4 null the
    // byte is 0b1101. A missing bitmap means that no cell is null.
    if (validity != nullptr && (validity[i / 8] & (1 << (i % 8))) == 0) {
      out.push_back(std::nullopt);
    } else {
      // A cell's text runs from its offset to the next one, so n cells need n + 1 offsets.
      out.emplace_back(std::string(data + offsets[i], static_cast<std::size_t>(offsets[i + 1] - offsets[i])));
    }
  }
  return out;
}

TEST(ArrowExport, LaysOutTheBatchAsAStructArray) {
  ArrowSchema schema{};
  ArrowArray array{};
  {
    const RecordBatch batch = sample_batch();
    export_record_batch(batch, &schema, &array);
  }  // the exported structures keep the columns alive on their own

  // Format strings of the Arrow C interface: "+s" is a struct, "u" text with 32-bit offsets, "i"
  // 32-bit integers and "n" the null type. A dictionary column's own format is that of its keys;
  // the format of its values is in the dictionary schema.
  EXPECT_STREQ(schema.format, "+s");
  ASSERT_EQ(schema.n_children, 3);
  EXPECT_STREQ(schema.children[0]->format, "u");
  EXPECT_STREQ(schema.children[0]->name, "Time");
  EXPECT_EQ(schema.children[0]->flags, ARROW_FLAG_NULLABLE);
  EXPECT_STREQ(schema.children[1]->format, "i");
  ASSERT_NE(schema.children[1]->dictionary, nullptr);
  EXPECT_STREQ(schema.children[1]->dictionary->format, "u");
  EXPECT_STREQ(schema.children[2]->format, "n");
  EXPECT_STREQ(schema.children[2]->name, "Note");

  EXPECT_EQ(array.length, 4);
  // A struct array has a validity buffer only; the cells are in its children.
  EXPECT_EQ(array.n_buffers, 1);
  ASSERT_EQ(array.n_children, 3);
  const ArrowArray& time = *array.children[0];
  EXPECT_EQ(time.n_buffers, 3);
  EXPECT_EQ(time.null_count, 1);
  EXPECT_EQ(utf8_values(time, 4), (std::vector<std::optional<std::string>>{"t0", std::nullopt, "t2", "t3"}));

  const ArrowArray& model = *array.children[1];
  // Validity and keys; the texts are in the dictionary array.
  EXPECT_EQ(model.n_buffers, 2);
  EXPECT_EQ(model.null_count, 1);
  ASSERT_NE(model.dictionary, nullptr);
  EXPECT_EQ(utf8_values(*model.dictionary, model.dictionary->length),
            (std::vector<std::optional<std::string>>{"VR2W", "VR2AR"}));
  // Row 2 is null, so its key carries no meaning and is not checked.
  const auto* keys = static_cast<const std::int32_t*>(model.buffers[1]);
  EXPECT_EQ(keys[0], 0);
  EXPECT_EQ(keys[1], 1);
  EXPECT_EQ(keys[3], 0);

  const ArrowArray& note = *array.children[2];
  // The null type has no buffers at all, not even validity: the length alone says that every cell
  // is null.
  EXPECT_EQ(note.n_buffers, 0);
  EXPECT_EQ(note.null_count, 4);
  EXPECT_EQ(note.length, 4);

  // Releasing a parent releases its children too. A release callback must then clear its own
  // pointer, which is how a consumer recognises a released structure.
  schema.release(&schema);
  array.release(&array);
  EXPECT_EQ(schema.release, nullptr);
  EXPECT_EQ(array.release, nullptr);
}

TEST(ArrowExport, ColumnWithoutNullsHasNoValidityBuffer) {
  const std::vector<std::optional<std::string_view>> cells = {"a", "b"};
  RecordBatch batch{std::make_shared<Schema>(Schema{{Field{"c", DataType::Utf8, true}}}), {make_utf8_array(cells)}, 2};
  ArrowSchema schema{};
  ArrowArray array{};
  export_record_batch(batch, &schema, &array);
  // The format lets the validity buffer be absent when the null count is 0.
  EXPECT_EQ(array.children[0]->buffers[0], nullptr);
  EXPECT_EQ(array.children[0]->null_count, 0);
  EXPECT_EQ(utf8_values(*array.children[0], 2), (std::vector<std::optional<std::string>>{"a", "b"}));
  // A consumer may move a child out and release it on its own; the parent's release leaves it be.
  ArrowArray moved = *array.children[0];
  // Marks the child as moved out. Left set, the parent's release would free the buffers that
  // `moved` still reads, and they would be released twice.
  array.children[0]->release = nullptr;
  array.release(&array);
  // Read after the parent is gone, to show that the child holds its buffers by itself.
  EXPECT_EQ(utf8_values(moved, 2), (std::vector<std::optional<std::string>>{"a", "b"}));
  moved.release(&moved);
  schema.release(&schema);
}

// Imports an exported batch into DuckDB, appends it to a table of text columns and reads it back.
class DuckDbImport : public ::testing::Test {
 protected:
  void SetUp() override {
    // A null path opens an in-memory database, so each test starts empty and leaves no file
    // behind.
    ASSERT_EQ(duckdb_open(nullptr, &db_), DuckDBSuccess);
    ASSERT_EQ(duckdb_connect(db_, &conn_), DuckDBSuccess);
  }
  void TearDown() override {
    duckdb_disconnect(&conn_);
    duckdb_close(&db_);
  }

  // Returns the first cell of the first chunk, or an empty text when there are no rows. The
  // query's first column must be VARCHAR, as the cell is read as a string.
  std::string query_text(const char* sql) {
    duckdb_result result;
    EXPECT_EQ(duckdb_query(conn_, sql, &result), DuckDBSuccess) << duckdb_result_error(&result);
    std::string text;
    if (duckdb_data_chunk chunk = duckdb_fetch_chunk(result)) {
      auto* cells = static_cast<duckdb_string_t*>(duckdb_vector_get_data(duckdb_data_chunk_get_vector(chunk, 0)));
      // Short strings lie inside the duckdb_string_t and longer ones behind a pointer, so the
      // accessors are needed. The text is copied before the chunk that owns it is destroyed.
      text.assign(duckdb_string_t_data(&cells[0]), duckdb_string_t_length(cells[0]));
      duckdb_destroy_data_chunk(&chunk);
    }
    duckdb_destroy_result(&result);
    return text;
  }

  duckdb_database db_ = nullptr;
  duckdb_connection conn_ = nullptr;
};

TEST_F(DuckDbImport, ReadsEveryColumnTypeBack) {
  ArrowSchema schema{};
  ArrowArray array{};
  // The temporary batch dies at the end of this statement, so all later reads depend on what the
  // exported structures own.
  export_record_batch(sample_batch(), &schema, &array);

  duckdb_arrow_converted_schema converted = nullptr;
  duckdb_error_data error = duckdb_schema_from_arrow(conn_, &schema, &converted);
  ASSERT_FALSE(duckdb_error_data_has_error(error)) << duckdb_error_data_message(error);
  duckdb_destroy_error_data(&error);
  duckdb_data_chunk chunk = nullptr;
  error = duckdb_data_chunk_from_arrow(conn_, &array, converted, &chunk);
  ASSERT_FALSE(duckdb_error_data_has_error(error)) << duckdb_error_data_message(error);
  duckdb_destroy_error_data(&error);
  EXPECT_EQ(duckdb_data_chunk_get_size(chunk), 4u);

  duckdb_result created;
  ASSERT_EQ(duckdb_query(conn_, "CREATE TABLE det (t VARCHAR, model VARCHAR, note VARCHAR)", &created), DuckDBSuccess);
  duckdb_destroy_result(&created);
  duckdb_appender appender = nullptr;
  ASSERT_EQ(duckdb_appender_create(conn_, nullptr, "det", &appender), DuckDBSuccess);
  EXPECT_EQ(duckdb_append_data_chunk(appender, chunk), DuckDBSuccess) << duckdb_appender_error(appender);
  // Destroying the appender flushes its rows into the table, so it has to come before the query
  // below.
  duckdb_appender_destroy(&appender);
  duckdb_destroy_data_chunk(&chunk);
  duckdb_destroy_arrow_converted_schema(&converted);
  // The conversion can take the array over and leave its release pointer null; calling that would
  // crash, so it is tested first.
  if (array.release != nullptr) array.release(&array);
  schema.release(&schema);

  // Joining with null gives null in SQL, so coalesce writes "-" instead: the row of null, VR2AR,
  // null reads "-/VR2AR/-". Ordering by rowid keeps the rows in append order.
  EXPECT_EQ(query_text("SELECT string_agg(coalesce(t, '-') || '/' || coalesce(model, '-') || '/' || "
                       "coalesce(note, '-'), ' ' ORDER BY rowid) FROM det"),
            "t0/VR2W/- -/VR2AR/- t2/-/- t3/VR2W/-");
}

}  // namespace
}  // namespace corv::fcsv
