/*
 * Checks the generator against a small CSV reader of its own, so that a mistake shared with the
 * production parser cannot hide. `log_text` collects a log in memory, `read_log` splits it into
 * lines and fields, checks the form and gathers a `Reading`, and `fact` and `count_fact` look up
 * single cells in it for comparison with the `LogReport`. The reader's form checks are non-fatal
 * expectations, so one bad line does not stop the rest from being read. Further tests cover
 * repeatability, time formatting, sink failures, and sets written to disk in parallel.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bench/synth/line_writer.h"
#include "bench/synth/synth.h"

namespace corv::synth {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// Appends each piece the sink receives, since a log may arrive in several. On failure the partial
// text is dropped and the error returned; `report` is filled only on success, and only when the
// caller passes one.
std::expected<std::string, SynthError> log_text(const LogParams& params, LogReport* report = nullptr) {
  std::string text;
  auto result = write_log(params, [&](std::string_view bytes) -> std::expected<void, SynthError> {
    text.append(bytes);
    return {};
  });
  if (!result) return std::unexpected(result.error());
  if (report != nullptr) *report = std::move(*result);
  return text;
}

// Splits one line into CSV fields: quoted fields lose their quotes and doubled quotes become one.
// Returns nothing for a quote left open.
std::optional<std::vector<std::string>> split_fields(std::string_view line) {
  // Starts with one empty field, so a line with n separating commas gives n + 1 fields and a
  // trailing comma yields a last empty one. For example, a,"b,""c""", gives three fields: a, then
  // b,"c", then an empty one.
  std::vector<std::string> fields(1);
  bool quoted = false;
  // True only before a field's first character. A quote opens a quoted cell just there; later in
  // an unquoted field it is kept as ordinary text.
  bool field_start = true;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      if (c != '"') {
        fields.back().push_back(c);
      } else if (i + 1 < line.size() && line[i + 1] == '"') {
        fields.back().push_back('"');
        // Skips the second quote of the pair, which would otherwise be taken as the closing one.
        ++i;
      } else {
        quoted = false;
      }
    } else if (c == ',') {
      fields.emplace_back();
      field_start = true;
      continue;
    } else if (c == '"' && field_start) {
      quoted = true;
    } else {
      fields.back().push_back(c);
    }
    field_start = false;
  }
  if (quoted) return std::nullopt;
  return fields;
}

// Sets `populated` to the number of fields left once the empty tail is dropped; empty fields
// between filled ones still count, so A,,x,, gives 3. The returned view of the first field points
// into `fields` and must not outlive it.
std::string_view trim_empty_tail(const std::vector<std::string>& fields, std::size_t& populated) {
  populated = fields.size();
  while (populated > 0 && fields[populated - 1].empty()) --populated;
  return fields.empty() ? std::string_view() : std::string_view(fields[0]);
}

// What an independent reading of a log's text finds; every check of form is an expectation.
struct Reading {
  std::map<std::string, std::uint64_t> rows;
  std::set<std::string> transmitters;
  // Both the first and the last row of each type are kept because the header facts need both: the
  // first initialisation counts, but the last offload.
  std::map<std::string, std::map<std::string, std::string>> first_row;  // by record type, by column
  std::map<std::string, std::map<std::string, std::string>> last_row;
  std::set<std::size_t> det_fraction_digits;
  std::string last_det_second;  // "YYYY-MM-DD HH:MM:SS" of the previous detection
  // Starts true, so a log without detections passes the order check.
  bool det_in_time_order = true;
  bool saw_quoted_comma = false;
  bool saw_doubled_quote = false;
};

// The returned views point into `text`, whose storage must outlive them. `text` must not be empty,
// because its last character is read before the loop.
std::vector<std::string_view> physical_lines(std::string_view text, bool crlf) {
  std::vector<std::string_view> lines;
  EXPECT_EQ(text.back(), '\n');
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Checks both directions: a missing carriage return fails in a CR LF log, and a stray one
    // fails in an LF log.
    EXPECT_EQ(!line.empty() && line.back() == '\r', crlf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return lines;
}

void read_data_row(Reading& reading, const std::string& type, const std::vector<std::string>& columns,
                   const std::vector<std::string>& fields, std::string_view line) {
  std::size_t populated = 0;
  trim_empty_tail(fields, populated);
  // The extra one is the record type in field 0, which the declared columns do not include.
  EXPECT_LE(populated, columns.size() + 1) << line;
  ++reading.rows[type];
  std::map<std::string, std::string> row;
  // Column c sits in field c + 1, after the record type. A column past the end of the row reads as
  // an empty cell, so each row map has every declared column.
  for (std::size_t c = 0; c < columns.size(); ++c) row[columns[c]] = c + 1 < fields.size() ? fields[c + 1] : "";
  if (!reading.first_row.contains(type)) reading.first_row[type] = row;
  reading.last_row[type] = row;
  if (line.find("\"\"") != std::string_view::npos) reading.saw_doubled_quote = true;
  for (std::size_t c = 1; c < fields.size(); ++c) {
    // Unquoted commas were consumed as separators by `split_fields`, so a comma left inside a
    // field can only come from a quoted cell.
    if (fields[c].find(',') != std::string::npos) reading.saw_quoted_comma = true;
  }
  // Static, so the expression is compiled once and not for each row.
  static const std::regex device_time(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}(\.\d{1,6})?)");
  if (row.contains("Device Time (UTC)")) {
    EXPECT_TRUE(std::regex_match(row["Device Time (UTC)"], device_time)) << line;
  }
  if (type != "DET") return;
  const std::string& time = row["Device Time (UTC)"];
  // A time without a fraction is 19 characters long, and the point takes one more: a text of 22
  // characters has 22 - 20 = 2 fraction digits.
  reading.det_fraction_digits.insert(time.size() == 19 ? 0 : time.size() - 20);
  // Text comparison gives time order because the parts are zero-padded and run from year to
  // second. Equality fails too, so each detection must fall in a later second than the one before;
  // the first passes against the empty start value.
  if (time.substr(0, 19) <= reading.last_det_second) reading.det_in_time_order = false;
  reading.last_det_second = time.substr(0, 19);
  const std::string& detection_type = row["Detection Type"];
  const bool self = detection_type.size() >= 5 && detection_type.ends_with("_SELF");
  // Self transmissions stay out, as they do in the report's `transmitter_ids`; otherwise the
  // receiver's own transmitter would be one id too many.
  if (!self && !row["Full ID"].empty()) reading.transmitters.insert(row["Full ID"]);
}

// Reads a whole log the way the format defines it, checking its form on the way.
Reading read_log(std::string_view text, bool crlf) {
  Reading reading;
  EXPECT_TRUE(text.starts_with(kBom));
  text.remove_prefix(kBom.size());
  const auto lines = physical_lines(text, crlf);
  EXPECT_GE(lines.size(), 3u);
  EXPECT_TRUE(lines[0].starts_with("VEMCO DATA LOG,"));
  std::map<std::string, std::vector<std::string>> declared;
  bool data_seen = false;
  std::optional<std::size_t> width;
  for (std::size_t n = 0; n < lines.size(); ++n) {
    const std::string_view line = lines[n];
    EXPECT_FALSE(line.empty());
    const auto fields = split_fields(line);
    EXPECT_TRUE(fields.has_value()) << line;
    if (!fields) continue;
    // The magic line sets the width that the padding of each later line is measured against.
    if (!width) width = fields->size();
    EXPECT_EQ(fields->size(), *width) << "line not padded to the common width: " << line;
    const std::string& type = (*fields)[0];
    if (n == 0 || type == "RECORD TYPE") continue;
    if (type.ends_with("_DESC")) {
      EXPECT_FALSE(data_seen) << "declaration after data rows: " << line;
      std::size_t populated = 0;
      trim_empty_tail(*fields, populated);
      // Strips the five characters of "_DESC", so DET_DESC declares DET. The columns run from
      // field 1 to the last filled one; field 0 is never empty here, so `populated` is at least 1
      // and the range is valid.
      declared[type.substr(0, type.size() - 5)] = {fields->begin() + 1, fields->begin() + populated};
      continue;
    }
    data_seen = true;
    EXPECT_TRUE(declared.contains(type)) << "row of an undeclared record type: " << line;
    // The check keeps `declared[type]` from inserting an empty declaration, which would let later
    // rows of the same undeclared type pass unnoticed.
    if (declared.contains(type)) read_data_row(reading, type, declared[type], *fields, line);
  }
  return reading;
}

// Returns nothing when the type has no rows, the column is not declared or the cell is empty,
// which matches how the report leaves a fact unset.
std::optional<std::string> fact(const Reading& reading, const std::string& type, const std::string& column,
                                bool last) {
  const auto& rows = last ? reading.last_row : reading.first_row;
  const auto row = rows.find(type);
  if (row == rows.end()) return std::nullopt;
  const auto cell = row->second.find(column);
  if (cell == row->second.end() || cell->second.empty()) return std::nullopt;
  return cell->second;
}

// Reads the last row of the type, as the offload counts require.
std::optional<std::uint64_t> count_fact(const Reading& reading, const std::string& type, const std::string& column) {
  const auto text = fact(reading, type, column, true);
  return text ? std::optional<std::uint64_t>(std::stoull(*text)) : std::nullopt;
}

// Three logs cover the three receiver models, both line endings, a re-initialisation and an earlier
// offload; one log has no detections at all.
class SynthLogTest : public ::testing::TestWithParam<LogParams> {};

TEST_P(SynthLogTest, ReportMatchesAnIndependentReadingOfTheText) {
  const LogParams params = GetParam();
  LogReport report;
  const auto text = log_text(params, &report);
  ASSERT_TRUE(text.has_value()) << text.error().message;
  // Odd file indexes end their lines with CR LF, so the reader is told which ending to insist on.
  const Reading reading = read_log(*text, params.file_index % 2 == 1);

  EXPECT_EQ(report.bytes, text->size());
  EXPECT_EQ(report.record_counts, reading.rows);
  EXPECT_EQ(report.transmitter_ids, std::vector<std::string>(reading.transmitters.begin(), reading.transmitters.end()));
  std::uint64_t total = 0;
  std::uint64_t loaded = 0;
  for (const auto& [type, count] : reading.rows) {
    total += count;
    for (const auto name : loaded_record_types()) loaded += name == type ? count : 0;
  }
  EXPECT_EQ(report.total_rows, total);
  EXPECT_EQ(report.loaded_rows, loaded);
  // A log without detections has no DET entry at all, and `at` would throw on it.
  EXPECT_EQ(report.record_counts.contains("DET") ? report.record_counts.at("DET") : 0, params.det_rows);

  const auto& facts = report.inspection;
  EXPECT_EQ(facts.source_filename, fact(reading, "DATA_SOURCE_FILE", "File Name", false));
  EXPECT_EQ(facts.source_uuid, fact(reading, "DATA_SOURCE_FILE", "UUID", false));
  EXPECT_EQ(facts.receiver_model, fact(reading, "EVENT_INIT", "Model", false));
  EXPECT_EQ(facts.receiver_serial, fact(reading, "EVENT_INIT", "Serial Number", false));
  EXPECT_EQ(facts.firmware_version, fact(reading, "EVENT_INIT", "Firmware Version", false));
  EXPECT_EQ(facts.local_timezone, fact(reading, "EVENT_INIT", "External Time Zone", false));
  EXPECT_EQ(facts.init_device_time, fact(reading, "EVENT_INIT", "Device Time (UTC)", false));
  EXPECT_EQ(facts.offload_device_time, fact(reading, "EVENT_OFFLOAD", "Device Time (UTC)", true));
  EXPECT_EQ(facts.offload_external_time, fact(reading, "EVENT_OFFLOAD", "External Time (UTC)", true));
  EXPECT_EQ(facts.offload_ppm_count, count_fact(reading, "EVENT_OFFLOAD", "PPM Total Accepted Detections"));
  EXPECT_EQ(facts.offload_hr_count, count_fact(reading, "EVENT_OFFLOAD", "HR Total Accepted Detections"));
  EXPECT_EQ(facts.offload_memory_remaining_percent, fact(reading, "EVENT_OFFLOAD", "Memory Remaining (%)", true));
  EXPECT_EQ(facts.offload_battery_remaining_percent, fact(reading, "EVENT_OFFLOAD", "Battery Remaining (%)", true));
  // Must be fatal: the next line dereferences the value.
  ASSERT_TRUE(facts.source_size_bytes.has_value());
  EXPECT_EQ(std::to_string(*facts.source_size_bytes), fact(reading, "DATA_SOURCE_FILE", "Size", false));
  EXPECT_TRUE(reading.saw_doubled_quote);
  EXPECT_TRUE(reading.det_in_time_order);
}

// The first three share a seed and differ in file index, which selects the receiver; indexes 0 and
// 2 use LF, index 1 CR LF. The fourth has zero detections.
INSTANTIATE_TEST_SUITE_P(Logs, SynthLogTest,
                         ::testing::Values(LogParams{7, 0, 3, 3000}, LogParams{7, 1, 3, 3000}, LogParams{7, 2, 3, 3000},
                                           LogParams{11, 1, 2, 0}));

TEST(SynthLog, SameParamsGiveSameBytesAndOtherSeedsDiffer) {
  const LogParams params{42, 1, 4, 2000};
  const auto first = log_text(params);
  const auto second = log_text(params);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);
  const auto other = log_text(LogParams{43, 1, 4, 2000});
  ASSERT_TRUE(other);
  EXPECT_NE(*first, *other);
}

TEST(SynthLog, CoversTheFormsParsersMustHandle) {
  const LogParams params{5, 0, 2, 20000};
  LogReport report;
  const auto text = log_text(params, &report);
  ASSERT_TRUE(text);
  const Reading reading = read_log(*text, false);
  // With 20000 detections every length from none to six digits must turn up, and no other.
  EXPECT_EQ(reading.det_fraction_digits, (std::set<std::size_t>{0, 1, 2, 3, 4, 5, 6}));
  EXPECT_TRUE(reading.saw_quoted_comma);
  EXPECT_GT(report.self_transmissions, 0u);
  // The binary search relies on `transmitter_ids` being in ascending order.
  EXPECT_FALSE(std::binary_search(report.transmitter_ids.begin(), report.transmitter_ids.end(),
                                  report.self_transmitter_id));
  // Declared record types without rows, and rows of types the database does not load.
  for (const char* empty : {"ATTITUDE", "CLOCK_SET", "DATA_ERROR", "DIAG_NEXTRAK"}) {
    EXPECT_FALSE(report.record_counts.contains(empty)) << empty;
    EXPECT_NE(std::find(report.declared_record_types.begin(), report.declared_record_types.end(), empty),
              report.declared_record_types.end());
  }
  for (const char* unloaded : {"DATA_SOURCE_FILE", "TEMP", "DEPTH", "CLOCK_REF", "DET_SENS", "PING"}) {
    // For a type without rows, `operator[]` inserts a zero, so the expectation fails cleanly and
    // does not throw.
    EXPECT_GT(report.record_counts[unloaded], 0u) << unloaded;
  }
  EXPECT_LT(report.loaded_rows, report.total_rows);
}

TEST(SynthLog, DeviceTimesAreCalendarDatesWithTruncatedFractions) {
  struct Case {
    std::int64_t micros;
    int digits;
    std::string_view text;
  };
  // Microseconds since 1970 in UTC. Fractions are cut, not rounded: .999999 at three digits gives
  // .999 and does not carry into March. The requested digits are kept even when zero, as in ".0".
  // The value -1 needs division rounding down, giving the last microsecond of 1969 and not a
  // negative fraction.
  const Case cases[] = {
      {0, 0, "1970-01-01 00:00:00"},
      {951'782'400'123'456, 6, "2000-02-29 00:00:00.123456"},
      {951'782'400'123'456, 2, "2000-02-29 00:00:00.12"},
      {1'709'251'199'999'999, 3, "2024-02-29 23:59:59.999"},
      {1'709'251'200'000'000, 1, "2024-03-01 00:00:00.0"},
      {1'735'689'599'000'007, 6, "2024-12-31 23:59:59.000007"},
      {-1, 6, "1969-12-31 23:59:59.999999"},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::format_time(c.micros, c.digits), c.text) << c.micros;
}

TEST(SynthLog, SinkFailureStopsTheLogAndIsReturned) {
  int calls = 0;
  const auto result = write_log(LogParams{1, 0, 1, 40000}, [&](std::string_view) -> std::expected<void, SynthError> {
    ++calls;
    return std::unexpected(SynthError{"io_error", "disk full"});
  });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "disk full");
  // Exactly one call shows that the generator does not offer the sink more bytes after a failure,
  // not even a final flush.
  EXPECT_EQ(calls, 1);
}

// Uses another directory prefix than the parse tests. Removal before each test clears what an
// earlier run with the same process id may have left.
class SynthSetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("corv-synth-test-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(SynthSetTest, WritesEveryLogAndTotalsTheirCounts) {
  const auto set = generate_log_set({dir_ / "logs", 5, 1500, 9, 3});
  ASSERT_TRUE(set) << set.error().message;
  ASSERT_EQ(set->files.size(), 5u);
  std::set<std::string> names;
  std::set<std::string> union_ids;
  std::uint64_t largest = 0;
  // Reports come in file-index order, so i serves as the `file_index` when the log is generated
  // again below.
  for (std::uint64_t i = 0; i < set->files.size(); ++i) {
    const LogReport& file = set->files[i];
    names.insert(file.file_name);
    EXPECT_EQ(file.path, dir_ / "logs" / file.file_name);
    EXPECT_EQ(std::filesystem::file_size(file.path), file.bytes);
    std::ifstream in(file.path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    LogReport alone;
    // Regenerates the log alone, with the same set size of 5 because that size affects the
    // content. Equal bytes show that three threads share no state that alters a log.
    EXPECT_EQ(bytes, log_text(LogParams{9, i, 5, 1500}, &alone).value()) << "parallel writing changed log " << i;
    union_ids.insert(file.transmitter_ids.begin(), file.transmitter_ids.end());
    largest = std::max<std::uint64_t>(largest, file.transmitter_ids.size());
  }
  EXPECT_EQ(names.size(), 5u);
  EXPECT_EQ(set->unique_transmitters, union_ids.size());
  // Strictly greater, so no single log holds all the set's transmitters; a total taken from just
  // one file would fail here.
  EXPECT_GT(set->unique_transmitters, largest);

  const auto json = nlohmann::json::parse(report_json(*set));
  EXPECT_EQ(json["totals"]["unique_transmitters"], union_ids.size());
  EXPECT_EQ(json["totals"]["record_type_totals"]["DET"], 5 * 1500);
  EXPECT_EQ(json["files"][2]["record_counts"], nlohmann::json(set->files[2].record_counts));
  EXPECT_EQ(json["files"][2]["unique_transmitters"], set->files[2].transmitter_ids.size());
  EXPECT_TRUE(json["files"][1]["inspection"]["offload_hr_count"].is_null());
}

TEST_F(SynthSetTest, UnwritableDirectoryIsAnIoError) {
  std::filesystem::create_directories(dir_);
  // A regular file stands where a parent directory is needed, so creating the path fails whatever
  // the user's permissions.
  std::ofstream(dir_ / "file") << "x";
  const auto set = generate_log_set({dir_ / "file" / "logs", 1, 10, 1, 1});
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().code, "io_error");
  const auto single = write_log_file(LogParams{}, dir_ / "missing");
  ASSERT_FALSE(single);
  EXPECT_EQ(single.error().code, "io_error");
}

}  // namespace
}  // namespace corv::synth
