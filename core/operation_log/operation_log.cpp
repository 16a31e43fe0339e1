/*
 * Writes timed operations and instant events as lines to one current log file and keeps the
 * archives beside it within their limits. An Operation carries its start data until finish builds
 * the record, while instant records are built at once. Both paths serialize outside the lock and
 * meet in append_line, where mutex_ covers the size check, rotation, compression, pruning and the
 * write. Failures while writing do not reach the caller: those methods are noexcept and drop the
 * record.
 */
#include "core/operation_log/operation_log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <system_error>

#include "core/operation_log/log_files.h"
#include "core/operation_log/record.h"

namespace corv::operation_log {
namespace {

using detail::OperationLogRecord;

constexpr std::string_view kOperationCompleted = "operation_completed";
constexpr std::string_view kOperationEvent = "operation_event";
constexpr std::string_view kDataModelTransition = "data_model_transition";

// Fills only the clocks left empty, so a caller can inject one and keep the system's other two.
// The constructor runs this once, which is why the rest of the code calls all three without a
// check.
OperationLogClocks with_system_defaults(OperationLogClocks clocks) {
  if (!clocks.wall) clocks.wall = [] { return std::chrono::system_clock::now(); };
  if (!clocks.monotonic) clocks.monotonic = [] { return std::chrono::steady_clock::now(); };
  if (!clocks.process_id) clocks.process_id = [] { return static_cast<std::uint32_t>(::getpid()); };
  return clocks;
}

// Elapsed milliseconds with fraction: (whole seconds + nanoseconds / 1e9) * 1000; never negative.
double elapsed_ms(std::chrono::steady_clock::time_point started, std::chrono::steady_clock::time_point now) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - started);
  if (elapsed.count() <= 0) return 0.0;
  // Splitting off whole seconds keeps both conversions to double small: 2,000,250,000 ns becomes 2
  // s and 250,000 ns, which gives 2000.25 ms.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto nanos = elapsed - seconds;
  return (static_cast<double>(seconds.count()) + static_cast<double>(nanos.count()) / 1e9) * 1000.0;
}

void fill_context(OperationLogRecord& record, const OperationContext& context) {
  record.runtime = context.runtime;
  if (context.project_root) record.project_root = detail::display_text(*context.project_root);
  if (context.project_data_dir) record.project_data_dir = detail::display_text(*context.project_data_dir);
}

// Size check of the append: rotate only when the current file is readable, not empty, and the line
// would take it strictly past the limit.
bool needs_rotation(const std::filesystem::path& current, std::uint64_t line_bytes, std::uint64_t limit) {
  struct stat info {};
  // A missing file needs no rotation, since the append creates it.
  if (::stat(current.c_str(), &info) != 0) return false;
  const auto size = static_cast<std::uint64_t>(info.st_size);
  // Because an empty file is never rotated, a single line longer than the limit is still written,
  // alone in a fresh file, instead of causing a rotation that could not help.
  if (size == 0) return false;
  // The sum stops at the maximum, as a wrapped one would look small and skip the rotation. With a
  // limit of 16,777,216 and 16,777,000 bytes in the file, a line of 216 bytes still fits and one
  // of 217 rotates.
  const std::uint64_t after =
      line_bytes > std::numeric_limits<std::uint64_t>::max() - size ? std::numeric_limits<std::uint64_t>::max()
                                                                    : size + line_bytes;
  return after > limit;
}

}  // namespace

// The age limit is 30 days (30 * 86,400 s), the current file may reach 16,777,216 bytes and the
// archives together 268,435,456. Operations shorter than 100 ms are left out unless started with
// always_log.
OperationLogConfig default_config(std::filesystem::path dir) {
  OperationLogConfig config;
  config.dir = std::move(dir);
  config.max_archive_age = std::chrono::seconds(2'592'000);
  config.max_current_bytes = 16ull * 1024 * 1024;
  config.max_archive_bytes = 256ull * 1024 * 1024;
  config.min_logged_duration_ms = 100.0;
  return config;
}

// ---- OperationLog ----

