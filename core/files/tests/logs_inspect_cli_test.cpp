// logs-inspect end to end: the built corvantiline-core binary run on generated logs, on the real
// exports and on a folder of damaged files.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/synth/synth.h"
#include "core/files/tests/test_support.h"
#include "core/json/value.h"

namespace {

namespace fs = std::filesystem;
using corv::files::testing::ScratchDir;
using corv::files::testing::small_log;
using corv::json::Value;

using DriverRun = corv::testing::ProcessRun;
using corv::testing::read_file;

// Runs `corvantiline-core --data-dir DATA logs-inspect ARGS...` with a data directory in `scratch`.
DriverRun logs_inspect(const ScratchDir& scratch, const std::vector<std::string>& args) {
  // The data directory sits under the caller's ScratchDir, so each test works on state of its own.
  // `--data-dir` goes before the subcommand name, and the test's own arguments follow it.
  std::vector<std::string> argv{"--data-dir", (scratch.path() / "data").string(), "logs-inspect"};
  argv.insert(argv.end(), args.begin(), args.end());
  return corv::testing::run_process(CORV_CORE_BINARY, argv);
}

// Demands exit code 0 and a silent stderr before reading stdout as JSON. The checks are EXPECT
// because gtest's ASSERT macros need a function returning void. Empty output is parsed as null, so
// a run that printed nothing is reported through its exit code and stderr instead of through a
// parse of empty text.
Value answer_of(const DriverRun& run) {
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(run.err.empty()) << run.err;
  return Value::parse(run.out.empty() ? "null" : run.out);
}

// The smallest argument object; tests add further keys to the returned Value before dumping it.
Value args_for(const fs::path& path) { return Value{{"path", path.string()}}; }

// Starting from an explicit object matters for an empty map, which must compare equal to `{}` and
// not to null.
Value counts_value(const std::map<std::string, std::uint64_t>& counts) {
  Value object = Value::object();
  for (const auto& [type, count] : counts) object[type] = count;
  return object;
}

// An absent fact becomes a null Value, so the comparison also proves that the command did not
// invent a fact the generator left out.
template <class T>
Value optional_value(const std::optional<T>& fact) {
  return fact ? Value(*fact) : Value();
}

// The file name is streamed into each check because a failure is reported at a line of this
// helper, which is the same for every file.
void expect_facts(const Value& inspection, const corv::synth::InspectionFacts& facts, const std::string& file) {
  EXPECT_EQ(inspection["source_filename"], optional_value(facts.source_filename)) << file;
  EXPECT_EQ(inspection["source_uuid"], optional_value(facts.source_uuid)) << file;
  EXPECT_EQ(inspection["source_size_bytes"], optional_value(facts.source_size_bytes)) << file;
  EXPECT_EQ(inspection["receiver_model"], optional_value(facts.receiver_model)) << file;
  EXPECT_EQ(inspection["receiver_serial"], optional_value(facts.receiver_serial)) << file;
  EXPECT_EQ(inspection["firmware_version"], optional_value(facts.firmware_version)) << file;
  EXPECT_EQ(inspection["local_timezone"], optional_value(facts.local_timezone)) << file;
  EXPECT_EQ(inspection["init_device_time"], optional_value(facts.init_device_time)) << file;
  EXPECT_EQ(inspection["offload_device_time"], optional_value(facts.offload_device_time)) << file;
  EXPECT_EQ(inspection["offload_external_time"], optional_value(facts.offload_external_time)) << file;
  EXPECT_EQ(inspection["offload_ppm_count"], optional_value(facts.offload_ppm_count)) << file;
  EXPECT_EQ(inspection["offload_hr_count"], optional_value(facts.offload_hr_count)) << file;
  EXPECT_EQ(inspection["offload_memory_remaining_percent"], optional_value(facts.offload_memory_remaining_percent))
      << file;
  EXPECT_EQ(inspection["offload_battery_remaining_percent"], optional_value(facts.offload_battery_remaining_percent))
      << file;
}

// The answer reports exactly what the generator wrote, file by file in path order.
void expect_matches_report(const Value& answer, const corv::synth::SetReport& report) {
  // The report is const and in the generator's own order, so a copy is sorted to pair entry i here
  // with entry i of the answer.
  std::vector<corv::synth::LogReport> files = report.files;
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.path < b.path; });

  EXPECT_EQ(answer["loaded_files"], files.size());
  EXPECT_EQ(answer["skipped_files"], Value::array());
  // This has to be fatal, since the loop indexes both lists with the same i. ASSERT returns from
  // this helper only; the calling test goes on.
  ASSERT_EQ(answer["files"].size(), files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    const Value& file = answer["files"][i];
    const auto& expected = files[i];
    EXPECT_EQ(file["path"], expected.path.string());
    EXPECT_EQ(file["file_name"], expected.file_name);
    EXPECT_EQ(file["record_counts"], counts_value(expected.record_counts)) << expected.file_name;
    EXPECT_EQ(file["total_row_count"], expected.total_rows) << expected.file_name;
    EXPECT_EQ(file["unique_transmitters"], expected.transmitter_ids.size()) << expected.file_name;
    // The parentheses around the braced Value are required: the preprocessor would otherwise take
    // its commas as separators between macro arguments.
    EXPECT_EQ(file["producer"], (Value{{"format_version", expected.producer.format_version},
                                       {"fathom_connect", expected.producer.fathom_connect},
                                       {"vdatapi", expected.producer.vdatapi}}));
    expect_facts(file["inspection"], expected.inspection, expected.file_name);
  }
  EXPECT_EQ(answer["record_type_totals"], counts_value(report.record_type_totals));
  EXPECT_EQ(answer["total_records"], report.total_rows);
  EXPECT_EQ(answer["unique_transmitters"], report.unique_transmitters);
}

