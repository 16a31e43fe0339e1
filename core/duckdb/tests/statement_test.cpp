/*
 * Exercises the DuckDB wrapper from SQL text down to typed column values, with a new in-memory
 * database for each test. Data goes in through execute or through bound parameters, and comes back
 * by calling next_chunk until it yields nothing and reading each column as a typed span or as
 * text. Expected failures are checked by error code and message, in several tests followed by a
 * query showing what state they left behind. Bind positions count from 1, while column and row
 * indices count from 0.
 */
#include <array>
#include <cstring>
#include <limits>

#include "core/duckdb/tests/support.h"

namespace corv::duckdb {
namespace {

using testing::error_of;
using testing::ok;
using testing::scalar;

class StatementTest : public ::testing::Test {
 protected:
  // Declared before the connection that is opened on it: members are built in this order and
  // destroyed in reverse, so the connection goes first.
  Database database_ = ok(Database::open(":memory:"));
  Connection connection_ = ok(Connection::connect(database_));
};

TEST_F(StatementTest, ExecuteRunsEveryStatementInOrder) {
  // Later statements refer to tables that earlier ones create.
  ok(
      connection_.execute("DROP TABLE IF EXISTS a; CREATE TABLE a (x INTEGER);\n"
                          "INSERT INTO a VALUES (1), (2);\n"
                          "CREATE TABLE b AS SELECT sum(x) AS s FROM a;"));
  // DuckDB sums INTEGER into HUGEINT, but scalar reads the column as int64_t, hence the cast.
  EXPECT_EQ(scalar(connection_, "SELECT s::BIGINT FROM b"), 3);

  // Text that holds no statement at all counts as success, not as an error.
  ok(connection_.execute(""));
  ok(connection_.execute("  -- nothing but a comment\n"));
}

TEST_F(StatementTest, ExecuteStopsAtTheFirstFailure) {
  ok(connection_.execute("CREATE TABLE a (x INTEGER)"));
  // The script parses as a whole, but each statement is prepared only when its turn comes. So the
  // unknown table is reported with the prepare code after the first insert has already taken
  // effect, and the third never runs.
  auto missing = error_of(
      connection_.execute("INSERT INTO a VALUES (1); INSERT INTO nope VALUES (2); INSERT INTO a VALUES (3)"));
  EXPECT_EQ(missing.code, error_code::prepare);
  EXPECT_NE(missing.message.find("nope"), std::string::npos) << missing.message;
  EXPECT_EQ(scalar(connection_, "SELECT sum(x)::BIGINT FROM a"), 1);

  // error() raises only when a row is evaluated, so this statement prepares and then fails with
  // the execute code.
  auto failing = error_of(connection_.execute(
      "INSERT INTO a VALUES (10); SELECT error('boom ' || x) FROM a; INSERT INTO a VALUES (20)"));
  EXPECT_EQ(failing.code, error_code::execute);
  EXPECT_NE(failing.message.find("boom"), std::string::npos) << failing.message;

  // A syntax error anywhere is found before anything runs.
  auto syntax = error_of(connection_.execute("INSERT INTO a VALUES (100); SELEC 2"));
  EXPECT_EQ(syntax.code, error_code::prepare);
  EXPECT_NE(syntax.message.find("syntax error"), std::string::npos) << syntax.message;
  // 1 from the first script plus 10 from the second; neither 20 nor 100 was added.
  EXPECT_EQ(scalar(connection_, "SELECT sum(x)::BIGINT FROM a"), 11);
}

TEST_F(StatementTest, SqlWithANulByteIsRefusedNotCut) {
  ok(connection_.execute("CREATE TABLE a (x INTEGER); INSERT INTO a VALUES (1), (2)"));
  // The explicit length keeps the bytes after the NUL: 25 before it, the NUL itself and 9 after
  // make 35. Cut at the NUL, the text would still be a valid DELETE that removes the row with x =
  // 1, so the count of 2 below shows that nothing ran.
  const std::string sql("DELETE FROM a WHERE x = 1\0 OR x = 2", 35);
  for (auto error : {error_of(connection_.execute(sql)), error_of(connection_.query(sql)),
                     error_of(connection_.prepare(sql))}) {
    EXPECT_EQ(error.code, error_code::prepare);
    EXPECT_EQ(error.message, "SQL text contains a NUL byte");
  }
  EXPECT_EQ(scalar(connection_, "SELECT count(*) FROM a"), 2);
}

TEST_F(StatementTest, QueryErrorsAreValues) {
  auto error = error_of(connection_.query("SELECT * FROM nowhere"));
  // An unknown table carries the execute code when it comes from query, whereas execute reports it
  // as prepare.
  EXPECT_EQ(error.code, error_code::execute);
  EXPECT_NE(error.message.find("nowhere"), std::string::npos) << error.message;
  EXPECT_EQ(error_of(connection_.prepare("SELECT FROM WHERE")).code, error_code::prepare);
}

struct Bound {
  bool flag;
  int32_t i32;
  int64_t i64;
  uint32_t u32;
  uint64_t u64;
  double real;
  std::string text;
  // Raw bytes held in a string, so embedded NULs and invalid UTF-8 are allowed.
  std::string blob;
  int64_t micros;
};

TEST_F(StatementTest, EveryBindTypeRoundTrips) {
  auto statement = ok(connection_.prepare(
      "SELECT $1::BOOLEAN, $2::INTEGER, $3::BIGINT, $4::UINTEGER, $5::UBIGINT, $6::DOUBLE, $7::VARCHAR, "
      "$8::BLOB, $9::TIMESTAMP, $10::INTEGER"));
  EXPECT_EQ(statement.parameter_count(), 10u);
  // Covers integer extremes and both DuckDB string layouts: up to 12 bytes stored inline, longer
  // ones behind a pointer. The second case reuses the same statement, so its values must replace
  // those of the first.
  const Bound cases[] = {
      {true, std::numeric_limits<int32_t>::min(), std::numeric_limits<int64_t>::min(),
       std::numeric_limits<uint32_t>::max(), std::numeric_limits<uint64_t>::max(), -0.25,
       "more than twelve bytes, \xC3\xA9t\xC3\xA9", std::string("\0\xff\x01 blob over twelve", 20),
       1'709'251'199'500'000},                                        // 2024-02-29 23:59:59.5
      {false, 7, 1, 0, 0, 1e300, "short", std::string("\0", 1), -1},  // one microsecond before 1970
  };
  for (const auto& c : cases) {
    ok(statement.bind_bool(1, c.flag));
    ok(statement.bind_int32(2, c.i32));
    ok(statement.bind_int64(3, c.i64));
    ok(statement.bind_uint32(4, c.u32));
    ok(statement.bind_uint64(5, c.u64));
    ok(statement.bind_double(6, c.real));
    ok(statement.bind_text(7, c.text));
    ok(statement.bind_blob(8, std::as_bytes(std::span(c.blob))));
    ok(statement.bind_timestamp_micros(9, c.micros));
    ok(statement.bind_null(10));
    auto result = ok(statement.execute());
    auto chunk = result.next_chunk();
    ASSERT_TRUE(chunk && chunk->size() == 1);
    EXPECT_EQ(chunk->column(0).values<bool>()[0], c.flag);
    EXPECT_EQ(chunk->column(1).values<int32_t>()[0], c.i32);
    EXPECT_EQ(chunk->column(2).values<int64_t>()[0], c.i64);
    EXPECT_EQ(chunk->column(3).values<uint32_t>()[0], c.u32);
    EXPECT_EQ(chunk->column(4).values<uint64_t>()[0], c.u64);
    EXPECT_EQ(chunk->column(5).values<double>()[0], c.real);
    EXPECT_EQ(chunk->column(6).text(0), c.text);
    // text returns a BLOB's bytes unchanged, including the leading NUL.
    EXPECT_EQ(chunk->column(7).text(0), c.blob);
    EXPECT_EQ(chunk->column(8).timestamps()[0], c.micros);
    EXPECT_TRUE(chunk->column(8).is_valid(0));
    EXPECT_FALSE(chunk->column(9).is_valid(0));
    EXPECT_FALSE(result.next_chunk());
  }
}

TEST_F(StatementTest, BindFailuresAreValuesAndLeaveTheStatementUsable) {
  auto statement = ok(connection_.prepare("SELECT $1::VARCHAR || $2::VARCHAR"));
  // Valid positions here are 1 and 2, so both 3 and 0 are refused.
  auto past_end = error_of(statement.bind_int32(3, 1));
  EXPECT_EQ(past_end.code, error_code::bind);
  EXPECT_EQ(past_end.message, "could not bind parameter 3: the statement has 2 parameter(s)");
  EXPECT_EQ(error_of(statement.bind_null(0)).code, error_code::bind);
  // These bytes are not valid UTF-8, which a VARCHAR parameter must be.
  EXPECT_EQ(error_of(statement.bind_text(1, "\xff\xfe")).code, error_code::bind);

  ok(statement.bind_text(1, "a"));
  // Parameter 2 has no value yet; the failed execution keeps the binding of parameter 1, as the
  // result "ab" shows.
  auto unbound = error_of(statement.execute());
  EXPECT_EQ(unbound.code, error_code::execute);
  EXPECT_FALSE(unbound.message.empty());

  ok(statement.bind_text(2, "b"));
  auto result = ok(statement.execute());
  EXPECT_EQ(result.next_chunk()->column(0).text(0), "ab");

  ok(statement.clear_bindings());
  EXPECT_EQ(error_of(statement.execute()).code, error_code::execute);
}

TEST_F(StatementTest, ChunksCoverEveryRowOfALargeResult) {
  // With DuckDB's standard vector size of 2048, two chunks hold 4096 rows, so 5000 need a third.
  constexpr int64_t kRows = 5000;  // more than two chunks
  auto result = ok(connection_.query(
      "SELECT i::INTEGER AS n, CASE WHEN i % 3 = 0 THEN NULL ELSE 'value number ' || i END AS label, "
      "i * 0.5 AS half, TIMESTAMP '2024-01-01' + to_seconds(i) AS at "
      "FROM range(5000) t(i) ORDER BY i"));
  ASSERT_EQ(result.column_count(), 4u);
  const std::array<std::string_view, 4> names = {"n", "label", "half", "at"};
  // The literal 0.5 is a DECIMAL in DuckDB, so the product is one too, not a DOUBLE.
  const std::array<duckdb_type, 4> types = {DUCKDB_TYPE_INTEGER, DUCKDB_TYPE_VARCHAR, DUCKDB_TYPE_DECIMAL,
                                            DUCKDB_TYPE_TIMESTAMP};
  for (idx_t c = 0; c < 4; ++c) {
    EXPECT_EQ(result.column_name(c), names[c]);
    EXPECT_EQ(result.column_type(c), types[c]);
  }
  EXPECT_EQ(result.row_count(), static_cast<idx_t>(kRows));

  // Midnight UTC on 2024-01-01 in microseconds since 1970; row 2 lies 2'000'000 later.
  constexpr int64_t kJan2024 = 1'704'067'200'000'000;
  int64_t row = 0;
  int chunks = 0;
  while (auto chunk = result.next_chunk()) {
    ++chunks;
    ASSERT_LE(chunk->size(), DataChunk::capacity());
    const auto n = chunk->column(0).values<int32_t>();
    const auto label = chunk->column(1);
    const auto at = chunk->column(3).timestamps();
    EXPECT_TRUE(chunk->column(0).all_valid());
    // r restarts with each chunk while row runs on, so a lost, repeated or reordered row at a
    // chunk boundary shows up as a mismatch.
    for (idx_t r = 0; r < chunk->size(); ++r, ++row) {
      ASSERT_EQ(n[r], row);
      ASSERT_EQ(label.is_valid(r), row % 3 != 0);
      if (label.is_valid(r)) {
        ASSERT_EQ(label.text(r), "value number " + std::to_string(row));
      }
      ASSERT_EQ(at[r], kJan2024 + row * 1'000'000);
    }
  }
  EXPECT_EQ(row, kRows);
  EXPECT_GE(chunks, 3);
  // Reading the chunks does not use up the count.
  EXPECT_EQ(result.row_count(), static_cast<idx_t>(kRows));
}

TEST_F(StatementTest, RowsChangedCountsWrites) {
  ok(connection_.execute("CREATE TABLE a AS SELECT range AS x FROM range(10)"));
  EXPECT_EQ(ok(connection_.query("DELETE FROM a WHERE x < 4")).rows_changed(), 4u);
  // Six rows remain and are returned, but a SELECT changes none.
  EXPECT_EQ(ok(connection_.query("SELECT * FROM a")).rows_changed(), 0u);
}

TEST_F(StatementTest, ReadingAColumnAsTheWrongTypeAborts) {
  // Runs each death test in a newly started process instead of a bare fork, which matters because
  // DuckDB may have threads running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto result = ok(connection_.query("SELECT 1::INTEGER"));
  auto chunk = result.next_chunk();
  EXPECT_DEATH(chunk->column(0).values<int64_t>(), "read or written as");
  EXPECT_DEATH(chunk->column(0).text(0), "VARCHAR or BLOB");
}

}  // namespace
}  // namespace corv::duckdb
