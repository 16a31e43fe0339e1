/*
 * Pins the JSON form of the inspection and diagnostic records: key order, null handling, accepted
 * shapes and the exact refusal texts. Values are written with pretty_json, compact_json or
 * to_value and read back with from_slice or from_value, then compared as whole records. Refusals
 * run through one table in which a type name selects the record to decode. The records differ in
 * strictness: InspectionResult fills what is absent with defaults, while the others have required
 * fields.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/files/inspection_records.h"
#include "core/json/codec.h"
#include "core/json/parse.h"

namespace {

using namespace corv::files;
using corv::json::Value;

// Returns the refusal text, or the word "decoded" when the value was accepted. A case that should
// have been refused then fails with a readable mismatch instead of an access to a missing error.
template <class T>
std::string decode_failure(const std::string& text) {
  const auto decoded = corv::json::from_value<T>(Value::parse(text));
  return decoded ? std::string("decoded") : decoded.error().display();
}

// Sets each field to something other than its default, so a field lost in either direction breaks
// the equality check. The size is the largest 64-bit unsigned number, which neither a signed
// integer nor a double holds exactly, and the count of 0 must stay distinct from null. Record
// types and columns are added out of order, "b" before "B", to make the sorted output visible. The
// cells " 1 " and "+42" are raw text that must come back unchanged.
InspectionResult full_result() {
  InspectionResult r;
  r.source_filename = "VR2AR_546310_20230504_1.vrl";
  r.source_size_bytes = 18446744073709551615ULL;
  r.receiver_model = "VR2AR";
  r.receiver_serial = "546310";
  r.offload_receiver_serial = "546310";
  r.firmware_version = "3.0.0";
  r.source_uuid = "9b6a";
  r.local_timezone = "UTC-03:00";
  r.init_device_time = "2023-01-01 00:00:00";
  r.offload_device_time = "2023-05-04 10:00:00.5";
  r.offload_external_time = "2023-05-04 10:00:01";
  r.offload_ppm_count = 0;
  r.offload_hr_count = 12;
  r.offload_memory_remaining_percent = "97.5";
  r.offload_battery_remaining_percent = "88";
  r.fathom_csv.producer = FathomCsvProducer{"VEMCO DATA LOG", "2.0.0", "fc", "vd"};
  r.fathom_csv.records["EVENT_OFFLOAD"] = {{"b", " 1 "}, {"B", ""}};
  r.fathom_csv.records["DET"] = {{"Model", "VR2AR"}};
  r.fathom_csv.records["DATA_SOURCE_FILE"] = {{"Size", "+42"}};
  return r;
}

TEST(InspectionResultJson, DefaultIsWrittenWithNullFactsAndReadsBack) {
  // Text output follows the order of the fields and writes absent facts as null rather than
  // leaving them out. The empty record map is printed as {} on one line, and no line end follows
  // the last brace.
  const auto text = corv::json::pretty_json(InspectionResult{});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "{\n"
            "  \"source_filename\": null,\n"
            "  \"source_size_bytes\": null,\n"
            "  \"receiver_model\": null,\n"
            "  \"receiver_serial\": null,\n"
            "  \"offload_receiver_serial\": null,\n"
            "  \"firmware_version\": null,\n"
            "  \"source_uuid\": null,\n"
            "  \"local_timezone\": null,\n"
            "  \"init_device_time\": null,\n"
            "  \"offload_device_time\": null,\n"
            "  \"offload_external_time\": null,\n"
            "  \"offload_ppm_count\": null,\n"
            "  \"offload_hr_count\": null,\n"
            "  \"offload_memory_remaining_percent\": null,\n"
            "  \"offload_battery_remaining_percent\": null,\n"
            "  \"fathom_csv\": {\n"
            "    \"producer\": null,\n"
            "    \"records\": {}\n"
            "  }\n"
            "}");
  const auto back = corv::json::from_slice<InspectionResult>(*text);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, InspectionResult{});
}

TEST(InspectionResultJson, FullResultRoundTripsThroughTextAndValue) {
  const InspectionResult r = full_result();
  const auto text = corv::json::pretty_json(r);
  ASSERT_TRUE(text);
  // Captured record types and their columns in ascending byte order; upper case before lower case.
  const auto data_source = text->find("\"DATA_SOURCE_FILE\"");
  const auto det = text->find("\"DET\"");
  const auto offload = text->find("\"EVENT_OFFLOAD\"");
  EXPECT_LT(data_source, det);
  EXPECT_LT(det, offload);
  // "B" is byte 0x42 and "b" is 0x62, so the upper-case column comes first although it was added
  // second.
  EXPECT_LT(text->find("\"B\": \"\""), text->find("\"b\": \" 1 \""));
  EXPECT_NE(text->find("18446744073709551615"), std::string::npos);

  const auto from_text = corv::json::from_slice<InspectionResult>(*text);
  ASSERT_TRUE(from_text) << from_text.error().display();
  EXPECT_EQ(*from_text, r);

  const auto value = corv::json::to_value(r);
  ASSERT_TRUE(value);
  // The text form starts with source_filename instead, so the two forms agree in content but not
  // in key order.
  EXPECT_EQ(value->begin().key(), "fathom_csv");  // value trees hold their keys in byte order
  // The zero must be held as an unsigned number, the same kind that lets the maximum size pass
  // through a value tree without loss.
  EXPECT_TRUE((*value)["offload_ppm_count"].is_number_unsigned());
  const auto from_value = corv::json::from_value<InspectionResult>(*value);
  ASSERT_TRUE(from_value);
  EXPECT_EQ(*from_value, r);
}

TEST(InspectionResultJson, MissingKeysAndTrailingElementsTakeDefaults) {
  // An object may omit any key, and an array stands for the fields by position and may stop early.
  // Null counts as absent for the optional facts, so all four texts give the default record.
  for (const char* text : {"{}", "[]", "[null, null]", "{\"receiver_serial\": null}"}) {
    const auto decoded = corv::json::from_value<InspectionResult>(Value::parse(text));
    ASSERT_TRUE(decoded) << text << ": " << decoded.error().display();
    EXPECT_EQ(*decoded, InspectionResult{}) << text;
  }
  // Position one is source_filename and position two source_size_bytes, so reordering the fields
  // would change what an existing array means.
  const auto partial = corv::json::from_value<InspectionResult>(Value::parse("[\"a.vrl\", 7]"));
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->source_filename, "a.vrl");
  EXPECT_EQ(partial->source_size_bytes, 7u);
}

// `record` names the type to decode, `json` is the input and `message` the complete expected text,
// since the tests compare the wording exactly.
struct Refusal {
  const char* record;
  const char* json;
  const char* message;
};

class RecordRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(RecordRefusal, GivesTheMappingText) {
  const Refusal& c = GetParam();
  const std::string record = c.record;
  // The type is a template argument and has to be fixed at compile time, hence one line per
  // record. A name that matches none leaves this string empty, so a misspelled case fails rather
  // than passing unnoticed.
  std::string got;
  if (record == "InspectionResult") got = decode_failure<InspectionResult>(c.json);
  if (record == "FathomCsvResult") got = decode_failure<FathomCsvResult>(c.json);
  if (record == "FathomCsvProducer") got = decode_failure<FathomCsvProducer>(c.json);
  if (record == "StructuredIssueWire") got = decode_failure<StructuredIssueWire>(c.json);
  if (record == "DiagnosticWire") got = decode_failure<DiagnosticWire>(c.json);
  if (record == "DiagnosticSeverity") got = decode_failure<DiagnosticSeverity>(c.json);
  EXPECT_EQ(got, c.message);
}

// InspectionResult has 16 fields, so 15 nulls, one fathom_csv object and a further 1 make the
// refused length 17. Null is fine for its optional facts but not for fathom_csv. FathomCsvResult
// needs `records` yet may omit `producer` as an object key; its array form needs both elements.
// Counts accept neither -1 nor 1.0, and severity names are matched by case. For arrays that are
// too short the text names the record and its full length; for those too long it only asks for
// fewer elements.
INSTANTIATE_TEST_SUITE_P(
    Cases, RecordRefusal,
    ::testing::Values(
        Refusal{"InspectionResult", "{\"fathom_csv\": null}", "invalid type: null, expected struct FathomCsvResult"},
        Refusal{"InspectionResult", "{\"receiver\": \"x\"}",
                "unknown field `receiver`, expected one of `source_filename`, `source_size_bytes`, `receiver_model`, "
                "`receiver_serial`, `offload_receiver_serial`, `firmware_version`, `source_uuid`, `local_timezone`, "
                "`init_device_time`, `offload_device_time`, `offload_external_time`, `offload_ppm_count`, "
                "`offload_hr_count`, `offload_memory_remaining_percent`, `offload_battery_remaining_percent`, "
                "`fathom_csv`"},
        Refusal{"InspectionResult", "[null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,{\"records\": {}},1]",
                "invalid length 17, expected fewer elements in array"},
        Refusal{"InspectionResult", "{\"source_size_bytes\": -1}", "invalid value: integer `-1`, expected u64"},
        Refusal{"InspectionResult", "{\"offload_hr_count\": 1.0}", "invalid type: floating point `1.0`, expected u64"},
        Refusal{"InspectionResult", "{\"source_uuid\": 5}", "invalid type: integer `5`, expected a string"},
        Refusal{"InspectionResult", "{\"fathom_csv\": {\"records\": {\"DET\": [1]}}}",
                "invalid type: sequence, expected a map"},
        Refusal{"InspectionResult", "{\"fathom_csv\": {\"records\": {\"DET\": {\"Model\": 1}}}}",
                "invalid type: integer `1`, expected a string"},
        Refusal{"FathomCsvResult", "{\"producer\": null}", "missing field `records`"},
        Refusal{"FathomCsvResult", "{\"records\": {}, \"extra\": 1}",
                "unknown field `extra`, expected `producer` or `records`"},
        Refusal{"FathomCsvResult", "[null]", "invalid length 1, expected struct FathomCsvResult with 2 elements"},
        Refusal{"FathomCsvProducer", "{\"record_type\": \"VEMCO DATA LOG\"}", "missing field `format_version`"},
        Refusal{"FathomCsvProducer", "[\"a\", \"b\", \"c\"]",
                "invalid length 3, expected struct FathomCsvProducer with 4 elements"},
        Refusal{"FathomCsvProducer", "{\"record_type\": null, \"format_version\": \"\", \"fathom_connect\": \"\", "
                                     "\"vdatapi\": \"\"}",
                "invalid type: null, expected a string"},
        Refusal{"StructuredIssueWire", "{}", "missing field `stage`"},
        Refusal{"StructuredIssueWire", "{\"stage\": \"read\", \"message\": \"m\"}", "missing field `code`"},
        Refusal{"StructuredIssueWire", "[\"read\", \"io_error\", \"read:io_error\"]",
                "invalid length 3, expected struct StructuredIssueWire with 4 elements"},
        Refusal{"DiagnosticWire", "[\"error\", \"read\", \"io_error\", \"read:io_error\"]",
                "invalid length 4, expected struct DiagnosticWire with 5 elements"},
        Refusal{"DiagnosticWire", "[\"error\", \"read\", \"io_error\", \"read:io_error\", \"m\", 1]",
                "invalid length 6, expected fewer elements in array"},
        Refusal{"DiagnosticSeverity", "\"Warning\"",
                "unknown variant `Warning`, expected one of `error`, `warning`, `info`"}));

// FathomCsvProducer ignores keys it does not know, whereas InspectionResult and FathomCsvResult
// refuse them. Its four known keys remain required.
TEST(InspectionRecordsJson, ExtraProducerKeysAreDropped) {
  const auto producer = corv::json::from_value<FathomCsvProducer>(Value::parse(
      R"({"record_type": "VEMCO DATA LOG", "format_version": "1", "fathom_connect": "2", "vdatapi": "3", "x": [1]})"));
  ASSERT_TRUE(producer);
  EXPECT_EQ(*producer, (FathomCsvProducer{"VEMCO DATA LOG", "1", "2", "3"}));

  // A missing `producer` equals a null one, so an object with only an empty `records` gives the
  // default.
  const auto result = corv::json::from_value<FathomCsvResult>(Value::parse(R"({"records": {}})"));
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, FathomCsvResult{});
}

TEST(InspectionRecordsJson, EnumerationsAndIssuesUseTheirNames) {
  EXPECT_EQ(corv::json::from_value<DiagnosticSeverity>(Value("warning")).value(), DiagnosticSeverity::warning);
  // A variant may be written as a plain string or as an object with the variant's name as its
  // single key and null as its content.
  EXPECT_EQ(corv::json::from_value<DiagnosticStage>(Value::parse(R"({"load": null})")).value(),
            DiagnosticStage::load);

  // make derives the identity from its first two arguments, joining stage name and code with a
  // colon; the message takes no part in it.
  const auto issue = StructuredIssueWire::make(DiagnosticStage::inspection, "unsupported_format",
                                               "invalid magic line: expected VEMCO DATA LOG");
  EXPECT_EQ(issue.identity, "inspection:unsupported_format");
  // from_issue carries over the four fields of the issue and adds the severity, which is written
  // first.
  const auto diagnostic = DiagnosticWire::from_issue(issue, DiagnosticSeverity::warning);
  const auto text = corv::json::compact_json(diagnostic);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"severity":"warning","stage":"inspection","code":"unsupported_format",)"
            R"("identity":"inspection:unsupported_format","message":"invalid magic line: expected VEMCO DATA LOG"})");
  const auto back = corv::json::from_slice<DiagnosticWire>(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, diagnostic);
}

}  // namespace