// Runs the same logs twice, first with default sizes and then with very small ones, and holds both
// answers to the one generator report. The fixed seed keeps the generated set repeatable.
TEST(LogsInspectCli, GeneratedLogsAreReportedExactly) {
  const ScratchDir scratch;
  const fs::path logs = scratch.path() / "logs";
  const auto report = corv::synth::generate_log_set({.out_dir = logs, .files = 5, .det_rows = 1500, .seed = 11});
  ASSERT_TRUE(report) << report.error().message;

  const Value answer = answer_of(logs_inspect(scratch, {args_for(logs).dump()}));
  expect_matches_report(answer, *report);
  EXPECT_EQ(answer["root"], logs.string());
  EXPECT_TRUE(answer["profile"].is_null());

  // Small reads and flush limits change how the parser stages rows, never what it counts.
  Value small = args_for(logs);
  small["profile"] = true;
  // The unit is KiB, so rows and even single cells can be split between two reads; the counts must
  // come out the same.
  small["read_chunk_kib"] = 1;
  small["table_buffer_mib"] = 1;
  // With 1500 detection rows in each file, a target of 100 means at least 1500 / 100 = 15 batches,
  // the bound checked below. Changing `det_rows` or this target means changing that bound too.
  small["table_row_target"] = 100;
  const Value profiled = answer_of(logs_inspect(scratch, {small.dump()}));
  expect_matches_report(profiled, *report);
  // Fatal because the loop below indexes the profile by the same positions as the report.
  ASSERT_EQ(profiled["profile"]["files"].size(), report->files.size());
  EXPECT_EQ(profiled["profile"]["discovered_files"], report->files.size());
  for (std::size_t i = 0; i < report->files.size(); ++i) {
    const Value& parse = profiled["profile"]["files"][i]["parse"];
    // Profile entries follow the order of the answer's files, so the same index names the same log
    // in both lists.
    EXPECT_EQ(profiled["profile"]["files"][i]["path"], profiled["files"][i]["path"]);
    EXPECT_EQ(parse["data_rows"], profiled["files"][i]["total_row_count"]);
    EXPECT_GE(parse["arrow_batches"].get<std::uint64_t>(), 15u);  // at least one flush per 100 detections
    // 1 << 20 bytes is the 1 MiB given as `table_buffer_mib`: staged rows must be flushed before
    // they pass it.
    EXPECT_LE(parse["max_staged_bytes"].get<std::uint64_t>(), 1u << 20);
    // Timings differ from run to run, so only the JSON type is checked.
    EXPECT_TRUE(parse["total_ms"].is_number_float());
  }
}

