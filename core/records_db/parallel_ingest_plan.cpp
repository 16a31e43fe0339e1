/*
 * Turns a list of input files into a plan of ingest jobs. One outcome is made per input, the rows
 * of earlier loads are deleted, ids are given out, and each outcome still without an error becomes
 * a job that points back to it by index. The steps run in this order because id assignment skips
 * files whose deletion failed. A failure stays with its file, except that a failed id query fails
 * every file still pending. The worker count then follows from the number of jobs, an environment
 * variable and the available processors.
 */
#include "core/records_db/parallel_ingest_plan.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <set>
#include <utility>

#include "fcsv/cell_text.h"

namespace corv::records_db::parallel_ingest_plan {
namespace {

constexpr std::uint32_t kLargestId = std::numeric_limits<std::uint32_t>::max();
constexpr std::string_view kIdOverflow = "duckdb file id overflow";

void report(const IngestProgress& progress, IngestProgressEvent::Kind kind, std::string_view path) {
  if (progress) progress(IngestProgressEvent{kind, path, 0});
}

// Removes the rows of earlier loads of each outcome's path; failures fail the outcome.
void clear_earlier_rows(duckdb::Connection& connection, std::vector<FileIngestOutcome>& outcomes,
                        const IngestProgress& progress) {
  for (FileIngestOutcome& outcome : outcomes) {
    const auto start = IngestClock::now();
    auto deleted = delete_rows_of_path(connection, outcome.path);
    outcome.timings.delete_existing_ms = elapsed_ms(start);
    // The id time is 0 because no id query has run yet; the loop goes on with the other files.
    if (!deleted) fail_in_plan(outcome, 0, std::move(deleted.error().message), progress);
  }
}

// Ids in use: the database's, then every id this plan hands out.
class IdAllocator {
 public:
  explicit IdAllocator(const std::vector<std::uint32_t>& existing) : taken_(existing.begin(), existing.end()) {}

  // `wanted` when free, else the next free id upward, wrapping from the largest id to 1.
  std::optional<std::uint32_t> take_from(std::uint32_t wanted) {
    std::uint32_t candidate = wanted;
    // The counter is 64 bits wide because a 32-bit one could never exceed kLargestId, and the loop
    // would not end once every id is taken.
    for (std::uint64_t tries = 0; tries <= kLargestId; ++tries) {
      // The insert both tests and claims the id: with 7 and 8 taken, a wanted 7 yields 9.
      if (taken_.insert(candidate).second) return candidate;
      candidate = candidate == kLargestId ? 1 : candidate + 1;
    }
    return std::nullopt;
  }

  // The first free id at or after `next`, without wrapping; none past the largest id.
  std::optional<std::uint32_t> take_sequential(std::uint64_t& next) {
    while (next <= kLargestId) {
      const auto candidate = static_cast<std::uint32_t>(next++);
      if (taken_.insert(candidate).second) return candidate;
    }
    return std::nullopt;
  }

