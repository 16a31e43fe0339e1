#pragma once

// The records ingest: loads a list of receiver logs into one records database, file by file in
// outcome, in parallel in work. Worker threads read, hash and parse the files and convert their
// batches into the typed columns of the record tables; beside each worker, a thread of the file's own
// appends those batches in order through the engine's appenders while the parse goes on. Each worker
// writes on a connection of its own and each file in a transaction of its own that ends with the
// file's `_project_file` row. The calling thread, which holds the main connection's lock throughout,
// collects the outcomes and reports progress. Then, separately, the detection roll-ups are rebuilt
// from `DET`.
//
// Nothing here fails as a whole because of one file: every failure of a file (name, open, read,
// parse, append, provenance row, commit) is that file's outcome with its exact text, and a file that
// fails leaves none of its rows behind (its transaction is rolled back). The other files load.
//
// A file's `record_count` (in `_project_file`) is the number of its rows appended to the nine record
// tables; record types without a table are parsed but neither stored nor counted.
//
// Memory: each worker holds the parser's staged tables of one file, the typed batch it builds, at
// most two more typed batches (one being appended, one waiting for it), its appenders' buffers and the row group of each table that its file's transaction is filling (full
// row groups are written to the database file as they complete); beside that the engine's buffer
// pool. Nothing grows with the number or size of the files.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/duckdb/db.h"
#include "core/json/value.h"
#include "core/records_db/content_fingerprint.h"
#include "core/records_db/records_db.h"
#include "fcsv/parser.h"

namespace corv::records_db {

// ---- Records of one ingest ----

using IngestClock = std::chrono::steady_clock;

// Milliseconds, with fraction, from `start` to now on the monotonic clock.
double elapsed_ms(IngestClock::time_point start);

// One file to load.
struct IngestInput {
  // The project-relative key of the file ("/"-separated). Becomes `_project_file.path`; the rows
  // of an earlier load under the same path are replaced.
  std::string path;
  // Where the file lies; only this path is opened.
  std::filesystem::path source_path;
  // The id for the file's rows; assigned by the ingest when absent. An id already used by another
  // file (in the database or earlier in the same ingest) moves to the next free id.
  std::optional<std::uint32_t> project_file_id;
};

// The SHA-256 of the bytes read from a file while it was ingested.
struct FileFingerprint {
  ContentFingerprint content_fingerprint;  // "sha256", 64 hex digits
  std::uint64_t bytes_read = 0;  // saturating
  bool complete = false;         // the read reached the end, so the digest covers the whole file

  bool operator==(const FileFingerprint&) const = default;
};

// Where the time of one file went. Durations in milliseconds; counters saturate.
struct FileIngestTimings {
  double total_ms = 0;                  // start of the file's handling to its end
  double delete_existing_ms = 0;        // removing an earlier load of the same path
  double project_file_id_ms = 0;        // the id query shared by the files it served; 0 for given ids
  double parse_append_ms = 0;           // the worker's whole time on the file, until its appends are done
  double append_file_ms = 0;            // appending the `_project_file` row
  double cleanup_ms = 0;                // deleting the rows of the file after it failed
  double channel_send_wait_ms = 0;      // the worker waiting to hand a batch to its appends, and packaging
  double arrow_convert_ms = 0;          // converting text batches into typed columns
  double duckdb_appender_open_ms = 0;   // creating appenders for the file's batches
  double duckdb_append_ms = 0;          // handing the file's batches to appenders
  double duckdb_appender_close_ms = 0;  // closing appenders whose last batch was this file's
  std::uint64_t rows_ingested = 0;
  std::uint64_t batches_appended = 0;
  std::map<std::string, std::uint64_t> rows_by_record_type;     // types with an appended batch only
  std::map<std::string, std::uint64_t> batches_by_record_type;  // likewise

  // Counts one appended batch of `rows` rows of `record_type`.
  void add_batch(std::string_view record_type, std::uint64_t rows, double arrow_convert, double appender_open,
                 double append);
  // A JSON object with exactly the fields above, named as they are; the maps as objects.
  json::Value to_json_value() const;

  bool operator==(const FileIngestTimings&) const = default;
};

// The outcome of one input, kept in input order.
struct FileIngestOutcome {
  std::optional<fcsv::ParsedReceiverLog> parse_totals;  // present only for a loaded file
  std::string path;
  std::filesystem::path source_path;
  std::optional<std::uint32_t> requested_project_file_id;
  std::optional<FileFingerprint> content_fingerprint;  // present once a worker opened the file
  std::optional<std::string> error;                    // absent exactly when the file loaded
  std::optional<std::uint32_t> project_file_id;        // the id of the file's rows, once it got one
  IngestClock::time_point start;                       // when the handling of the file started
  FileIngestTimings timings;

  bool loaded() const { return !error.has_value(); }

