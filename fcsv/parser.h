// The receiver-log parser: turns receiver logs ("VEMCO DATA LOG" comma-separated exports) into one
// set of text column batches per declared record type, plus the producer fields of the first line
// and header facts of the receiver.
//
// Three ways in:
//   parse_file / parse_directory (and their _profiled forms) keep every batch and never fail as a
//     whole: each file or folder entry that cannot be parsed becomes a ParseFailure;
//   count_file / count_directory (and _profiled) do the same but let each batch go once counted:
//     the same answers without the batches;
//   parse_into_sink streams: each batch goes to the caller's RecordBatchSink as soon as its record
//     type's table reaches a flush limit, and at the end of input; nothing is kept.
// Every parse is single-threaded and owns all its state; distinct parses may run on distinct
// threads at once. parse_directory parses its files in parallel.
//
// A parse ends at its first error; there is no recovery inside a file. Memory is bounded by the
// flush limits of ParseOptions per record type, plus the longest line of the input (a line is held
// whole until its end is read). A record type's first 64 rows are held as their fields; column
// builders come with its 65th row (or its first flush, or once those rows' text passes 1 MiB), start small, exist only for the columns its
// rows reach and go at the end of input; fields past a row's declared columns are checked for
// content, never stored.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fcsv/record_batch.h"

namespace corv::fcsv {

// ---------------------------------------------------------------------------------------------
// Errors

enum class FcsvErrorKind { Io, InvalidEncoding, MissingMagic, InvalidSchema, BadRow, UnsupportedExtension, Sink };

// The error of every parser operation. message() is part of the interface: callers show and store
// it. A column whose text in one batch would pass 2^31 - 1 bytes (the int32 offset range) fails the
// parse with InvalidSchema "column text of one batch exceeds 2147483647 bytes". A log no receiver
// writes is refused as InvalidSchema too: a declaration of more than parser::kMaxDeclaredColumns
// columns ("record type <name> declares <count> columns, more than the 10000 a declaration may
// hold"), declarations of more than parser::kMaxFileColumns columns in all ("the declarations
// declare more than 1000000 columns in all") or of more than parser::kMaxRecordTypes record types
// ("the log declares more than 100000 record types").
//   Io                    "I/O error: <text>"
//   InvalidEncoding       "invalid encoding: expected UTF-8"
//   MissingMagic          "missing or invalid magic line: expected 'VEMCO DATA LOG,...'"
//   InvalidSchema         "invalid schema block: <text>"
//   BadRow                "bad row at line <line>: <text>"
//   UnsupportedExtension  "unsupported receiver-log extension: expected .csv"
//   Sink                  "record batch sink error: <text>"   (made by sinks, never by the parser)
struct FcsvError {
  FcsvErrorKind kind = FcsvErrorKind::Io;
  std::string text;        // Io, InvalidSchema, BadRow, Sink
  std::uint64_t line = 0;  // BadRow: the logical line number

  static FcsvError io(std::string text);
  static FcsvError invalid_encoding();
  static FcsvError missing_magic();
  static FcsvError invalid_schema(std::string text);
  static FcsvError bad_row(std::uint64_t line, std::string text);
  static FcsvError unsupported_extension();
  static FcsvError sink(std::string text);

