// Logs of shapes no receiver writes (very wide declarations, very many declarations, rows trailed by
// very many empty fields, wide tables of short rows): the rows they hold read as from a plain log,
// the memory of a table follows its rows, and a log past the column limits is refused with a text
// that says why.
#include "test_support.h"

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <utility>

#include "fcsv/src/csv_fields.h"
#include "fcsv/src/table.h"

namespace corv::fcsv {
namespace {

using testing::column_texts;
using testing::error_of;
using testing::parse_text;
using Cells = std::vector<std::optional<std::string>>;

constexpr std::string_view kMagic = "VEMCO DATA LOG,2.0.0,fc,vd\n";
// Four columns, so a value in a fifth field or later is an error while any number of empty fields
// there is not.
constexpr std::string_view kDetDeclaration = "DET_DESC,Time,Full ID,Detection Type,Note\n";
// The reference rows for the shape tests. Two of them end in empty cells, which must read the same
// as cells that are left out, and A69-1-1 occurs twice, so there are two distinct transmitters.
constexpr std::string_view kDetRows = "DET,t1,A69-1-1,PPM,x\nDET,t2,A69-1-2,,\nDET,t3,A69-1-1,PPM_SELF,\n";

std::string log_with(std::string_view body) { return std::string(kMagic) + std::string(body); }

std::string commas(std::size_t count) { return std::string(count, ','); }

// Names the columns c0, c1 and so on, so a test can address a column by its position: "c9999" is
// the last of 10,000.
std::string declaration(std::string_view type, std::size_t columns) {
  std::string line = std::string(type) + "_DESC";
  for (std::size_t i = 0; i < columns; ++i) line += ",c" + std::to_string(i);
  return line + "\n";
}

// Every record of a parse as text: per record type its rows' cells, column by column.
std::map<std::string, std::vector<Cells>> records_of(const ParsedReceiverLog& log) {
  std::map<std::string, std::vector<Cells>> records;
  for (const auto& [type, table] : log.tables) {
    // Creates the entry before looking at the fields, so a type without columns still shows up in
    // the comparison.
    auto& columns = records[type];
    for (const Field& field : table.schema->fields) columns.push_back(column_texts(log, type, field.name));
  }
  return records;
}

// What two parses must agree on to count as equal. The row counts are held apart from the cells
// because a type without columns has rows but no cells to show them. Batch boundaries and memory
// sizes are left out.
struct Parsed {
  std::map<std::string, std::vector<Cells>> records;
  std::map<std::string, std::uint64_t> rows;
  std::uint64_t transmitters = 0;
  InspectionSummary summary;
  std::string producer;
  bool operator==(const Parsed&) const = default;
};

Parsed parse_ok(std::string_view text) {
  auto log = parse_text(text);
  EXPECT_TRUE(log) << log.error().message();
  // EXPECT does not stop the function, so this return keeps a failed parse from being
  // dereferenced. The empty result it gives is caught by the caller's check on records.
  if (!log) return {};
  std::map<std::string, std::uint64_t> rows;
  for (const auto& [type, table] : log->tables) rows[type] = table.total_rows;
  return {records_of(*log), std::move(rows), log->transmitter_ids.size(), log->summary,
          log->format_version + "|" + log->fathom_connect + "|" + log->vdatapi};
}

// Each case: a log of one of the shapes, and the plain log holding the same rows.
struct ShapeCase {
  const char* name;
  std::string shaped;
  std::string plain;
};

class SameRecordsAsPlain : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(SameRecordsAsPlain, RowsReadAsFromThePlainLog) {
  const Parsed shaped = parse_ok(GetParam().shaped);
  // Two failed parses would both be empty and so compare equal; this check keeps such a pair from
  // passing.
  EXPECT_FALSE(shaped.records.empty());
  EXPECT_EQ(shaped, parse_ok(GetParam().plain));
}

// Lines up to a mebibyte and longer ones are cut on two paths, rows with a quote on a third.
const std::size_t kShort = 100'000;
// Above the 1,048,576 bytes of a mebibyte, whereas kShort stays well below it.
const std::size_t kLong = 3'000'000;

// The quoted case also puts "" at both ends of the long run, since a quoted empty field must count
// as empty too. In the magic line, fields after the third are ignored. For a declaration, the
// empty names at the end are dropped, which leaves the same four columns as in the plain log.
INSTANTIATE_TEST_SUITE_P(
    Shapes, SameRecordsAsPlain,
    ::testing::Values(
        ShapeCase{"EmptyFieldsAfterARow",
                  log_with(std::string(kDetDeclaration) + "DET,t1,A69-1-1,PPM,x" + commas(kShort) + "\n" +
                           "DET,t2,A69-1-2" + commas(kLong) + "\nDET,t3,A69-1-1,PPM_SELF,\n"),
                  log_with(std::string(kDetDeclaration) + std::string(kDetRows))},
        ShapeCase{"EmptyFieldsAfterAQuotedRow",
                  log_with(std::string(kDetDeclaration) + "DET,t1,\"A69-1-1\",PPM,\"x\"" + commas(kShort) +
                           "\nDET,t2,A69-1-2,\"\"" + commas(kLong) + "\"\"\nDET,t3,A69-1-1,PPM_SELF,\n"),
                  log_with(std::string(kDetDeclaration) + std::string(kDetRows))},
        ShapeCase{"EmptyFieldsForATypeWithoutColumns", log_with("A_DESC\nA" + commas(kLong) + "\nA\n"),
                  log_with("A_DESC\nA\nA\n")},
        ShapeCase{"EmptyFieldsOnTheMagicLine",
                  "VEMCO DATA LOG,2.0.0,fc,vd" + commas(kLong) + "\n" + std::string(kDetDeclaration) +
                      std::string(kDetRows),
                  log_with(std::string(kDetDeclaration) + std::string(kDetRows))},
        ShapeCase{"EmptyNamesAfterADeclaration",
                  log_with("DET_DESC,Time,Full ID,Detection Type,Note" + commas(kLong) + "\n" +
                           std::string(kDetRows)),
                  log_with(std::string(kDetDeclaration) + std::string(kDetRows))}),
    [](const auto& info) { return info.param.name; });

TEST(LogShapes, ManyDeclarationsWithoutRowsAreEachAnEmptyTable) {
  std::string body;
  // With DET that makes 40,001 tables. T7 gets its single row at the very end, so a type declared
  // early must still be found after all the others.
  for (int i = 0; i < 40'000; ++i) body += "T" + std::to_string(i) + "_DESC,a,b,c\n";
  auto log = parse_text(log_with(body + std::string(kDetDeclaration) + std::string(kDetRows) + "T7,1,,3\n"));
  ASSERT_TRUE(log) << log.error().message();
  ASSERT_EQ(log->tables.size(), 40'001u);
  const auto& empty = log->tables.at("T39999");
  // A type without rows has no batch at all but keeps its schema of three columns.
  EXPECT_TRUE(empty.batches.empty());
  EXPECT_EQ(empty.total_rows, 0u);
  EXPECT_EQ(empty.schema->fields.size(), 3u);
  EXPECT_EQ(column_texts(*log, "T7", "c"), (Cells{"3"}));
  EXPECT_EQ(records_of(*log).at("DET"), parse_ok(log_with(std::string(kDetDeclaration) + std::string(kDetRows))).records.at("DET"));
}

TEST(LogShapes, WideDeclarationKeepsItsCellsInPlace) {
  // The value "a" is in column 0, and 9,998 commas plus one more lead to column 9,999, the last
  // one. The second row stops after its first cell.
  auto log = parse_text(log_with(declaration("W", parser::kMaxDeclaredColumns) + "W,a" + commas(9'998) + ",z\nW,b\n"));
  ASSERT_TRUE(log) << log.error().message();
  const auto& table = log->tables.at("W");
  EXPECT_EQ(table.schema->fields.size(), parser::kMaxDeclaredColumns);
  EXPECT_EQ(column_texts(*log, "W", "c0"), (Cells{"a", "b"}));
  EXPECT_EQ(column_texts(*log, "W", "c9999"), (Cells{"z", std::nullopt}));
  // The first row passes this column with an empty field and the second does not reach it. Both
  // read as null.
  EXPECT_EQ(column_texts(*log, "W", "c5000"), (Cells{std::nullopt, std::nullopt}));
}

TEST(LogShapes, PopulatedFieldFarPastTheColumnsIsReportedAtItsPosition) {
  const std::string det = std::string(kDetDeclaration);
  for (const std::size_t empties : {kShort, kLong}) {
    // The value "x" is in column 4 and each further comma moves one column on, so 100,000 commas
    // put "y" at 100,004. The error must give that position even though the fields between are
    // empty.
    const std::string position = std::to_string(4 + empties);
    const std::string expected = "bad row at line 3: row has more populated columns (" + position + ") than schema (4)";
    EXPECT_EQ(error_of(log_with(det + "DET,t1,A,PPM,x" + commas(empties) + "y\n")), expected) << empties;
    // The same row with quotes takes the other splitting path and must report the same position.
    EXPECT_EQ(error_of(log_with(det + "DET,t1,\"A\",PPM,x" + commas(empties) + "\"y\"\n")), expected) << empties;
    // Quoted empty fields are empty.
    EXPECT_TRUE(parse_text(log_with(det + "DET,t1,\"A\",PPM,x" + commas(empties) + "\"\",\"\"\n"))) << empties;
  }
}

struct RefusedCase {
  const char* name;
  std::string log;
  std::string message;
};

class RefusedLogs : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedLogs, SayWhy) { EXPECT_EQ(error_of(GetParam().log), GetParam().message); }

// Leaves all names empty but the last, which keeps the text short. The final "x" is needed,
// because empty names at the end are dropped and would not count as columns. The column count must
// be at least 1, or the subtraction wraps around.
std::string declarations_of_columns(std::size_t count, std::size_t columns) {
  std::string body;
  for (std::size_t i = 0; i < count; ++i) body += "T" + std::to_string(i) + "_DESC" + commas(columns - 1) + ",x\n";
  return body;
}

// Each case goes just past a limit, except the second. There "a" is column 1 and 399,999 commas
// put "z" at 400,000, while the two empty names after it do not count. In the third, 100
// declarations of 10,000 columns reach exactly 1,000,000, and the one column of LAST is too many.
INSTANTIATE_TEST_SUITE_P(
    Limits, RefusedLogs,
    ::testing::Values(
        RefusedCase{"OneColumnTooMany", log_with(declaration("DET", 10'001) + "DET,1\n"),
                    "invalid schema block: record type DET declares 10001 columns, more than the 10000 a "
                    "declaration may hold"},
        RefusedCase{"NameFarPastEmptyNames", log_with("A_DESC,a" + commas(399'998) + ",z,,\n"),
                    "invalid schema block: record type A declares 400000 columns, more than the 10000 a "
                    "declaration may hold"},
        RefusedCase{"ColumnsInAllPastTheLimit",
                    log_with(declarations_of_columns(100, 10'000) + "LAST_DESC,x\n"),
                    "invalid schema block: the declarations declare more than 1000000 columns in all"},
        RefusedCase{"RecordTypesPastTheLimit",
                    [] {
                      std::string body;
                      // The bound is inclusive, so this makes 100,001 declarations, one more than
                      // allowed.
                      for (int i = 0; i <= 100'000; ++i) body += "T" + std::to_string(i) + "_DESC\n";
                      return log_with(body);
                    }(),
                    "invalid schema block: the log declares more than 100000 record types"}),
    [](const auto& info) { return info.param.name; });

TEST(LogShapes, ColumnsAndRecordTypesUpToTheLimitsAreRead) {
  // The same 1,000,000 columns as in the refused log, but without the extra declaration: reaching
  // the limit exactly is accepted.
  auto log = parse_text(log_with(declarations_of_columns(100, 10'000) + "T99,1\n"));
  ASSERT_TRUE(log) << log.error().message();
  EXPECT_EQ(log->tables.size(), 100u);
  EXPECT_EQ(log->total_rows, 1u);

  std::string body;
  for (int i = 0; i < 100'000; ++i) body += "T" + std::to_string(i) + "_DESC\n";
  // The row consists of its type alone. It has no cells but still counts as a row.
  log = parse_text(log_with(body + "T99999\n"));
  ASSERT_TRUE(log) << log.error().message();
  EXPECT_EQ(log->tables.size(), 100'000u);
  EXPECT_EQ(log->total_rows, 1u);
}

TEST(LogShapes, FieldsPastTheKeptOnesAreOnlyLookedAt) {
  // The first "keep" fields are stored. "populated" is the position, counted from 1, of the last
  // filled field after them, or 0 if there is none. For "a,b", then 1,000 commas and "c", that is
  // 2 + 1,000 = 1,002. With keep at 0, the "a" itself is past the kept fields and gives 1.
  struct Case {
    std::string text;
    std::size_t keep;
    std::vector<std::string_view> fields;
    std::size_t populated;
  };
  const std::vector<Case> cases = {
      {"a,b" + commas(1'000), 2, {"a", "b"}, 0},
      {"a,b" + commas(1'000) + "c", 2, {"a", "b"}, 1'002},
      {"a" + commas(5), 0, {}, 1},
      {commas(5), 0, {}, 0},
      {"a,b", 5, {"a", "b"}, 0},
      {"\"a,1\"" + commas(3) + "\"\"", 1, {"a,1"}, 0},
      {"\"a,1\"" + commas(3) + "\"x\"", 1, {"a,1"}, 4},
  };
  for (const Case& c : cases) {
    std::vector<std::string_view> fields;
    // Lives outside the call because the views in "fields" may point into it, and they are
    // compared after the call returns.
    std::string scratch;
    // A quote anywhere in the text selects read_record, which knows quoting; split_commas gets the
    // texts without one.
    const bool quoted = c.text.find('"') != std::string::npos;
    const std::size_t populated = quoted ? detail::read_record(c.text, scratch, fields, c.keep)
                                         : detail::split_commas(c.text, fields, c.keep);
    EXPECT_EQ(fields, c.fields) << c.text.substr(0, 20);
    EXPECT_EQ(populated, c.populated) << c.text.substr(0, 20);
  }
}

TEST(LogShapes, TableHoldsItsFirstRowsAsFieldsAndMakesBuildersOnlyAsFarAsItsRowsReach) {
  std::vector<std::string> columns;
  for (std::size_t i = 0; i < 1'000; ++i) columns.push_back(i == 1 ? "Model" : "c" + std::to_string(i));
  detail::RecordTypeTable table = detail::create_table("DET", columns);
  EXPECT_TRUE(table.builders.empty());

  const std::vector<std::string_view> short_row = {"2024-01-01 00:00:00", "VR2W"};
  // Exactly kYoungRows rows are still held as plain fields, so the checks after the loop stand
  // right at the boundary that the next row crosses.
  for (std::uint64_t r = 0; r < detail::kYoungRows; ++r) {
    ASSERT_TRUE(detail::append_row(table, short_row, 0, 30, r + 3));
  }
  EXPECT_FALSE(table.builders_made);
  EXPECT_TRUE(table.builders.empty());
  EXPECT_EQ(table.staged_rows, detail::kYoungRows);

  // The next row makes the builders of the columns the rows reach, holding what the rows hold.
  const std::vector<std::string_view> wider_row = {"t", "VR2W", "", "x"};
  ASSERT_TRUE(detail::append_row(table, wider_row, 0, 30, 99));
  EXPECT_TRUE(table.builders_made);
  ASSERT_EQ(table.builders.size(), 4u);
  for (const auto& builder : table.builders) EXPECT_LE(builder.reserved_bytes(), 4'096u);
  EXPECT_EQ(table.staged_rows, detail::kYoungRows + 1);

  // The end of input lets them go.
  ASSERT_TRUE(detail::flush_table(table, nullptr, detail::BatchTarget::keep, nullptr, true));
  EXPECT_TRUE(table.builders.empty());
  ASSERT_EQ(table.batches.size(), 1u);
  // Row indexes start at 0, so this index is the wider row that came after the kYoungRows short
  // ones. Its text shows that the earlier rows were carried over ahead of it.
  EXPECT_EQ(table.batches.front().columns[3]->text(static_cast<std::int64_t>(detail::kYoungRows)), "x");
}

TEST(LogShapes, RowsHeldAsFieldsMakeTheBatchTheirBuildersWouldHaveMade) {
  const std::vector<std::string> columns = {"Time", "Model", "Note", "c3", "c4", "c5"};
  // The rows mix short ones, empty cells at the start and in the middle, a comma within a cell and
  // a row with no fields. Column c4 gets no value in any of them, so an all-null column is
  // compared as well.
  const std::vector<std::vector<std::string_view>> rows = {
      {"t1", "VR2W", "a,b"}, {"t2"}, {"t3", "", "", "", "", "z"}, {"", "VR2AR"}, {}, {"t6", "VR2W", "", "w"}};
  // The first three counts stay within the rows held as fields. The last one crosses over, so the
  // held table makes its builders partway through.
  for (const std::uint64_t count : {std::uint64_t{1}, std::uint64_t{5}, detail::kYoungRows, detail::kYoungRows + 7}) {
    detail::RecordTypeTable held = detail::create_table("DET", columns);
    detail::RecordTypeTable built = detail::create_table("DET", columns);
    // Making the builders before the first row forces the second table onto the builder path from
    // the start.
    ASSERT_TRUE(detail::make_builders(built));
    for (std::uint64_t r = 0; r < count; ++r) {
      const auto& fields = rows[r % rows.size()];
      ASSERT_TRUE(detail::append_row(held, fields, 0, 10, r));
      ASSERT_TRUE(detail::append_row(built, fields, 0, 10, r));
      // Compared after every row, not just at the end, so the counter must not depend on how the
      // rows are stored.
      EXPECT_EQ(held.given_cells, built.given_cells);
    }
    for (auto* table : {&held, &built}) ASSERT_TRUE(detail::flush_table(*table, nullptr, detail::BatchTarget::keep));
    const RecordBatch& a = held.batches.front();
    const RecordBatch& b = built.batches.front();
    ASSERT_EQ(a.num_rows, static_cast<std::int64_t>(count));
    EXPECT_EQ(*a.schema, *b.schema) << count;
    EXPECT_EQ(a.memory_size(), b.memory_size()) << count;
    for (std::size_t c = 0; c < columns.size(); ++c) {
      for (std::int64_t r = 0; r < a.num_rows; ++r) ASSERT_EQ(a.columns[c]->text(r), b.columns[c]->text(r)) << count;
    }
  }
}

// One row as its non-null cells: (column, text) in column order.
using SparseRow = std::vector<std::pair<std::size_t, std::string>>;

// Flattens the batches into one list of rows, so two parses compare equal whatever their batch
// boundaries. Null cells are left out, which hides whether a column is a Null array or a typed one
// full of nulls.
std::vector<SparseRow> sparse_rows(const std::vector<RecordBatch>& batches) {
  std::vector<SparseRow> rows;
  for (const RecordBatch& batch : batches) {
    for (std::int64_t row = 0; row < batch.num_rows; ++row) {
      // Added before any cell is looked at, so a row of nulls stays in the list as an empty entry
      // and the row count is kept.
      SparseRow& cells = rows.emplace_back();
      for (std::size_t column = 0; column < batch.columns.size(); ++column) {
        if (const auto text = batch.columns[column]->text(row)) cells.emplace_back(column, std::string(*text));
      }
    }
  }
  return rows;
}

// Cells a batch holds: a cell per row in each column holding a value (the all-null columns are
// Null arrays, or in a whole-file parse arrays shared by the batches).
std::uint64_t held_cells(const RecordBatch& batch) {
  std::uint64_t cells = 0;
  for (const auto& column : batch.columns) {
    // A column with a single value costs a cell for each row. In a batch of 3 rows with one full
    // column, one with a single value and one all null, the result is 6.
    if (column->null_count < column->length) cells += static_cast<std::uint64_t>(batch.num_rows);
  }
  return cells;
}

// Accepts every batch and keeps it, so a test can inspect what was streamed. It takes the batches
// over by moving them and ignores the third argument.
class KeepingSink final : public RecordBatchSink {
 public:
  std::expected<void, FcsvError> accept(std::string record_type, RecordBatch batch,
                                        std::vector<std::uint64_t>) override {
    batches[record_type].push_back(std::move(batch));
    return {};
  }
  std::map<std::string, std::vector<RecordBatch>> batches;
};

// A log with its rows as sparse rows, to compare a parse with.
struct WideLog {
  std::string text;
  std::vector<SparseRow> rows;
};

// A table of 10,000 columns: a few rows with a value in every column, rows with values far along
// the columns, and between them rows of one value that leave every other column out.
WideLog wide_log_of_short_rows(std::size_t rows) {
  constexpr std::size_t kColumns = parser::kMaxDeclaredColumns;
  WideLog log{log_with(declaration("W", kColumns)), {}};
  for (std::size_t r = 0; r < rows; ++r) {
    SparseRow& cells = log.rows.emplace_back();
    std::string line = "W";
    // For 2,000 rows this holds at r = 0, 700 and 1,400. Multiples of 700 are also multiples of
    // 50, so they never meet the remainders 25 and 40 tested below.
    if (r % 700 == 0) {
      for (std::size_t k = 0; k < kColumns; ++k) {
        cells.emplace_back(k, "v" + std::to_string(k));
        line += "," + cells.back().second;
      }
    } else if (r % 50 == 25) {
      cells = {{0, "a" + std::to_string(r)}, {5'000, "m" + std::to_string(r)}};
      // The first value is in column 0, and 5,000 commas later comes column 5,000.
      line += "," + cells[0].second + commas(5'000) + cells[1].second;
    } else if (r % 50 == 40) {
      cells = {{kColumns - 1, "z" + std::to_string(r)}};
      // The first comma leads to column 0, so 10,000 of them lead to column 9,999, the last.
      line += commas(kColumns) + cells[0].second;
    } else {
      cells = {{0, std::to_string(r)}};
      line += "," + cells[0].second;
    }
    log.text += line + "\n";
  }
  return log;
}

TEST(LogShapes, WideTableOfShortRowsReadsTheSameInBatchesWithinTheCellLimit) {
  // As one batch these 2,000 rows would hold 20 million cells, since the full rows give every
  // column a value. That is far over the limit, so the table has to be split.
  const WideLog wide = wide_log_of_short_rows(2'000);
  const ParseOptions options = ParseOptions::make(512, 1, 65'536);  // at most 1 Mi cells per batch

  auto whole = parse_text(wide.text, options);
  ASSERT_TRUE(whole) << whole.error().message();
  const auto& table = whole->tables.at("W");
  EXPECT_EQ(table.total_rows, wide.rows.size());
  EXPECT_EQ(table.schema->fields.size(), parser::kMaxDeclaredColumns);
  EXPECT_EQ(sparse_rows(table.batches), wide.rows);

  MemoryReader reader(wide.text);
  KeepingSink sink;
  auto streamed = parser::parse_into_sink(reader, "memory.csv", options, sink);
  ASSERT_TRUE(streamed) << streamed.error().message();
  EXPECT_EQ(streamed->total_rows, wide.rows.size());
  const auto& batches = sink.batches.at("W");
  EXPECT_EQ(sparse_rows(batches), wide.rows);
  // Shows that the limit took effect: with a single batch, the comparison of rows above would pass
  // just as well.
  EXPECT_GT(batches.size(), 2u);
  for (const RecordBatch& batch : batches) EXPECT_LE(held_cells(batch), options.table_cell_limit());
  // Collects the distinct typed arrays that hold nothing but nulls. At most one per batch is
  // allowed, so the many empty columns of a batch have to share an array instead of holding one
  // each.
  std::set<const Array*> null_arrays;
  for (const RecordBatch& batch : table.batches) {
    EXPECT_LE(held_cells(batch), options.table_cell_limit());
    for (const auto& column : batch.columns) {
      if (column->type != DataType::Null && column->null_count == column->length) null_arrays.insert(column.get());
    }
  }
  EXPECT_LE(null_arrays.size(), table.batches.size());
  std::uint64_t held = 0;  // the memory of the arrays, each counted once
  std::set<const Array*> seen;
  for (const RecordBatch& batch : table.batches) {
    for (const auto& column : batch.columns) {
      if (seen.insert(column.get()).second) held += column->memory_size();
    }
  }
  // The estimate must count a shared array once, as the loop above does by adding only arrays it
  // has not seen.
  EXPECT_EQ(whole->estimated_memory_bytes, held);
}

TEST(LogShapes, WideTableOfShortRowsStagesOnlyTheColumnsItsRowsFill) {
  std::vector<std::string> columns;
  for (std::size_t i = 0; i < parser::kMaxDeclaredColumns; ++i) columns.push_back("c" + std::to_string(i));
  detail::RecordTypeTable table = detail::create_table("W", columns);
  constexpr std::int64_t kRows = 5'000;
  for (std::int64_t r = 0; r < kRows; ++r) {
    // One field per row, filled on even rows and empty on odd ones, so the other 9,999 columns are
    // not reached by any row.
    const std::vector<std::string_view> fields = {r % 2 == 0 ? "1" : ""};
    ASSERT_TRUE(detail::append_row(table, fields, 0, 1, static_cast<std::uint64_t>(r) + 3));
  }
  // An empty field that the row gives still takes a cell, hence 5,000. Staging the full width
  // would take 50 million.
  EXPECT_EQ(table.staged_cells, static_cast<std::uint64_t>(kRows));
  EXPECT_EQ(table.builders.size(), 1u);  // only the column the rows reach has a builder

  ASSERT_TRUE(detail::flush_table(table, nullptr, detail::BatchTarget::keep));
  ASSERT_EQ(table.batches.size(), 1u);
  const RecordBatch& batch = table.batches.front();
  EXPECT_EQ(batch.num_rows, kRows);
  EXPECT_EQ(batch.columns[0]->type, DataType::Utf8);
  EXPECT_EQ(batch.columns[0]->null_count, kRows / 2);
  // Columns that no row reached come out as Null arrays, but with the full row count as their
  // length, so that all columns of the batch stay equally long.
  for (std::size_t i = 1; i < batch.columns.size(); ++i) {
    ASSERT_EQ(batch.columns[i]->type, DataType::Null) << columns[i];
    ASSERT_EQ(batch.columns[i]->length, kRows) << columns[i];
  }
}

TEST(LogShapes, RowOfValuesAmongShortRowsOfAWideTableTakesABatchOfFewRows) {
  constexpr std::size_t kColumns = parser::kMaxDeclaredColumns;
  WideLog wide{log_with(declaration("W", kColumns)), {}};
  std::string full = "W";
  SparseRow full_cells;
  for (std::size_t k = 0; k < kColumns; ++k) {
    full_cells.emplace_back(k, "v");
    full += ",v";
  }
  // Each run of short rows ends in one row that fills all 10,000 columns. Sharing a batch with
  // 3,000 short rows, that row would make about 30 million cells for some 13,000 values.
  for (const std::size_t short_rows : {200u, 3'000u, 3'000u}) {
    for (std::size_t r = 0; r < short_rows; ++r) {
      wide.rows.push_back({{0, std::to_string(r)}});
      wide.text += "W," + std::to_string(r) + "\n";
    }
    wide.rows.push_back(full_cells);
    wide.text += full + "\n";
  }
  MemoryReader reader(wide.text);
  KeepingSink sink;
  ASSERT_TRUE(parser::parse_into_sink(reader, "memory.csv", ParseOptions::standard(), sink));
  const auto& batches = sink.batches.at("W");
  EXPECT_EQ(sparse_rows(batches), wide.rows);
  for (const RecordBatch& batch : batches) {
    std::uint64_t given = 0;  // every field these rows give holds a value
    for (const auto& column : batch.columns) given += static_cast<std::uint64_t>(column->length - column->null_count);
    // A batch may hold up to kSparseBatchCells however sparse it is. Beyond that, at least half of
    // its cells must be values.
    EXPECT_LE(held_cells(batch), std::max(detail::kSparseBatchCells, 2 * given));
    // Just the full rows reach the last column, so a value there marks a batch that contains one.
    // Such a batch must stay short.
    if (batch.columns.back()->null_count < batch.num_rows) {
      EXPECT_LE(static_cast<std::uint64_t>(batch.num_rows), detail::kSparseBatchCells / kColumns + 1);
    }
  }
}

TEST(LogShapes, PlainLogFlushesAtTheRowTargetAsBefore) {
  // Rows of up to 128 columns fill at most the cell limit in 65,536 rows: a receiver's few dozen
  // columns never flush earlier than the row target (these rows stay within the byte limit too),
  // not even when rows stop short of the columns.
  struct Case {
    std::size_t width;
    std::function<std::string(int)> row;
  };
  const auto every_20th = [](std::size_t width) {
    // The width is captured by value because the returned function outlives the call that made it.
    // With 40 columns a row has values in columns 0 and 20, and with 120 it has six.
    return [width](int) {
      std::string row = "N";
      for (std::size_t k = 0; k < width; ++k) row += k % 20 == 0 ? ",v" : ",";
      return row;
    };
  };
  // The two cases of 15 columns vary the length of the rows: full ones alternate with rows of 13
  // fields, and then one full row in 1,000 stands among rows of a single field.
  const std::vector<Case> cases = {
      {40, every_20th(40)},
      {120, every_20th(120)},
      {15, [](int r) { return r % 2 == 0 ? "N,a,b,c,d,e,f,g,h,i,j,k,l,m,n,o" : "N,a,b,c,d,e,f,g,h,i,j,k,l,m"; }},
      {15, [](int r) { return r % 1'000 == 0 ? "N,a,b,c,d,e,f,g,h,i,j,k,l,m,n,o" : "N,1"; }},
  };
  for (const Case& c : cases) {
    std::string text = log_with(declaration("N", c.width));
    for (int r = 0; r < 70'000; ++r) text += c.row(r) + "\n";
    MemoryReader reader(text);
    KeepingSink sink;
    ASSERT_TRUE(parser::parse_into_sink(reader, "memory.csv", ParseOptions::standard(), sink));
    std::vector<std::int64_t> sizes;
    for (const RecordBatch& batch : sink.batches.at("N")) sizes.push_back(batch.num_rows);
    // 65,536 + 4,464 = 70,000: the first batch closes at the row target, and the end of the input
    // flushes the rest. An earlier flush would show up as a smaller first batch.
    EXPECT_EQ(sizes, (std::vector<std::int64_t>{65'536, 4'464})) << c.width << " " << c.row(1);
  }
}

}  // namespace
}  // namespace corv::fcsv