std::shared_ptr<OperationLog> OperationLog::create(OperationLogConfig config) {
  return create(std::move(config), {});
}

// The log must be owned by a shared_ptr, because start_operation calls shared_from_this.
std::shared_ptr<OperationLog> OperationLog::create(OperationLogConfig config, OperationLogClocks clocks) {
  auto log = std::make_shared<OperationLog>(PrivateTag{}, std::move(config), std::move(clocks));
  {
    // Nobody else holds the log yet, but pruning is defined to run with the mutex held. A
    // directory that does not exist yet makes the pruning fail, which is harmless here, as
    // append_line creates it later.
    std::lock_guard lock(log->mutex_);
    (void)detail::prune_archives(log->config_, log->clocks_.wall());  // failure ignored
  }
  return log;
}

OperationLog::OperationLog(PrivateTag, OperationLogConfig config, OperationLogClocks clocks)
    : config_(std::move(config)), clocks_(with_system_defaults(std::move(clocks))) {}

void OperationLog::set_archive_sequence_for_testing(std::uint64_t value) {
  std::lock_guard lock(mutex_);
  archive_sequence_ = value;
}

std::uint64_t OperationLog::now_unix_micros() const { return detail::unix_micros(clocks_.wall()); }

std::string OperationLog::next_record_id() {
  // Relaxed order is enough: the number only has to differ between calls and guards no other data.
  // Time, process and number together give ids such as "op-1700000000000000-pid42-7".
  const std::uint64_t sequence = operation_sequence_.fetch_add(1, std::memory_order_relaxed);
  return "op-" + std::to_string(now_unix_micros()) + "-pid" + std::to_string(clocks_.process_id()) + "-" +
         std::to_string(sequence);
}

// Writes nothing; it only collects what finish needs. The name is copied because the view may not
// outlive the call, and the shared_ptr in log_ keeps the log alive until the operation is
// finished.
Operation OperationLog::start_operation(OperationContext context, std::string_view name, bool always_log,
                                        json::Value start_payload) {
  Operation operation;
  operation.operation_id_ = next_record_id();
  operation.started_ = clocks_.monotonic();
  operation.context_ = std::move(context);
  operation.name_ = std::string(name);
  operation.start_payload_ = std::move(start_payload);
  operation.always_log_ = always_log;
  operation.log_ = shared_from_this();
  return operation;
}

void OperationLog::write_operation_event(const OperationContext& context, std::string_view name,
                                         json::Value payload) noexcept {
  write_instant_record(context, kOperationEvent, name, std::move(payload));
}

void OperationLog::write_data_model_transition(const OperationContext& context, std::string_view name,
                                               json::Value payload) noexcept {
  write_instant_record(context, kDataModelTransition, name, std::move(payload));
}

void OperationLog::write_instant_record(const OperationContext& context, std::string_view kind,
                                        std::string_view name, json::Value payload) noexcept {
  // The catch is needed because an exception leaving a noexcept function would end the process.
  try {
    OperationLogRecord record;
    record.ts_unix_micros = now_unix_micros();
    record.operation_id = next_record_id();
    record.kind = kind;
    record.operation = std::string(name);
    record.process_id = clocks_.process_id();
    fill_context(record, context);
    record.payload = std::move(payload);
    append_line(detail::serialize_record(record));
  } catch (...) {
    // Only allocation failure (or a throwing injected clock) gets here; the record is dropped.
  }
}

void OperationLog::append_line(std::string_view line) noexcept {
  try {
    std::lock_guard lock(mutex_);
    std::error_code error;
    // Done for each line, so a directory removed while the program runs comes back. One that
    // already exists is not an error.
    std::filesystem::create_directories(config_.dir, error);
    if (error) return;
    const std::filesystem::path current = config_.dir / detail::kCurrentFileName;
    // The size is checked under the same lock as the write, so no other thread of this log can add
    // a line in between. If the rotation reports failure, the line is dropped.
    if (needs_rotation(current, line.size(), config_.max_current_bytes) && !rotate_locked(current)) return;
    (void)detail::append_to_file(current, line);  // a failed write drops the record
  } catch (...) {
    // Only allocation failure gets here; the lock is released and the record is dropped.
  }
}

