// Record-type tables as batches: cells, column types per batch, dictionary limit, unification,
// flush limits, row offsets and distinct transmitters.
#include "test_support.h"

#include <cstring>

#include "fcsv/src/column_builder.h"

namespace corv::fcsv {
namespace {

using testing::column_texts;
using testing::parse_text;
using Cells = std::vector<std::optional<std::string>>;

// The opening line a log needs before its declarations and rows. The byte-offset test builds its
// own first line instead, because it needs a BOM and a CRLF ending there.
constexpr std::string_view kMagic = "VEMCO DATA LOG,2.0.0,fc,vd\n";

std::string log_with(std::string_view body) { return std::string(kMagic) + std::string(body); }

// A failed parse is recorded as a test failure, and the caller then gets an empty log, so the
// checks that follow run against no tables.
ParsedReceiverLog parse_ok(std::string_view text, ParseOptions options = ParseOptions::standard()) {
  auto log = parse_text(text, options);
  // The streamed message is evaluated only when the check fails, so error() is not called on a log
  // that parsed.
  EXPECT_TRUE(log) << log.error().message();
  return log ? std::move(*log) : ParsedReceiverLog{};
}

// Reads the type from the batches' own schemas rather than from the table schema, so a batch left
// behind by unification would show up here.
std::vector<DataType> batch_types(const RecordTypeBatches& table, std::size_t column) {
  std::vector<DataType> types;
  for (const auto& batch : table.batches) types.push_back(batch.schema->fields[column].type);
  return types;
}

// Spaces around a cell survive, while the outer quotes go and doubled quotes become one. The short
// row A,1,2 leaves c null, and the surplus empty fields at the end of the last row are accepted
// and dropped.
TEST(Tables, CellsAreExactTextsAndEmptyCellsAreNull) {
  const auto log = parse_ok(log_with("A_DESC,a,b,c\nA, x ,\"q,1\",\"say \"\"hi\"\"\"\nA,1,2\nA,,,\nA,a,b,c,,\n"));
  EXPECT_EQ(column_texts(log, "A", "a"), (Cells{" x ", "1", std::nullopt, "a"}));
  EXPECT_EQ(column_texts(log, "A", "b"), (Cells{"q,1", "2", std::nullopt, "b"}));
  EXPECT_EQ(column_texts(log, "A", "c"), (Cells{"say \"hi\"", std::nullopt, std::nullopt, "c"}));
}

TEST(Tables, ColumnKindFollowsTheColumnName) {
  for (const char* name : {"ID", "Type", "Model", "State", "Full ID", "Channel", "Latitude", "GPS HDOP", "Longitude",
                           "Station Name", "Serial Number", "Detection Type", "Firmware Version",
                           "External Time Zone"}) {
    EXPECT_EQ(parser::column_kind(name), ColumnKind::Dictionary) << name;
  }
  // The lookup is exact: lower-case "model" and "Full ID " with a trailing space both miss the
  // dictionary names and fall back to Text.
  for (const char* name : {"Time", "Device Time (UTC)", "Time Correction (s)", "model", "Full ID ", ""}) {
    EXPECT_EQ(parser::column_kind(name), ColumnKind::Text) << name;
  }
}

TEST(Tables, BatchTypesFollowKindAndContent) {
  const auto log = parse_ok(log_with("DET_DESC,Time,Model,Note\nDET,t1,VR2W,\nDET,t2,VR2W,\n"));
  const auto& det = log.tables.at("DET");
  ASSERT_EQ(det.batches.size(), 1u);
  EXPECT_EQ(det.schema->fields[0].type, DataType::Utf8);
  EXPECT_EQ(det.schema->fields[1].type, DataType::Dictionary);
  // Note has no value in either row, so its type is Null whatever its name would give.
  EXPECT_EQ(det.schema->fields[2].type, DataType::Null);
  const Array& model = *det.batches[0].columns[1];
  EXPECT_EQ(model.dictionary->length, 1);  // one distinct value
  // A Null column still has the batch's full length, two rows here, so row positions agree across
  // columns.
  EXPECT_EQ(det.batches[0].columns[2]->length, 2);
  for (const Field& field : det.schema->fields) EXPECT_TRUE(field.nullable);
}

// Yields count + 1 rows: the IDs 0 to count - 1, then 0 again. The repeat adds a row without
// adding a distinct value, so the limit is tested on distinct values and not on rows.
std::string distinct_ids(int count) {
  std::string body = "DET_DESC,ID\n";
  for (int i = 0; i < count; ++i) body += "DET," + std::to_string(i) + "\n";
  body += "DET,0\n";
  return body;
}

TEST(Tables, DictionaryColumnTurnsIntoTextPastTheDistinctLimit) {
  // 4,096 distinct values over 4,097 rows is the largest set that still stays a dictionary.
  const auto at_limit = parse_ok(log_with(distinct_ids(4'096)));
  EXPECT_EQ(batch_types(at_limit.tables.at("DET"), 0), std::vector<DataType>{DataType::Dictionary});

  // 4,097 distinct values in the first batch; the later batches stay text even with one value each.
  const auto past = parse_ok(log_with(distinct_ids(4'097) + "DET,9\nDET,,\n"), ParseOptions::make(512, 8, 4'098));
  // The row target of 4,098 is exactly the 4,097 distinct IDs plus the repeated 0, so "DET,9" and
  // the empty row form a second batch.
  const auto& det = past.tables.at("DET");
  EXPECT_EQ(batch_types(det, 0), (std::vector<DataType>{DataType::Utf8, DataType::Utf8}));
  const auto cells = column_texts(past, "DET", "ID");
  ASSERT_EQ(cells.size(), 4'100u);
  EXPECT_EQ(cells[0], "0");
  // Row 4,096 holds the value that crossed the limit, and row 4,097 the repeat of 0 after it.
  // Checking both shows that no cell is lost or shifted where the column changes to text.
  EXPECT_EQ(cells[4'096], "4096");
  EXPECT_EQ(cells[4'097], "0");
  EXPECT_EQ(cells[4'099], std::nullopt);
}

// Nulls sit among the values that were stored before the column turned into text, so the
// conversion has to carry them over at their own rows.
TEST(Tables, DictionaryConversionKeepsNullsInPlace) {
  std::string body = "DET_DESC,ID\nDET,\n";
  // 42 of the 4,200 rows are empty (i = 5, 105, up to 4,105), which leaves 4,158 distinct values,
  // enough to pass the limit of 4,096. The empty row in front shifts the rest by one, so i = 5 is
  // read back as cells[6].
  for (int i = 0; i < 4'200; ++i) body += (i % 100 == 5 ? std::string("DET,\n") : "DET,v" + std::to_string(i) + "\n");
  const auto log = parse_ok(log_with(body));
  const auto cells = column_texts(log, "DET", "ID");
  EXPECT_EQ(batch_types(log.tables.at("DET"), 0), std::vector<DataType>{DataType::Utf8});
  EXPECT_EQ(cells[0], std::nullopt);
  EXPECT_EQ(cells[1], "v0");
  EXPECT_EQ(cells[6], std::nullopt);
  EXPECT_EQ(cells[4'200], "v4199");
}

// pad_to adds a run of nulls in one call. It must leave the same array, down to the buffer bytes,
// as calling append_null once per row.
TEST(Tables, NullsPaddedAtOnceMakeTheColumnNullsAppendedOneByOneMake) {
  struct Case {
    ColumnKind kind;
    std::vector<std::string> before;  // cells appended first ("" = null)
    std::int64_t rows;                // padded to
  };
  // The padding runs from a single null ({"a"} to 2 rows) to 69,996 of them (four cells to 70,000
  // rows), for both column kinds and with nulls already among the first cells.
  const std::vector<Case> cases = {
      {ColumnKind::Text, {"a"}, 2},          {ColumnKind::Text, {"a"}, 9},
      {ColumnKind::Text, {"a", "", "b"}, 64}, {ColumnKind::Text, {"", "", "", "", "", "", "", "a"}, 5'000},
      {ColumnKind::Dictionary, {"a"}, 8},    {ColumnKind::Dictionary, {"a", "a", "", "b"}, 70'000},
  };
  for (const Case& c : cases) {
    detail::ColumnBuilder padded(c.kind);
    detail::ColumnBuilder appended(c.kind);
    for (const std::string& cell : c.before) {
      ASSERT_TRUE(padded.append(cell));
      ASSERT_TRUE(appended.append(cell));
    }
    padded.pad_to(c.rows);
    // Starts after the cells already appended: three cells and a target of 64 rows mean 61 single
    // nulls.
    for (auto row = static_cast<std::int64_t>(c.before.size()); row < c.rows; ++row) appended.append_null();
    const auto a = padded.finish(c.rows, false);
    const auto b = appended.finish(c.rows, false);
    ASSERT_EQ(a->type, b->type);
    EXPECT_EQ(a->null_count, b->null_count) << c.rows;
    EXPECT_EQ(a->memory_size(), b->memory_size()) << c.rows;
    // Capacity has to match as well as content, so padding must also grow the buffer to the same
    // allocation as the single appends.
    EXPECT_EQ(a->validity.capacity(), b->validity.capacity()) << c.rows;
    // Sizes are asserted before the bytes are compared, because memcmp runs over the length of a
    // and would read past b if b were shorter.
    ASSERT_EQ(a->validity.size(), b->validity.size()) << c.rows;
    EXPECT_EQ(std::memcmp(a->validity.data(), b->validity.data(), a->validity.size()), 0) << c.rows;
    ASSERT_EQ(a->offsets.size(), b->offsets.size());
    EXPECT_EQ(std::memcmp(a->offsets.data(), b->offsets.data(), a->offsets.size()), 0) << c.rows;
    ASSERT_EQ(a->values.size(), b->values.size());
    EXPECT_EQ(std::memcmp(a->values.data(), b->values.data(), a->values.size()), 0) << c.rows;
  }
}

struct UnifyCase {
  // Becomes the test name suffix, which GoogleTest requires to be unique and made of letters,
  // digits or underscores.
  const char* name;
  std::string rows;  // three rows per batch of the one column "Model"
  std::vector<DataType> types;
  Cells cells;
};

class Unification : public ::testing::TestWithParam<UnifyCase> {};

// With a row target of 3, one three-row block fills exactly one batch, so the case decides what a
// batch contains by the order of its blocks.
TEST_P(Unification, BringsEveryBatchToOneSchema) {
  const auto log = parse_ok(log_with("DET_DESC,Model,Time\n" + GetParam().rows), ParseOptions::make(512, 8, 3));
  const auto& det = log.tables.at("DET");
  EXPECT_EQ(batch_types(det, 0), GetParam().types);
  EXPECT_EQ(det.schema->fields[0].type, GetParam().types.front());
  // Compares schema contents, not pointers, so batches may hold separate schema objects as long as
  // these are equal.
  for (const auto& batch : det.batches) EXPECT_EQ(*batch.schema, *det.schema);
  EXPECT_EQ(column_texts(log, "DET", "Model"), GetParam().cells);
}

// Time is filled while Model stays empty, so these are real rows whose Model column has no value
// to take a type from.
const std::string kEmpty3 = "DET,,t\nDET,,t\nDET,,t\n";
const std::string kDict3 = "DET,A,t\nDET,B,t\nDET,A,t\n";
const Cells kNull3 = {std::nullopt, std::nullopt, std::nullopt};
const Cells kDictCells = {"A", "B", "A"};

Cells concat(const Cells& a, const Cells& b) {
  Cells out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// A null batch takes the dictionary type of its neighbour, whether it comes before or after it.
// Null remains the column type only where no batch has a value, with one batch as well as with
// two.
INSTANTIATE_TEST_SUITE_P(
    Types, Unification,
    ::testing::Values(
        UnifyCase{"NullThenDictionary", kEmpty3 + kDict3, {DataType::Dictionary, DataType::Dictionary},
                  concat(kNull3, kDictCells)},
        UnifyCase{"DictionaryThenNull", kDict3 + kEmpty3, {DataType::Dictionary, DataType::Dictionary},
                  concat(kDictCells, kNull3)},
        UnifyCase{"AllNull", kEmpty3 + kEmpty3, {DataType::Null, DataType::Null}, concat(kNull3, kNull3)},
        UnifyCase{"SingleNullBatchKeepsNull", kEmpty3, {DataType::Null}, kNull3}),
    [](const auto& info) { return info.param.name; });

// Gives either m0, m1 and so on, or the value "A" in all rows, so the same row count can stay far
// below the distinct limit or go past it.
std::string model_rows(int count, bool distinct) {
  std::string rows;
  for (int i = 0; i < count; ++i) rows += "DET,t," + (distinct ? "m" + std::to_string(i) : std::string("A")) + "\n";
  return rows;
}

TEST(Tables, TextAndDictionaryBatchesUnifyToText) {
  const ParseOptions options = ParseOptions::make(512, 8, 4'097);
  const std::string declaration = "DET_DESC,Time,Model\n";
  // Dictionary batch, then a batch past the distinct limit, then an all-null batch.
  const auto log = parse_ok(log_with(declaration + model_rows(4'097, false) + model_rows(4'097, true) + "DET,t,\n"),
                            options);
  const auto& det = log.tables.at("DET");
  // Before unification the batches differ: one distinct value, then 4,097 distinct values, then a
  // single null. One text batch is enough to turn the other two into text.
  EXPECT_EQ(batch_types(det, 1), (std::vector<DataType>{DataType::Utf8, DataType::Utf8, DataType::Utf8}));
  for (const auto& batch : det.batches) EXPECT_EQ(*batch.schema, *det.schema);
  EXPECT_EQ(parser::table_cell_text(det, 0, "Model"), "A");
  // Row numbers run on across batches: 4,097 + 4,096 = 8,193 is the last row of the second batch,
  // and 8,194 is the lone null row of the third.
  EXPECT_EQ(parser::table_cell_text(det, 4'097 + 4'096, "Model"), "m4096");
  EXPECT_EQ(parser::table_cell_text(det, 2 * 4'097, "Model"), std::nullopt);

  // Text first, dictionary after: also text. A column once turned to text stays text, so the
  // later batch of one repeated value is text before unification already.
  const auto log2 = parse_ok(log_with(declaration + model_rows(4'097, true) + model_rows(3, false)), options);
  EXPECT_EQ(batch_types(log2.tables.at("DET"), 1), (std::vector<DataType>{DataType::Utf8, DataType::Utf8}));
}

// Without rows there is no content to derive a type from, so the schema keeps the declared columns
// as text.
TEST(Tables, DeclaredTypeWithoutRowsHasTheDeclarationSchemaAndNoBatch) {
  const auto log = parse_ok(log_with("EMPTY_DESC,Model,Time\nA_DESC,x\nA,1\n"));
  const auto& empty = log.tables.at("EMPTY");
  EXPECT_TRUE(empty.batches.empty());
  EXPECT_EQ(empty.total_rows, 0u);
  ASSERT_EQ(empty.schema->fields.size(), 2u);
  EXPECT_EQ(empty.schema->fields[0].type, DataType::Utf8);  // even a dictionary-kind column
  // Asking for a row the table does not have answers nullopt, the same as a null cell.
  EXPECT_EQ(parser::table_cell_text(empty, 0, "Model"), std::nullopt);
}

// Empty names in a declaration make no columns. Rows with nothing but empty fields after the tag
// still count, and since there are no column lengths to read, num_rows alone carries the 3.
TEST(Tables, TypeWithoutColumnsCountsRowsWithEmptyRests) {
  const auto log = parse_ok(log_with("MARK_DESC,,\nMARK\nMARK,\nMARK,,,\n"));
  const auto& mark = log.tables.at("MARK");
  EXPECT_EQ(mark.total_rows, 3u);
  ASSERT_EQ(mark.batches.size(), 1u);
  EXPECT_EQ(mark.batches[0].num_rows, 3);
  EXPECT_TRUE(mark.batches[0].columns.empty());
}

TEST(Tables, RowTargetFlushStartsTheNextBatchAtTheNextRow) {
  ParseProfile profile;
  const std::string text = log_with("A_DESC,a\nA,1\nA,2\nA,3\nA,4\nA,5\nB_DESC,b\n");
  MemoryReader reader(text);
  // Calls the parser directly because parse_text hands back the log without its profile.
  auto parsed = parser::parse_reader(reader, "x.csv", ParseOptions::make(512, 8, 2), true);
  ASSERT_TRUE(parsed);
  const auto& table = parsed->log.tables.at("A");
  ASSERT_EQ(table.batches.size(), 3u);
  EXPECT_EQ(table.batches[0].num_rows, 2);
  EXPECT_EQ(table.batches[1].num_rows, 2);
  EXPECT_EQ(table.batches[2].num_rows, 1);
  EXPECT_EQ(parsed->profile.arrow_batches, 3u);  // the empty B table yields no batch
  // Two flushes come from reaching the target of 2 rows, and the third writes out the single row
  // left at the end of the input.
  EXPECT_EQ(parsed->profile.flush_calls, 3u);
  EXPECT_EQ(parsed->profile.flushed_rows, 5u);
  // A row such as "A,1" counts one byte, without its tag and line end: 5 bytes in all, and at most
  // 2 waiting at a time because a flush follows the second row.
  EXPECT_EQ(parsed->profile.flushed_bytes, 5u);
  EXPECT_EQ(parsed->profile.max_staged_bytes, 2u);
  EXPECT_EQ(parsed->profile.tables, 2u);
  EXPECT_EQ(parsed->profile.columns, 2u);
  EXPECT_EQ(parsed->profile.bytes_read, text.size());
}

TEST(Tables, ByteLimitFlushesOnStagedRowText) {
  // 1 MiB limit: rows of 300,000 bytes flush after the fourth row (1,200,000 bytes staged).
  const std::string cell(300'000, 'x');
  std::string body = "A_DESC,a\n";
  for (int i = 0; i < 5; ++i) body += "A," + cell + "\n";
  // The row target of 1,000 is out of reach for five rows, so the split can come only from the
  // byte limit.
  const auto log = parse_ok(log_with(body), ParseOptions::make(512, 1, 1'000));
  const auto& table = log.tables.at("A");
  ASSERT_EQ(table.batches.size(), 2u);
  // Three rows make 900,000 bytes, still under 1,048,576. The limit is acted on after a whole row
  // is staged, so a batch can exceed it by part of a row.
  EXPECT_EQ(table.batches[0].num_rows, 4);
  EXPECT_EQ(table.batches[1].num_rows, 1);
}

// Offsets count raw input bytes, including the three BOM bytes, carriage returns, the blank line
// and the skipped B row. The rows therefore start at 31, 43 and 49, and the last one needs no line
// end.
TEST(Tables, RowOffsetsAreByteOffsetsOfThePhysicalLines) {
  const std::string text = "\xEF\xBB\xBFVEMCO DATA LOG\r\nA_DESC,a\r\n\r\nA,1\r\nB,skip\nA,\"2\"\nA,3";
  const auto log = parse_ok(text, ParseOptions::make(1, 8, 2));
  const auto& table = log.tables.at("A");
  const std::size_t first = text.find("A,1");
  const std::size_t second = text.find("A,\"2\"");
  const std::size_t third = text.find("A,3");
  // Offsets are grouped by batch: the row target of 2 puts the first two together and the third on
  // its own.
  EXPECT_EQ(table.row_offsets, (std::vector<std::vector<std::uint64_t>>{{first, second}, {third}}));
}

TEST(Tables, ResultsDoNotDependOnReadChunkSize) {
  std::string body = "DET_DESC,Time,Model,Full ID,Note\n";
  for (int i = 0; i < 3'000; ++i) {
    // Mixes quoted commas ending in LF with plain rows ending in CRLF, so chunk borders can fall
    // inside quotes and between CR and LF.
    body += "DET,2024-01-01 00:00:" + std::to_string(i % 60) + ",VR2W,A69-" + std::to_string(i % 37) +
            (i % 7 == 0 ? ",\"quoted, note\"\n" : ",\r\n");
  }
  const std::string text = log_with(body);
  // Only the chunk size differs. The row target must stay at 500 in both parses, because
  // row_offsets is compared with its grouping by batch.
  const auto small = parse_ok(text, ParseOptions::make(1, 8, 500));
  const auto large = parse_ok(text, ParseOptions::make(4'096, 8, 500));
  for (const char* column : {"Time", "Model", "Full ID", "Note"}) {
    EXPECT_EQ(column_texts(small, "DET", column), column_texts(large, "DET", column)) << column;
  }
  EXPECT_EQ(small.tables.at("DET").row_offsets, large.tables.at("DET").row_offsets);
  EXPECT_EQ(small.transmitter_ids, large.transmitter_ids);
  // The IDs repeat with i % 37, and without a Detection Type column no row is left out as self.
  EXPECT_EQ(small.transmitter_ids.size(), 37u);
}

struct TrackerCase {
  const char* name;
  std::string declaration;
  std::string rows;
  // A set, so a repeated ID counts once and the order of rows has no influence.
  std::set<std::string> ids;
};

class Transmitters : public ::testing::TestWithParam<TrackerCase> {};

TEST_P(Transmitters, CountsDistinctFullIdsOfDetectionsThatAreNotSelf) {
  const auto log = parse_ok(log_with(GetParam().declaration + GetParam().rows));
  EXPECT_EQ(log.transmitter_ids, GetParam().ids);
}

// PPM_SELF and a bare _SELF are left out, but "PPM_SELF " with its trailing space counts, so the
// ending is matched exactly. The same strictness keeps "A" and "A " as two IDs. A missing
// Detection Type column excludes nothing, while a missing Full ID column yields no IDs.
INSTANTIATE_TEST_SUITE_P(
    Rows, Transmitters,
    ::testing::Values(
        TrackerCase{"WithoutFullIdColumn", "DET_DESC,ID,Detection Type\n", "DET,A,PPM\nDET,B,PPM\n", {}},
        TrackerCase{"WithoutDetectionTypeColumn", "DET_DESC,Full ID\n", "DET,A\nDET,\nDET,B\n", {"A", "B"}},
        TrackerCase{"SelfNotCounted", "DET_DESC,Full ID,Detection Type\n",
                    "DET,A,PPM\nDET,S,PPM_SELF\nDET,T,PPM_SELF \nDET,U,_SELF\n", {"A", "T"}},
        TrackerCase{"TextsAreNotTrimmed", "DET_DESC,Full ID\n", "DET,A\nDET,A\nDET,A \n", {"A", "A "}},
        TrackerCase{"OnlyTheDetTable", "DETX_DESC,Full ID\n", "DETX,A\n", {}},
        TrackerCase{"FirstFullIdColumnCounts", "DET_DESC,Detection Type,Full ID,Full ID\n", "DET,PPM,A,B\n", {"A"}}),
    [](const auto& info) { return info.param.name; });

// A row target of 2 gives two batches, so an estimate that covered just one of them would fail.
TEST(Tables, MemoryEstimateSumsEveryBatchColumn) {
  const auto log = parse_ok(log_with("A_DESC,a,Model\nA,1,x\nA,2,\nA,3,y\n"), ParseOptions::make(512, 8, 2));
  std::uint64_t expected = 0;
  for (const auto& batch : log.tables.at("A").batches) {
    for (const auto& column : batch.columns) expected += column->memory_size();
  }
  EXPECT_EQ(log.estimated_memory_bytes, expected);
  // Keeps the equality above from passing with zero on both sides.
  EXPECT_GT(expected, 0u);
}

}  // namespace
}  // namespace corv::fcsv
