/*
 * Runs the parse of one log from reader to result, and adds up figures over a set of parsed logs.
 * parse_reader and parse_into_sink differ only in where batches go and whether time is measured;
 * both pass through run_parse, which reads the lines into a ParserState, finishes the tables,
 * finalises the facts and then fills in the log. The first error ends the parse and the partly
 * filled log is dropped. The totals of a set are worked out anew on each call.
 */
#include <chrono>
#include <unordered_set>

#include "fcsv/parser.h"
#include "line_engine.h"

namespace corv::fcsv {
namespace {

using Clock = std::chrono::steady_clock;

// A column array shared by several batches (an all-null column of a whole-file parse) counts once.
std::uint64_t sum_memory(const std::map<std::string, RecordTypeBatches>& tables) {
  std::uint64_t memory = 0;
  std::unordered_set<const Array*> counted;
  for (const auto& [name, table] : tables) {
    for (const RecordBatch& batch : table.batches) {
      for (const auto& column : batch.columns) {
        // Arrays are told apart by address, not content: two equal arrays built separately both
        // count.
        if (counted.insert(column.get()).second) memory += column->memory_size();
      }
    }
  }
  return memory;
}

void fill_table_profile(const detail::ParserState& state, ParseProfile& profile) {
  profile.tables = state.tables.size();
  profile.columns = state.declared_columns;
}

// The driver shared by the whole-file parse (batches kept and unified into `tables`, or only
// counted) and the streaming parse (every batch goes to `sink`). `profile` is null unless profiling.
std::expected<ParsedReceiverLog, FcsvError> run_parse(ByteReader& reader, const std::filesystem::path& path,
                                                      const ParseOptions& options, ParseProfile* profile,
                                                      detail::BatchTarget target, RecordBatchSink* sink) {
  const auto started = Clock::now();
  detail::ParserState state(options, profile, target, sink);
  ParsedReceiverLog log;
  // Everything below relies on the state that reading leaves behind, so a failed read returns
  // before any table is finished.
  if (auto read = detail::read_lines(reader, state); !read) return std::unexpected(std::move(read.error()));

  const auto finalize_started = Clock::now();
  if (profile != nullptr) fill_table_profile(state, *profile);
  if (auto finished = detail::finish_tables(state, log); !finished) return std::unexpected(std::move(finished.error()));
  const auto summary_started = Clock::now();
  log.summary = state.facts.finalize();
  const auto summary_finished = Clock::now();
  // Tested only now, so an error from reading or from finishing the tables is reported ahead of a
  // missing magic line. It must stay above the lines that dereference the producer.
  if (!state.producer) return std::unexpected(FcsvError::missing_magic());

  log.path = path;
  // The state is local and its producer is not read again, so the strings can be moved out.
  log.format_version = std::move(state.producer->format_version);
  log.fathom_connect = std::move(state.producer->fathom_connect);
  log.vdatapi = std::move(state.producer->vdatapi);
  log.total_rows = state.data_rows;
  // Kept batches are measured from the arrays in the log, while sink batches take the total
  // gathered in the state. When batches are only counted, neither line runs and the field keeps
  // its initial value.
  if (target == detail::BatchTarget::keep) log.estimated_memory_bytes = sum_memory(log.tables);
  if (target == detail::BatchTarget::sink) log.estimated_memory_bytes = state.batch_memory;
  if (profile != nullptr) {
    // The two phases start after reading has ended, so reading time shows up only in total_time.
    // An early error return leaves these times unset.
    profile->arrow_finalize_time = summary_started - finalize_started;
    profile->inspection_time = summary_finished - summary_started;
    profile->total_time = Clock::now() - started;
  }
  return log;
}

}  // namespace

// Adds the counts per record type; total_rows is a separate figure that run_parse takes from the
// state.
std::uint64_t ParsedReceiverLog::total_row_count() const {
  std::uint64_t rows = 0;
  for (const auto& [name, count] : record_counts) rows += count;
  return rows;
}

std::uint64_t ParsedLogSet::total_records() const {
  std::uint64_t total = 0;
  for (const auto& file : files) total += file.total_row_count();
  return total;
}

std::map<std::string, std::uint64_t> ParsedLogSet::record_type_totals() const {
  std::map<std::string, std::uint64_t> totals;
  for (const auto& file : files) {
    for (const auto& [name, rows] : file.record_counts) {
      // Skipping zeros keeps a type without rows in any file out of the result, since operator[]
      // would create its entry. Counts of {A: 3, B: 0} and {A: 4} give {A: 7}.
      if (rows != 0) totals[name] += rows;
    }
  }
  return totals;
}

// Shared arrays were counted once within each file, when its own estimate was made; here the
// estimates are simply added.
std::uint64_t ParsedLogSet::estimated_memory_bytes() const {
  std::uint64_t total = 0;
  for (const auto& file : files) total += file.estimated_memory_bytes;
  return total;
}

std::uint64_t ParsedLogSet::unique_transmitters() const {
  // An id found in several files counts once. The set holds views, so `files` must not change
  // while it is in use; only its size leaves the function.
  std::unordered_set<std::string_view> ids;
  for (const auto& file : files) ids.insert(file.transmitter_ids.begin(), file.transmitter_ids.end());
  return ids.size();
}

namespace parser {

std::expected<ProfiledParse, FcsvError> parse_reader(ByteReader& reader, const std::filesystem::path& path,
                                                     const ParseOptions& options, bool profiling,
                                                     Retention retention) {
  ProfiledParse result;
  const auto target = retention == Retention::batches ? detail::BatchTarget::keep : detail::BatchTarget::count;
  // The profile is written straight into `result`, which stays in place until run_parse returns.
  // Without profiling the pointer is null and result.profile keeps its defaults.
  auto log = run_parse(reader, path, options, profiling ? &result.profile : nullptr, target, nullptr);
  if (!log) return std::unexpected(std::move(log.error()));
  result.log = std::move(*log);
  return result;
}

std::expected<ParsedReceiverLog, FcsvError> parse_into_sink(ByteReader& reader, const std::filesystem::path& path,
                                                            const ParseOptions& options, RecordBatchSink& sink) {
  return run_parse(reader, path, options, nullptr, detail::BatchTarget::sink, &sink);
}

}  // namespace parser
}  // namespace corv::fcsv
