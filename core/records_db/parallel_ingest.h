#pragma once

// Running a planned ingest: worker threads take the planned files in order from a shared queue,
// read, hash and parse them and convert their batches; the calling thread, which holds the main
// connection, receives everything over one bounded channel (2 × workers messages) and appends it.
// It is also the only thread that touches the database, the appenders and the outcomes, and the
// only one that reports progress.
//
// Per file the calling thread receives: file started, its batches, file finished (after all its
// batches). A file fails on the first error of its parse, of an append or of its `_project_file`
// row; its rows appended so far are then deleted by its project-file id (after every open appender
// is closed, so that buffered rows are deleted too), later batches are dropped and its error stays.

#include <cstdint>
#include <optional>
#include <string>

#include "core/duckdb/db.h"
#include "core/records_db/ingest.h"
#include "core/records_db/parallel_ingest_plan.h"

namespace corv::records_db::parallel_ingest {

// Runs `plan`, updating its outcomes in place; every outcome is final on return. With no worker it
// returns at once without any event. A worker that dies by an exception aborts the process ("a
// scoped thread panicked") once the others have ended.
void run(duckdb::Connection& connection, parallel_ingest_plan::IngestPlan& plan, const IngestProgress& progress);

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
