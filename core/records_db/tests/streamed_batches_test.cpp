// Text batches converted into typed chunks and appended: cell conversions, batches that give nothing
// or fail, columns missing or extra, batches spanning several chunks, and the appender cache.

#include <gtest/gtest.h>

#include <cmath>

#include "core/records_db/streamed_batches.h"
#include "core/records_db/tests/ingest_support.h"

namespace corv::records_db::testing {
namespace {

using streamed_batches::convert_real;
using streamed_batches::convert_ubigint;
using streamed_batches::convert_uinteger;

// Turns text cells into typed values, prepares whole batches from them, and appends those batches
// to an in-memory database to read the stored rows back. The conversion tests call the converters
// directly, the prepare tests stop at the prepared value or the error, and the append tests share
// a fixture that owns the database, its locked connection and an appender cache. Appended rows are
// read back after close_all_appenders, an order that new append tests need to keep. Rows are
// compared as text, where a cell that did not convert shows as NULL.
TEST(CellConversion, RealsReadDecimalsWithoutCommasAsNearestFloats) {
  struct Case {
    std::string_view text;
    std::optional<float> value;
  };
  // Below the float range a decimal still reads, as zero (1e-50), while above it the cell is
  // refused (1e39, since the largest float is about 3.4e38). A lone comma counts as empty once
  // commas are gone, and a second sign, a hex prefix or an inner space is refused.
  for (const Case& c : {Case{"1,234.5", 1234.5f}, Case{"-2e3", -2000.0f}, Case{"+0.1", 0.1f}, Case{".5", 0.5f},
                        Case{"5.", 5.0f}, Case{"1E+2", 100.0f}, Case{"-0.045529945", -0.045529945f},
                        Case{"1e-50", 0.0f}, Case{"NaN", std::nullopt}, Case{"inf", std::nullopt},
                        Case{"-Infinity", std::nullopt}, Case{"1e39", std::nullopt}, Case{"abc", std::nullopt},
                        Case{"+-1", std::nullopt}, Case{"++1", std::nullopt}, Case{"1.2.3", std::nullopt},
                        Case{"0x10", std::nullopt}, Case{"", std::nullopt}, Case{",", std::nullopt},
                        Case{"1 2", std::nullopt}}) {
    EXPECT_EQ(convert_real(c.text), c.value) << c.text;
  }
}

// Beyond the float range the reading stays decimal under a comma-decimal locale: "1.5e-50" is zero,
// not the 1 a C-library reader makes of the "1" before the point.
TEST(CellConversion, RealsBeyondTheFloatRangeReadAlikeUnderAnyLocale) {
  const corv::testing::CommaDecimalLocale comma;
  if (!comma.active()) GTEST_SKIP() << "no comma-decimal locale can be made here";
  EXPECT_EQ(convert_real("1.5e-50"), 0.0f);
  ASSERT_TRUE(convert_real("-1.5e-50"));
  // 0.0f == -0.0f holds, so an equality check cannot see the sign; signbit can.
  EXPECT_TRUE(std::signbit(*convert_real("-1.5e-50")));
  EXPECT_EQ(convert_real("1,234.5"), 1234.5f);
  EXPECT_EQ(convert_real("2.5e39"), std::nullopt);
  // The C library's strtof accepts hexadecimal floats, so this case catches an underflow path that
  // falls back on such a reader.
  EXPECT_EQ(convert_real("0x1p-200"), std::nullopt);
}

TEST(CellConversion, UnsignedIntegersTakeAPlusAndCommasWithinTheirWidth) {
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> u32;
    std::optional<std::uint64_t> u64;
  };
  // Each text has an expected result at both widths. 4294967296 is one past the 32-bit maximum and
  // converts only as 64-bit; 18446744073709551616 is one past the 64-bit maximum and converts as
  // neither.
  for (const Case& c : {Case{"+42", 42, 42}, Case{"4,294,967,295", 4294967295u, 4294967295u},
                        Case{"4294967296", std::nullopt, 4294967296u}, Case{"-1", std::nullopt, std::nullopt},
                        Case{"+", std::nullopt, std::nullopt}, Case{"1.0", std::nullopt, std::nullopt},
                        Case{"18446744073709551615", std::nullopt, 18446744073709551615u},
                        Case{"18446744073709551616", std::nullopt, std::nullopt}, Case{"007", 7, 7}}) {
    const auto u32 = convert_uinteger(c.text);
    // Widened to 64 bits to match the type of the expected value; an empty result stays empty.
    EXPECT_EQ(u32 ? std::optional<std::uint64_t>(*u32) : std::nullopt, c.u32) << c.text;
    EXPECT_EQ(convert_ubigint(c.text), c.u64) << c.text;
  }
}

TEST(PrepareRecordBatch, TypesWithoutATableAndEmptyBatchesGiveNothing) {
  const auto batch = text_batch({{"Full ID", {"A"}}});
  // value() throws if the call returned an error, so these lines tell "nothing to append" from a
  // failed batch. The type name is matched by case: "det" gives nothing.
  EXPECT_EQ(streamed_batches::prepare_record_batch("det", batch, offsets(1), 1).value(), std::nullopt);
  EXPECT_EQ(streamed_batches::prepare_record_batch("TEMP", batch, offsets(1), 1).value(), std::nullopt);
  // A known type with no rows also gives nothing; its offset list is empty to match the row count.
  EXPECT_EQ(streamed_batches::prepare_record_batch("DET", text_batch({{"Full ID", {}}}), {}, 1).value(), std::nullopt);
}

TEST(PrepareRecordBatch, AnOffsetListOfTheWrongLengthFailsTheBatch) {
  // Each row needs its own record offset, so two rows with one offset fail as a whole batch.
  const auto prepared = streamed_batches::prepare_record_batch("DET", text_batch({{"Full ID", {"A", "B"}}}), offsets(1), 1);
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error(), "DET row count does not match record-offset count");
}

