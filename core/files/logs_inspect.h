#pragma once

// The diagnostic command "logs-inspect": parses one receiver-log file, or every receiver log below a
// folder, with the full parser and reports per file the producer fields, header facts, row counts per
// record type, memory of the parsed tables and distinct transmitters, with totals and, on request, a
// timing profile.
//
// It reads files and writes nothing; it needs no project. A file that does not parse never fails the
// command: it becomes an entry of `skipped_files` with the parser's error text. Only a missing path
// and a path whose metadata cannot be read fail it. A file's batches are let go as soon as they are
// counted (the parser's counting form), so a file is read in the memory its rows take while they
// are read; its figures, the memory of its batches included, are those of the whole-file parse.
// Runs on the calling thread; a folder is parsed in parallel by the parser.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/json/codec.h"
#include "fcsv/parser.h"

namespace corv::logs_inspect {

// The command's arguments. Every field has a default (an empty object is valid); unknown keys are
// skipped; `path` and `profile` refuse null, the three sizes take null as "not given".
struct LogsInspectArgs {
  std::string path;
  bool profile = false;
  std::optional<std::uint64_t> read_chunk_kib;    // not given: 512
  std::optional<std::uint64_t> table_buffer_mib;  // not given: 8
  std::optional<std::uint64_t> table_row_target;  // not given: 65,536
};

struct LogsInspectSkippedFile {
  std::string path;    // the path's text, invalid UTF-8 replaced
  std::string reason;  // the parser's error text
};

struct ProducerSummary {
  std::string format_version;
  std::string fathom_connect;
  std::string vdatapi;
};

struct LogsInspectFile {
  std::string path;
  std::string file_name;  // last component of `path`, or the empty text
  ProducerSummary producer;
  fcsv::InspectionSummary inspection;
  std::uint64_t total_row_count = 0;
  std::uint64_t estimated_memory_bytes = 0;
  std::uint64_t unique_transmitters = 0;
  std::map<std::string, std::uint64_t> record_counts;  // record types with at least one row
};

// Durations are milliseconds: nanoseconds / 1,000,000.
struct ParseProfileSummary {
  std::uint64_t bytes_read = 0;
  std::uint64_t total_lines = 0;
  std::uint64_t schema_rows = 0;
  std::uint64_t data_rows = 0;
  std::uint64_t tables = 0;
  std::uint64_t columns = 0;
  std::uint64_t arrow_batches = 0;
  std::uint64_t flush_calls = 0;
  std::uint64_t flushed_rows = 0;
  std::uint64_t flushed_bytes = 0;
  std::uint64_t max_staged_bytes = 0;
  double read_ms = 0;
  double line_scan_ms = 0;
  double row_append_ms = 0;
  double arrow_finalize_ms = 0;
  double inspection_ms = 0;
  double total_ms = 0;
};

struct LogsInspectFileProfile {
  std::string path;
  std::string file_name;
  double total_ms = 0;
  double open_ms = 0;
  ParseProfileSummary parse;
};

struct LogsInspectProfile {
  std::uint64_t discovered_files = 0;
  double discover_ms = 0;
  double parse_ms = 0;
  double assemble_ms = 0;
  double total_ms = 0;
  std::vector<LogsInspectFileProfile> files;  // one per parsed file, in the order of `files`
};

struct LogsInspectResult {
  std::string root;  // the `path` argument, unchanged
  std::uint64_t loaded_files = 0;
  std::vector<LogsInspectSkippedFile> skipped_files;  // in the parser's order (path order for a folder)
  std::vector<LogsInspectFile> files;                 // likewise
  std::uint64_t unique_transmitters = 0;              // distinct over all files together
  std::uint64_t total_records = 0;
  std::uint64_t estimated_memory_bytes = 0;
  std::map<std::string, std::uint64_t> record_type_totals;  // record types with at least one row
  std::optional<LogsInspectProfile> profile;                // present when `profile` was asked for
};

// The command: inspect_logs. A failure text is meant to be answered as invalid arguments.
std::expected<LogsInspectResult, std::string> run_command(const LogsInspectArgs& args);

// "logs-inspect: path is required" for an empty path; "logs-inspect: path does not exist: PATH" when
// the path's metadata (links followed) cannot be read. Otherwise the sizes not given take their
// defaults and build_result runs; `root` is the path as given.
std::expected<LogsInspectResult, std::string> inspect_logs(const LogsInspectArgs& args);

// Parses `path` (a folder, links followed, or else one file) with options made from the three sizes
// (clamped by the parser) and assembles the answer, `root` left empty.
LogsInspectResult build_result(const std::filesystem::path& path, std::uint64_t read_chunk_kib,
                               std::uint64_t table_buffer_mib, std::uint64_t table_row_target, bool profile);

// The answer for a parse result.
LogsInspectResult result_from(const fcsv::ParsedLogSet& set);

}  // namespace corv::logs_inspect