// Pins the answer for the checked-in exports: two load, one is refused. The expected numbers are
// those of the fixture files, so replacing a fixture means updating them here.
TEST(LogsInspectCli, RealExportsLoadAndTheDetectionExportIsRefused) {
  const ScratchDir scratch;
  const fs::path real = corv::files::testing::real_fixtures();
  const Value answer = answer_of(logs_inspect(scratch, {args_for(real).dump()}));

  EXPECT_EQ(answer["loaded_files"], 2u);
  ASSERT_EQ(answer["files"].size(), 2u);
  // Path order puts the `-long` file first because '-' (0x2D) sorts before '.' (0x2E).
  EXPECT_EQ(answer["files"][0]["file_name"], "VR2AR-69_555438-long.csv");
  EXPECT_EQ(answer["files"][1]["file_name"], "VR2AR-69_555438.csv");
  EXPECT_EQ(answer["files"][0]["record_counts"],
            (Value{{"ATTITUDE", 97}, {"CLOCK_REF", 2}, {"DATA_SOURCE_FILE", 1}, {"DEPTH", 97}, {"TEMP", 97}}));
  const Value& file = answer["files"][1];
  EXPECT_EQ(file["record_counts"],
            (Value{{"ATTITUDE", 10}, {"CLOCK_REF", 2}, {"DATA_SOURCE_FILE", 1}, {"DEPTH", 10}, {"TEMP", 10}}));
  // The sum of the counts above: 10 + 2 + 1 + 10 + 10 = 33.
  EXPECT_EQ(file["total_row_count"], 33u);
  // Neither DET rows nor any other detections appear in the record counts, so there is no
  // transmitter to count.
  EXPECT_EQ(file["unique_transmitters"], 0u);
  EXPECT_EQ(file["producer"], (Value{{"format_version", "2.0.0"},
                                     {"fathom_connect", "fathom_connect-4.8.3-20260311-ba0e57-release"},
                                     {"vdatapi", "vdatapi-14.12.8-20260311-ac77b9-release"}}));
  EXPECT_EQ(file["inspection"]["source_filename"], "VR2AR-69 555438 2026-01-20 103659.vdat");
  EXPECT_EQ(file["inspection"]["source_uuid"], "d0d7fc34-0ef2-4e68-9677-21e3e4e88413");
  EXPECT_EQ(file["inspection"]["source_size_bytes"], 143490u);
  // The serial stays null although the source file name contains a number like one: it is not
  // derived from names.
  EXPECT_TRUE(file["inspection"]["receiver_serial"].is_null());
  EXPECT_EQ(answer["record_type_totals"],
            (Value{{"ATTITUDE", 107}, {"CLOCK_REF", 4}, {"DATA_SOURCE_FILE", 2}, {"DEPTH", 107}, {"TEMP", 107}}));
  // The longer export holds 97 + 2 + 1 + 97 + 97 = 294 rows, and 294 + 33 = 327.
  EXPECT_EQ(answer["total_records"], 327u);

  // Kept as one Value because the same entry, path and reason alike, must come back whether the
  // file is found in its folder or named directly.
  const Value refused{{"path", (real / "VR2W_109924_20110718_1-vue-export.csv").string()},
                      {"reason", "missing or invalid magic line: expected 'VEMCO DATA LOG,...'"}};
  EXPECT_EQ(answer["skipped_files"], Value::array({refused}));

  // Named alone, the detection export is still an answer, not a failure.
  const Value single = answer_of(logs_inspect(scratch, {args_for(refused["path"].get<std::string>()).dump()}));
  EXPECT_EQ(single["loaded_files"], 0u);
  EXPECT_EQ(single["skipped_files"], Value::array({refused}));
  // With nothing loaded the totals are still an object, `{}`, and not null.
  EXPECT_EQ(single["record_type_totals"], Value::object());
}

