/*
 * Keeps one file's rows all or nothing on its connection. Batches go through the cached appenders,
 * then `commit` flushes them, adds the provenance row and ends the transaction. `open_` tells
 * whether there is still something to end, and every failure goes through `fail`, which keeps the
 * first message and rolls back.
 */
#include "core/records_db/file_transaction.h"

#include <utility>

#include "core/records_db/ingest.h"

namespace corv::records_db::parallel_ingest {

FileTransaction::FileTransaction(duckdb::Connection& connection, std::size_t file_index)
    : connection_(connection), file_index_(file_index), appenders_(connection) {
  if (auto begun = connection_.execute("BEGIN TRANSACTION"); !begun) {
    // `open_` stays false, so `commit` and `abandon` do nothing and no rollback is sent for a
    // transaction that never began.
    error_ = "duckdb begin project file transaction: " + begun.error().message;
    return;
  }
  open_ = true;
}

FileTransaction::~FileTransaction() { abandon(); }

std::expected<streamed_batches::AppendTimes, std::string> FileTransaction::append(
    const streamed_batches::PreparedRecordBatch& batch) {
  auto appended = streamed_batches::append_record_batch(appenders_, batch, file_index_);
  if (!appended) fail(appended.error());
  return appended;
}

void FileTransaction::commit(std::uint32_t project_file_id, const fcsv::ParsedReceiverLog& totals,
                             std::uint64_t record_count, std::string_view path) {
  if (!open_) return;
  // Closing flushes buffered rows, so a failed flush must surface before the provenance row is
  // written.
  if (auto flush_error = close_appenders()) return fail(std::move(*flush_error));
  const auto start = IngestClock::now();
  auto row = append_project_file_row(connection_, project_file_id, totals, record_count, path);
  if (!row) {
    times_.append_file_ms = elapsed_ms(start);
    return fail(std::move(row.error().message));
  }
  auto committed = connection_.execute("COMMIT");
  times_.append_file_ms = elapsed_ms(start);
  // `open_` is still true here, which lets `fail` roll back.
  if (!committed) return fail("duckdb commit project file transaction: " + committed.error().message);
  open_ = false;
}

void FileTransaction::abandon() {
  if (!open_) return;
  (void)close_appenders();
  roll_back();
}

void FileTransaction::fail(std::string error) {
  if (!error_) error_ = std::move(error);
  abandon();
}

std::optional<std::string> FileTransaction::close_appenders() {
  std::optional<std::string> first_error;
  // Goes on after a failed flush, so that every appender is closed before the rollback.
  for (auto& closed : streamed_batches::close_all_appenders(appenders_)) {
    times_.appender_close_ms += closed.close_ms;
    if (closed.error && !first_error) first_error = std::move(closed.error);
  }
  return first_error;
}

// A failed rollback is not reported: the transaction then stays open on the connection, so the next
// file's begin fails instead of writing outside a transaction of its own.
void FileTransaction::roll_back() {
  const auto start = IngestClock::now();
  (void)connection_.execute("ROLLBACK");
  times_.cleanup_ms += elapsed_ms(start);
  open_ = false;
}

}  // namespace corv::records_db::parallel_ingest