  // Stable snake_case code: "io", "invalid_encoding", "missing_magic", "invalid_schema", "bad_row",
  // "unsupported_extension" or "sink".
  std::string_view code() const;
  std::string message() const;
  bool operator==(const FcsvError&) const = default;
};

// ---------------------------------------------------------------------------------------------
// Options

class ParseOptions {
 public:
  // Clamps read_chunk_kib to 1…65,536, table_buffer_mib to 1…1,024 and table_row_target to
  // 1…10,000,000. Never fails.
  static ParseOptions make(std::uint64_t read_chunk_kib, std::uint64_t table_buffer_mib,
                           std::uint64_t table_row_target);
  // The sizes every caller of this system uses unless told otherwise: 512 KiB, 8 MiB, 65,536 rows.
  static ParseOptions standard() { return make(512, 8, 65'536); }

  // Largest number of bytes asked of the reader per read.
  std::uint64_t read_chunk_bytes() const { return read_chunk_bytes_; }
  // Staged row-text bytes of one record-type table that trigger a flush.
  std::uint64_t table_byte_limit() const { return table_byte_limit_; }
  // Staged rows of one record-type table that trigger a flush.
  std::uint64_t table_row_target() const { return table_row_target_; }
  // Staged cells of one record-type table that trigger a flush, as many as the byte limit has bytes
  // (8 Mi at the standard sizes: 65,536 rows of 128 columns). A cell is a column's value or null of
  // one staged row; the nulls of the columns a row leaves out count only once a later row of the
  // batch has a value there. A batch never holds more cells than this, save when one row alone has
  // more fields. While rows leave columns out, a batch also flushes before it would hold more than
  // 1 Mi cells and twice the cells its rows give: mostly nulls.
  std::uint64_t table_cell_limit() const { return table_byte_limit_; }

 private:
  ParseOptions(std::uint64_t read_chunk_bytes, std::uint64_t table_byte_limit, std::uint64_t table_row_target)
      : read_chunk_bytes_(read_chunk_bytes), table_byte_limit_(table_byte_limit), table_row_target_(table_row_target) {}

  std::uint64_t read_chunk_bytes_;
  std::uint64_t table_byte_limit_;
  std::uint64_t table_row_target_;
};

// ---------------------------------------------------------------------------------------------
// Byte readers

// A source of bytes. read() fills up to buffer.size() bytes and returns their count (0 only at the
// end of input) or the display text of the system error.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  virtual std::expected<std::size_t, std::string> read(std::span<char> buffer) = 0;
};

// Reads a file opened read-only by open(); closes it when destroyed. open() refuses anything but a
// regular file (or a folder, whose first read then fails) with Io "not a regular file", so a FIFO
// or a device cannot stall or feed a parse without end.
class FileReader final : public ByteReader {
 public:
  static std::expected<FileReader, FcsvError> open(const std::filesystem::path& path);
  FileReader(FileReader&& other) noexcept;
  FileReader& operator=(FileReader&& other) noexcept;
  ~FileReader() override;
  std::expected<std::size_t, std::string> read(std::span<char> buffer) override;

