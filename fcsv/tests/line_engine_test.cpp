// The receiver-log format as the line engine reads it: every error text from a small fixture, and
// the lines it accepts, skips or counts.
#include "test_support.h"

namespace corv::fcsv {
namespace {

using testing::error_of;
using testing::parse_text;

constexpr std::string_view kMagic = "VEMCO DATA LOG,2.0.0,fc-1,vd-2\n";

std::string log_with(std::string_view body) { return std::string(kMagic) + std::string(body); }

// One fixture and its exact message. The name becomes the suffix of the test name, so it must be
// unique and made of letters, digits or underscores.
struct ErrorCase {
  const char* name;
  std::string input;
  std::string message;
};

class FormatErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(FormatErrors, GiveTheirExactText) { EXPECT_EQ(error_of(GetParam().input), GetParam().message); }

const std::string kMissingMagic = "missing or invalid magic line: expected 'VEMCO DATA LOG,...'";
const std::string kInvalidEncoding = "invalid encoding: expected UTF-8";
const std::string kUnclosed = "quoted field is not closed before the physical line ending";

INSTANTIATE_TEST_SUITE_P(
    Texts, FormatErrors,
    ::testing::Values(
        ErrorCase{"EmptyInput", "", kMissingMagic},
        ErrorCase{"OnlyLineEnds", "\n\r\n\n", kMissingMagic},
        ErrorCase{"LowerCaseMagic", "vemco data log,1\n", kMissingMagic},
        ErrorCase{"QuotedMagic", "\"VEMCO DATA LOG\",1\n", kMissingMagic},
        ErrorCase{"ShortFirstLine", "VEMCO DATA LO\n", kMissingMagic},
        ErrorCase{"OtherCsvFirst", "Date and Time (UTC),Receiver\nVEMCO DATA LOG\n", kMissingMagic},
        ErrorCase{"UnclosedQuoteOnMagic", "VEMCO DATA LOG,\"2.0\n", "bad row at line 1: " + kUnclosed},
        ErrorCase{"BomOnLaterLine", log_with("A_DESC,x\n\xEF\xBB\xBF" "A,1\n"),
                  "invalid schema block: UTF-8 BOM is only allowed on the first non-empty logical line"},
        ErrorCase{"InvalidUtf8OnMagic", "VEMCO DATA LOG,\xC3\x28\n", kInvalidEncoding},
        ErrorCase{"InvalidUtf8OnUndeclaredLine", log_with("NOPE,\xFF\n"), kInvalidEncoding},
        ErrorCase{"OverlongUtf8", log_with("A_DESC,x\nA,\xC0\xAF\n"), kInvalidEncoding},
        ErrorCase{"Utf16Surrogate", log_with("A_DESC,x\nA,\xED\xA0\x80\n"), kInvalidEncoding},
        ErrorCase{"UnclosedQuoteAfterBlankLine", "VEMCO DATA LOG\n\nA_DESC,x\nA,\"open\n",
                  "bad row at line 3: " + kUnclosed},
        ErrorCase{"UnclosedQuoteOnDeclaration", log_with("A_DESC,\"x\n"), "bad row at line 2: " + kUnclosed},
        ErrorCase{"InvalidQuotedTypeOnDeclaration", log_with("\"A_DESC\"x,y\n"),
                  "bad row at line 2: invalid quoted record-type field"},
        ErrorCase{"InvalidQuotedTypeOnDataLine", log_with("A_DESC,x\n\"A\" ,1\n"),
                  "bad row at line 3: invalid quoted record-type field"},
        ErrorCase{"DuplicateDeclaration", log_with("DET_DESC,a\nDET,1\nDET_DESC,b\n"),
                  "invalid schema block: duplicate schema declaration for record type DET"},
        ErrorCase{"MorePopulatedCells", log_with("A_DESC,a,b,c\nA,1,2,3,4\n"),
                  "bad row at line 3: row has more populated columns (4) than schema (3)"},
        ErrorCase{"LaterPopulatedCell", log_with("A_DESC,a,b\nA,1,,,,x\n"),
                  "bad row at line 3: row has more populated columns (5) than schema (2)"},
        ErrorCase{"CellForTypeWithoutColumns", log_with("A_DESC\nA\nA,x\n"),
                  "bad row at line 4: row has more populated columns (1) than schema (0)"},
        ErrorCase{"QuotedRowWithTooManyCells", log_with("A_DESC,a\nA,\"1,2\",\"3\"\n"),
                  "bad row at line 3: row has more populated columns (2) than schema (1)"},
        ErrorCase{"TruncatedInsideQuotedField", log_with("A_DESC,a,b\nA,1,2\nA,\"unfinish"),
                  "bad row at line 4: " + kUnclosed},
        ErrorCase{"TruncatedInsideUtf8Sequence", log_with("A_DESC,a\nA,caf\xC3"), kInvalidEncoding}),
    [](const auto& info) { return info.param.name; });

// Delivers its text on the first read and fails on each later one, which puts the failure in the
// middle of the input, after data has already arrived.
class FailingReader final : public ByteReader {
 public:
  explicit FailingReader(std::string_view first) : first_(first) {}
  std::expected<std::size_t, std::string> read(std::span<char> buffer) override {
    if (done_) return std::unexpected(std::string("device went away"));
    done_ = true;
    // Whatever does not fit the buffer is dropped, because the next call already fails. The text
    // should therefore be shorter than one read.
    const std::size_t n = std::min(buffer.size(), first_.size());
    std::copy_n(first_.data(), n, buffer.data());
    return n;
  }