class AppendTest : public ::testing::Test {
 protected:
  // ok() throws on failure, so a database that cannot be opened or locked fails the test before
  // its body runs.
  AppendTest() : db_(ok(open_in_memory())), guard_(ok(db_.lock_connection("test"))), cache_(guard_.connection()) {}

  // Makes one offset per row from batch.num_rows, so the length check passes, and throws both when
  // preparing fails and when it gives nothing. The double dereference goes through the expected
  // and then the optional.
  streamed_batches::PreparedRecordBatch prepare(std::string_view type, const fcsv::RecordBatch& batch,
                                                std::uint32_t id, std::uint64_t first_offset = 100) {
    auto prepared = streamed_batches::prepare_record_batch(type, batch, offsets(batch.num_rows, first_offset), id);
    if (!prepared || !*prepared) throw Failure("no prepared batch");
    return std::move(**prepared);
  }

  // Casting each column to VARCHAR lets one text accessor serve columns of different types. Cells
  // are joined with "|", as in 170|NULL|A69-2|PPM.
  std::vector<std::string> rows(const std::string& sql) {
    auto result = ok(guard_.connection().query("SELECT COLUMNS(*)::VARCHAR FROM (" + sql + ")"));
    std::vector<std::string> out;
    while (auto chunk = result.next_chunk()) {
      for (idx_t i = 0; i < chunk->size(); ++i) {
        std::string row;
        for (idx_t c = 0; c < chunk->column_count(); ++c) {
          const auto column = chunk->column(c);
          row += (c ? "|" : "") + (column.is_valid(i) ? std::string(column.text(i)) : std::string("NULL"));
        }
        out.push_back(row);
      }
    }
    return out;
  }

  // Declaration order matters: the guard needs the database and the cache needs the guard's
  // connection. Destruction runs in reverse, so the cache goes before the connection it uses.
  RecordsDb db_;
  ConnectionGuard guard_;
  streamed_batches::RecordAppenderCache cache_;
};

TEST_F(AppendTest, ABatchOfSeveralChunksKeepsItsRowsOffsetsAndCells) {
  // DuckDB's standard vector holds 2048 rows, so 5000 rows make chunks of 2048, 2048 and 904.
  constexpr std::size_t kRows = 5000;  // three engine chunks
  std::vector<std::optional<std::string>> times, ids, types, extra;
  for (std::size_t i = 0; i < kRows; ++i) {
    // Row 7 gets a day that does not exist: its time must become NULL while the row itself stays.
    times.push_back(i == 7 ? std::optional<std::string>("2024-02-30 00:00:00")
                           : "2024-01-01 00:00:" + std::string(i % 60 < 10 ? "0" : "") + std::to_string(i % 60));
    // IDs cycle through a padded text, a plain text and a missing value. Remainders 0 and 1 occur
    // 1667 times each in 5000 rows, hence the 3334 non-null IDs expected below.
    ids.push_back(i % 3 == 0 ? std::optional<std::string>(" A69-1 ") : i % 3 == 1 ? std::optional<std::string>("A69-2")
                                                                                    : std::nullopt);
    types.push_back(i == 4999 ? "PPM_SELF" : "PPM");
    extra.push_back("ignored");
  }
  const auto batch = text_batch({{"Device Time (UTC)", times}, {"Full ID", ids}, {"Detection Type", types},
                                 {"Not A Column", extra}},
                                {"Full ID", "Detection Type"});
  const auto prepared = prepare("DET", batch, 42);
  EXPECT_EQ(prepared.chunks.size(), 3u);
  EXPECT_EQ(prepared.row_count, kRows);

  ok(streamed_batches::append_record_batch(cache_, prepared, 0));
  streamed_batches::close_all_appenders(cache_);

  // Offsets step by 10 from 100, so the last is 100 + 4999 × 10 = 50090. "Model" is absent from
  // the batch and must be NULL throughout, which counts as 0.
  EXPECT_EQ(rows("SELECT count(*), min(_file_record_offset), max(_file_record_offset), count(DISTINCT _project_file_id), "
                 "min(_project_file_id), count(\"Model\"), count(\"Device Time (UTC)\"), count(\"Full ID\") FROM \"DET\""),
            std::vector<std::string>{"5000|100|50090|1|42|0|4999|3334"});
  // Offset 170 is row 7 with the impossible date. Offset 50090 is row 4999, in the last chunk,
  // whose second is 4999 mod 60 = 19.
  EXPECT_EQ(rows("SELECT _file_record_offset, \"Device Time (UTC)\", \"Full ID\", \"Detection Type\" FROM \"DET\" "
                 "WHERE _file_record_offset IN (100, 110, 120, 170, 50090) ORDER BY 1"),
            (std::vector<std::string>{"100|2024-01-01 00:00:00|A69-1|PPM", "110|2024-01-01 00:00:01|A69-2|PPM",
                                      "120|2024-01-01 00:00:02|NULL|PPM", "170|NULL|A69-2|PPM",
                                      "50090|2024-01-01 00:00:19|A69-2|PPM_SELF"}));
}

