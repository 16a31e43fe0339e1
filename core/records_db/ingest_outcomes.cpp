// The records of an ingest: per-file timings and their JSON form, the summary's JSON form, failed
// outcomes and the record identities of ingested files.

#include <cmath>
#include <limits>
#include <utility>

#include "core/records_db/ingest.h"

namespace corv::records_db {
namespace {

// Compares against the space left before adding, so the sum itself can't wrap. With `a` two below
// the maximum, adding 5 gives the maximum because 5 > 2, while adding 2 reaches it exactly.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// JSON has no form for NaN or infinity, so such a duration is written as null.
json::Value duration_value(double ms) { return std::isfinite(ms) ? json::Value(ms) : json::Value(nullptr); }

// An empty map gives an empty object, not null.
json::Value counts_value(const std::map<std::string, std::uint64_t>& counts) {
  json::Value object = json::Value::object();
  for (const auto& [name, count] : counts) object[name] = count;
  return object;
}

}  // namespace

double elapsed_ms(IngestClock::time_point start) {
  return std::chrono::duration<double, std::milli>(IngestClock::now() - start).count();
}

void FileIngestTimings::add_batch(std::string_view record_type, std::uint64_t rows, double arrow_convert,
                                  double appender_open, double append) {
  rows_ingested = saturating_add(rows_ingested, rows);
  batches_appended = saturating_add(batches_appended, 1);
  arrow_convert_ms += arrow_convert;
  duckdb_appender_open_ms += appender_open;
  duckdb_append_ms += append;
  // Indexing creates the type's entry at 0 on its first batch, which is why types without a batch
  // don't appear. Two DET batches of 100 and 50 rows leave 150 rows here and 2 batches below; a
  // batch of 0 rows would still create the entry and count as a batch.
  auto& type_rows = rows_by_record_type[std::string(record_type)];
  type_rows = saturating_add(type_rows, rows);
  auto& type_batches = batches_by_record_type[std::string(record_type)];
  type_batches = saturating_add(type_batches, 1);
}

// The keys are spelled out by hand, so a field added to the struct must be added here as well.
// Durations pass through duration_value; counters go in as they are.
json::Value FileIngestTimings::to_json_value() const {
  json::Value object = json::Value::object();
  object["total_ms"] = duration_value(total_ms);
  object["delete_existing_ms"] = duration_value(delete_existing_ms);
  object["project_file_id_ms"] = duration_value(project_file_id_ms);
  object["parse_append_ms"] = duration_value(parse_append_ms);
  object["append_file_ms"] = duration_value(append_file_ms);
  object["cleanup_ms"] = duration_value(cleanup_ms);
  object["channel_send_wait_ms"] = duration_value(channel_send_wait_ms);
  object["arrow_convert_ms"] = duration_value(arrow_convert_ms);
  object["duckdb_appender_open_ms"] = duration_value(duckdb_appender_open_ms);
  object["duckdb_append_ms"] = duration_value(duckdb_append_ms);
  object["duckdb_appender_close_ms"] = duration_value(duckdb_appender_close_ms);
  object["rows_ingested"] = rows_ingested;
  object["batches_appended"] = batches_appended;
  object["rows_by_record_type"] = counts_value(rows_by_record_type);
  object["batches_by_record_type"] = counts_value(batches_by_record_type);
  return object;
}

// Covers the summary's numbers and flags only. The maintenance error lives in IngestResult and
// must be reported separately by whoever writes this object out.
json::Value IngestTimings::to_json_value() const {
  json::Value object = json::Value::object();
  object["total_ms"] = duration_value(total_ms);
  object["lock_wait_ms"] = duration_value(lock_wait_ms);
  object["setup_ms"] = duration_value(setup_ms);
  object["file_ingest_ms"] = duration_value(file_ingest_ms);
  object["checkpoint_ms"] = duration_value(checkpoint_ms);
  object["metadata_refresh_ms"] = duration_value(metadata_refresh_ms);
  object["parse_worker_count"] = parse_worker_count;
  object["channel_capacity"] = channel_capacity;
  object["file_count"] = file_count;
  object["success_count"] = success_count;
  object["failure_count"] = failure_count;
  object["rows_ingested"] = rows_ingested;
  object["batches_appended"] = batches_appended;
  object["checkpoint_performed"] = checkpoint_performed;
  object["metadata_refresh_performed"] = metadata_refresh_performed;
  return object;
}

// The outcome counts as failed because `error` holds a value, even if its text is empty. Fields
// not set here keep their defaults, so parse totals, fingerprint and assigned id stay absent.
FileIngestOutcome FileIngestOutcome::failed(const IngestInput& input, std::string error,
                                            IngestClock::time_point start) {
  FileIngestOutcome outcome;
  outcome.path = input.path;
  outcome.source_path = input.source_path;
  outcome.requested_project_file_id = input.project_file_id;
  outcome.error = std::move(error);
  outcome.start = start;
  outcome.timings.total_ms = elapsed_ms(start);
  return outcome;
}

// Each outcome takes its own start, so its total_ms is close to 0 and does not contain the time
// the call spent before failing. Order and number follow the inputs, and no inputs give an empty
// list.
std::vector<FileIngestOutcome> fail_all_inputs(std::span<const IngestInput> inputs, std::string_view error) {
  std::vector<FileIngestOutcome> outcomes;
  outcomes.reserve(inputs.size());
  for (const IngestInput& input : inputs) {
    outcomes.push_back(FileIngestOutcome::failed(input, std::string(error), IngestClock::now()));
  }
  return outcomes;
}

}  // namespace corv::records_db
