#pragma once

// Reading one receiver log for the ingest: the bytes go once through a SHA-256 hashing reader into
// the streaming parser, and whatever the parser leaves unread is read afterwards, so the digest (the
// file's content fingerprint) always covers every byte that could be read.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/records_db/ingest.h"
#include "fcsv/parser.h"

namespace corv::records_db::ingest {

// The parse sizes of every ingest worker: 512 KiB reads, a table flushed at 8 MiB of staged text or
// 65,536 rows.
fcsv::ParseOptions parse_options();

// A reader that feeds every byte it hands out into a SHA-256 digest. `inner` must outlive it.
class HashingReader final : public fcsv::ByteReader {
 public:
  explicit HashingReader(fcsv::ByteReader& inner);
  HashingReader(const HashingReader&) = delete;
  HashingReader& operator=(const HashingReader&) = delete;
  ~HashingReader() override;

  // A read error is returned unhashed and uncounted; a read of 0 bytes marks the end.
  std::expected<std::size_t, std::string> read(std::span<char> buffer) override;

  std::uint64_t bytes_read() const { return bytes_read_; }
  bool at_end() const { return at_end_; }

 private:
  struct Digest;
  friend FileFingerprint finish_fingerprint(HashingReader& reader);

  fcsv::ByteReader& inner_;
  std::unique_ptr<Digest> digest_;
  std::uint64_t bytes_read_ = 0;
  bool at_end_ = false;
};

// The digest so far as 64 lower-case hex digits, the byte count and the end flag. Call once.
FileFingerprint finish_fingerprint(HashingReader& reader);

// The last path component is UTF-8, not empty, does not begin with ".", and ends in ".csv" in any
// ASCII case (at least four bytes).
bool is_ingestable_file_name(const std::filesystem::path& path);

struct FileReadResult {
  std::expected<fcsv::ParsedReceiverLog, fcsv::FcsvError> parse;
  // Absent when the name was refused or the file could not be opened.
  std::optional<FileFingerprint> fingerprint;
};

// Checks the name, opens `source_path`, parses it into `sink` under the name `project_path` and
// reads the rest of the file. The parse's own error wins over a later read error; a read error after
// a successful parse fails the file with that error.
FileReadResult parse_file(const std::filesystem::path& source_path, std::string_view project_path,
                          const fcsv::ParseOptions& options, fcsv::RecordBatchSink& sink);

}  // namespace corv::records_db::ingest