// Needs mutex_ held, for archive_sequence_ as well as for the files. True means that the current
// file was moved away, or was already gone, and that the archives could be listed for pruning.
bool OperationLog::rotate_locked(const std::filesystem::path& current) {
  struct stat info {};
  if (::stat(current.c_str(), &info) == 0) {
    // The number stays at its maximum instead of wrapping to 0. It goes up before the rename, so a
    // failed attempt uses one up too, and two rotations in the same microsecond still get
    // different names.
    if (archive_sequence_ != std::numeric_limits<std::uint64_t>::max()) ++archive_sequence_;
    const std::string stem =
        detail::rotated_stem(now_unix_micros(), clocks_.process_id(), archive_sequence_);
    const std::filesystem::path rotated = config_.dir / (stem + ".jsonl");
    // Renaming comes first, so the records already have an archive name, such as
    // "operations-1700000000000000-pid42-0003.jsonl", if compression fails. The ".tmp" name used
    // next does not count as an archive, so listings pass over a half-written file.
    if (::rename(current.c_str(), rotated.c_str()) != 0) return false;
    if (detail::compress_to_archive(rotated, config_.dir / (stem + ".jsonl.zst.tmp"),
                                    config_.dir / (stem + ".jsonl.zst"))) {
      ::unlink(rotated.c_str());  // a failure leaves it as an uncompressed archive
    }
  }
  // Pruning comes last so that the new archive counts towards the size limit.
  return detail::prune_archives(config_, clocks_.wall()).has_value();
}

// ---- Operation ----

void Operation::finish(std::string_view outcome, std::optional<std::string_view> error,
                       json::Value finish_payload) noexcept {
  if (!log_) return;
  // Moving the pointer out leaves log_ null, so a second finish returns at once. The local copy
  // keeps the log alive to the end of this call.
  const std::shared_ptr<OperationLog> log = std::move(log_);  // spent from here on
  try {
    const double duration_ms = elapsed_ms(started_, log->clocks_.monotonic());
    // The limit itself is logged: with 100 ms, a duration of 99.9 is left out and 100.0 is
    // written.
    if (!always_log_ && duration_ms < log->config_.min_logged_duration_ms) return;
    OperationLogRecord record;
    // This is the time of completion, whereas the time inside operation_id is that of the start.
    record.ts_unix_micros = log->now_unix_micros();
    record.kind = kOperationCompleted;
    record.operation = std::move(name_);
    record.operation_id = std::move(operation_id_);
    record.parent_operation_id = std::move(parent_operation_id_);
    record.process_id = log->clocks_.process_id();
    fill_context(record, context_);
    record.duration_ms = duration_ms;
    record.outcome = std::string(outcome);
    if (error) record.error = std::string(*error);
    record.payload = detail::merge_payloads(std::move(start_payload_), std::move(finish_payload));
    log->append_line(detail::serialize_record(record));
  } catch (...) {
    // Only allocation failure (or a throwing injected clock) gets here; the record is dropped.
  }
}

void Operation::finish_success(json::Value finish_payload) noexcept {
  finish("success", std::nullopt, std::move(finish_payload));
}

void Operation::finish_failure(std::string_view error_text, json::Value finish_payload) noexcept {
  finish("failure", error_text, std::move(finish_payload));
}

void Operation::finish_failure_with_workflow_error(std::string_view error_text,
                                                   json::Value finish_payload) noexcept {
  finish("failure", error_text, std::move(finish_payload));
}

// ---- OperationLogWriter ----

void OperationLogWriter::write_operation_event(std::string_view name, json::Value payload) const noexcept {
  // A writer without a log discards the event, so callers need no check of their own.
  if (log_) log_->write_operation_event(context_, name, std::move(payload));
}

void OperationLogWriter::write_data_model_transition(std::string_view name,
                                                     json::Value payload) const noexcept {
  if (log_) log_->write_data_model_transition(context_, name, std::move(payload));
}

}  // namespace corv::operation_log
