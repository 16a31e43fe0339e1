#pragma once

// Planning an ingest, on the thread that holds the main connection, before any file is read: the
// outcome of every input, the removal of the rows an earlier load of the same path left, the
// project-file id of every file, the jobs for the workers, the worker count and the channel size.
// A file that fails here never reaches a worker.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/duckdb/db.h"
#include "core/records_db/ingest.h"

namespace corv::records_db::parallel_ingest_plan {

// One file for a worker.
struct IngestJob {
  std::string path;
  std::filesystem::path source_path;
  std::size_t outcome_index = 0;
  std::uint32_t project_file_id = 0;
};

struct IngestPlan {
  std::vector<FileIngestOutcome> outcomes;  // one per input; plan failures carry their error
  std::vector<IngestJob> jobs;              // one per outcome without error, in input order
  std::size_t worker_count = 0;             // 0 when there is no job
  std::size_t channel_capacity = 0;         // 2 × worker_count
};

// Never fails as a whole. Ids: a given id is kept unless another file already has it (in the
// database, or earlier in this plan), in which case the next free id upward is taken (wrapping from
// 4294967295 to 1); files without an id get the free ids from one past the database's largest id
// upward, and fail with "duckdb file id overflow" past 4294967295. Each failed file is reported to
// `progress` as started and finished.
IngestPlan plan_ingest(duckdb::Connection& connection, std::span<const IngestInput> inputs,
                       const IngestProgress& progress);

// One fresh outcome per input: paths and requested id copied, started now.
std::vector<FileIngestOutcome> new_outcomes(std::span<const IngestInput> inputs);

// Fails `outcome` in the plan: stores `project_file_id_ms` and the error, measures `total_ms`, and
// reports file_started then file_finished.
void fail_in_plan(FileIngestOutcome& outcome, double project_file_id_ms, std::string error,
                  const IngestProgress& progress);

// Worker threads for `job_count` jobs: the job count when below 2; else CORVANTILINE_INGEST_WORKERS
// when it reads as an unsigned decimal ("+" allowed, nothing else; 0 means 1), at most the job
// count; else min(max(processors − 1, 1), jobs, 4), or 1 when the processors are unknown.
std::size_t ingest_worker_count(std::size_t job_count);
// The same rule with the variable's value and the processor count given.
std::size_t ingest_worker_count(std::size_t job_count, std::optional<std::string_view> variable,
                                std::optional<unsigned> processors);

}  // namespace corv::records_db::parallel_ingest_plan