  // An input that failed before any parsing: paths and requested id copied, `error` set, no id, no
  // fingerprint, timings 0 except `total_ms` (elapsed since `start`).
  static FileIngestOutcome failed(const IngestInput& input, std::string error, IngestClock::time_point start);
};

// The summary of one ingest call.
struct IngestTimings {
  double total_ms = 0;
  double lock_wait_ms = 0;         // waiting for the main connection's lock
  double setup_ms = 0;             // the plan
  double file_ingest_ms = 0;       // the plan and the parallel run
  double checkpoint_ms = 0;        // 0 when no checkpoint ran
  double metadata_refresh_ms = 0;  // 0 when the facts were not reloaded
  std::uint64_t parse_worker_count = 0;
  std::uint64_t channel_capacity = 0;
  std::uint64_t file_count = 0;
  std::uint64_t success_count = 0;
  std::uint64_t failure_count = 0;
  std::uint64_t rows_ingested = 0;
  std::uint64_t batches_appended = 0;
  bool checkpoint_performed = false;
  bool metadata_refresh_performed = false;

  json::Value to_json_value() const;

  bool operator==(const IngestTimings&) const = default;
};

struct IngestResult {
  std::vector<FileIngestOutcome> outcomes;  // one per input, in input order
  // A failure of the lock, the checkpoint or the facts reload; never a file's failure.
  std::optional<std::string> maintenance_error;
  IngestTimings timings;
};

// What the ingest reports while it runs, always on the calling thread. Each file gives one
// file_started, its batch_appended events, then one file_finished; finalizing comes once after all
// files when at least one file reached the workers.
struct IngestProgressEvent {
  enum class Kind { file_started, batch_appended, file_finished, finalizing };
  Kind kind = Kind::finalizing;
  std::string_view path;    // the file's project path; empty for finalizing; valid during the call
  std::uint64_t rows = 0;   // batch_appended: rows of the batch
};

using IngestProgress = std::function<void(const IngestProgressEvent&)>;

// ---- The ingest ----

// Loads `inputs` into `db`. Holds the main connection's lock for the whole call (waiting for it as
// long as it takes); the workers beyond the first append on further connections of the same
// database, all closed before the lock is released. Unless `skip_maintenance`, checkpoints when at least one file loaded and then
// reloads the handle's cached facts; with it, the caller writes the build metadata (which reloads
// them) and checkpoints itself. Per-file failures are in the outcomes; a poisoned lock fails every
// file with "ingest paths: duckdb lock poisoned" and sends no event. `progress` may be empty.
//
// The worker count is min(max(processors − 1, 1), files, 4), or what CORVANTILINE_INGEST_WORKERS
// says (an unsigned decimal; 0 means 1; at most the number of files).
IngestResult ingest_paths(const RecordsDb& db, std::span<const IngestInput> inputs, bool skip_maintenance,
                          const IngestProgress& progress);

// Every input failed with `error`, each started now.
std::vector<FileIngestOutcome> fail_all_inputs(std::span<const IngestInput> inputs, std::string_view error);

// ---- Provenance rows (the caller holds the connection) ----
// Failures are plain `RecordsDbError`s whose message is the step's text and the engine's.

// One more than the largest `_project_file_id`, 0 for an empty table.
Expected<std::uint32_t> next_project_file_id(duckdb::Connection& connection);
// The ids of every `_project_file` row, ascending.
Expected<std::vector<std::uint32_t>> project_file_ids(duckdb::Connection& connection);
// Removes the record rows and the `_project_file` rows of every id registered under `path`.
Expected<void> delete_rows_of_path(duckdb::Connection& connection, std::string_view path);
// Removes the rows of `id` from the nine record tables, then its `_project_file` row; stops at the
// first failure (the `_project_file` row then stays).
Expected<void> delete_project_file_rows(duckdb::Connection& connection, std::uint32_t id);
// Appends one `_project_file` row: the id, the path, its last component, the trimmed receiver
// serial and source UUID of `totals` (NULL when absent or blank), `record_count` and the parse's
// estimated memory. A row that does not reach the table fails ("duckdb append project file: ...").
Expected<void> append_project_file_row(duckdb::Connection& connection, std::uint32_t id,
                                       const fcsv::ParsedReceiverLog& totals, std::uint64_t record_count,
                                       std::string_view path);

// ---- Detection roll-ups ----

// Creates the hourly and daily roll-up tables when missing, empties them and fills them from `DET`:
// one hourly row per (trimmed serial, hour, trimmed full id, self flag) counting distinct detections
// (serial, exact device time, full id, self flag), rows with a blank serial or full id or without a
// time left out; the daily rows sum the hourly ones. No transaction of its own: a failure leaves what
// the statements before it did. The caller holds the connection ("rebuild DET rollups").
Expected<void> rebuild_det_rollups(duckdb::Connection& connection);

}  // namespace corv::records_db
