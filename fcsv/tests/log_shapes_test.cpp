// Logs of shapes no receiver writes (very wide declarations, very many declarations, rows trailed by
// very many empty fields): the rows they hold read as from a plain log, the memory of a table follows
// its rows, and a log past the column limits is refused with a text that says why.
#include "test_support.h"

#include "fcsv/src/csv_fields.h"
#include "fcsv/src/table.h"

namespace corv::fcsv {
namespace {

using testing::column_texts;
using testing::error_of;
using testing::parse_text;
using Cells = std::vector<std::optional<std::string>>;

constexpr std::string_view kMagic = "VEMCO DATA LOG,2.0.0,fc,vd\n";
constexpr std::string_view kDetDeclaration = "DET_DESC,Time,Full ID,Detection Type,Note\n";
constexpr std::string_view kDetRows = "DET,t1,A69-1-1,PPM,x\nDET,t2,A69-1-2,,\nDET,t3,A69-1-1,PPM_SELF,\n";

std::string log_with(std::string_view body) { return std::string(kMagic) + std::string(body); }

std::string commas(std::size_t count) { return std::string(count, ','); }

std::string declaration(std::string_view type, std::size_t columns) {
  std::string line = std::string(type) + "_DESC";
  for (std::size_t i = 0; i < columns; ++i) line += ",c" + std::to_string(i);
  return line + "\n";
}

// Every record of a parse as text: per record type its rows' cells, column by column.
std::map<std::string, std::vector<Cells>> records_of(const ParsedReceiverLog& log) {
  std::map<std::string, std::vector<Cells>> records;
  for (const auto& [type, table] : log.tables) {
    auto& columns = records[type];
    for (const Field& field : table.schema->fields) columns.push_back(column_texts(log, type, field.name));
  }
  return records;
}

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
  EXPECT_FALSE(shaped.records.empty());
  EXPECT_EQ(shaped, parse_ok(GetParam().plain));
}

// Lines up to a mebibyte and longer ones are cut on two paths, rows with a quote on a third.
const std::size_t kShort = 100'000;
const std::size_t kLong = 3'000'000;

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
  for (int i = 0; i < 40'000; ++i) body += "T" + std::to_string(i) + "_DESC,a,b,c\n";
  auto log = parse_text(log_with(body + std::string(kDetDeclaration) + std::string(kDetRows) + "T7,1,,3\n"));
  ASSERT_TRUE(log) << log.error().message();
  ASSERT_EQ(log->tables.size(), 40'001u);
  const auto& empty = log->tables.at("T39999");
  EXPECT_TRUE(empty.batches.empty());
  EXPECT_EQ(empty.total_rows, 0u);
  EXPECT_EQ(empty.schema->fields.size(), 3u);
  EXPECT_EQ(column_texts(*log, "T7", "c"), (Cells{"3"}));
  EXPECT_EQ(records_of(*log).at("DET"), parse_ok(log_with(std::string(kDetDeclaration) + std::string(kDetRows))).records.at("DET"));
}

TEST(LogShapes, WideDeclarationKeepsItsCellsInPlace) {
  auto log = parse_text(log_with(declaration("W", parser::kMaxDeclaredColumns) + "W,a" + commas(9'998) + ",z\nW,b\n"));
  ASSERT_TRUE(log) << log.error().message();
  const auto& table = log->tables.at("W");
  EXPECT_EQ(table.schema->fields.size(), parser::kMaxDeclaredColumns);
  EXPECT_EQ(column_texts(*log, "W", "c0"), (Cells{"a", "b"}));
  EXPECT_EQ(column_texts(*log, "W", "c9999"), (Cells{"z", std::nullopt}));
  EXPECT_EQ(column_texts(*log, "W", "c5000"), (Cells{std::nullopt, std::nullopt}));
}

TEST(LogShapes, PopulatedFieldFarPastTheColumnsIsReportedAtItsPosition) {
  const std::string det = std::string(kDetDeclaration);
  for (const std::size_t empties : {kShort, kLong}) {
    const std::string position = std::to_string(4 + empties);
    const std::string expected = "bad row at line 3: row has more populated columns (" + position + ") than schema (4)";
    EXPECT_EQ(error_of(log_with(det + "DET,t1,A,PPM,x" + commas(empties) + "y\n")), expected) << empties;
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

std::string declarations_of_columns(std::size_t count, std::size_t columns) {
  std::string body;
  for (std::size_t i = 0; i < count; ++i) body += "T" + std::to_string(i) + "_DESC" + commas(columns - 1) + ",x\n";
  return body;
}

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
                      for (int i = 0; i <= 100'000; ++i) body += "T" + std::to_string(i) + "_DESC\n";
                      return log_with(body);
                    }(),
                    "invalid schema block: the log declares more than 100000 record types"}),
    [](const auto& info) { return info.param.name; });

TEST(LogShapes, ColumnsAndRecordTypesUpToTheLimitsAreRead) {
  auto log = parse_text(log_with(declarations_of_columns(100, 10'000) + "T99,1\n"));
  ASSERT_TRUE(log) << log.error().message();
  EXPECT_EQ(log->tables.size(), 100u);
  EXPECT_EQ(log->total_rows, 1u);

  std::string body;
  for (int i = 0; i < 100'000; ++i) body += "T" + std::to_string(i) + "_DESC\n";
  log = parse_text(log_with(body + "T99999\n"));
  ASSERT_TRUE(log) << log.error().message();
  EXPECT_EQ(log->tables.size(), 100'000u);
  EXPECT_EQ(log->total_rows, 1u);
}

TEST(LogShapes, FieldsPastTheKeptOnesAreOnlyLookedAt) {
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
    std::string scratch;
    const bool quoted = c.text.find('"') != std::string::npos;
    const std::size_t populated = quoted ? detail::read_record(c.text, scratch, fields, c.keep)
                                         : detail::split_commas(c.text, fields, c.keep);
    EXPECT_EQ(fields, c.fields) << c.text.substr(0, 20);
    EXPECT_EQ(populated, c.populated) << c.text.substr(0, 20);
  }
}

TEST(LogShapes, TableHoldsNoBuilderBeforeItsFirstRowAndStartsSmall) {
  std::vector<std::string> columns;
  for (const char* name : {"Time", "Model", "Note"}) columns.emplace_back(name);
  detail::RecordTypeTable table = detail::create_table("DET", columns);
  EXPECT_TRUE(table.builders.empty());

  const std::vector<std::string_view> fields = {"2024-01-01 00:00:00", "VR2W"};
  ASSERT_TRUE(detail::append_row(table, fields, 0, 30, 3));
  ASSERT_EQ(table.builders.size(), 3u);
  for (const auto& builder : table.builders) EXPECT_LE(builder.reserved_bytes(), 1'024u);
}

}  // namespace
}  // namespace corv::fcsv
