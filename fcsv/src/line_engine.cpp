#include "line_engine.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "byte_ops.h"
#include "csv_fields.h"
#include "fcsv/cell_text.h"
#include "utf8.h"

namespace corv::fcsv::detail {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr std::string_view kMagic = "VEMCO DATA LOG";
// Lines up to this size are cut at the comma positions of one scan; longer ones take the general
// path, so the scan's position table stays small.
constexpr std::size_t kScanLimit = 1 << 20;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

bool contains_quote(std::string_view text) {
  return !text.empty() && std::memchr(text.data(), '"', text.size()) != nullptr;
}

FcsvError unclosed_quote(std::uint64_t line) {
  return FcsvError::bad_row(line, "quoted field is not closed before the physical line ending");
}

std::expected<void, FcsvError> handle_magic_line(ParserState& state, std::string_view line) {
  if (!quotes_balanced(line)) return std::unexpected(unclosed_quote(1));
  if (!line.starts_with(kMagic)) return std::unexpected(FcsvError::missing_magic());
  // Only the first four fields count: the later ones are read past, never kept.
  FieldCursor cursor(line, state.row_scratch);
  std::string fields[4];
  std::string_view field;
  for (std::string& kept : fields) {
    if (!cursor.next(field)) break;
    kept = field;
  }
  state.producer = Producer{std::move(fields[1]), std::move(fields[2]), std::move(fields[3])};
  return {};
}

FcsvError too_many_columns(std::string_view name, std::uint64_t columns) {
  return FcsvError::invalid_schema("record type " + std::string(name) + " declares " + std::to_string(columns) +
                                   " columns, more than the " + std::to_string(parser::kMaxDeclaredColumns) +
                                   " a declaration may hold");
}

// The column names of a declaration line: its fields after the record type, trailing empty names
// removed. An empty name is kept only once a name follows it, so a line of empty names costs no
// memory; a declaration past kMaxDeclaredColumns, or one that takes the file's declared columns past
// kMaxFileColumns, is refused (its columns are counted to the end, never kept).
std::expected<std::vector<std::string>, FcsvError> declared_columns(ParserState& state, std::string_view line,
                                                                    std::string_view name) {
  FieldCursor cursor(line, state.row_scratch);
  std::string_view field;
  cursor.next(field);  // the record type
  std::vector<std::string> columns;
  for (std::uint64_t position = 1; cursor.next(field); ++position) {
    if (field.empty()) continue;
    if (position > parser::kMaxDeclaredColumns) {
      std::uint64_t last = position;
      for (std::uint64_t later = position + 1; cursor.next(field); ++later) {
        if (!field.empty()) last = later;
      }
      return std::unexpected(too_many_columns(name, last));
    }
    columns.resize(static_cast<std::size_t>(position - 1));  // the empty names before this one
    columns.emplace_back(field);
  }
  if (state.declared_columns + columns.size() > parser::kMaxFileColumns) {
    return std::unexpected(FcsvError::invalid_schema(
        "the declarations declare more than " + std::to_string(parser::kMaxFileColumns) + " columns in all"));
  }
  columns.shrink_to_fit();  // a table keeps its names to the end of the parse
  return columns;
}

std::expected<void, FcsvError> handle_declaration(ParserState& state, std::string_view line,
                                                  const RecordTypeField& field, std::uint64_t number) {
  if (!quotes_balanced(line)) return std::unexpected(unclosed_quote(number));
  if (!field.well_formed) return std::unexpected(FcsvError::bad_row(number, "invalid quoted record-type field"));
  std::string name(field.record_type.substr(0, field.record_type.size() - 5));
  if (state.table_names.find(name) >= 0) {
    return std::unexpected(FcsvError::invalid_schema("duplicate schema declaration for record type " + name));
  }
  if (state.tables.size() == parser::kMaxRecordTypes) {
    return std::unexpected(FcsvError::invalid_schema("the log declares more than " +
                                                     std::to_string(parser::kMaxRecordTypes) + " record types"));
  }
  auto columns = declared_columns(state, line, name);
  if (!columns) return std::unexpected(std::move(columns.error()));
  if (state.table_names.find_or_insert(name) < 0) {
    return std::unexpected(FcsvError::invalid_schema("record-type names exceed 2147483647 bytes"));
  }
  state.declared_columns += columns->size();
  state.tables.push_back(std::make_unique<RecordTypeTable>(create_table(std::move(name), std::move(*columns))));
  if (state.profile != nullptr) ++state.profile->schema_rows;
  return {};
}

RecordTypeTable* find_table(ParserState& state, std::string_view record_type) {
  if (const RecordTypeTable* last = state.last_table;
      last != nullptr && last->record_type.size() == record_type.size() &&
      equal_bytes(last->record_type.data(), record_type.data(), record_type.size())) {
    return state.last_table;
  }
  const std::int64_t index = state.table_names.find(record_type);
  if (index < 0) return nullptr;
  state.last_table = state.tables[static_cast<std::size_t>(index)].get();
  return state.last_table;
}

// The row's fields up to its table's column count into state.fields: cut at commas when the rest
// holds no quote, else read as CSV. Returns the position of the first non-empty field past the
// columns (0: none); fields past the columns are never kept.
std::size_t split_row(ParserState& state, const RecordTypeTable& table, std::string_view rest, bool may_hold_quotes) {
  state.fields.clear();
  const std::size_t columns = table.columns.size();
  if (may_hold_quotes && contains_quote(rest)) return read_record(rest, state.row_scratch, state.fields, columns);
  if (!rest.empty() || columns != 0) return split_commas(rest, state.fields, columns);
  return 0;
}

std::expected<void, FcsvError> flush(ParserState& state, RecordTypeTable& table) {
  auto memory = flush_table(table, state.profile, state.target, state.sink);
  if (!memory) return std::unexpected(std::move(memory.error()));
  state.batch_memory += *memory;
  return {};
}

std::expected<void, FcsvError> flush_if_full(ParserState& state, RecordTypeTable& table) {
  const ParseOptions& options = state.options;
  if (table.staged_rows < options.table_row_target() && table.staged_bytes < options.table_byte_limit() &&
      table.staged_cells < options.table_cell_limit()) {
    return {};
  }
  return flush(state, table);
}

// Keeps a batch within its cell budget: the cell limit, and while rows leave columns out, at most
// kSparseBatchCells or twice the cells its rows give, whichever is more. When the row could take
// the staged cells past it, the staged rows go out first (a row alone never flushes, and in a new
// batch nothing lags). The rows of a young table stay within every budget.
std::expected<void, FcsvError> flush_before_row(ParserState& state, RecordTypeTable& table) {
  if (table.staged_rows == 0 || !table.builders_made) return {};
  const std::uint64_t limit = state.options.table_cell_limit();
  if (!table.lagging) {
    if (table.staged_cells + table.columns.size() <= limit) return {};
  } else {
    const std::uint64_t given = table.given_cells + state.fields.size();
    const std::uint64_t budget = std::min(limit, std::max(kSparseBatchCells, 2 * given));
    const std::uint64_t bound = table.valued_columns + state.fields.size() * (table.staged_rows + 1);
    if (table.staged_cells + bound <= budget || table.staged_cells + row_cells(table, state.fields) <= budget) {
      return {};
    }
  }
  return flush(state, table);
}

std::expected<void, FcsvError> append_data_row(ParserState& state, RecordTypeTable& table, std::string_view rest,
                                               std::size_t populated_beyond, std::uint64_t number,
                                               std::uint64_t offset) {
  const auto started = state.profile != nullptr ? Clock::now() : Clock::time_point{};
  if (auto flushed = flush_before_row(state, table); !flushed) return flushed;
  auto appended = append_row(table, state.fields, populated_beyond, rest.size(), number);
  if (!appended) return appended;
  table.row_offsets.push_back(offset);
  ++state.data_rows;
  if (ParseProfile* profile = state.profile) {
    ++profile->data_rows;
    profile->max_staged_bytes = std::max(profile->max_staged_bytes, table.staged_bytes);
    profile->row_append_time += Clock::now() - started;
  }
  return flush_if_full(state, table);
}

std::expected<void, FcsvError> handle_data_line(ParserState& state, RecordTypeTable& table, std::string_view line,
                                                const RecordTypeField& field, std::uint64_t number,
                                                std::uint64_t offset) {
  const bool quoted = contains_quote(line);
  if (quoted) {
    if (!quotes_balanced(line)) return std::unexpected(unclosed_quote(number));
    if (!field.well_formed) return std::unexpected(FcsvError::bad_row(number, "invalid quoted record-type field"));
  }
  const std::size_t populated_beyond = split_row(state, table, field.rest, quoted);
  if (state.facts.wants(table.summary_rule)) state.facts.gather(table.summary_rule, *table.fact_columns, state.fields);
  return append_data_row(state, table, field.rest, populated_beyond, number, offset);
}

bool is_record_type_line(std::string_view record_type) {
  return record_type.size() >= 11 && trim_white_space(record_type) == "RECORD TYPE";
}

bool is_declaration(std::string_view record_type) {
  return record_type.size() >= 5 && record_type.ends_with("_DESC");
}

// Any record line: the record-type field may be quoted and the rest may need the CSV reader.
std::expected<void, FcsvError> handle_record_line(ParserState& state, std::string_view line, std::uint64_t number,
                                                  std::uint64_t offset) {
  const RecordTypeField field = record_type_field(line, state.type_scratch);
  if (is_record_type_line(field.record_type)) return {};
  if (state.profile != nullptr) ++state.profile->total_lines;
  if (is_declaration(field.record_type)) return handle_declaration(state, line, field, number);
  RecordTypeTable* table = find_table(state, field.record_type);
  if (table == nullptr) return {};
  return handle_data_line(state, *table, line, field, number, offset);
}

// A record line without any quote, cut at the comma positions the scan found.
std::expected<void, FcsvError> handle_plain_record_line(ParserState& state, std::string_view line,
                                                        const LineScan& scan, std::uint64_t number,
                                                        std::uint64_t offset) {
  const bool has_rest = scan.comma_count != 0;
  const std::string_view record_type = has_rest ? line.substr(0, scan.commas[0]) : line;
  const std::string_view rest = has_rest ? line.substr(scan.commas[0] + 1) : std::string_view();
  if (is_record_type_line(record_type)) return {};
  if (state.profile != nullptr) ++state.profile->total_lines;
  if (is_declaration(record_type)) return handle_declaration(state, line, {record_type, rest, true}, number);
  RecordTypeTable* table = find_table(state, record_type);
  if (table == nullptr) return {};

  // The row has comma_count fields; those past the table's columns are only looked at.
  auto& fields = state.fields;
  fields.clear();
  const std::size_t columns = table->columns.size();
  std::size_t populated_beyond = 0;
  if (rest.empty()) {
    if (columns != 0) fields.push_back(rest);
  } else {
    const std::size_t kept = std::min(scan.comma_count, columns);
    std::size_t start = scan.commas[0] + 1;
    for (std::size_t k = 1; k < kept; ++k) {
      fields.push_back(line.substr(start, scan.commas[k] - start));
      start = scan.commas[k] + 1;
    }
    if (kept == scan.comma_count) {
      fields.push_back(line.substr(start));
    } else {
      if (kept != 0) fields.push_back(line.substr(start, scan.commas[kept] - start));
      populated_beyond = first_populated_field(line.substr(scan.commas[kept] + 1), kept);
    }
  }
  if (state.facts.wants(table->summary_rule)) state.facts.gather(table->summary_rule, *table->fact_columns, fields);
  return append_data_row(state, *table, rest, populated_beyond, number, offset);
}

// Feeds every complete line of `pending` to handle_line and drops them from its front.
// `scanned` counts the bytes at the front already known to hold no LF.
std::expected<void, FcsvError> process_lines(ParserState& state, Buffer& pending, std::uint64_t& pending_offset,
                                             std::size_t& scanned) {
  const char* base = reinterpret_cast<const char*>(pending.data());
  const std::size_t size = pending.size();
  std::size_t start = 0;
  std::size_t search = scanned;
  while (search < size) {
    const void* lf = std::memchr(base + search, '\n', size - search);
    if (lf == nullptr) break;
    const auto end = static_cast<std::size_t>(static_cast<const char*>(lf) - base);
    auto handled = handle_line(state, std::string_view(base + start, end - start), saturating_add(pending_offset, start));
    if (!handled) return handled;
    start = end + 1;
    search = start;
  }
  if (start != 0) {
    std::memmove(pending.data(), pending.data() + start, size - start);
    pending.resize(size - start);
    pending_offset = saturating_add(pending_offset, start);
  }
  scanned = pending.size();
  return {};
}

}  // namespace

