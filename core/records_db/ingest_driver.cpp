// The ingest driver: the main connection's lock for the whole call, the plan, the parallel run,
// the sums, and unless skipped the checkpoint and the reload of the cached facts.

#include <optional>
#include <utility>

#include "core/records_db/ingest.h"
#include "core/records_db/parallel_ingest.h"
#include "core/records_db/parallel_ingest_plan.h"

namespace corv::records_db {
namespace {

constexpr std::string_view kLockContext = "ingest paths";
constexpr std::string_view kRefreshContext = "refresh records metadata";

// Adds the rows and batches of every outcome, loaded or not, onto a summary that starts at zero,
// so it must run once per result. Failures are found by subtraction: five outcomes of which two
// carry an error give success_count 3 and failure_count 2.
void sum_outcomes(const std::vector<FileIngestOutcome>& outcomes, IngestTimings& timings) {
  timings.file_count = outcomes.size();
  for (const FileIngestOutcome& outcome : outcomes) {
    if (outcome.loaded()) ++timings.success_count;
    timings.rows_ingested += outcome.timings.rows_ingested;
    timings.batches_appended += outcome.timings.batches_appended;
  }
  timings.failure_count = timings.file_count - timings.success_count;
}

// The duration and the performed flag are set before the result is looked at, so they also
// describe a checkpoint that failed. Its error goes to the result as a whole, because the files'
// outcomes are already settled.
void checkpoint(duckdb::Connection& connection, IngestResult& result) {
  const auto start = IngestClock::now();
  auto done = connection.execute("CHECKPOINT");
  result.timings.checkpoint_ms = elapsed_ms(start);
  result.timings.checkpoint_performed = true;
  if (!done) result.maintenance_error = "duckdb checkpoint: " + done.error().message;
}

}  // namespace

IngestResult ingest_paths(const RecordsDb& db, std::span<const IngestInput> inputs, bool skip_maintenance,
                          const IngestProgress& progress) {
  const auto total_start = IngestClock::now();
  IngestResult result;
  auto guard = db.lock_connection(kLockContext);
  result.timings.lock_wait_ms = elapsed_ms(total_start);
  // Without the lock nothing is planned or run, so the counts are set by hand here instead of
  // through sum_outcomes; success_count stays 0.
  if (!guard) {
    result.outcomes = fail_all_inputs(inputs, guard.error().message);
    result.maintenance_error = guard.error().message;
    result.timings.file_count = inputs.size();
    result.timings.failure_count = inputs.size();
    result.timings.total_ms = elapsed_ms(total_start);
    return result;
  }
  // Held in an optional so that the lock can be given up before the function returns. `connection`
  // refers into it and must not be used once `held` is reset.
  std::optional<ConnectionGuard> held(std::move(*guard));
  duckdb::Connection& connection = held->connection();

  const auto file_start = IngestClock::now();
  parallel_ingest_plan::IngestPlan plan = parallel_ingest_plan::plan_ingest(connection, inputs, progress);
  result.timings.setup_ms = elapsed_ms(file_start);
  parallel_ingest::run(*held, plan, progress);
  // Measured from the same start as setup_ms, so it includes the plan: 20 ms of planning and 300
  // ms of running give 20 and 320, and the two must not be added.
  result.timings.file_ingest_ms = elapsed_ms(file_start);
  result.timings.parse_worker_count = plan.worker_count;
  result.timings.channel_capacity = plan.channel_capacity;
  result.outcomes = std::move(plan.outcomes);
  sum_outcomes(result.outcomes, result.timings);

  if (!skip_maintenance) {
    if (result.timings.success_count > 0) checkpoint(connection, result);
    const auto refresh_start = IngestClock::now();
    // The facts are read again even when no file loaded, and after the checkpoint, while the main
    // connection is still held.
    auto metadata = load_metadata(connection);
    result.timings.metadata_refresh_ms = elapsed_ms(refresh_start);
    result.timings.metadata_refresh_performed = true;
    held.reset();  // the main connection is released before the metadata lock is taken
    if (!metadata) {
      result.maintenance_error = std::string(kRefreshContext) + ": " + metadata.error().message;
    } else if (auto stored = db.store_metadata(std::move(*metadata), kRefreshContext); !stored) {
      result.maintenance_error = stored.error().message;
    }
  }
  result.timings.total_ms = elapsed_ms(total_start);
  return result;
}

}  // namespace corv::records_db