namespace corv::json {

template <>
struct Record<logs_inspect::LogsInspectArgs> {
  using R = logs_inspect::LogsInspectArgs;
  static constexpr std::string_view name = "LogsInspectArgs";
  static constexpr auto unknown_keys = UnknownKeys::skip;
  static constexpr auto fields = std::tuple{field("path", &R::path, defaulted), field("profile", &R::profile, defaulted),
                                            field("read_chunk_kib", &R::read_chunk_kib, defaulted),
                                            field("table_buffer_mib", &R::table_buffer_mib, defaulted),
                                            field("table_row_target", &R::table_row_target, defaulted)};
};

template <>
struct Record<logs_inspect::LogsInspectSkippedFile> {
  using R = logs_inspect::LogsInspectSkippedFile;
  static constexpr std::string_view name = "LogsInspectSkippedFile";
  static constexpr auto unknown_keys = UnknownKeys::reject;
  static constexpr auto fields = std::tuple{field("path", &R::path), field("reason", &R::reason)};
};

template <>
struct Record<logs_inspect::ProducerSummary> {
  using R = logs_inspect::ProducerSummary;
  static constexpr std::string_view name = "ProducerSummary";
  static constexpr auto unknown_keys = UnknownKeys::reject;
  static constexpr auto fields = std::tuple{field("format_version", &R::format_version),
                                            field("fathom_connect", &R::fathom_connect), field("vdatapi", &R::vdatapi)};
};

template <>
struct Record<fcsv::InspectionSummary> {
  using R = fcsv::InspectionSummary;
  static constexpr std::string_view name = "InspectionSummary";
  static constexpr auto unknown_keys = UnknownKeys::reject;
  static constexpr auto fields = std::tuple{
      field("source_filename", &R::source_filename),
      field("source_uuid", &R::source_uuid),
      field("source_size_bytes", &R::source_size_bytes),
      field("receiver_model", &R::receiver_model),
      field("receiver_serial", &R::receiver_serial),
      field("firmware_version", &R::firmware_version),
      field("local_timezone", &R::local_timezone),
      field("init_device_time", &R::init_device_time),
      field("offload_device_time", &R::offload_device_time),
      field("offload_external_time", &R::offload_external_time),
      field("offload_ppm_count", &R::offload_ppm_count),
      field("offload_hr_count", &R::offload_hr_count),
      field("offload_memory_remaining_percent", &R::offload_memory_remaining_percent),
      field("offload_battery_remaining_percent", &R::offload_battery_remaining_percent)};
};

template <>
struct Record<logs_inspect::LogsInspectFile> {
  using R = logs_inspect::LogsInspectFile;
  static constexpr std::string_view name = "LogsInspectFile";
  static constexpr auto unknown_keys = UnknownKeys::reject;
  static constexpr auto fields = std::tuple{
      field("path", &R::path),
      field("file_name", &R::file_name),
      field("producer", &R::producer),
      field("inspection", &R::inspection),
      field("total_row_count", &R::total_row_count),
      field("estimated_memory_bytes", &R::estimated_memory_bytes),
      field("unique_transmitters", &R::unique_transmitters),
      field("record_counts", &R::record_counts)};
};

template <>
struct Record<logs_inspect::ParseProfileSummary> {
  using R = logs_inspect::ParseProfileSummary;
  static constexpr std::string_view name = "ParseProfileSummary";
  static constexpr auto unknown_keys = UnknownKeys::reject;
  static constexpr auto fields = std::tuple{
      field("bytes_read", &R::bytes_read),
      field("total_lines", &R::total_lines),
      field("schema_rows", &R::schema_rows),
      field("data_rows", &R::data_rows),
      field("tables", &R::tables),
      field("columns", &R::columns),
      field("arrow_batches", &R::arrow_batches),
      field("flush_calls", &R::flush_calls),
      field("flushed_rows", &R::flushed_rows),
      field("flushed_bytes", &R::flushed_bytes),
      field("max_staged_bytes", &R::max_staged_bytes),
      field("read_ms", &R::read_ms),
      field("line_scan_ms", &R::line_scan_ms),
      field("row_append_ms", &R::row_append_ms),
      field("arrow_finalize_ms", &R::arrow_finalize_ms),
      field("inspection_ms", &R::inspection_ms),
      field("total_ms", &R::total_ms)};
};

template <>
struct Record<logs_inspect::LogsInspectFileProfile> {
  using R = logs_inspect::LogsInspectFileProfile;
  static constexpr std::string_view name = "LogsInspectFileProfile";
  static constexpr auto unknown_keys = UnknownKeys::reject;
  static constexpr auto fields =
      std::tuple{field("path", &R::path), field("file_name", &R::file_name), field("total_ms", &R::total_ms),
                 field("open_ms", &R::open_ms), field("parse", &R::parse)};
};

template <>
struct Record<logs_inspect::LogsInspectProfile> {
  using R = logs_inspect::LogsInspectProfile;
  static constexpr std::string_view name = "LogsInspectProfile";
  static constexpr auto unknown_keys = UnknownKeys::reject;
  static constexpr auto fields = std::tuple{
      field("discovered_files", &R::discovered_files), field("discover_ms", &R::discover_ms),
      field("parse_ms", &R::parse_ms),                 field("assemble_ms", &R::assemble_ms),
      field("total_ms", &R::total_ms),                 field("files", &R::files)};
};

template <>
struct Record<logs_inspect::LogsInspectResult> {
  using R = logs_inspect::LogsInspectResult;
  static constexpr std::string_view name = "LogsInspectResult";
  static constexpr auto unknown_keys = UnknownKeys::reject;
  static constexpr auto fields = std::tuple{
      field("root", &R::root),
      field("loaded_files", &R::loaded_files),
      field("skipped_files", &R::skipped_files),
      field("files", &R::files),
      field("unique_transmitters", &R::unique_transmitters),
      field("total_records", &R::total_records),
      field("estimated_memory_bytes", &R::estimated_memory_bytes),
      field("record_type_totals", &R::record_type_totals),
      field("profile", &R::profile)};
};

}  // namespace corv::json
