#pragma once

// Receiver-log inspection: one sequential read of a file gives its SHA-256 content digest and its
// header facts. Only a bounded window of the file (the whole file when it is small, else its first
// 100,000 and last 100,001 bytes) is kept and read as receiver-log lines; the inspection never builds
// column tables and does not use the full parser.
//
// A failure of the file itself (I/O, or the file changing during the read) is a `ReadError`; a
// content problem is a failure text inside `InspectedFile::inspection`, next to a digest that is
// always present. Every operation here keeps no state between calls; inspections of different files
// may run at the same time.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/files/inspection_records.h"

namespace corv::files::inspection {

inline constexpr std::size_t kReadChunkBytes = 65'536;
inline constexpr std::uint64_t kSmallFileLimit = 200'000;  // a file of at most this size is read whole
inline constexpr std::size_t kHeadBytes = 100'000;
// The last 100,000 bytes plus the one before them, which tells whether the kept end starts a line.
inline constexpr std::size_t kTailBytes = 100'001;

// The metadata a caller took from the open file just before the inspection. Modification times before
// the Unix epoch count as 0 seconds and 0 nanoseconds.
struct FileMetadata {
  std::uint64_t size = 0;
  std::int64_t mtime_seconds = 0;
  std::uint32_t mtime_nanos = 0;

  bool operator==(const FileMetadata&) const = default;
};

// A failure of the file: an operating-system error (errno in `os_code`, its text in `message`), or the
// file changing while it was read ("file size changed while Scan files was reading it" as invalid
// data or unexpected end of file; "file metadata changed while Scan files was reading it" as invalid
// data).
struct ReadError {
  enum class Kind { os, invalid_data, unexpected_eof };
  Kind kind = Kind::os;
  int os_code = 0;  // errno; 0 unless kind is os
  std::string message;

  bool not_found() const;          // ENOENT: the file no longer exists
  bool permission_denied() const;  // EACCES or EPERM
};

// fstat(2) of an open file, in the form `read_and_inspect_file` compares.
std::expected<FileMetadata, ReadError> metadata_of(int fd);

struct InspectedFile {
  std::string content_sha256;  // 64 lower-case hexadecimal characters over every byte of the file
  std::expected<InspectionResult, std::string> inspection;
};

// Reads the open file `fd` from offset 0 (it positions the file itself) to its end in 65,536-byte
// requests, hashing every byte and keeping the window. `metadata` must be what the caller took from
// the same open file just before the call; the digest then covers exactly `metadata.size` bytes. The
// caller keeps ownership of `fd`.
std::expected<InspectedFile, ReadError> read_and_inspect_file(int fd, const FileMetadata& metadata);

// The kept bytes of a file: the whole file and no tail (at most 200,000 bytes), or the first 100,000
// bytes and the last 100,001 bytes, which never overlap.
struct InspectionWindow {
  std::string head;
  std::optional<std::string> tail;
};

// Frames the window to whole lines (only when it has a tail), checks both parts for UTF-8 and reads
// the head, then the tail, into one state. Failure texts: "invalid UTF-8 in inspection window: …",
// "invalid magic line: expected VEMCO DATA LOG", "invalid BOM: UTF-8 BOM is only allowed at the start
// of the file", "invalid schema: duplicate schema declaration for record type …", "empty csv line",
// "missing magic line: no records in inspection window".
std::expected<InspectionResult, std::string> inspect_window(const InspectionWindow& window);

// A declaration as the window read it: its columns, and where the last column of each name a DET
// row's facts are read from stands (a row's map of columns keeps a repeated column's later field).
struct DeclaredColumns {
  std::vector<std::string> columns;
  std::optional<std::size_t> last_model;
  std::optional<std::size_t> last_serial_number;
};

// One inspection's reading state, shared by the head and the tail so that declarations made in the
// head serve the tail. Only the rows the facts come from are made maps of their columns; the last
// EVENT_OFFLOAD row is kept as its fields until the window has been read.
struct WindowReadState {
  InspectionResult result;
  std::map<std::string, DeclaredColumns> schemas;  // raw record type -> its declaration
  bool magic_seen = false;
  bool data_source_file_seen = false;
  bool init_event_seen = false;
  bool detection_captured = false;
  const DeclaredColumns* last_offload_schema = nullptr;
  std::vector<std::string> last_offload_fields;
};

// Reads the lines of one window part (split at "\n"; line ends and trailing "\r" removed; empty lines
// skipped) into `state`. The first failure text ends the reading.
std::expected<void, std::string> parse_window_records(WindowReadState& state, std::string_view text);

// `bytes` as text, or "invalid UTF-8 in inspection window: " followed by "invalid utf-8 sequence of N
// bytes from index I" or "incomplete utf-8 byte sequence from index I".
std::expected<std::string_view, std::string> window_text(std::string_view bytes);

// The fields of the first CSV record of `line` followed by "\n": comma delimiter, double-quote quoting
// with doubled quotes, no escape character, no trimming, any field count, "\r", "\n" or "\r\n" ending a
// record outside quotes. "empty csv line" when the line holds no record.
std::expected<std::vector<std::string>, std::string> read_csv_record(std::string_view line);

// The trimmed value of `column` in `row`; absent when the column is missing or the value is blank.
std::optional<std::string> column_value(const CapturedRow& row, std::string_view column);

// Whether the last component of `path` names a receiver log: valid UTF-8, at least 4 bytes, ending in
// ".csv" in any ASCII letter case. Looks at the name only, never at the file.
bool is_receiver_log_file_name(const std::filesystem::path& path);

}  // namespace corv::files::inspection
