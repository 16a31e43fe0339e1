/*
 * Exercises logs-inspect inside the test process, from decoding its JSON arguments to encoding its
 * answer. Tests write small logs into scratch folders, pass them through run_command, and check
 * the result struct or the JSON made from it. Some go below the command: one compares build_result
 * with result_from over a full directory parse, another feeds result_from a hand-built set, and
 * the last compares the parser's facts with those of the separate inspection reader. Bad arguments
 * and missing paths fail the command, whereas a bad log only ends up among the skipped files.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/files/inspection.h"
#include "core/files/logs_inspect.h"
#include "core/files/tests/test_support.h"
#include "core/json/codec.h"

namespace {

namespace fs = std::filesystem;
using namespace corv::logs_inspect;
using corv::files::testing::ScratchDir;
using corv::files::testing::small_log;
using corv::json::Value;

// Reports an error and then returns an empty result, so the caller's own checks fail instead of
// reading a value that is not there. `error()` is evaluated only on failure, as it may not be
// called on a result holding a value. Callers that index into the lists still need a fatal size
// check first.
LogsInspectResult run_ok(const LogsInspectArgs& args) {
  auto result = run_command(args);
  EXPECT_TRUE(result) << (result ? "" : result.error());
  return result ? std::move(*result) : LogsInspectResult{};
}

// ---- arguments ------------------------------------------------------------------------------

TEST(LogsInspectArgsDecoding, DefaultsArrayFormAndSkippedKeys) {
  auto args = corv::json::from_value<LogsInspectArgs>(Value::parse(R"({"Path": "x", "other": [1]})"));
  ASSERT_TRUE(args);
  EXPECT_EQ(args->path, "");  // a key differing in case is an unknown key, skipped
  EXPECT_FALSE(args->profile);
  EXPECT_EQ(args->read_chunk_kib, std::nullopt);

  // An array fills the fields by position, here path and then profile; fields past its end keep
  // their defaults. Reordering the struct's fields would therefore change what this form means.
  args = corv::json::from_value<LogsInspectArgs>(Value::parse(R"(["/logs", true])"));
  ASSERT_TRUE(args);
  EXPECT_EQ(args->path, "/logs");
  EXPECT_TRUE(args->profile);
  EXPECT_EQ(args->table_row_target, std::nullopt);

  // Null means "not given" for the optional sizes, while 0 is a value of its own and is kept. The
  // row target is 2^64 - 1, the largest u64, which must survive without passing through a signed
  // or floating type.
  args = corv::json::from_value<LogsInspectArgs>(
      Value::parse(R"({"path": "p", "read_chunk_kib": 0, "table_buffer_mib": null, "table_row_target": 18446744073709551615})"));
  ASSERT_TRUE(args);
  EXPECT_EQ(args->read_chunk_kib, 0u);
  EXPECT_EQ(args->table_buffer_mib, std::nullopt);
  EXPECT_EQ(args->table_row_target, 18446744073709551615ULL);
}

TEST(LogsInspectArgsDecoding, RefusalsGiveTheMappingText) {
  // `profile` is a plain boolean, so null is refused there though the optional sizes accept it. -1
  // is an integer outside the range and so an invalid value, while 1.5 is an invalid type. The
  // array has six elements for the five arguments, so its last has nowhere to go.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"null", "invalid type: null, expected struct LogsInspectArgs"},
      {"\"/logs\"", "invalid type: string \"/logs\", expected struct LogsInspectArgs"},
      {R"({"path": null})", "invalid type: null, expected a string"},
      {R"({"path": "p", "profile": null})", "invalid type: null, expected a boolean"},
      {R"({"path": "p", "profile": "true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"path": "p", "read_chunk_kib": -1})", "invalid value: integer `-1`, expected u64"},
      {R"({"path": "p", "read_chunk_kib": 1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"(["p", false, 1, 2, 3, 4])", "invalid length 6, expected fewer elements in array"},
  };
  for (const auto& [json, message] : cases) {
    const auto args = corv::json::from_value<LogsInspectArgs>(Value::parse(json));
    ASSERT_FALSE(args) << json;
    EXPECT_EQ(args.error().display(), message) << json;
  }
}

// ---- command failures -------------------------------------------------------------------------

TEST(LogsInspectCommand, OnlyAMissingOrUnreadablePathFailsTheCommand) {
  // The last path has an embedded NUL, which is why both strings carry a length: 6 covers "/tmp",
  // the NUL and one slash, and 41 is the 35 characters of the message's prefix plus those 6. Cut
  // at the NUL, the path would name /tmp, an existing folder, and the command would wrongly
  // succeed.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "logs-inspect: path is required"},
      {"/no/such/folder", "logs-inspect: path does not exist: /no/such/folder"},
      {std::string("/tmp\0/x", 6), std::string("logs-inspect: path does not exist: /tmp\0/x", 41)},
  };
  for (const auto& [path, message] : cases) {
    const auto result = run_command({.path = path});
    ASSERT_FALSE(result) << path;
    EXPECT_EQ(result.error(), message);
  }
}

// The content is a valid log, so the extension alone causes the refusal. A file named directly is
// listed with a reason, unlike one met while scanning a folder.
TEST(LogsInspectCommand, FileWithAnotherExtensionIsSkippedNotFailed) {
  const ScratchDir dir;
  const fs::path file = dir.write("log.txt", small_log());
  const LogsInspectResult r = run_ok({.path = file.string()});
  EXPECT_EQ(r.root, file.string());
  EXPECT_EQ(r.loaded_files, 0u);
  EXPECT_TRUE(r.files.empty());
  ASSERT_EQ(r.skipped_files.size(), 1u);
  EXPECT_EQ(r.skipped_files[0].path, file.string());
  EXPECT_EQ(r.skipped_files[0].reason, "unsupported receiver-log extension: expected .csv");
  EXPECT_EQ(r.total_records, 0u);
  EXPECT_EQ(r.unique_transmitters, 0u);
  EXPECT_TRUE(r.record_type_totals.empty());
  EXPECT_FALSE(r.profile);
}

TEST(LogsInspectCommand, LogPastTheColumnLimitIsSkippedWithTheReasonWhileTheOthersLoad) {
  const ScratchDir dir;
  dir.write("a.csv", small_log());
  // This log has neither a BOM nor a RECORD TYPE line; the declaration is still reached, since the
  // reason names its column count.
  std::string wide = "VEMCO DATA LOG,2.0.0,fc,vd\nDET_DESC";
  // Gives c0 to c10000, which is 10,001 columns and one more than the limit. The loop bound and
  // the two numbers in the reason belong together.
  for (int i = 0; i < 10'001; ++i) wide += ",c" + std::to_string(i);
  const fs::path refused = dir.write("b.csv", wide + "\nDET,1\n");
  const LogsInspectResult r = run_ok({.path = dir.path().string()});
  EXPECT_EQ(r.loaded_files, 1u);
  ASSERT_EQ(r.skipped_files.size(), 1u);
  EXPECT_EQ(r.skipped_files[0].path, refused.string());
  EXPECT_EQ(r.skipped_files[0].reason,
            "invalid schema block: record type DET declares 10001 columns, more than the 10000 a declaration may hold");
}

TEST(LogsInspectCommand, FolderWithoutLogsGivesAnEmptyAnswer) {
  const ScratchDir dir;
  dir.write("notes.txt", "not a log");
  const LogsInspectResult r = run_ok({.path = dir.path().string()});
  EXPECT_EQ(r.loaded_files, 0u);
  EXPECT_TRUE(r.files.empty());
  // The text file is not a candidate at all when a folder is scanned, so it is absent from the
  // skipped list too.
  EXPECT_TRUE(r.skipped_files.empty());
  EXPECT_TRUE(r.record_type_totals.empty());
  const auto value = corv::json::to_value(r);
  ASSERT_TRUE(value);
  // Empty containers must encode as `{}` and `[]`, so readers of the JSON never have to handle
  // null in their place.
  EXPECT_EQ((*value)["record_type_totals"], Value::object());
  EXPECT_EQ((*value)["files"], Value::array());
}

// ---- per-file facts and totals ------------------------------------------------------------------

TEST(LogsInspectCommand, CountsRowsAndTransmittersPerFileAndOverall) {
  // Files are written out of order, one of them in a subfolder, to show that the scan goes into
  // folders and that the answer is sorted by path: a/x.csv, b.csv, c.csv.
  const ScratchDir dir;
  dir.write("b.csv", small_log("A69-1303-1"));
  dir.write("a/x.csv", small_log("A69-1303-1"));  // same transmitter: counted once overall
  dir.write("c.csv", small_log("A69-1303-2"));
  const LogsInspectResult r = run_ok({.path = dir.path().string()});

  ASSERT_EQ(r.loaded_files, 3u);
  ASSERT_EQ(r.files.size(), 3u);
  EXPECT_EQ(r.files[0].path, (dir.path() / "a" / "x.csv").string());
  EXPECT_EQ(r.files[0].file_name, "x.csv");
  EXPECT_EQ(r.files[1].file_name, "b.csv");
  EXPECT_EQ(r.files[2].file_name, "c.csv");
  for (const auto& file : r.files) {
    // TEMP is declared without rows: left out.
    EXPECT_EQ(file.record_counts, (std::map<std::string, std::uint64_t>{{"DET", 2}, {"EVENT", 1}}));
    EXPECT_EQ(file.total_row_count, 3u);
    EXPECT_EQ(file.unique_transmitters, 1u);  // the self transmission does not count
    EXPECT_GT(file.estimated_memory_bytes, 0u);
    EXPECT_EQ(file.producer.format_version, "2.0.0");
    EXPECT_EQ(file.producer.fathom_connect, "fc-1");
    EXPECT_EQ(file.producer.vdatapi, "vd-1");
    EXPECT_EQ(file.inspection.receiver_model, "VR2W");  // from the detection rows
    EXPECT_EQ(file.inspection.receiver_serial, "109924");
  }
  // The per-file counts add up to 3, but A69-1303-1 occurs in two files: the overall figure is the
  // size of the combined set, not a sum.
  EXPECT_EQ(r.unique_transmitters, 2u);
  // Three files of three rows each; the totals by type below, 6 + 3, must agree with it.
  EXPECT_EQ(r.total_records, 9u);
  EXPECT_EQ(r.record_type_totals, (std::map<std::string, std::uint64_t>{{"DET", 6}, {"EVENT", 3}}));
  // Memory, unlike transmitters, is a plain sum over the files.
  EXPECT_EQ(r.estimated_memory_bytes,
            r.files[0].estimated_memory_bytes + r.files[1].estimated_memory_bytes + r.files[2].estimated_memory_bytes);
}

TEST(LogsInspectCommand, AnswerIsThatOfTheParseKeepingEveryBatch) {
  // The command lets each batch go once counted; its answer is still the one the parse keeping
  // every batch gives, memory of the unified batches included.
  const ScratchDir dir;
  dir.write("a.csv", small_log());
  // Declares 3,002 columns, under the limit of 10,000, so that the width weighs heavily in the
  // memory estimate being compared.
  std::string wide = "VEMCO DATA LOG\nDET_DESC,Model,Full ID";
  for (int i = 0; i < 3'000; ++i) wide += ",c" + std::to_string(i);
  wide += "\n";
  // Only rows 7, 507, 1007 and 1507 carry a model and a cell, though an empty one, for every
  // column; the others stop after the ID. In runs of 300 rows, rows 600 to 899 would hold no model
  // at all, so batches of one record type differ in what they contain.
  for (int r = 0; r < 2'000; ++r) {
    wide += r % 500 == 7 ? "DET,VR2W,A69-" + std::to_string(r) + std::string(3'000, ',') + "\n"
                         : "DET,,A69-" + std::to_string(r % 40) + "\n";
  }
  dir.write("b/wide.csv", wide);
  // A refused file makes the comparison cover the skipped list as well.
  dir.write("c.csv", "not a log\n");
  // These three sizes must equal the ones passed to build_result below: other batch limits could
  // change the memory estimate and make the answers differ for no fault of the counting.
  const auto options = corv::fcsv::ParseOptions::make(512, 8, 300);
  LogsInspectResult kept = result_from(corv::fcsv::parser::parse_directory(dir.path(), options));
  const LogsInspectResult counted = build_result(dir.path(), 512, 8, 300, false);
  ASSERT_EQ(counted.files.size(), 2u);
  EXPECT_EQ(counted.skipped_files.size(), 1u);
  // Comparing the dumped text covers every encoded field at once, including ones added later.
  EXPECT_EQ(corv::json::to_value(counted)->dump(), corv::json::to_value(kept)->dump());
}

TEST(LogsInspectCommand, ProfileIsGivenOnlyWhenAskedForAndCoversParsedFiles) {
  const ScratchDir dir;
  dir.write("a.csv", small_log());
  dir.write("b.csv", "not a log\n");
  // Without the flag the profile is absent, not empty.
  EXPECT_FALSE(run_ok({.path = dir.path().string()}).profile);

  // The smallest sizes are raised by the parser, not refused.
  const LogsInspectResult r = run_ok(
      {.path = dir.path().string(), .profile = true, .read_chunk_kib = 0, .table_buffer_mib = 0, .table_row_target = 0});
  ASSERT_TRUE(r.profile);
  // Discovery counts both candidates, but only the log that parsed has an entry of its own, so the
  // two numbers may differ.
  EXPECT_EQ(r.profile->discovered_files, 2u);
  ASSERT_EQ(r.profile->files.size(), 1u);
  EXPECT_EQ(r.profile->files[0].file_name, "a.csv");
  EXPECT_EQ(r.profile->files[0].parse.data_rows, 3u);
  EXPECT_EQ(r.profile->files[0].parse.arrow_batches, 3u);  // a row target of one row flushes each row
  EXPECT_EQ(r.files[0].record_counts.at("DET"), 2u);

  // Naming a file directly takes no folder scan, yet it must still yield a profile with that one
  // file.
  const LogsInspectResult single = run_ok({.path = (dir.path() / "a.csv").string(), .profile = true});
  ASSERT_TRUE(single.profile);
  EXPECT_EQ(single.profile->files.size(), 1u);
}

// Builds the parsed set by hand, which allows paths with invalid UTF-8 and exact durations that a
// real run could not promise.
TEST(LogsInspectAnswer, IsAValueTreeWithSortedKeysNullFactsAndMilliseconds) {
  corv::fcsv::ParsedLogSet set;
  corv::fcsv::ParsedReceiverLog log;
  log.path = "dir/bad\xFF.csv";
  log.summary.source_size_bytes = 7;
  set.files.push_back(log);
  set.failures.push_back({"dir/x\xFE.csv", corv::fcsv::FcsvError::missing_magic()});
  corv::fcsv::ParseRunProfile run;
  // 1,500,000 ns is 1.5 ms. The zero and the single nanosecond test the other end: 0 must still be
  // encoded as a floating number, and 1 ns as 0.000001 ms rather than rounded away.
  run.total_time = std::chrono::nanoseconds(1'500'000);
  run.discover_time = std::chrono::nanoseconds(0);
  corv::fcsv::FileParseProfile file;
  file.path = log.path;
  file.parse.read_time = std::chrono::nanoseconds(1);
  run.files.push_back(file);
  set.profile = run;

  LogsInspectResult r = result_from(set);
  // The hand-built set does not come from a folder, so the root is filled in here.
  r.root = "dir";
  const auto value = corv::json::to_value(r);
  ASSERT_TRUE(value);
  const std::string text = value->dump();
  // Key order shows only in the dumped text, so the start of the string is compared:
  // `estimated_memory_bytes` precedes `files`, at the top level and inside the file entry.
  EXPECT_TRUE(text.starts_with(R"({"estimated_memory_bytes":0,"files":[{"estimated_memory_bytes":0,"file_name":"bad)"))
      << text;
  EXPECT_EQ((*value)["files"][0]["path"], "dir/bad\xEF\xBF\xBD.csv");  // invalid bytes replaced
  EXPECT_EQ((*value)["skipped_files"][0],
            (Value{{"path", "dir/x\xEF\xBF\xBD.csv"},
                   {"reason", "missing or invalid magic line: expected 'VEMCO DATA LOG,...'"}}));
  EXPECT_TRUE((*value)["files"][0]["inspection"]["receiver_serial"].is_null());
  EXPECT_EQ((*value)["files"][0]["inspection"]["source_size_bytes"], 7u);
  EXPECT_EQ((*value)["files"][0]["record_counts"], Value::object());
  // The nanosecond totals set above, now in milliseconds.
  EXPECT_EQ((*value)["profile"]["total_ms"], 1.5);
  EXPECT_TRUE((*value)["profile"]["discover_ms"].is_number_float());
  EXPECT_EQ((*value)["profile"]["files"][0]["parse"]["read_ms"], 0.000001);
  EXPECT_EQ((*value)["root"], "dir");
}

// ---- real exports ----------------------------------------------------------------------------

TEST(LogsInspectRealExports, InspectionAgreesWithTheParserOnSharedFacts) {
  // Two separate readers go over the same exports, the parser behind the command and the
  // inspection reader, and must agree on the facts they both report.
  const fs::path dir = corv::files::testing::real_fixtures();
  const LogsInspectResult r = run_ok({.path = dir.string()});
  ASSERT_EQ(r.files.size(), 2u);
  for (const auto& file : r.files) {
    // The inspection reader works on a descriptor, not a path, so the test opens the file and
    // closes it again once the reader has returned.
    const int fd = ::open(file.path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << file.path;
    const auto inspected = corv::files::inspection::read_and_inspect_file(
        fd, corv::files::inspection::metadata_of(fd).value());
    ::close(fd);
    ASSERT_TRUE(inspected);
    // There are two levels of failure: the outer result covers the reading, the inner one the
    // inspection of what was read. Both must hold before the facts are dereferenced.
    ASSERT_TRUE(inspected->inspection) << inspected->inspection.error();
    const corv::files::InspectionResult& facts = *inspected->inspection;
    // A SHA-256 digest is 32 bytes, hence 64 hex digits.
    EXPECT_EQ(inspected->content_sha256.size(), 64u);
    EXPECT_EQ(facts.source_filename, file.inspection.source_filename);
    EXPECT_EQ(facts.source_uuid, file.inspection.source_uuid);
    EXPECT_EQ(facts.source_size_bytes, file.inspection.source_size_bytes);
    EXPECT_EQ(facts.receiver_serial, file.inspection.receiver_serial);
    EXPECT_EQ(facts.fathom_csv.producer->format_version, file.producer.format_version);
    EXPECT_EQ(facts.fathom_csv.producer->fathom_connect, file.producer.fathom_connect);
    EXPECT_EQ(facts.fathom_csv.producer->vdatapi, file.producer.vdatapi);
    EXPECT_EQ(facts.fathom_csv.records.count("DATA_SOURCE_FILE"), 1u);
  }
}

}  // namespace
