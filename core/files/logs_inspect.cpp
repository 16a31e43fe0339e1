/*
 * Turns a path into a report by letting the fcsv parser count the logs and copying its figures
 * into plain result structs. inspect_logs checks the path and fills in default sizes, build_result
 * picks the folder or single-file parser call, and result_from maps the returned set, using
 * file_entry per log and profile_entry when a profile is there. Paths pass through path_text on
 * the way into the entries, while `root` keeps the argument as given. No state is kept between
 * calls.
 */
#include "core/files/logs_inspect.h"

#include <sys/stat.h>

#include <chrono>
#include <utility>

#include "core/files/utf8_text.h"

namespace corv::logs_inspect {
namespace {

namespace fs = std::filesystem;

// These defaults apply only to sizes not given; the unit is part of each name, and the row target
// is a plain count.
constexpr std::uint64_t kDefaultReadChunkKib = 512;
constexpr std::uint64_t kDefaultTableBufferMib = 8;
constexpr std::uint64_t kDefaultTableRowTarget = 65'536;

// The cast comes before the division, so fractions survive: 1,500,000 ns gives 1.5.
double milliseconds(std::chrono::nanoseconds duration) { return static_cast<double>(duration.count()) / 1'000'000.0; }

std::string file_name_text(const fs::path& path) { return files::detail::path_text(path.filename()); }

// `stat` follows links, so a link to a folder counts as a folder. If the call fails the answer is
// false, and build_result then takes the single-file way.
bool names_directory(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

LogsInspectFile file_entry(const fcsv::ParsedReceiverLog& log) {
  LogsInspectFile file;
  file.path = files::detail::path_text(log.path);
  file.file_name = file_name_text(log.path);
  // Filled by position with three strings, so a changed member order in ProducerSummary would
  // still compile and mix them up.
  file.producer = {log.format_version, log.fathom_connect, log.vdatapi};
  file.inspection = log.summary;
  file.total_row_count = log.total_row_count();
  file.estimated_memory_bytes = log.estimated_memory_bytes;
  file.unique_transmitters = log.transmitter_ids.size();
  for (const auto& [record_type, rows] : log.record_counts) {
    // A type with zero rows is left out: counts of DET 5 and EVENT 0 give an entry for DET alone.
    if (rows > 0) file.record_counts.emplace(record_type, rows);
  }
  return file;
}

ParseProfileSummary parse_summary(const fcsv::ParseProfile& p) {
  // Also by position: eleven counts, then six durations turned into milliseconds. The order must
  // follow the members of ParseProfileSummary, since two swapped counts would compile unnoticed.
  return {p.bytes_read,
          p.total_lines,
          p.schema_rows,
          p.data_rows,
          p.tables,
          p.columns,
          p.arrow_batches,
          p.flush_calls,
          p.flushed_rows,
          p.flushed_bytes,
          p.max_staged_bytes,
          milliseconds(p.read_time),
          milliseconds(p.line_scan_time),
          milliseconds(p.row_append_time),
          milliseconds(p.arrow_finalize_time),
          milliseconds(p.inspection_time),
          milliseconds(p.total_time)};
}

LogsInspectProfile profile_entry(const fcsv::ParseRunProfile& run) {
  LogsInspectProfile profile;
  profile.discovered_files = run.discovered_files;
  profile.discover_ms = milliseconds(run.discover_time);
  profile.parse_ms = milliseconds(run.parse_time);
  profile.assemble_ms = milliseconds(run.assemble_time);
  profile.total_ms = milliseconds(run.total_time);
  for (const auto& file : run.files) {
    // The total time comes before the open time here, as LogsInspectFileProfile declares them.
    profile.files.push_back({files::detail::path_text(file.path), file_name_text(file.path),
                             milliseconds(file.total_time), milliseconds(file.open_time), parse_summary(file.parse)});
  }
  return profile;
}

}  // namespace

// `root` stays empty, because the set does not carry the caller's text; inspect_logs adds it.
LogsInspectResult result_from(const fcsv::ParsedLogSet& set) {
  LogsInspectResult result;
  result.loaded_files = set.files.size();
  for (const auto& failure : set.failures) {
    result.skipped_files.push_back({files::detail::path_text(failure.path), failure.error.message()});
  }
  for (const auto& log : set.files) result.files.push_back(file_entry(log));
  result.unique_transmitters = set.unique_transmitters();
  result.total_records = set.total_records();
  result.estimated_memory_bytes = set.estimated_memory_bytes();
  result.record_type_totals = set.record_type_totals();
  if (set.profile) result.profile = profile_entry(*set.profile);
  return result;
}

LogsInspectResult build_result(const fs::path& path, std::uint64_t read_chunk_kib, std::uint64_t table_buffer_mib,
                               std::uint64_t table_row_target, bool profile) {
  const auto options = fcsv::ParseOptions::make(read_chunk_kib, table_buffer_mib, table_row_target);
  namespace parser = fcsv::parser;
  // The answer needs what the batches hold, not the batches: each is let go once counted.
  if (names_directory(path)) {
    // Both forms return a set that result_from can read; the profile flag only chooses which one
    // runs.
    return result_from(profile ? parser::count_directory_profiled(path, options)
                               : parser::count_directory(path, options));
  }
  return result_from(profile ? parser::count_file_profiled(path, options) : parser::count_file(path, options));
}

std::expected<LogsInspectResult, std::string> inspect_logs(const LogsInspectArgs& args) {
  if (args.path.empty()) return std::unexpected(std::string("logs-inspect: path is required"));
  // Only the success of the call matters here; build_result looks up the kind of path itself, so
  // it also works when called directly.
  struct stat st {};
  // A text with a NUL byte names no file (the system call would see only its beginning).
  if (args.path.find('\0') != std::string::npos || ::stat(args.path.c_str(), &st) != 0) {
    return std::unexpected("logs-inspect: path does not exist: " + args.path);
  }
  // An explicit 0 is a given value and is handed on to ParseOptions::make, not replaced by the
  // default.
  LogsInspectResult result = build_result(args.path, args.read_chunk_kib.value_or(kDefaultReadChunkKib),
                                          args.table_buffer_mib.value_or(kDefaultTableBufferMib),
                                          args.table_row_target.value_or(kDefaultTableRowTarget), args.profile);
  result.root = args.path;
  return result;
}

std::expected<LogsInspectResult, std::string> run_command(const LogsInspectArgs& args) { return inspect_logs(args); }

}  // namespace corv::logs_inspect
