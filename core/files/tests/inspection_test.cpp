/*
 * Feeds log text held in memory to inspect_window and the helpers read_csv_record and
 * is_receiver_log_file_name. A window is either one part, the whole file, or a head and a tail
 * that are first cut to whole lines. The magic line must be the first record; after that, the
 * _DESC lines declare the columns by which later rows are read. Each log yields trimmed facts
 * about the receiver together with the raw cells of the rows they rest on. The small helpers pass
 * a window without a tail, and the framing tests at the end build both parts themselves.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/files/inspection.h"

namespace {

using namespace corv::files;
using namespace corv::files::inspection;

// The UTF-8 byte order mark, accepted at the very start of a log and refused at the start of a
// later line.
constexpr const char* kBom = "\xEF\xBB\xBF";

// Declarations as an export writes them (padded with empty trailing fields).
const std::string kHeader = std::string(kBom) +
                            "VEMCO DATA LOG,2.0.0,fathom_connect-4.8.3,vdatapi-14.12.8,,,,\r\n"
                            "RECORD TYPE,FIELD,FIELD,FIELD,FIELD,FIELD,FIELD,FIELD\r\n"
                            "DATA_SOURCE_FILE_DESC,File Name,UUID,Type,Size,State,,\r\n"
                            "DET_DESC,Device Time (UTC),Model,Serial Number,Full ID,,,\r\n"
                            "EVENT_INIT_DESC,Device Time (UTC),Model,Serial Number,Firmware Version,External Time Zone,,\r\n"
                            "EVENT_OFFLOAD_DESC,Device Time (UTC),External Time (UTC),Serial Number,"
                            "PPM Total Accepted Detections,HR Total Accepted Detections,Memory Remaining (%),"
                            "Battery Remaining (%)\r\n";

// No tail means that the bytes are the whole file, so a last line without a line end is still
// read.
std::expected<InspectionResult, std::string> inspect_small(const std::string& bytes) {
  return inspect_window(InspectionWindow{bytes, std::nullopt});
}

InspectionResult inspect_ok(const std::string& bytes) {
  auto result = inspect_small(bytes);
  // The error is streamed only when the check fails, so a good result is never asked for its
  // error. After a failure the default record lets the test run on and report its other
  // mismatches.
  EXPECT_TRUE(result) << result.error();
  return result ? *result : InspectionResult{};
}

// ---- failure texts ---------------------------------------------------------------------------

struct FailureCase {
  const char* name;
  std::string window;
  std::string text;
};

class InspectionFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(InspectionFailure, GivesItsText) {
  const auto result = inspect_small(GetParam().window);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), GetParam().text);
}

// Indexes count bytes from the start of the window: "VEMCO DATA LOG,1" and its line end take 17,
// so the bad byte is at 17. The length covers the bytes that still formed a valid prefix: E2 82
// gives 2, while ED may not be followed by A0 and gives 1. A sequence cut off by the end is called
// incomplete instead. Blank lines are passed over, so "ab" is the first record. The magic text
// must stand unquoted. In LaterBom the literal is split because "DE" would otherwise extend the
// hex escape.
INSTANTIATE_TEST_SUITE_P(
    Texts, InspectionFailure,
    ::testing::Values(
        FailureCase{"InvalidByte", "VEMCO DATA LOG,1\n\xFF\n",
                    "invalid UTF-8 in inspection window: invalid utf-8 sequence of 1 bytes from index 17"},
        FailureCase{"InvalidSecondByte", "VEMCO DATA LOG\nDET,\xE2\x82Z\n",
                    "invalid UTF-8 in inspection window: invalid utf-8 sequence of 2 bytes from index 19"},
        FailureCase{"Surrogate", "VEMCO DATA LOG\n\xED\xA0\x80\n",
                    "invalid UTF-8 in inspection window: invalid utf-8 sequence of 1 bytes from index 15"},
        FailureCase{"CutOffAtEnd", "VEMCO DATA LOG\nDET,\xF0\x9F\x98",
                    "invalid UTF-8 in inspection window: incomplete utf-8 byte sequence from index 19"},
        FailureCase{"NotALog", "Date and Time (UTC),Receiver,Transmitter\n2011-04-11 20:17:49,VR2W-109924,A69\n",
                    "invalid magic line: expected VEMCO DATA LOG"},
        FailureCase{"LowerCaseMagic", "vemco data log,1\n", "invalid magic line: expected VEMCO DATA LOG"},
        FailureCase{"ShortFirstLine", "\n\nab\nVEMCO DATA LOG\n", "invalid magic line: expected VEMCO DATA LOG"},
        FailureCase{"QuotedMagic", "\"VEMCO DATA LOG\",1\n", "invalid magic line: expected VEMCO DATA LOG"},
        FailureCase{"LaterBom", "VEMCO DATA LOG\nRECORD TYPE\n\xEF\xBB\xBF" "DET_DESC,Model\n",
                    "invalid BOM: UTF-8 BOM is only allowed at the start of the file"},
        FailureCase{"DuplicateDeclaration", "VEMCO DATA LOG\nDET_DESC,Model\nDET,x\nDET_DESC,Serial Number\n",
                    "invalid schema: duplicate schema declaration for record type DET"},
        FailureCase{"EmptyWindow", "", "missing magic line: no records in inspection window"},
        FailureCase{"OnlyLineEnds", "\n\r\n\r\r\n\n", "missing magic line: no records in inspection window"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(InspectionCsvRecord, LineWithoutRecordIsEmptyCsvLine) {
  // Line ends alone make no record, which is an error here and differs from a record with one
  // empty field.
  for (const char* line : {"", "\r", "\r\n"}) {
    const auto fields = read_csv_record(line);
    ASSERT_FALSE(fields);
    EXPECT_EQ(fields.error(), "empty csv line");
  }
}

TEST(InspectionCsvRecord, ReadsTheFirstRecordOfTheDialect) {
  struct Case {
    std::string line;
    std::vector<std::string> fields;
  };
  // A quote has meaning only as the first character of a field; elsewhere it is ordinary text. Two
  // trailing commas give two empty fields, so "a,b,," has four. For the quote left open, the
  // expected field ends in a line end that the input does not contain, which code using such a
  // field has to allow for.
  const std::vector<Case> cases = {
      {"a,b,,", {"a", "b", "", ""}},
      {" a , b ", {" a ", " b "}},                               // no trimming
      {"\"x,y\",\"say \"\"hi\"\"\",z", {"x,y", "say \"hi\"", "z"}},  // commas and doubled quotes
      {"a\"b,c", {"a\"b", "c"}},                                 // a quote inside a field is data
      {"\"ab\"cd,e", {"abcd", "e"}},                             // text after a closing quote is kept
      {"a,\"open", {"a", "open\n"}},                             // a quote left open runs to the end
      {"a,b\rc,d", {"a", "b"}},                                  // a CR ends the record
      {"\r\rx,y", {"x", "y"}},                                   // leading line ends are passed over
  };
  for (const auto& c : cases) {
    const auto fields = read_csv_record(c.line);
    ASSERT_TRUE(fields) << c.line;
    EXPECT_EQ(*fields, c.fields) << c.line;
  }
}

// ---- header facts --------------------------------------------------------------------------

TEST(InspectionFacts, ReadsEveryFactAndItsRawEvidence) {
  // The two offload rows differ in each cell read below, so a mix of both would show. The earlier
  // one has an HR count of 2 and the later one a blank, and the result must be blank rather than
  // 2.
  const std::string log = kHeader +
                          "DATA_SOURCE_FILE,VR2AR_546310.vrl, 9b6a-11 ,VRL, 1024 ,OK,,\r\n"
                          "DET,2023-01-01 00:00:01,VR2AR,546310,A69-1303-1,,,\r\n"
                          "EVENT_INIT,2023-01-01 00:00:00,VR2AR,546310,3.0.0,\"UTC-03:00\",,\r\n"
                          "EVENT_OFFLOAD,2023-02-01,2023-02-01 00:00:02,546310,10,2,95.5,80,\r\n"
                          "EVENT_OFFLOAD,2023-03-01,2023-03-01 00:00:03,546311,+20,,96,81\r\n";
  const InspectionResult r = inspect_ok(log);
  EXPECT_EQ(r.source_filename, "VR2AR_546310.vrl");
  // Facts lose the spaces around them, while the captured row further down keeps " 9b6a-11 " as it
  // stood in the file.
  EXPECT_EQ(r.source_uuid, "9b6a-11");
  EXPECT_EQ(r.source_size_bytes, 1024u);
  EXPECT_EQ(r.receiver_model, "VR2AR");
  EXPECT_EQ(r.receiver_serial, "546310");
  EXPECT_EQ(r.firmware_version, "3.0.0");
  EXPECT_EQ(r.local_timezone, "UTC-03:00");
  EXPECT_EQ(r.init_device_time, "2023-01-01 00:00:00");
  // The last EVENT_OFFLOAD row decides every offload fact, a blank cell included.
  EXPECT_EQ(r.offload_device_time, "2023-03-01");
  EXPECT_EQ(r.offload_external_time, "2023-03-01 00:00:03");
  EXPECT_EQ(r.offload_receiver_serial, "546311");
  EXPECT_EQ(r.offload_ppm_count, 20u);
  EXPECT_EQ(r.offload_hr_count, std::nullopt);
  EXPECT_EQ(r.offload_memory_remaining_percent, "96");
  EXPECT_EQ(r.offload_battery_remaining_percent, "81");

  ASSERT_TRUE(r.fathom_csv.producer);
  EXPECT_EQ(*r.fathom_csv.producer,
            (FathomCsvProducer{"VEMCO DATA LOG", "2.0.0", "fathom_connect-4.8.3", "vdatapi-14.12.8"}));
  // One entry per record type, not per row: the second EVENT_OFFLOAD row replaces the first. The
  // empty fields that pad the declarations name no column, so the DATA_SOURCE_FILE row has exactly
  // five keys.
  ASSERT_EQ(r.fathom_csv.records.size(), 4u);
  // Captured rows are raw, one key per distinct declared column.
  EXPECT_EQ(r.fathom_csv.records.at("DATA_SOURCE_FILE"),
            (CapturedRow{{"File Name", "VR2AR_546310.vrl"}, {"UUID", " 9b6a-11 "}, {"Type", "VRL"},
                         {"Size", " 1024 "}, {"State", "OK"}}));
  // The blank cell stays an empty string in the raw evidence, although the fact drawn from it is
  // absent.
  EXPECT_EQ(r.fathom_csv.records.at("EVENT_OFFLOAD").at("HR Total Accepted Detections"), "");
  EXPECT_EQ(r.fathom_csv.records.at("EVENT_OFFLOAD").at("Device Time (UTC)"), "2023-03-01");
  EXPECT_EQ(r.fathom_csv.records.at("DET").at("Full ID"), "A69-1303-1");
}

TEST(InspectionFacts, InitEventReplacesDetectionFactsAndLaterDetectionsFillGaps) {
  // The first detection gives model VR2W and serial 111. EVENT_INIT then replaces both, with a
  // blank model and 222. From there on detections fill only what is blank: the second has no model
  // and its 333 comes too late, and the third supplies VR2AR.
  const std::string log = kHeader +
                          "DET,t1,VR2W,111,A69-1,,,\n"
                          "EVENT_INIT,t0,,222,1.0,,,\n"
                          "EVENT_INIT,t9,VR2X,999,9.9,Z,,\n"  // only the first EVENT_INIT row counts
                          "DET,t2, ,333,A69-2,,,\n"
                          "DET,t3,VR2AR,444,A69-3,,,\n";
  const InspectionResult r = inspect_ok(log);
  EXPECT_EQ(r.receiver_model, "VR2AR");  // blank in EVENT_INIT and in the second DET row
  EXPECT_EQ(r.receiver_serial, "222");
  EXPECT_EQ(r.firmware_version, "1.0");
  EXPECT_EQ(r.init_device_time, "t0");
  // Capture follows its own rule: the first detection row is kept as evidence even though neither
  // its model nor its serial survives as a fact.
  EXPECT_EQ(r.fathom_csv.records.at("DET").at("Full ID"), "A69-1");  // the first detection row
  EXPECT_EQ(r.fathom_csv.records.at("EVENT_INIT").at("Serial Number"), "222");
}

TEST(InspectionFacts, ProducerFieldsAreTrimmedAndMissingOnesEmpty) {
  // The magic line alone is a valid log. Absent producer fields become empty strings rather than
  // missing values, and without declarations no row is captured.
  InspectionResult r = inspect_ok("VEMCO DATA LOG\n");
  EXPECT_EQ(*r.fathom_csv.producer, (FathomCsvProducer{"VEMCO DATA LOG", "", "", ""}));
  EXPECT_TRUE(r.fathom_csv.records.empty());

  // Spaces around the magic text and a leading byte order mark are both accepted, and the quoted
  // third field keeps its comma.
  r = inspect_ok(std::string(kBom) + "VEMCO DATA LOG , 2.0 ,\"a,b\"\n");
  EXPECT_EQ(*r.fathom_csv.producer, (FathomCsvProducer{"VEMCO DATA LOG", "2.0", "a,b", ""}));
}

TEST(InspectionFacts, SizeIsAnUnsignedDecimalCount) {
  struct Case {
    std::string cell;
    std::optional<std::uint64_t> size;
  };
  // Spaces around the number and a plus sign are allowed; a lone sign, a minus, a decimal point or
  // a thousands comma is not. The largest 64-bit value is accepted and the next one up is refused
  // instead of wrapping to 0. A refused cell only leaves the fact absent, and the inspection
  // itself still succeeds.
  const std::vector<Case> cases = {
      {" 1024 ", 1024},  {"+42", 42},   {"\"1,024\"", std::nullopt}, {"-1", std::nullopt},
      {"", std::nullopt}, {"+", std::nullopt}, {"4.2", std::nullopt},
      {"18446744073709551615", 18446744073709551615ULL}, {"18446744073709551616", std::nullopt},
  };
  for (const auto& c : cases) {
    // The cell is spliced in as the fourth column, Size, which is why the case with a comma brings
    // its own quotes.
    const InspectionResult r = inspect_ok(kHeader + "DATA_SOURCE_FILE,a.vrl,u,VRL," + c.cell + ",OK\n");
    EXPECT_EQ(r.source_size_bytes, c.size) << c.cell;
  }
}

TEST(InspectionFacts, DeclarationsGovernWhichRowsAreRead) {
  // The declaration names a time, a nameless column and Serial Number twice; only the empty names
  // at its end are dropped. The last row therefore maps "later", "gap", "first" and "second" to
  // three keys, and its two further cells have no column and are ignored. The row with a blank
  // record type is skipped even though its second field reads EVENT_OFFLOAD.
  const std::string log =
      "VEMCO DATA LOG\n"
      "EVENT_OFFLOAD,early,x\n"  // before its declaration: skipped
      "  RECORD TYPE  ,FIELD\n"
      "EVENT_OFFLOAD_DESC,Device Time (UTC),,Serial Number,Serial Number,,\n"
      ",EVENT_OFFLOAD,ignored\n"
      "EVENT_OFFLOAD,late\n"
      "EVENT_OFFLOAD,later,gap,first,second,extra,cells\n";
  const InspectionResult r = inspect_ok(log);
  EXPECT_EQ(r.offload_device_time, "later");
  EXPECT_EQ(r.offload_receiver_serial, "second");  // a repeated column keeps the later field
  EXPECT_EQ(r.fathom_csv.records.at("EVENT_OFFLOAD"),
            (CapturedRow{{"Device Time (UTC)", "later"}, {"", "gap"}, {"Serial Number", "second"}}));
}

TEST(InspectionFacts, WideDeclarationsGiveTheFactsOfTheRowsTheyName) {
  // Declarations of 10,000 columns read over many rows: later detections fill a blank model from
  // the last column of that name, the last offload row decides the offload facts, and rows of other
  // record types give nothing.
  std::string filler;
  // 9,996 filler columns plus the four named ones make DET_DESC 10,000 columns wide.
  for (int i = 0; i < 9'996; ++i) filler += ",c" + std::to_string(i);
  std::string log = "VEMCO DATA LOG\nDET_DESC,Model" + filler + ",Model,Serial Number,Full ID\n" +
                    "EVENT_OFFLOAD_DESC" + filler + ",Device Time (UTC),Serial Number\n" + "OTHER_DESC" + filler +
                    "\n";
  // One comma per filler column, so the cells that follow it in a row land on the named columns at
  // the end of the declaration.
  const std::string skip(9'996, ',');
  // "first" falls in the leading Model column, which the later one of the same name overrides, so
  // the model counts as blank and remains open for later detections.
  log += "DET,first" + skip + ",,,A69-1\n";
  for (int r = 0; r < 2'000; ++r) {
    // Row 1,500 is the only one in the loop with a model. The "DET,y" rows end after their first
    // cell, and their missing cells read as blank.
    log += r == 1'500 ? "DET,x" + skip + ",VR2W,,A69-2\n" : "DET,y\n";
    log += "OTHER,1\n";
    if (r % 20 == 0) log += "EVENT_OFFLOAD" + skip + ",o" + std::to_string(r) + ",S-" + std::to_string(r) + "\n";
  }
  // Has a time but no serial cell. The serial must become absent and not keep the value of an
  // earlier offload row.
  log += "EVENT_OFFLOAD" + skip + ",last\n";
  // The model is already VR2W by now, so VR2AR is ignored, but the serial has been blank in each
  // earlier detection and is taken from here.
  log += "DET,z" + skip + ",VR2AR,S-9,A69-3\n";
  const InspectionResult r = inspect_ok(log);
  EXPECT_EQ(r.receiver_model, "VR2W");
  EXPECT_EQ(r.receiver_serial, "S-9");
  EXPECT_EQ(r.offload_device_time, "last");
  EXPECT_EQ(r.offload_receiver_serial, std::nullopt);
  EXPECT_EQ(r.fathom_csv.records.at("DET").at("Model"), "");  // the first detection, its last Model
  EXPECT_EQ(r.fathom_csv.records.at("DET").at("Full ID"), "A69-1");
  // The 10,000 declared columns include Model twice, which leaves 9,999 distinct keys.
  EXPECT_EQ(r.fathom_csv.records.at("DET").size(), 9'999u);
  EXPECT_EQ(r.fathom_csv.records.at("EVENT_OFFLOAD").at("Device Time (UTC)"), "last");
  EXPECT_EQ(r.fathom_csv.records.at("EVENT_OFFLOAD").at("Serial Number"), "");
  EXPECT_FALSE(r.fathom_csv.records.contains("OTHER"));
}

TEST(InspectionFacts, ShortRowsGiveEmptyCells) {
  // Cells missing from the end of a row are treated like blank ones: the fact is absent, while the
  // raw row still lists each declared column.
  const InspectionResult r = inspect_ok(kHeader + "DATA_SOURCE_FILE,only.vrl\n");
  EXPECT_EQ(r.source_filename, "only.vrl");
  EXPECT_EQ(r.source_uuid, std::nullopt);
  EXPECT_EQ(r.fathom_csv.records.at("DATA_SOURCE_FILE").at("State"), "");
}

// ---- framing of a large file's window ----------------------------------------------------------

TEST(InspectionWindowFraming, PartsAreCutToWholeLines) {
  const std::string offload = "EVENT_OFFLOAD,t1,e1,s1,1,2,3,4\n";
  // The head ends inside a line, which is dropped; the tail starts inside one, which is dropped too.
  InspectionWindow window{kHeader + "EVENT_OFFLOAD,partial-head", std::string("artial-tail\n") + offload};
  auto r = inspect_window(window);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->offload_device_time, "t1");

  // A tail whose first byte ends a line is read whole.
  window.tail = "\n" + offload;
  // The leading line end proves that the row after it is complete, so only the empty piece before
  // it is cut away.
  r = inspect_window(window);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->offload_device_time, "t1");

  // A tail starting with a letter loses its first line even when it is complete.
  window.tail = offload;
  // Nothing in the tail itself shows whether its first line is whole. A reader that wants a row at
  // the very start of the tail must include the line end before it. The lost row is no error; its
  // facts are simply absent.
  r = inspect_window(window);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->offload_device_time, std::nullopt);
}

TEST(InspectionWindowFraming, HeadWithoutLineEndLeavesTheMagicLineToTheTail) {
  // The head has no line end, so nothing of it remains. In the tail "cut" is dropped as a partial
  // line, and the magic line then becomes the first record of the window.
  InspectionWindow window{std::string(1000, 'x'), "cut\nVEMCO DATA LOG,9\n"};
  auto r = inspect_window(window);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->fathom_csv.producer->format_version, "9");

  // Dropping "cut" now leaves the DET row first, and a magic line further down does not make up
  // for it.
  window.tail = "cut\nDET,1\nVEMCO DATA LOG,9\n";
  r = inspect_window(window);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "invalid magic line: expected VEMCO DATA LOG");
}

TEST(InspectionWindowFraming, UtfIndexCountsFromTheFramedPart) {
  // The tail loses "drop" and its line end, which leaves "ok" and a line end, 3 bytes, before the
  // lone C3. The reported index is thus 3, neither the position in the original tail nor one that
  // counts the head. The end of the tail is not cut, so an unfinished last line is still checked.
  const InspectionWindow window{"VEMCO DATA LOG\n", std::string("drop\nok\n\xC3")};
  const auto r = inspect_window(window);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "invalid UTF-8 in inspection window: incomplete utf-8 byte sequence from index 3");
}

// ---- file names -----------------------------------------------------------------------------

TEST(InspectionFileName, AcceptsCsvInAnyAsciiCase) {
  // A trailing slash or "." is passed over and the component before it is judged, so "a.csv/" and
  // "x/a.csv/." are accepted, but ".." is not resolved and fails. A name may consist of the
  // extension alone. Bytes that are not valid UTF-8 rule a name out even when it ends in .csv.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"logs/VR2AR_1.csv", true}, {"a.CSV", true},      {"a.CsV", true},       {".csv", true},
      {"dir/.csv", true},         {"a.csv/", true},     {"a.csv.bak", false},  {"csv", false},
      {"a.cs", false},            {"a_csv", false},     {"", false},           {"/", false},
      {"a.csv/..", false},        {".", false},         {"x/a.csv/.", true},   {"bad\xFF.csv", false},
  };
  for (const auto& [name, expected] : cases) {
    EXPECT_EQ(is_receiver_log_file_name(name), expected) << name;
  }
}

}  // namespace