 private:
  // Borrowed, not copied: the text must outlive the reader. The constant used below lives for the
  // whole program.
  std::string_view first_;
  bool done_ = false;
};

TEST(LineEngine, ReadFailureIsAnIoErrorWithTheSystemText) {
  // The magic line arrives complete before the failure, so the result cannot be confused with a
  // missing magic line.
  FailingReader reader(kMagic);
  auto parsed = parser::parse_reader(reader, "x.csv", ParseOptions::standard(), false);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().message(), "I/O error: device went away");
  EXPECT_EQ(parsed.error().code(), "io");
}

TEST(LineEngine, ErrorKindsHaveStableCodes) {
  // The code names the kind of error without its details, so callers can branch on it while the
  // message carries the line number and the text.
  EXPECT_EQ(FcsvError::bad_row(3, "x").code(), "bad_row");
  EXPECT_EQ(FcsvError::invalid_schema("x").code(), "invalid_schema");
  EXPECT_EQ(FcsvError::unsupported_extension().message(), "unsupported receiver-log extension: expected .csv");
  EXPECT_EQ(FcsvError::sink("full").message(), "record batch sink error: full");
}

TEST(LineEngine, MagicLineOfExactlyTheMagicTextHasEmptyProducerFields) {
  // The input has neither a comma nor a line end: a last line without a terminator is still read,
  // and absent producer fields become empty strings.
  auto log = parse_text("VEMCO DATA LOG");
  ASSERT_TRUE(log) << log.error().message();
  EXPECT_EQ(log->format_version, "");
  EXPECT_EQ(log->fathom_connect, "");
  EXPECT_EQ(log->vdatapi, "");
  EXPECT_TRUE(log->tables.empty());
}

TEST(LineEngine, ProducerFieldsAreKeptUntrimmedAndUnquoted) {
  // The doubled quotes inside the quoted field stand for one quote each, giving fc,"x" with its
  // comma kept. Blanks around 2.0 survive, while the carriage return before the line end does not
  // become part of "vd".
  auto log = parse_text("\xEF\xBB\xBFVEMCO DATA LOG, 2.0 ,\"fc,\"\"x\"\"\",vd\r\n");
  ASSERT_TRUE(log) << log.error().message();
  EXPECT_EQ(log->format_version, " 2.0 ");
  EXPECT_EQ(log->fathom_connect, "fc,\"x\"");
  EXPECT_EQ(log->vdatapi, "vd");
}

TEST(LineEngine, LinesAreCountedAfterBlankLinesAreDropped) {
  // Physical line 5 is logical line 3 (two blank lines, one of them CR LF).
  EXPECT_EQ(error_of("VEMCO DATA LOG\n\r\nA_DESC,a\n\nA,1,2\n"),
            "bad row at line 3: row has more populated columns (2) than schema (1)");
}

TEST(LineEngine, OneCarriageReturnIsRemovedAndAnyOtherIsData) {
  // A single carriage return belongs to the line end, so "x" followed by two keeps one. A return
  // inside a cell, as in the second row, does not end the line. The last row repeats the check
  // with a quoted cell.
  auto log = parse_text(log_with("A_DESC,a,b\r\nA,1,x\r\r\nA,2\ry,z\nA,\"3\",w\r\r\n"));
  ASSERT_TRUE(log) << log.error().message();
  EXPECT_EQ(testing::column_texts(*log, "A", "b"), (std::vector<std::optional<std::string>>{"x\r", "z", "w\r"}));
  EXPECT_EQ(testing::column_texts(*log, "A", "a"), (std::vector<std::optional<std::string>>{"1", "2\ry", "3"}));
}

TEST(LineEngine, RecordTypeLinesAreIgnoredAnywhereAndNotCounted) {
  // Three spellings must be skipped: with blanks around the name, plain, and quoted. The magic
  // line is left out of total_lines too, which leaves two.
  const std::string text = log_with(" RECORD TYPE ,FIELD\nA_DESC,a\nRECORD TYPE,x,y,z\n\"RECORD TYPE\",1\nA,1\n");
  MemoryReader reader(text);
  auto parsed = parser::parse_reader(reader, "x.csv", ParseOptions::standard(), true);
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->profile.total_lines, 2u);  // the declaration and the data line
  EXPECT_EQ(parsed->profile.schema_rows, 1u);
  EXPECT_EQ(parsed->profile.data_rows, 1u);
  EXPECT_EQ(parsed->log.tables.at("A").total_rows, 1u);
}

