#pragma once

// The back end's own journal: one compact JSON object per line, appended to "current.jsonl" in the
// log directory, rotated into zstd archives ("operations-MICROS-pidPID-NNNN.jsonl.zst") when the next
// line would take the current file past its limit, and pruned by archive age and total archive size.
//
// Writing never reports a failure: every function here returns nothing, and a record that cannot be
// serialised or written is dropped without notice while the caller goes on.
//
// Thread safety: one `OperationLog` is shared by every thread of the process. All file-system work runs
// under the log's mutex, so lines never interleave and one rotation runs at a time. Record identifiers
// come from a lock-free counter. Processes that share a log directory are not coordinated.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/value.h"

namespace corv::operation_log {

struct OperationLogConfig {
  std::filesystem::path dir;                 // holds "current.jsonl" and the archives
  std::chrono::nanoseconds max_archive_age{0};  // archives whose last write is older are deleted
  std::uint64_t max_current_bytes = 0;       // the current file is rotated before passing this
  std::uint64_t max_archive_bytes = 0;       // limit on the summed size of all archives
  double min_logged_duration_ms = 0.0;       // shorter operations are dropped unless always-log
};

// The values the back end runs with, for a log directory `dir` (data directory + "logs/operations"):
// 30 days, 16 MiB, 256 MiB, 100.0 ms.
OperationLogConfig default_config(std::filesystem::path dir);

// The sources of time and identity the log reads. An empty member means the system source
// (system_clock, steady_clock, getpid()). Tests and deterministic tools inject their own; every
// member must be callable from any thread.
struct OperationLogClocks {
  std::function<std::chrono::system_clock::time_point()> wall;
  std::function<std::chrono::steady_clock::time_point()> monotonic;
  std::function<std::uint32_t()> process_id;
};

// Copied into every record. Paths are written as display text (invalid UTF-8 becomes U+FFFD);
// both are absent when no project is open.
struct OperationContext {
  std::string runtime;
  std::optional<std::filesystem::path> project_root;
  std::optional<std::filesystem::path> project_data_dir;
};

class Operation;

class OperationLog : public std::enable_shared_from_this<OperationLog> {
 public:
  // Creates the shared log (archive sequence 0, operation sequence 1) and prunes the archives once
  // under the mutex; a pruning failure is ignored. Never fails.
  static std::shared_ptr<OperationLog> create(OperationLogConfig config);
  static std::shared_ptr<OperationLog> create(OperationLogConfig config, OperationLogClocks clocks);

  OperationLog(const OperationLog&) = delete;
  OperationLog& operator=(const OperationLog&) = delete;

  // Starts a timed operation; writes nothing. The operation keeps this log alive until finished.
  Operation start_operation(OperationContext context, std::string_view name, bool always_log,
                            json::Value start_payload);

  // Write one "operation_event" / "data_model_transition" record before returning, or drop it.
  void write_operation_event(const OperationContext& context, std::string_view name,
                             json::Value payload) noexcept;
  void write_data_model_transition(const OperationContext& context, std::string_view name,
                                   json::Value payload) noexcept;

  const OperationLogConfig& config() const { return config_; }

  // Test hook: the next archive is numbered `value + 1` (saturating).
  void set_archive_sequence_for_testing(std::uint64_t value);

 private:
  friend class Operation;
  struct PrivateTag {};

 public:
  // Reachable only through create() (the tag is private); public for std::make_shared.
  OperationLog(PrivateTag, OperationLogConfig config, OperationLogClocks clocks);

 private:
  std::string next_record_id();
  std::uint64_t now_unix_micros() const;
  void write_instant_record(const OperationContext& context, std::string_view kind,
                            std::string_view name, json::Value payload) noexcept;
  // Appends one finished line, rotating and pruning first when needed. Drops it on any failure.
  void append_line(std::string_view line) noexcept;
  // Renames the current file to the next rotated name, compresses it and prunes. False when the
  // record must be dropped (rename or pruning failed). Mutex held.
  bool rotate_locked(const std::filesystem::path& current);

  OperationLogConfig config_;
  OperationLogClocks clocks_;
  // Guards archive_sequence_ and every file-system action of the log. No exception can leave the
  // code that holds it (it is noexcept throughout), so a holder can never die mid-update and the
  // lock has no poisoned state to report.
  std::mutex mutex_;
  std::uint64_t archive_sequence_ = 0;
  std::atomic<std::uint64_t> operation_sequence_{1};
};

// A timed operation in flight, owned by the code that runs it. Finishing spends it: the first
// finish writes at most one "operation_completed" record, later calls do nothing. An operation that
// is destroyed unfinished writes nothing. Move-only.
//
// The record is dropped when `always_log` is false and the operation took less than the log's
// `min_logged_duration_ms` (a duration equal to it is written), whatever the outcome.
//
// Payload of the record (S = start payload, F = finish payload): F when S is null; S with F's entries
// put into it when both are objects; S when F is null; otherwise {"finish_payload": F,
// "start_payload": S}.
class Operation {
 public:
  Operation(Operation&&) noexcept = default;
  Operation& operator=(Operation&&) noexcept = default;
  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;
  ~Operation() = default;

  // `outcome` is "success" or "failure"; an error text makes the record's level "error".
  void finish(std::string_view outcome, std::optional<std::string_view> error,
              json::Value finish_payload) noexcept;
  void finish_success(json::Value finish_payload) noexcept;
  // `error_text` is the display text of the command error ("invalid args: ...", the blocked message
  // alone, ...).
  void finish_failure(std::string_view error_text, json::Value finish_payload) noexcept;
  // `error_text` is the text of the workflow error, formed like a command error's display text.
  void finish_failure_with_workflow_error(std::string_view error_text,
                                          json::Value finish_payload) noexcept;

  const std::string& name() const { return name_; }
  const std::string& operation_id() const { return operation_id_; }
  bool finished() const { return log_ == nullptr; }

 private:
  friend class OperationLog;
  Operation() = default;

  OperationContext context_;
  std::string name_;
  std::string operation_id_;
  std::optional<std::string> parent_operation_id_;
  std::chrono::steady_clock::time_point started_;
  json::Value start_payload_;
  std::shared_ptr<OperationLog> log_;
  bool always_log_ = false;
};

// The handle given to long work that writes events and transitions with a fixed context. Each record
// carries a fresh copy of the context.
class OperationLogWriter {
 public:
  OperationLogWriter(OperationContext context, std::shared_ptr<OperationLog> log)
      : context_(std::move(context)), log_(std::move(log)) {}

  void write_operation_event(std::string_view name, json::Value payload) const noexcept;
  void write_data_model_transition(std::string_view name, json::Value payload) const noexcept;

  const OperationContext& context() const { return context_; }

 private:
  OperationContext context_;
  std::shared_ptr<OperationLog> log_;
};

}  // namespace corv::operation_log
