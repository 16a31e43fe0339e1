// The line engine: cuts the input into logical lines and handles each one (magic line, schema
// declarations, data rows) against the state of one parse.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fcsv/parser.h"
#include "line_scan.h"
#include "summary.h"
#include "table.h"

namespace corv::fcsv::detail {

struct Producer {
  std::string format_version;
  std::string fathom_connect;
  std::string vdatapi;
};

// Everything one parse owns. `profile` is null unless profiling; `sink` is used by
// BatchTarget::sink only.
struct ParserState {
  ParserState(const ParseOptions& options, ParseProfile* profile, BatchTarget target, RecordBatchSink* sink)
      : options(options), profile(profile), target(target), sink(sink) {}

  const ParseOptions& options;
  ParseProfile* profile;
  BatchTarget target;
  RecordBatchSink* sink;

  std::uint64_t line_count = 0;
  std::optional<Producer> producer;
  SummaryFacts facts;
  StringIndex table_names;                               // record type -> index into `tables`
  std::vector<std::unique_ptr<RecordTypeTable>> tables;  // in declaration order
  RecordTypeTable* last_table = nullptr;  // the table of the last data line, looked up first
  std::uint64_t data_rows = 0;
  std::uint64_t batch_memory = 0;
  std::uint64_t declared_columns = 0;  // over every declaration so far

  LineScanner scanner;
  std::string type_scratch;
  std::string row_scratch;
  std::vector<std::string_view> fields;
};

// Handles one physical line (without its LF); `offset` is the byte offset of its first byte.
std::expected<void, FcsvError> handle_line(ParserState& state, std::string_view line, std::uint64_t offset);

// Reads `reader` to its end through the line engine (every line, the last one without LF
// included). Tables are not flushed at the end.
std::expected<void, FcsvError> read_lines(ByteReader& reader, ParserState& state);

// Flushes every table at the end of input and fills `log` with what the tables hold: their
// transmitter ids and row counts, and as the target has them, the unified batches (`tables`,
// BatchTarget::keep) or the memory of the batches as unified (BatchTarget::count, into
// `estimated_memory_bytes`). Adds the last batches' memory to the state's batch memory.
std::expected<void, FcsvError> finish_tables(ParserState& state, ParsedReceiverLog& log);

}  // namespace corv::fcsv::detail
