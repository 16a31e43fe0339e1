// Header facts of a log: which rows feed which fact, trimming, counts, and the DET fallbacks; the
// streaming parse and the whole-file parse agree.
#include "test_support.h"

namespace corv::fcsv {
namespace {

// Declarations only, without a single data row. The rows in the tests below list their cells in
// this column order, so a column inserted here moves every value after it.
constexpr std::string_view kDeclarations =
    "VEMCO DATA LOG,2.0.0,fc,vd\n"
    "DATA_SOURCE_FILE_DESC,File Name,UUID,Type,Size,State\n"
    "EVENT_INIT_DESC,Device Time (UTC),Model,Serial Number,External Time Zone,Firmware Version\n"
    "EVENT_OFFLOAD_DESC,Device Time (UTC),External Time (UTC),PPM Total Accepted Detections,"
    "HR Total Accepted Detections,Memory Remaining (%),Battery Remaining (%)\n"
    "DET_DESC,Device Time (UTC),Model,Serial Number,Full ID\n";

std::string log_with(std::string_view rows) { return std::string(kDeclarations) + std::string(rows); }

// Accepts and discards every batch, so a summary from the streaming parse cannot depend on rows
// being kept.
class DropSink final : public RecordBatchSink {
 public:
  std::expected<void, FcsvError> accept(std::string, RecordBatch, std::vector<std::uint64_t>) override { return {}; }
};

// The summary of every parse form; fails the test when they differ.
InspectionSummary summary_of(const std::string& text, ParseOptions options = ParseOptions::standard()) {
  auto whole = testing::parse_text(text, options);
  EXPECT_TRUE(whole) << whole.error().message();
  // Each parse gets a reader of its own, so each starts at the beginning of the text.
  MemoryReader reader(text);
  DropSink sink;
  auto streamed = parser::parse_into_sink(reader, "x.csv", options, sink);
  EXPECT_TRUE(streamed) << streamed.error().message();
  MemoryReader counted_reader(text);
  auto counted = parser::parse_reader(counted_reader, "x.csv", options, false, parser::Retention::counts);
  EXPECT_TRUE(counted) << counted.error().message();
  // ASSERT macros need a function that returns void, so the checks above only record a failure.
  // This return keeps the code below from dereferencing a result that holds an error.
  if (!whole || !streamed || !counted) return {};
  EXPECT_EQ(whole->summary, streamed->summary);
  EXPECT_EQ(whole->summary, counted->log.summary);
  return whole->summary;
}

// Source and init facts come from the first row of their type, offload facts from the last. The
// two rows of each type differ in the cells checked, so taking the wrong row shows up.
TEST(Summary, FirstSourceAndInitRowsLastOffloadRow) {
  const auto s = summary_of(log_with(
      "DATA_SOURCE_FILE, a.vdat ,u-1,x,1024,ORIGINAL\n"
      "DATA_SOURCE_FILE,b.vdat,u-2,x,7,ORIGINAL\n"
      "EVENT_INIT,2024-01-01 00:00:00,VR2AR,\"555,438\",\"(UTC+01:00) Amsterdam, Berlin\",3.6.0\n"
      "EVENT_INIT,2024-02-01 00:00:00,OTHER,1,UTC,9\n"
      "EVENT_OFFLOAD,2024-03-01 00:00:00,2024-03-01 00:00:05,10,20,84.0,88.8\n"
      "EVENT_OFFLOAD,2024-04-01 00:00:00,2024-04-01 00:00:05,+30,, ,\t91.5 \n"));
  EXPECT_EQ(s.source_filename, "a.vdat");
  EXPECT_EQ(s.source_uuid, "u-1");
  EXPECT_EQ(s.source_size_bytes, 1024u);
  // The quoted cells contain commas and must come back whole, without their quotes.
  EXPECT_EQ(s.receiver_model, "VR2AR");
  EXPECT_EQ(s.receiver_serial, "555,438");
  EXPECT_EQ(s.local_timezone, "(UTC+01:00) Amsterdam, Berlin");
  EXPECT_EQ(s.firmware_version, "3.6.0");
  EXPECT_EQ(s.init_device_time, "2024-01-01 00:00:00");
  EXPECT_EQ(s.offload_device_time, "2024-04-01 00:00:00");
  EXPECT_EQ(s.offload_external_time, "2024-04-01 00:00:05");
  // A leading plus sign is accepted, so +30 reads as 30.
  EXPECT_EQ(s.offload_ppm_count, 30u);
  EXPECT_EQ(s.offload_hr_count, std::nullopt);  // blank in the last row
  EXPECT_EQ(s.offload_memory_remaining_percent, std::nullopt);
  // The percentage is kept as text: the tab and the space around it are trimmed, but it is not
  // turned into a number.
  EXPECT_EQ(s.offload_battery_remaining_percent, "91.5");
}

// Model and serial fall back separately. The init row has a blank model, so that comes from DET,
// but its serial is present and wins over S-2. The first two DET rows have a blank model, one
// empty and one a single space, so the third supplies VR2W-3 and the later VR2W-4 is ignored.
TEST(Summary, ModelAndSerialFallBackToTheFirstNonBlankDetValues) {
  const auto s = summary_of(log_with(
      "EVENT_INIT,2024-01-01 00:00:00,,SER-INIT,UTC,1\n"
      "DET,t,,,A\n"
      "DET,t, ,S-2,A\n"
      "DET,t,VR2W-3,S-3,A\n"
      "DET,t,VR2W-4,S-4,A\n"),
      ParseOptions::make(1, 8, 2));  // the fallback rows lie in several batches
  EXPECT_EQ(s.receiver_model, "VR2W-3");
  EXPECT_EQ(s.receiver_serial, "SER-INIT");
}

TEST(Summary, WideDeclarationsGiveTheFactsOfTheFirstColumnOfEachName) {
  // The fact columns stand far along the declarations, named twice; the rows are read in batches
  // of three, the DET fallback in the fourth.
  std::string filler;
  for (int i = 0; i < 5'000; ++i) filler += ",c" + std::to_string(i);
  std::string text = "VEMCO DATA LOG\nDET_DESC" + filler + ",Model,Serial Number,Model,Serial Number\n" +
                     "EVENT_OFFLOAD_DESC" + filler + ",Device Time (UTC),Device Time (UTC)\n";
  // The 5,000 commas lead to the last filler column, which stays empty. The comma that opens the
  // next piece of text then moves to the first fact column.
  const std::string skip(5'000, ',');
  for (int r = 0; r < 11; ++r) {
    // The first ten long rows leave the first Model and Serial Number blank but fill the second
    // pair. Reading the second pair would give "later"; only the row for r = 10 has values in the
    // first.
    text += "DET" + skip + (r < 10 ? ",,,later,later" : ",VR2W, S-1 ,later,later") + "\n";
    text += "EVENT_OFFLOAD" + skip + ",o" + std::to_string(r) + ",later\n";
    text += "DET,1\n";  // a short row: no field at the fact columns
  }
  const auto s = summary_of(text, ParseOptions::make(1, 8, 3));
  EXPECT_EQ(s.receiver_model, "VR2W");
  EXPECT_EQ(s.receiver_serial, "S-1");
  // Eleven offload rows are written, o0 to o10, and the last one wins.
  EXPECT_EQ(s.offload_device_time, "o10");
}

// Declarations alone set no fact, so the summary must equal a default one in every field.
TEST(Summary, FactsOfLogWithoutTheirRecordTypesAreAbsent) {
  const auto s = summary_of(std::string(kDeclarations));
  EXPECT_EQ(s, InspectionSummary{});
}

// The early row does not make the parse fail, since summary_of checks for that, but its values are
// not picked up once the declaration follows.
TEST(Summary, RowsBeforeTheirDeclarationDoNotCount) {
  const auto s = summary_of(
      "VEMCO DATA LOG\nEVENT_OFFLOAD,x,1\nEVENT_OFFLOAD_DESC,Device Time (UTC),PPM Total Accepted Detections\n");
  EXPECT_EQ(s.offload_device_time, std::nullopt);
  EXPECT_EQ(s.offload_ppm_count, std::nullopt);
}

// An empty value means the cell must give no count at all, which differs from a count of zero.
struct CountCase {
  const char* cell;
  std::optional<std::uint64_t> value;
};

class Counts : public ::testing::TestWithParam<CountCase> {};

TEST_P(Counts, ReadAsUnsignedDecimalAfterTrimming) {
  // The cell lands in the fourth column, Size. It is inserted unescaped, so a case that contains a
  // comma has to bring its own quotes.
  const auto s = summary_of(log_with("DATA_SOURCE_FILE,f,u,t," + std::string(GetParam().cell) + ",s\n"));
  EXPECT_EQ(s.source_size_bytes, GetParam().value) << GetParam().cell;
}

// The largest 64-bit value is accepted and the next number is not. Wrapping arithmetic would turn
// that one into 0 and the 21-digit one into 7766279631452241920, so overflow has to be detected.
// Signs other than a plus, fractions, and spaces or commas between digits give no count either.
INSTANTIATE_TEST_SUITE_P(Cells, Counts,
                         ::testing::Values(CountCase{" +42 ", 42}, CountCase{"0", 0},
                                           CountCase{"18446744073709551615", UINT64_MAX},
                                           CountCase{"18446744073709551616", std::nullopt},
                                           CountCase{"100000000000000000000", std::nullopt},
                                           CountCase{"4.2", std::nullopt}, CountCase{"-1", std::nullopt},
                                           CountCase{"+", std::nullopt}, CountCase{"1 024", std::nullopt},
                                           CountCase{"\"1,024\"", std::nullopt}, CountCase{"", std::nullopt}));

// The white space here takes several bytes per character, so trimming single bytes would not be
// enough. The UUID cell holds nothing else and becomes absent instead of an empty string. A hex
// escape takes in every hex digit after it, so a name starting with a letter from a to f would
// need a split literal.
TEST(Summary, TextsAreTrimmedOfUnicodeWhiteSpace) {
  const auto s = summary_of(log_with("DATA_SOURCE_FILE,\xC2\xA0name\xE3\x80\x80,\xE2\x80\x83,t,1,s\n"));
  EXPECT_EQ(s.source_filename, "name");
  EXPECT_EQ(s.source_uuid, std::nullopt);
}

}  // namespace
}  // namespace corv::fcsv