 private:
  explicit FileReader(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Puts a buffer of `capacity` bytes (default 8,192) in front of `inner`, which must outlive it. A
// read at least as large as the buffer, made while the buffer is empty, goes straight to `inner`.
class BufferedReader final : public ByteReader {
 public:
  explicit BufferedReader(ByteReader& inner, std::size_t capacity = 8'192);
  std::expected<std::size_t, std::string> read(std::span<char> buffer) override;

 private:
  ByteReader& inner_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// Reads bytes held in memory; `bytes` must outlive the reader.
class MemoryReader final : public ByteReader {
 public:
  explicit MemoryReader(std::string_view bytes) : bytes_(bytes) {}
  std::expected<std::size_t, std::string> read(std::span<char> buffer) override;

 private:
  std::string_view bytes_;
};

// ---------------------------------------------------------------------------------------------
// Results

// Facts about the receiver and the file. Texts are trimmed of white space; a blank value is absent.
struct InspectionSummary {
  std::optional<std::string> source_filename;
  std::optional<std::string> source_uuid;
  std::optional<std::uint64_t> source_size_bytes;
  std::optional<std::string> receiver_model;
  std::optional<std::string> receiver_serial;
  std::optional<std::string> firmware_version;
  std::optional<std::string> local_timezone;
  std::optional<std::string> init_device_time;
  std::optional<std::string> offload_device_time;
  std::optional<std::string> offload_external_time;
  std::optional<std::uint64_t> offload_ppm_count;
  std::optional<std::uint64_t> offload_hr_count;
  std::optional<std::string> offload_memory_remaining_percent;
  std::optional<std::string> offload_battery_remaining_percent;

  bool operator==(const InspectionSummary&) const = default;
};

// Per-file counters and durations; all zero unless profiling was asked for.
struct ParseProfile {
  std::uint64_t bytes_read = 0;
  std::uint64_t total_lines = 0;  // record lines after the magic line, "RECORD TYPE" lines excepted
  std::uint64_t schema_rows = 0;
  std::uint64_t data_rows = 0;
  std::uint64_t tables = 0;
  std::uint64_t columns = 0;
  std::uint64_t arrow_batches = 0;
  std::uint64_t flush_calls = 0;
  std::uint64_t flushed_rows = 0;
  std::uint64_t flushed_bytes = 0;
  std::uint64_t max_staged_bytes = 0;
  std::chrono::nanoseconds read_time{0};
  std::chrono::nanoseconds line_scan_time{0};
  std::chrono::nanoseconds row_append_time{0};
  std::chrono::nanoseconds arrow_finalize_time{0};
  std::chrono::nanoseconds inspection_time{0};
  std::chrono::nanoseconds total_time{0};
};

// One record type of a whole-file parse. All batches share `schema`; when the type has no rows
// there is no batch and `schema` is the declaration schema (every column Utf8).
struct RecordTypeBatches {
  std::vector<RecordBatch> batches;                   // in flush order, not concatenated
  std::vector<std::vector<std::uint64_t>> row_offsets;  // per batch: byte offset of each row's line
  std::shared_ptr<const Schema> schema;
  std::uint64_t total_rows = 0;
};

struct ParsedReceiverLog {
  std::filesystem::path path;  // as the caller passed it
  InspectionSummary summary;
  std::string format_version;  // producer fields 2, 3 and 4 of the magic line, untrimmed
  std::string fathom_connect;
  std::string vdatapi;
  std::set<std::string> transmitter_ids;  // distinct "Full ID" texts of DET rows, self transmissions excepted
  // Whole-file parse keeping its batches (Retention::batches) only; every declared record type.
  std::map<std::string, RecordTypeBatches> tables;
  std::map<std::string, std::uint64_t> record_counts;  // rows of every declared record type, every form
  std::uint64_t total_rows = 0;                        // data rows appended
  // Memory of every column array of the batches: of `tables` (whole-file parse; also when it keeps
  // only counts, as `tables` would hold them) or of the batches handed to the sink (streaming parse).
  std::uint64_t estimated_memory_bytes = 0;

  // Sum of record_counts.
  std::uint64_t total_row_count() const;
};

struct FileParseProfile {
  std::filesystem::path path;
  std::chrono::nanoseconds open_time{0};
  std::chrono::nanoseconds total_time{0};
  ParseProfile parse;
};

struct ParseRunProfile {
  std::uint64_t discovered_files = 0;
  std::chrono::nanoseconds discover_time{0};
  std::chrono::nanoseconds parse_time{0};
  std::chrono::nanoseconds assemble_time{0};
  std::chrono::nanoseconds total_time{0};
  std::vector<FileParseProfile> files;  // one per parsed file, in the order of ParsedLogSet::files
};

struct ParseFailure {
  std::filesystem::path path;
  FcsvError error;
};

struct ParsedLogSet {
  std::vector<ParsedReceiverLog> files;
  std::vector<ParseFailure> failures;
  std::optional<ParseRunProfile> profile;  // present for the _profiled entry points only

  std::uint64_t total_records() const;
  // Record type -> rows summed over files; types without any row are not listed.
  std::map<std::string, std::uint64_t> record_type_totals() const;
  std::uint64_t estimated_memory_bytes() const;
  // Distinct transmitter ids over all files together.
  std::uint64_t unique_transmitters() const;
};

// ---------------------------------------------------------------------------------------------
// Streaming

// Receives the batches of a streaming parse, on the parsing thread, once per batch: the record
// type, the batch and the byte offset of each row's line (one per row, in row order). An error
// ends the parse and is returned by parse_into_sink unchanged (sinks report FcsvError::sink).
class RecordBatchSink {
 public:
  virtual ~RecordBatchSink() = default;
  virtual std::expected<void, FcsvError> accept(std::string record_type, RecordBatch batch,
                                                std::vector<std::uint64_t> row_offsets) = 0;
};

// ---------------------------------------------------------------------------------------------
// Column kinds and cells

enum class ColumnKind { Text, Dictionary };

namespace parser {

// The most columns one declaration, and all declarations of a file together, may hold (counted
// after trailing empty names are dropped), and the most record types a file may declare. Receivers
// declare a few dozen of each; the limits keep what a corrupt or hostile log can make the parser
// hold in proportion to the file.
inline constexpr std::uint64_t kMaxDeclaredColumns = 10'000;
inline constexpr std::uint64_t kMaxFileColumns = 1'000'000;
inline constexpr std::uint64_t kMaxRecordTypes = 100'000;

// Dictionary for the fourteen low-cardinality column names ("ID", "Type", "Model", "State",
// "Full ID", "Channel", "Latitude", "GPS HDOP", "Longitude", "Station Name", "Serial Number",
// "Detection Type", "Firmware Version", "External Time Zone"), Text for every other name.
ColumnKind column_kind(std::string_view name);

// The fields of the first CSV record of `text` (comma delimiter, double-quote quoting with doubled
// quotes; quotes removed). An empty text fails with InvalidSchema "empty csv line".
std::expected<std::vector<std::string>, FcsvError> split_record(std::string_view text);

// The trimmed field of the first column named `name`; absent when there is no such column, the row
// has no field there or the field is blank.
std::optional<std::string> column_value(std::span<const std::string> columns, std::span<const std::string> fields,
                                        std::string_view name);

// The text of one cell of a finished record type; `row` counts across batches. Absent when no
// field is named `column`, `row` is out of range, the cell is null or the column is of type Null.
std::optional<std::string> table_cell_text(const RecordTypeBatches& table, std::uint64_t row, std::string_view column);

// ---------------------------------------------------------------------------------------------
// Entry points

// What a whole-file parse keeps of its batches.
enum class Retention {
  batches,  // every batch, brought to one schema per record type in `tables`
  // None: each batch is counted as it is flushed and let go. `tables` stays empty; everything else,
  // the memory of the batches as `tables` would hold them included, is as with Retention::batches.
  counts,
};

struct ProfiledParse {
  ParsedReceiverLog log;
  ParseProfile profile;  // all zero unless profiling
};

struct ParsedFile {
  ParsedReceiverLog log;
  std::optional<FileParseProfile> profile;  // present when profiling
};

// The whole-file parse of `reader`; `path` is only recorded in the result.
std::expected<ProfiledParse, FcsvError> parse_reader(ByteReader& reader, const std::filesystem::path& path,
                                                     const ParseOptions& options, bool profiling,
                                                     Retention retention = Retention::batches);

// The streaming parse of `reader`, which the caller has opened (and whose name it has checked).
// Reads chunks of options.read_chunk_bytes() straight from `reader`. The result has no `tables`.
// Batches handed to the sink before a failure stay with the sink.
std::expected<ParsedReceiverLog, FcsvError> parse_into_sink(ByteReader& reader, const std::filesystem::path& path,
                                                            const ParseOptions& options, RecordBatchSink& sink);

// Checks the .csv extension (any ASCII case), opens the file and runs parse_reader on it behind an
// 8,192-byte buffer.
std::expected<ParsedFile, FcsvError> parse_one_file(const std::filesystem::path& path, const ParseOptions& options,
                                                    bool profiling, Retention retention = Retention::batches);

// One file; the set holds either its result or its failure.
ParsedLogSet parse_file(const std::filesystem::path& path, const ParseOptions& options);
ParsedLogSet parse_file_profiled(const std::filesystem::path& path, const ParseOptions& options);

// Every receiver log below `root` (regular *.csv files, any ASCII case; names beginning with "." and
// folders beginning with "." below the root are passed over; links below the root are not
// followed), parsed in parallel on `worker_count` threads (0: one per hardware thread). Files and
// failures come in path order (traversal failures first); a missing root gives an empty set.
ParsedLogSet parse_directory(const std::filesystem::path& root, const ParseOptions& options,
                             unsigned worker_count = 0);
ParsedLogSet parse_directory_profiled(const std::filesystem::path& root, const ParseOptions& options,
                                      unsigned worker_count = 0);

// As parse_file, parse_file_profiled, parse_directory and parse_directory_profiled, keeping only
// counts (Retention::counts): what a report of the logs needs, in the memory their rows take
// while they are read rather than that of all their batches.
ParsedLogSet count_file(const std::filesystem::path& path, const ParseOptions& options);
ParsedLogSet count_file_profiled(const std::filesystem::path& path, const ParseOptions& options);
ParsedLogSet count_directory(const std::filesystem::path& root, const ParseOptions& options,
                             unsigned worker_count = 0);
ParsedLogSet count_directory_profiled(const std::filesystem::path& root, const ParseOptions& options,
                                      unsigned worker_count = 0);

}  // namespace parser
}  // namespace corv::fcsv
