#pragma once

// The writes of one file on an appending worker's connection, in a transaction of their own: the
// file's typed batches through one appender per table, then its `_project_file` row, then the
// commit. A file therefore commits all of its record rows together with its provenance row, or
// leaves none of them behind: its first failure closes the appenders and rolls the transaction
// back, and nothing more is written for it. Other files, on other connections, never see a failed
// file's rows.
//
// Used by one thread; its connection serves nothing else while the transaction is open.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/duckdb/db.h"
#include "core/records_db/streamed_batches.h"
#include "fcsv/parser.h"

namespace corv::records_db::parallel_ingest {

// Where the file's time went besides its appends, in milliseconds.
struct FileWriteTimes {
  double appender_close_ms = 0;  // closing (flushing) the file's appenders
  double append_file_ms = 0;     // the `_project_file` row and the commit
  double cleanup_ms = 0;         // rolling the file back after it failed
};

class FileTransaction {
 public:
  // Begins the transaction; its failure ("duckdb begin project file transaction: {error}") is the
  // file's first failure. `file_index` is the file's outcome index, for the appenders' close reports.
  FileTransaction(duckdb::Connection& connection, std::size_t file_index);
  FileTransaction(const FileTransaction&) = delete;
  FileTransaction& operator=(const FileTransaction&) = delete;
  // Rolls back what is neither committed nor rolled back yet.
  ~FileTransaction();

  // The first failure of the file's writes; once set, nothing more is written.
  const std::optional<std::string>& error() const { return error_; }
  const FileWriteTimes& times() const { return times_; }

  // Appends `batch` (see streamed_batches::append_record_batch). A failure fails the file and is
  // answered. Precondition: no earlier failure.
  std::expected<streamed_batches::AppendTimes, std::string> append(const streamed_batches::PreparedRecordBatch& batch);

  // Closes the appenders (a failed final flush fails the file), appends the `_project_file` row
  // (records_db::append_project_file_row) and commits ("duckdb commit project file transaction:
  // {error}"). Does nothing after an earlier failure.
  void commit(std::uint32_t project_file_id, const fcsv::ParsedReceiverLog& totals, std::uint64_t record_count,
              std::string_view path);

  // Rolls the file back without a failure of its own (the parse failed). Does nothing once the
  // transaction has ended.
  void abandon();

 private:
  void fail(std::string error);
  // Closes every appender, adding the close times; the first failed flush, if any.
  std::optional<std::string> close_appenders();
  void roll_back();

  duckdb::Connection& connection_;
  std::size_t file_index_;
  streamed_batches::RecordAppenderCache appenders_;
  std::optional<std::string> error_;
  FileWriteTimes times_;
  bool open_ = false;
};

}  // namespace corv::records_db::parallel_ingest
