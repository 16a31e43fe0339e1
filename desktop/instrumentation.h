#pragma once

// The instrumentation log: an optional diagnostic log of timing and lifecycle events, one JSON line
// per event in a file of its own per session under "<root>/logs/instrumentation". Enabled exactly
// while a session is open; every enabling opens a new session with a new file.
//
// Thread safety: every member function may be called from any thread; one mutex guards the session
// and is held across each record's write, so records are written whole and in sequence order.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/value.h"

namespace corv::desktop {

// Answers written in a fixed key order (compact JSON text).
// InstrumentationStatus: enabled, session_id, session_label, log_path, events_written.
// InstrumentationRecordResult: recorded, session_id, sequence.
class InstrumentationLog {
 public:
  explicit InstrumentationLog(std::filesystem::path root);
  ~InstrumentationLog();
  InstrumentationLog(const InstrumentationLog&) = delete;
  InstrumentationLog& operator=(const InstrumentationLog&) = delete;

  bool is_enabled() const;
  std::string status() const;
  // Opens a session unless one is open (then its status, the label dropped).
  std::expected<std::string, std::string> start_session(std::optional<std::string> label);
  std::expected<std::string, std::string> stop_session();
  // source "frontend" or "backend"; with no session: recorded false and two nulls.
  std::expected<std::string, std::string> record_event(std::string_view source, std::string_view target,
                                                       std::string_view name, const json::Value& payload);
  // A back-end event: the payload with the memory sample added, source "backend".
  std::expected<std::string, std::string> record_backend_event(std::string_view target, std::string_view name,
                                                               json::Value payload);

 private:
  struct Session;
  std::string status_locked() const;
  std::expected<std::uint64_t, std::string> write_record(Session& session, std::string_view source,
                                                         std::string_view target, std::string_view name,
                                                         const json::Value& payload);

  const std::filesystem::path root_;
  std::atomic<std::uint64_t> session_counter_{1};
  mutable std::mutex mutex_;
  std::unique_ptr<Session> session_;
};

// Whether an instrumentation variable's value turns the log on: after trimming Unicode white space
// and lower-casing ASCII, exactly "1", "on", "yes" or "true".
bool instrumentation_value_enables(std::string_view value);

// The log for `root`, started from CORVANTILINE_INSTRUMENTATION and CORVANTILINE_INSTRUMENTATION_LABEL;
// a failed start is reported on standard error and leaves the log disabled.
std::shared_ptr<InstrumentationLog> instrumentation_from_env(std::filesystem::path root);

// `payload` with "backend_process_memory" (all three figures null) added to an object, or wrapped as
// {"backend_process_memory": ..., "payload": VALUE} when it is not an object.
json::Value add_backend_process_memory(json::Value payload);

}  // namespace corv::desktop
