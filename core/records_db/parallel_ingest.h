#pragma once

// Running a planned ingest: worker threads take the planned files in order from a shared queue,
// read, hash and parse them, convert their batches and append them, each worker on a connection of
// its own (the first on the main connection, the others on further connections of the same
// database) and each file in a transaction of its own, so that the engine's compression and writes
// run on every worker at once. The calling thread receives over one bounded channel (2 × workers
// messages) what each worker did; it is the only thread that touches the outcomes and the only one
// that reports progress.
//
// Per file the calling thread receives: file started, one message per appended batch, file
// finished (after the file's transaction ended). A file fails on the first error of its parse, of
// an append, of a final flush, of its `_project_file` row or of its commit; its transaction is then
// rolled back, so none of its rows stay, later batches are dropped and its error stays. A file that
// loads commits its record rows together with its `_project_file` row.

#include <cstdint>
#include <optional>
#include <string>

#include "core/duckdb/db.h"
#include "core/records_db/ingest.h"
#include "core/records_db/parallel_ingest_plan.h"

namespace corv::records_db::parallel_ingest {

// Runs `plan` on the database whose main connection `guard` holds, updating the plan's outcomes in
// place; every outcome is final and every worker connection closed on return. A worker whose
// connection cannot be made is not started (the plan's worker count and channel capacity then say
// how many ran). With no worker it returns at once without any event. A worker that dies by an
// exception aborts the process ("a scoped thread panicked") once the others have ended.
void run(const ConnectionGuard& guard, parallel_ingest_plan::IngestPlan& plan, const IngestProgress& progress);

// The counters the Dataset apply keeps over one apply.
struct ApplyProgressCounters {
  std::uint32_t files_completed = 0;
  std::uint32_t files_total = 0;
  std::uint64_t records_ingested = 0;
  std::uint32_t active_files = 0;
};

// The fields of the apply's progress message for one ingest event.
struct ApplyProgressMessage {
  enum class Phase { ingesting_records, finalizing_records };
  Phase phase = Phase::ingesting_records;
  std::optional<std::string> current_path;  // the file's path (ingesting_records)
  std::optional<std::string> message;       // "Finalizing parsed records" (finalizing_records)
  std::uint32_t processed = 0;              // files completed (ingesting_records), else 0
  std::uint32_t total = 0;                  // files total (ingesting_records), else 0
  std::uint64_t records_ingested = 0;
  std::uint32_t files_completed = 0;
  std::uint32_t files_total = 0;
  std::uint32_t active_files = 0;

  bool operator==(const ApplyProgressMessage&) const = default;
};

// Updates `counters` for `event` (records += rows of a batch, files completed += 1 at a file's end,
// both saturating) and returns the message to send.
ApplyProgressMessage forward_progress(ApplyProgressCounters& counters, const IngestProgressEvent& event);

}  // namespace corv::records_db::parallel_ingest