TEST_F(AppendTest, EveryKindOfColumnConvertsItsCells) {
  // The second time lies before 1970: minus one second plus one microsecond is -999999 µs. An
  // empty time and one with a trailing Z both become NULL.
  const auto batch = text_batch({{"Device Time (UTC)", {"2024-02-29 23:59:59.5", "1969-12-31T23:59:59.000001"}},
                                 {"External Time (UTC)", {"", "2024-01-01 00:00:00Z"}},
                                 {"PPM Total Accepted Detections", {"4,294,967,295", "4294967296"}},
                                 {"Memory Remaining (%)", {" 25.7 ", "nan"}},
                                 {"Serial Number", {"\u00A0472465\u3000", " "}}});
  ok(streamed_batches::append_record_batch(cache_, prepare("EVENT_OFFLOAD", batch, 1), 0));
  streamed_batches::close_all_appenders(cache_);

  // Blanks around a cell are trimmed, Unicode ones included: U+00A0 and U+3000 fall away from
  // 472465, and a cell holding one space becomes NULL. 4294967296 does not fit the unsigned 32-bit
  // column and becomes NULL too.
  EXPECT_EQ(rows("SELECT epoch_us(\"Device Time (UTC)\"), \"External Time (UTC)\", \"PPM Total Accepted Detections\", "
                 "\"Memory Remaining (%)\", \"Serial Number\" FROM \"EVENT_OFFLOAD\" ORDER BY _file_record_offset"),
            (std::vector<std::string>{"1709251199500000|NULL|4294967295|25.7|472465", "-999999|NULL|NULL|NULL|NULL"}));
}

TEST_F(AppendTest, OneAppenderPerTableIsKeptUntilClosedAndItsCloseIsChargedToTheLastFile) {
  const auto det = text_batch({{"Full ID", {"A"}}});
  const auto first = ok(streamed_batches::append_record_batch(cache_, prepare("DET", det, 1), 0));
  const auto second = ok(streamed_batches::append_record_batch(cache_, prepare("DET", det, 2), 1));
  ok(streamed_batches::append_record_batch(cache_, prepare("DIAG", text_batch({{"Tilt (deg)", {"1"}}}), 2), 1));
  EXPECT_GT(first.appender_open_ms, 0.0);
  // Exactly zero, because the second DET batch finds its appender in the cache and opens nothing.
  EXPECT_EQ(second.appender_open_ms, 0.0);
  EXPECT_EQ(cache_.open_appenders(), 2u);

  const auto closed = streamed_batches::close_all_appenders(cache_);

  ASSERT_EQ(closed.size(), 2u);
  // DET was fed by file index 0 and then 1, and the close goes to the later one.
  EXPECT_EQ(closed[0].file_index, 1u);
  EXPECT_EQ(closed[1].file_index, 1u);
  EXPECT_EQ(cache_.open_appenders(), 0u);
  EXPECT_EQ(rows("SELECT count(*) FROM \"DET\""), std::vector<std::string>{"2"});
  // The cache can be used again after closing; the table then gets a new appender with its own
  // open time.
  const auto reopened = ok(streamed_batches::append_record_batch(cache_, prepare("DET", det, 3), 2));
  EXPECT_GT(reopened.appender_open_ms, 0.0);
}

TEST_F(AppendTest, AnAppenderThatCannotBeMadeFailsTheBatchWithTheTableName) {
  // Preparing a batch does not touch the database, so with EVENT dropped the appender is the step
  // that fails.
  ok(guard_.connection().execute("DROP TABLE \"EVENT\""));
  const auto failed = streamed_batches::append_record_batch(cache_, prepare("EVENT", text_batch({{"Type", {"x"}}}), 1), 0);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("duckdb EVENT appender: ")) << failed.error();
}

}  // namespace
}  // namespace corv::records_db::testing