TEST(LineEngine, LinesOfUndeclaredTypesAreIgnoredWhateverElseIsWrongWithThem) {
  // The first two A lines come before the declaration, so A is still unknown there and neither the
  // open quote nor the extra cells matter. B is not declared at all. The result is one table with
  // one row.
  auto log = parse_text(log_with("A,\"never closed\nA,1,2,3,4,5\nA_DESC,a\nA,ok\nB,\"also open\n"));
  ASSERT_TRUE(log) << log.error().message();
  EXPECT_EQ(testing::column_texts(*log, "A", "a"), (std::vector<std::optional<std::string>>{"ok"}));
  EXPECT_EQ(log->tables.size(), 1u);
}

TEST(LineEngine, DeclarationsDropTrailingEmptyNamesOnly) {
  // An empty name between two others stays, because dropping it would shift the columns after it.
  // The two empty names at the end go, leaving "a", "" and "b".
  auto log = parse_text(log_with("A_DESC,a,,b,,\n\"B_DESC\",x\n"));
  ASSERT_TRUE(log) << log.error().message();
  const auto& fields = log->tables.at("A").schema->fields;
  ASSERT_EQ(fields.size(), 3u);
  EXPECT_EQ(fields[0].name, "a");
  EXPECT_EQ(fields[1].name, "");
  EXPECT_EQ(fields[2].name, "b");
  EXPECT_EQ(log->tables.at("B").schema->fields.size(), 1u);  // a quoted declaration is accepted
}

TEST(LineEngine, QuotedRecordTypeMatchesItsDeclaration) {
  // The type is A"B. Quoted, its inner quote is doubled; unquoted, as in the last row, the quote
  // is an ordinary character because it does not open the field. The row without cells reads as
  // null.
  auto log = parse_text(log_with("\"A\"\"B_DESC\",a\n\"A\"\"B\",1\n\"A\"\"B\"\nA\"B,2\n"));
  ASSERT_TRUE(log) << log.error().message();
  ASSERT_EQ(log->tables.count("A\"B"), 1u);
  EXPECT_EQ(testing::column_texts(*log, "A\"B", "a"), (std::vector<std::optional<std::string>>{"1", std::nullopt, "2"}));
}

TEST(LineEngine, MagicLineMayCarryAByteOrderMarkOnly) {
  EXPECT_TRUE(parse_text("\xEF\xBB\xBFVEMCO DATA LOG,1\n"));
  // The mark alone leaves an empty magic line.
  EXPECT_EQ(error_of("\xEF\xBB\xBF\n"), kMissingMagic);
}

