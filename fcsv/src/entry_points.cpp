#include <chrono>
#include <unordered_set>

#include "fcsv/parser.h"
#include "line_engine.h"

namespace corv::fcsv {
namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t sum_rows(const std::map<std::string, RecordTypeBatches>& tables) {
  std::uint64_t rows = 0;
  for (const auto& [name, table] : tables) rows += table.total_rows;
  return rows;
}

// A column array shared by several batches (an all-null column of a whole-file parse) counts once.
std::uint64_t sum_memory(const std::map<std::string, RecordTypeBatches>& tables) {
  std::uint64_t memory = 0;
  std::unordered_set<const Array*> counted;
  for (const auto& [name, table] : tables) {
    for (const RecordBatch& batch : table.batches) {
      for (const auto& column : batch.columns) {
        if (counted.insert(column.get()).second) memory += column->memory_size();
      }
    }
  }
  return memory;
}

void fill_table_profile(const ParsedReceiverLog& log, ParseProfile& profile) {
  profile.tables = log.tables.size();
  profile.columns = 0;
  for (const auto& [name, table] : log.tables) profile.columns += table.schema ? table.schema->fields.size() : 0;
}

// The driver shared by the whole-file parse (`sink` null: batches kept and unified into `tables`)
// and the streaming parse (every batch goes to `sink`). `profile` is null unless profiling.
std::expected<ParsedReceiverLog, FcsvError> run_parse(ByteReader& reader, const std::filesystem::path& path,
                                                      const ParseOptions& options, ParseProfile* profile,
                                                      RecordBatchSink* sink) {
  const auto started = Clock::now();
  const bool keep_tables = sink == nullptr;
  detail::ParserState state(options, profile, sink);
  ParsedReceiverLog log;
  if (auto read = detail::read_lines(reader, state); !read) return std::unexpected(std::move(read.error()));

  const auto finalize_started = Clock::now();
  if (auto finished = detail::finish_tables(state, keep_tables, log); !finished) {
    return std::unexpected(std::move(finished.error()));
  }
  const auto summary_started = Clock::now();
  log.summary = keep_tables ? parser::summary_from_tables(log.tables) : state.facts.finalize();
  const auto summary_finished = Clock::now();
  if (!state.producer) return std::unexpected(FcsvError::missing_magic());

  log.path = path;
  log.format_version = std::move(state.producer->format_version);
  log.fathom_connect = std::move(state.producer->fathom_connect);
  log.vdatapi = std::move(state.producer->vdatapi);
  log.total_rows = keep_tables ? sum_rows(log.tables) : state.data_rows;
  log.estimated_memory_bytes = keep_tables ? sum_memory(log.tables) : state.batch_memory;
  if (profile != nullptr) {
    profile->arrow_finalize_time = summary_started - finalize_started;
    profile->inspection_time = summary_finished - summary_started;
    if (keep_tables) fill_table_profile(log, *profile);
    profile->total_time = Clock::now() - started;
  }
  return log;
}

}  // namespace

std::uint64_t ParsedReceiverLog::total_row_count() const { return sum_rows(tables); }

std::uint64_t ParsedLogSet::total_records() const {
  std::uint64_t total = 0;
  for (const auto& file : files) total += file.total_row_count();
  return total;
}

std::map<std::string, std::uint64_t> ParsedLogSet::record_type_totals() const {
  std::map<std::string, std::uint64_t> totals;
  for (const auto& file : files) {
    for (const auto& [name, table] : file.tables) {
      if (table.total_rows != 0) totals[name] += table.total_rows;
    }
  }
  return totals;
}

std::uint64_t ParsedLogSet::estimated_memory_bytes() const {
  std::uint64_t total = 0;
  for (const auto& file : files) total += file.estimated_memory_bytes;
  return total;
}

std::uint64_t ParsedLogSet::unique_transmitters() const {
  std::unordered_set<std::string_view> ids;
  for (const auto& file : files) ids.insert(file.transmitter_ids.begin(), file.transmitter_ids.end());
  return ids.size();
}

namespace parser {

std::expected<ProfiledParse, FcsvError> parse_reader(ByteReader& reader, const std::filesystem::path& path,
                                                     const ParseOptions& options, bool profiling) {
  ProfiledParse result;
  auto log = run_parse(reader, path, options, profiling ? &result.profile : nullptr, nullptr);
  if (!log) return std::unexpected(std::move(log.error()));
  result.log = std::move(*log);
  return result;
}

std::expected<ParsedReceiverLog, FcsvError> parse_into_sink(ByteReader& reader, const std::filesystem::path& path,
                                                            const ParseOptions& options, RecordBatchSink& sink) {
  return run_parse(reader, path, options, nullptr, &sink);
}

}  // namespace parser
}  // namespace corv::fcsv