// Each damaged file must cost only itself: the good logs around it load, its reason names its own
// fault, and the folder's snapshot is the same after the run.
TEST(LogsInspectCli, EachDamagedFileIsSkippedAloneAndNothingIsWritten) {
  const ScratchDir scratch;
  // The logs get a folder apart from the one holding the data directory, so whatever the command
  // keeps for itself cannot disturb the snapshot comparison.
  const ScratchDir folder;
  const std::string good = small_log();
  // The literal is split after `\x7F` because a hex escape takes in every hex digit that follows,
  // and the E of ELF is one.
  static constexpr char kElf[] = "\x7F" "ELF\x02\x01\x01\0\0\0\0\0\0\0\0\0\x03\0>\0\x01\0\0\0\x90\xFF\xFE\n";
  // The explicit length keeps the embedded zero bytes, where a plain C string conversion would
  // stop at the first; the - 1 drops the literal's terminator.
  const std::string binary(kElf, sizeof kElf - 1);
  const std::vector<std::pair<std::string, std::string>> damaged = {
      {"binary.csv", binary},
      {"bom_on_later_line.csv", good + "\xEF\xBB\xBF" "EVENT,2023-01-01,x\n"},
      {"invalid_utf8.csv", good + "EVENT,2023-01-01,caf\xE9\n"},
      {"more_cells_than_columns.csv", good + "EVENT,2023-01-01,x,extra\n"},
      {"quote_runs_past_line.csv", good + "EVENT,2023-01-01,\"runs past\nits line\",x\n"},
      {"truncated_in_character.csv", good + "EVENT,2023-01-01,caf\xC3"},
      {"truncated_in_magic_line.csv", "\xEF\xBB\xBFVEMCO DA"},
      {"truncated_in_quoted_cell.csv", good + "EVENT,2023-01-01,\"cut off"},
  };
  // Keyed by file name because the answer gives full paths. A quote left open by the end of the
  // file has the same reason as one left open at a line ending.
  const std::map<std::string, std::string> reasons = {
      {"binary.csv", "invalid encoding: expected UTF-8"},
      {"bom_on_later_line.csv",
       "invalid schema block: UTF-8 BOM is only allowed on the first non-empty logical line"},
      {"invalid_utf8.csv", "invalid encoding: expected UTF-8"},
      {"more_cells_than_columns.csv", "bad row at line 9: row has more populated columns (3) than schema (2)"},
      {"quote_runs_past_line.csv", "bad row at line 9: quoted field is not closed before the physical line ending"},
      {"truncated_in_character.csv", "invalid encoding: expected UTF-8"},
      {"truncated_in_magic_line.csv", "missing or invalid magic line: expected 'VEMCO DATA LOG,...'"},
      {"truncated_in_quoted_cell.csv", "bad row at line 9: quoted field is not closed before the physical line ending"},
  };
  // The names `a_` and `z_` place a good log before and after the damaged ones in path order, so a
  // failure that stopped the scan or leaked into the next file would show.
  folder.write("a_good.csv", good);
  for (const auto& [name, bytes] : damaged) folder.write(name, bytes);
  folder.write("z_good.csv", small_log("A69-1303-7"));
  // Taken after the last write and before the run; anything added to the folder in between would
  // make the comparison fail.
  const auto before = corv::files::testing::snapshot(folder.path());

  const Value answer = answer_of(logs_inspect(scratch, {args_for(folder.path()).dump()}));

  EXPECT_EQ(corv::files::testing::snapshot(folder.path()), before);
  ASSERT_EQ(answer["skipped_files"].size(), damaged.size());
  for (const Value& skipped : answer["skipped_files"]) {
    const std::string name = fs::path(skipped["path"].get<std::string>()).filename();
    // `at` throws for a name missing from the map, so an unexpected skipped file fails the test
    // rather than passing unseen.
    EXPECT_EQ(skipped["reason"], reasons.at(name)) << name;
  }
  EXPECT_EQ(answer["loaded_files"], 2u);
  ASSERT_EQ(answer["files"].size(), 2u);
  EXPECT_EQ(answer["files"][0]["file_name"], "a_good.csv");
  EXPECT_EQ(answer["files"][1]["file_name"], "z_good.csv");
  // Only the two good logs count: 2 + 2 detections and 1 + 1 events. Six damaged files begin with
  // the same valid rows, and none of those may reach the totals.
  EXPECT_EQ(answer["record_type_totals"], (Value{{"DET", 4}, {"EVENT", 2}}));
  // A69-1303-1 and A69-1303-7; the PPM_SELF row in each log is not counted.
  EXPECT_EQ(answer["unique_transmitters"], 2u);
}

// Each failure must give exit code 1, exactly one message with its newline on stderr, and nothing
// on stdout.
TEST(LogsInspectCli, ArgumentAndPathFailuresAreInvalidArgs) {
  const ScratchDir scratch;
  // No argument at all is decoded as null. A missing path and an empty one share the "required"
  // message, while an explicit null is refused earlier, as a wrong type.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{}, "invalid args: logs-inspect: invalid type: null, expected struct LogsInspectArgs\n"},
      {{"{}"}, "invalid args: logs-inspect: path is required\n"},
      {{R"({"path": ""})"}, "invalid args: logs-inspect: path is required\n"},
      {{R"({"path": null})"}, "invalid args: logs-inspect: invalid type: null, expected a string\n"},
      {{R"({"path": "/tmp", "read_chunk_kib": 1.5})"},
       "invalid args: logs-inspect: invalid type: floating point `1.5`, expected u64\n"},
      {{R"({"path": "/no/such/logs"})"}, "invalid args: logs-inspect: path does not exist: /no/such/logs\n"},
  };
  for (const auto& [args, message] : cases) {
    const DriverRun run = logs_inspect(scratch, args);
    EXPECT_EQ(run.exit_code, 1) << message;
    EXPECT_EQ(run.err, message);
    EXPECT_TRUE(run.out.empty()) << run.out;
  }
}

}  // namespace