TEST(LineEngine, LinesOfMoreThanAMebibyteAreReadAlike) {
  // Longer than the 1,048,576 bytes of a mebibyte, so each row built from it exceeds that length.
  // A plain and a quoted row are both tried, as are the column and encoding errors.
  const std::string big(1'500'000, 'x');
  auto log = parse_text(log_with("A_DESC,a,b\nA," + big + ",1\nA,\"" + big + "\",\"2,3\"\n"));
  ASSERT_TRUE(log) << log.error().message();
  EXPECT_EQ(testing::column_texts(*log, "A", "a"), (std::vector<std::optional<std::string>>{big, big}));
  EXPECT_EQ(testing::column_texts(*log, "A", "b"), (std::vector<std::optional<std::string>>{"1", "2,3"}));
  EXPECT_EQ(error_of(log_with("A_DESC,a\nA," + big + ",1\n")),
            "bad row at line 3: row has more populated columns (2) than schema (1)");
  // The bad byte is the last one of the line, so a check that stopped early on a long line would
  // miss it.
  EXPECT_EQ(error_of(log_with("A_DESC,a\nA," + big + "\xFF\n")), "invalid encoding: expected UTF-8");
}

TEST(LineEngine, SplitRecordFollowsCsvQuoting) {
  using Fields = std::vector<std::string>;
  // A quote in the middle of an unquoted field is plain text, and two commas in a row give an
  // empty field.
  EXPECT_EQ(parser::split_record("a,\"b,c\",\"d\"\"e\",,x\"y"), (Fields{"a", "b,c", "d\"e", "", "x\"y"}));
  // Text after a closing quote is joined to the field here. The record-type field of a line is
  // stricter and reports such text as an error.
  EXPECT_EQ(parser::split_record("\"ab\"cd,e"), (Fields{"abcd", "e"}));
  EXPECT_EQ(parser::split_record("a,"), (Fields{"a", ""}));
  EXPECT_EQ(parser::split_record(" "), (Fields{" "}));
  // A trailing comma yields one more empty field and a lone blank is a field of its own, but a
  // line with nothing in it is an error and not a list of one empty field.
  auto empty = parser::split_record("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "invalid schema block: empty csv line");
}

TEST(LineEngine, ColumnValueTakesTheFirstColumnOfThatNameTrimmed) {
  const std::vector<std::string> columns = {"Model", "Serial Number", "Model"};
  EXPECT_EQ(parser::column_value(columns, std::vector<std::string>{" VR2W \t", "1", "other"}, "Model"), "VR2W");
  // The first "Model" column decides even when it is blank: the later "other" is not used as a
  // fallback.
  EXPECT_EQ(parser::column_value(columns, std::vector<std::string>{"  ", "1", "other"}, "Model"), std::nullopt);
  // A row shorter than the columns has no value at that position, which gives the same result as
  // an unknown name.
  EXPECT_EQ(parser::column_value(columns, std::vector<std::string>{"a"}, "Serial Number"), std::nullopt);
  EXPECT_EQ(parser::column_value(columns, std::vector<std::string>{"a", "b"}, "Missing"), std::nullopt);
}

TEST(LineEngine, OptionsAreClamped) {
  // The arguments count KiB, MiB and rows. Zero is raised to the minimum of 1 in each, so the
  // getters return 1,024 bytes, 1,048,576 bytes and one row.
  const auto low = ParseOptions::make(0, 0, 0);
  EXPECT_EQ(low.read_chunk_bytes(), 1'024u);
  EXPECT_EQ(low.table_byte_limit(), 1'048'576u);
  EXPECT_EQ(low.table_row_target(), 1u);
  // The clamp has to come before the conversion to bytes, since multiplying the largest 64-bit
  // value would wrap around. The caps are 65,536 KiB, 1,024 MiB and ten million rows.
  const auto high = ParseOptions::make(UINT64_MAX, UINT64_MAX, UINT64_MAX);
  EXPECT_EQ(high.read_chunk_bytes(), 65'536u * 1'024u);
  EXPECT_EQ(high.table_byte_limit(), 1'024u * 1'048'576u);
  EXPECT_EQ(high.table_row_target(), 10'000'000u);
  const auto standard = ParseOptions::standard();
  // In the units of make, the standard options are 512 KiB, 8 MiB and 65,536 rows.
  EXPECT_EQ(standard.read_chunk_bytes(), 524'288u);
  EXPECT_EQ(standard.table_byte_limit(), 8'388'608u);
  EXPECT_EQ(standard.table_row_target(), 65'536u);
}

}  // namespace
}  // namespace corv::fcsv