std::expected<void, FcsvError> handle_line(ParserState& state, std::string_view line, std::uint64_t offset) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty()) return {};
  const std::uint64_t number = ++state.line_count;
  if (line.size() > 2 && line.starts_with(kBom)) {
    if (number > 1) {
      return std::unexpected(
          FcsvError::invalid_schema("UTF-8 BOM is only allowed on the first non-empty logical line"));
    }
    line.remove_prefix(kBom.size());
  }
  if (line.size() <= kScanLimit) {
    const LineScan scan = state.scanner.scan(line);
    if (scan.has_non_ascii && !is_valid_utf8(line.data(), line.size())) {
      return std::unexpected(FcsvError::invalid_encoding());
    }
    if (number == 1) return handle_magic_line(state, line);
    if (!scan.has_quote) return handle_plain_record_line(state, line, scan, number, offset);
    return handle_record_line(state, line, number, offset);
  }
  if (!is_valid_utf8(line.data(), line.size())) return std::unexpected(FcsvError::invalid_encoding());
  if (number == 1) return handle_magic_line(state, line);
  return handle_record_line(state, line, number, offset);
}

std::expected<void, FcsvError> read_lines(ByteReader& reader, ParserState& state) {
  const auto chunk = static_cast<std::size_t>(state.options.read_chunk_bytes());
  ParseProfile* profile = state.profile;
  Buffer pending(chunk + 8'192);
  std::uint64_t consumed = 0;
  std::uint64_t pending_offset = 0;
  std::size_t scanned = 0;
  for (;;) {
    // A line longer than a chunk grows the buffer by doubling, so a long line costs few copies.
    if (pending.capacity() < pending.size() + chunk) {
      pending.reserve(std::max(pending.size() + chunk, pending.capacity() * 2));
    }
    const std::span<char> target(reinterpret_cast<char*>(pending.data()) + pending.size(), chunk);
    const auto read_started = profile != nullptr ? Clock::now() : Clock::time_point{};
    auto count = reader.read(target);
    if (profile != nullptr) profile->read_time += Clock::now() - read_started;
    if (!count) return std::unexpected(FcsvError::io(std::move(count.error())));
    if (*count == 0) break;
    if (profile != nullptr) profile->bytes_read += *count;
    if (pending.empty()) pending_offset = consumed;
    pending.resize(pending.size() + *count);
    const auto scan_started = profile != nullptr ? Clock::now() : Clock::time_point{};
    auto processed = process_lines(state, pending, pending_offset, scanned);
    if (profile != nullptr) profile->line_scan_time += Clock::now() - scan_started;
    if (!processed) return processed;
    consumed = saturating_add(consumed, *count);
  }
  if (pending.empty()) return {};
  return handle_line(state, std::string_view(reinterpret_cast<const char*>(pending.data()), pending.size()),
                     pending_offset);
}

std::expected<void, FcsvError> finish_tables(ParserState& state, ParsedReceiverLog& log) {
  for (auto& table : state.tables) {
    auto memory = flush_table(*table, state.profile, state.target, state.sink, true);
    if (!memory) return std::unexpected(std::move(memory.error()));
    state.batch_memory += *memory;
    if (table->tracker) {
      auto& ids = table->tracker->ids;
      for (std::uint32_t i = 0; i < ids.size(); ++i) log.transmitter_ids.emplace(ids.at(i));
    }
    log.record_counts.emplace(table->record_type, table->total_rows);
    if (state.target == BatchTarget::count && table->batch_memory) {
      auto unified = table->batch_memory->total();
      if (!unified) return std::unexpected(std::move(unified.error()));
      log.estimated_memory_bytes += *unified;
    } else if (state.target == BatchTarget::keep) {
      std::string name = table->record_type;
      auto unified = unify_batches(std::move(*table));
      if (!unified) return std::unexpected(std::move(unified.error()));
      log.tables.emplace(std::move(name), std::move(*unified));
    }
    table.reset();  // what it held is in `log` now
  }
  return {};
}

}  // namespace corv::fcsv::detail