 private:
  std::set<std::uint32_t> taken_;
};

void assign_ids(duckdb::Connection& connection, std::vector<FileIngestOutcome>& outcomes,
                const IngestProgress& progress) {
  // These pointers stay valid because `outcomes` is not resized while ids are assigned.
  std::vector<FileIngestOutcome*> pending;
  bool any_waiting = false;
  for (FileIngestOutcome& outcome : outcomes) {
    if (outcome.error) continue;
    pending.push_back(&outcome);
    any_waiting = any_waiting || !outcome.requested_project_file_id;
  }
  if (pending.empty()) return;

  const auto start = IngestClock::now();
  auto existing = project_file_ids(connection);
  // The 0 is a mere placeholder: with no file waiting for an id, the sequential pass below never
  // uses it.
  Expected<std::uint32_t> base = any_waiting ? next_project_file_id(connection) : Expected<std::uint32_t>(0);
  // Covers both queries, and each waiting file is charged the full time, not a share of it.
  const double query_ms = any_waiting ? elapsed_ms(start) : 0;
  auto waiting_ms = [&](const FileIngestOutcome& outcome) {
    return outcome.requested_project_file_id ? 0.0 : query_ms;
  };
  if (!existing || !base) {
    const std::string error = !existing ? existing.error().message : base.error().message;
    for (FileIngestOutcome* outcome : pending) fail_in_plan(*outcome, waiting_ms(*outcome), error, progress);
    return;
  }

  IdAllocator ids(*existing);
  // Requested ids are claimed before any sequential one, whatever the input order. With base 5
  // free, a first file without a request and a second asking for 5 get 6 and 5.
  for (FileIngestOutcome* outcome : pending) {
    if (!outcome->requested_project_file_id) continue;
    outcome->project_file_id = ids.take_from(*outcome->requested_project_file_id);
    if (!outcome->project_file_id) fail_in_plan(*outcome, 0, std::string(kIdOverflow), progress);
  }
  std::uint64_t next = *base;
  for (FileIngestOutcome* outcome : pending) {
    if (outcome->requested_project_file_id) continue;
    outcome->timings.project_file_id_ms = query_ms;
    outcome->project_file_id = ids.take_sequential(next);
    if (!outcome->project_file_id) fail_in_plan(*outcome, query_ms, std::string(kIdOverflow), progress);
  }
}

}  // namespace

std::vector<FileIngestOutcome> new_outcomes(std::span<const IngestInput> inputs) {
  std::vector<FileIngestOutcome> outcomes;
  outcomes.reserve(inputs.size());
  for (const IngestInput& input : inputs) {
    FileIngestOutcome outcome;
    outcome.path = input.path;
    outcome.source_path = input.source_path;
    outcome.requested_project_file_id = input.project_file_id;
    // Counts only for files that fail in the plan; the run sets a new start when a worker takes
    // the file.
    outcome.start = IngestClock::now();
    outcomes.push_back(std::move(outcome));
  }
  return outcomes;
}

// A failed file gets no job, so the run will not report it; both its start and its finish are
// therefore reported here, after the error and times are set.
void fail_in_plan(FileIngestOutcome& outcome, double project_file_id_ms, std::string error,
                  const IngestProgress& progress) {
  outcome.timings.project_file_id_ms = project_file_id_ms;
  outcome.error = std::move(error);
  outcome.timings.total_ms = elapsed_ms(outcome.start);
  report(progress, IngestProgressEvent::Kind::file_started, outcome.path);
  report(progress, IngestProgressEvent::Kind::file_finished, outcome.path);
}

IngestPlan plan_ingest(duckdb::Connection& connection, std::span<const IngestInput> inputs,
                       const IngestProgress& progress) {
  IngestPlan plan;
  plan.outcomes = new_outcomes(inputs);
  clear_earlier_rows(connection, plan.outcomes, progress);
  assign_ids(connection, plan.outcomes, progress);
  for (std::size_t i = 0; i < plan.outcomes.size(); ++i) {
    const FileIngestOutcome& outcome = plan.outcomes[i];
    if (outcome.error || !outcome.project_file_id) continue;
    // The index keeps jobs tied to outcomes when files drop out: if the second of three failed,
    // the jobs carry 0 and 2.
    plan.jobs.push_back(IngestJob{outcome.path, outcome.source_path, i, *outcome.project_file_id});
  }
  plan.worker_count = ingest_worker_count(plan.jobs.size());
  plan.channel_capacity = 2 * plan.worker_count;
  return plan;
}

std::size_t ingest_worker_count(std::size_t job_count, std::optional<std::string_view> variable,
                                std::optional<unsigned> processors) {
  if (job_count < 2) return job_count;
  // A parsed value overrides the processor count and the limit of four, but not the job count; 0
  // means one worker. A value that does not parse falls through to the processors.
  if (variable) {
    if (auto value = fcsv::parse_count(*variable)) {
      if (*value == 0) return 1;
      return *value < job_count ? static_cast<std::size_t>(*value) : job_count;
    }
  }
  if (!processors) return 1;
  const std::size_t spare = *processors > 1 ? *processors - 1 : 1;
  // With ten jobs, 8 processors give min(7, 10, 4) = 4 workers and 3 processors give 2.
  return std::min({spare, job_count, std::size_t{4}});
}

std::size_t ingest_worker_count(std::size_t job_count) {
  const char* variable = std::getenv("CORVANTILINE_INGEST_WORKERS");
  return ingest_worker_count(job_count, variable ? std::optional<std::string_view>(variable) : std::nullopt,
                             available_processors());
}

}  // namespace corv::records_db::parallel_ingest_plan
