/*
 * Keeps at most one open log session and turns each event into a numbered JSON line in that
 * session's file. Public calls take the mutex, then work through helpers that expect it to be held
 * already. Starting builds the session privately, writes its first record and only then publishes
 * it in `session_`; stopping takes it out of there first and writes the last record afterwards.
 * Every record, those two included, goes through `write_record`, which numbers it and flushes it.
 * The environment functions at the end decide whether a log begins with a session open.
 */
#include "desktop/instrumentation.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "core/json/write.h"
#include "core/platform/fs.h"
#include "fcsv/cell_text.h"

namespace corv::desktop {
namespace {

// Not a flush threshold, since every record is flushed at once: it is the buffer capacity above
// which `write_record` asks for the memory back.
constexpr std::size_t kWriteBuffer = 8192;

// A clock set before 1970 gives a negative count, reported as 0 because the unsigned cast would
// turn it into a huge number.
std::uint64_t unix_micros() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since).count();
  return micros < 0 ? 0 : static_cast<std::uint64_t>(micros);
}

std::uint64_t unix_millis() { return unix_micros() / 1000; }

// Keeps a missing text apart from an empty one: nullopt becomes null, while "" becomes a quoted
// empty string.
void append_optional_string(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    json::append_string(out, *text);
  } else {
    out += "null";
  }
}

json::Value memory_sample() {
  return json::Value{{"current_phys_footprint_bytes", nullptr},
                     {"current_resident_bytes", nullptr},
                     {"lifetime_max_phys_footprint_bytes", nullptr}};
}

// A POSIX path can hold bytes that are not UTF-8, which JSON text can't carry. The result is for
// display and may differ from the real path, so files are opened through the path itself.
std::string path_text(const std::filesystem::path& path) { return json::to_utf8_lossy(path.native()); }

}  // namespace

struct InstrumentationLog::Session {
  std::string id;
  std::filesystem::path log_path;
  platform::UniqueFd fd;
  std::string buffer;  // bytes not yet handed to the file
  std::optional<std::string> label;
  // The number of the last record written, 0 before the first. It doubles as the `events_written`
  // figure, so the session's own start record is counted.
  std::uint64_t last_sequence = 0;

  std::expected<void, std::string> flush() {
    if (buffer.empty()) return {};
    auto written = platform::write_all(fd.get(), buffer);
    if (!written) return std::unexpected(written.error().text());
    // Reached only after a successful write, so a failure keeps the bytes for the next flush.
    buffer.clear();
    return {};
  }
};

InstrumentationLog::InstrumentationLog(std::filesystem::path root) : root_(std::move(root)) {}
// Defined here because `unique_ptr` needs the complete `Session` to destroy it. No session_stopped
// record is written on this path; only `stop_session` does that.
InstrumentationLog::~InstrumentationLog() = default;

// The answer can be out of date once the lock is released, so `record_event` checks for a session
// again under its own lock.
bool InstrumentationLog::is_enabled() const {
  std::lock_guard lock(mutex_);
  return session_ != nullptr;
}

std::string InstrumentationLog::status() const {
  std::lock_guard lock(mutex_);
  return status_locked();
}

// The caller must hold `mutex_`. Start and stop use this instead of `status()`, which would lock
// the non-recursive mutex a second time.
std::string InstrumentationLog::status_locked() const {
  std::string out = "{\"enabled\":";
  out += session_ ? "true" : "false";
  out += ",\"session_id\":";
  append_optional_string(out, session_ ? std::optional(session_->id) : std::nullopt);
  out += ",\"session_label\":";
  append_optional_string(out, session_ ? session_->label : std::nullopt);
  out += ",\"log_path\":";
  append_optional_string(out, session_ ? std::optional(path_text(session_->log_path)) : std::nullopt);
  out += ",\"events_written\":";
  out += std::to_string(session_ ? session_->last_sequence : 0);
  out += '}';
  return out;
}

std::expected<std::string, std::string> InstrumentationLog::start_session(std::optional<std::string> label) {
  std::lock_guard lock(mutex_);
  if (session_) return status_locked();
  const std::filesystem::path dir = root_ / "logs" / "instrumentation";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected("create instrumentation log dir: " + ec.message());
  // The counter keeps ids distinct when one process starts two sessions within the same
  // millisecond. A number is used up even if the start then fails.
  const std::uint64_t n = session_counter_.fetch_add(1);
  auto session = std::make_unique<Session>();
  session->id = "session-" + std::to_string(unix_millis()) + "-pid" + std::to_string(::getpid()) + "-" + std::to_string(n);
  session->log_path = dir / (session->id + ".jsonl");
  session->label = std::move(label);
  // Always a new file: an existing entry (or a link planted under the name) is never truncated or
  // followed.
  session->fd = platform::UniqueFd(
      ::open(session->log_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!session->fd.valid()) {
    return std::unexpected("create instrumentation log file " + path_text(session->log_path) + ": " +
                           platform::last_error().text());
  }
  json::Value payload{{"pid", static_cast<std::uint32_t>(::getpid())},
                      {"process_memory", memory_sample()},
                      {"release_build", true},
                      {"session_label", session->label ? json::Value(*session->label) : json::Value()}};
  // The session is still local here, so a failed first write drops it and the log stays disabled.
  // On success this is record 1, and the returned status shows `events_written` as 1.
  if (auto written = write_record(*session, "backend", "instrumentation", "session_started", payload); !written) {
    return std::unexpected(written.error());
  }
  session_ = std::move(session);
  return status_locked();
}

std::expected<std::string, std::string> InstrumentationLog::stop_session() {
  std::lock_guard lock(mutex_);
  // Emptying `session_` first means the log ends up disabled even if the final record fails. With
  // no session open, this returns the disabled status and no error.
  std::unique_ptr<Session> session = std::move(session_);
  if (!session) return status_locked();
  // Counts the records before this one: after the start record and two events it says 3, and the
  // stop record itself is number 4.
  json::Value payload{{"events_written", session->last_sequence}, {"process_memory", memory_sample()}};
  std::expected<void, std::string> outcome;
  if (auto written = write_record(*session, "backend", "instrumentation", "session_stopped", payload); !written) {
    outcome = std::unexpected(written.error());
  } else if (auto flushed = session->flush(); !flushed) {
    outcome = std::unexpected("flush instrumentation log file: " + flushed.error());
  }
  session.reset();
  if (!outcome) return std::unexpected(outcome.error());
  return status_locked();
}

std::expected<std::string, std::string> InstrumentationLog::record_event(std::string_view source,
                                                                         std::string_view target,
                                                                         std::string_view name,
                                                                         const json::Value& payload) {
  std::lock_guard lock(mutex_);
  if (!session_) return std::string("{\"recorded\":false,\"session_id\":null,\"sequence\":null}");
  auto sequence = write_record(*session_, source, target, name, payload);
  if (!sequence) return std::unexpected(sequence.error());
  std::string out = "{\"recorded\":true,\"session_id\":";
  json::append_string(out, session_->id);
  out += ",\"sequence\":" + std::to_string(*sequence) + "}";
  return out;
}

std::expected<std::string, std::string> InstrumentationLog::record_backend_event(std::string_view target,
                                                                                 std::string_view name,
                                                                                 json::Value payload) {
  // The memory sample is added before the lock is taken, and so even when no session is open.
  return record_event("backend", target, name, add_backend_process_memory(std::move(payload)));
}

// The caller must hold `mutex_`. The session is a parameter because start and stop write to one
// that `session_` does not hold at that moment.
std::expected<std::uint64_t, std::string> InstrumentationLog::write_record(Session& session, std::string_view source,
                                                                           std::string_view target,
                                                                           std::string_view name,
                                                                           const json::Value& payload) {
  const std::uint64_t sequence = session.last_sequence + 1;
  std::string line = "{\"schema_version\":1,\"session_id\":";
  json::append_string(line, session.id);
  line += ",\"sequence\":" + std::to_string(sequence);
  line += ",\"ts_unix_micros\":" + std::to_string(unix_micros());
  line += ",\"source\":";
  json::append_string(line, source);
  line += ",\"target\":";
  json::append_string(line, target);
  line += ",\"name\":";
  json::append_string(line, name);
  line += ",\"payload\":";
  json::append_compact(line, payload);
  line += "}\n";
  // A record is handed to the file as soon as it is complete; a failed hand-over leaves its bytes in
  // the buffer to go out ahead of the next record.
  session.buffer += line;
  if (auto flushed = session.flush(); !flushed) return std::unexpected("flush instrumentation event: " + flushed.error());
  // `clear()` keeps the capacity, so without this one very large payload would hold its memory for
  // the rest of the session.
  if (session.buffer.capacity() > kWriteBuffer) session.buffer.shrink_to_fit();
  session.last_sequence = sequence;
  return sequence;
}

// " Yes " is accepted, while "0", "enabled" and an empty value are not.
bool instrumentation_value_enables(std::string_view value) {
  std::string folded(fcsv::trim_white_space(value));
  // `tolower` is undefined for negative values other than EOF, which a plain `char` from a
  // multi-byte character can be, hence the cast to unsigned first.
  for (char& c : folded) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return folded == "1" || folded == "on" || folded == "yes" || folded == "true";
}

std::shared_ptr<InstrumentationLog> instrumentation_from_env(std::filesystem::path root) {
  auto log = std::make_shared<InstrumentationLog>(std::move(root));
  const char* value = std::getenv("CORVANTILINE_INSTRUMENTATION");
  // The null test must come first, as the later checks read the text. A value that is not valid
  // UTF-8 counts as off.
  if (!value || !json::is_utf8(value) || !instrumentation_value_enables(value)) return log;
  std::optional<std::string> label;
  if (const char* raw = std::getenv("CORVANTILINE_INSTRUMENTATION_LABEL"); raw && json::is_utf8(raw)) {
    std::string trimmed(fcsv::trim_white_space(raw));
    // A label of nothing but white space is treated as not given, so the status shows null for it.
    if (!trimmed.empty()) label = std::move(trimmed);
  }
  if (auto started = log->start_session(std::move(label)); !started) {
    std::fprintf(stderr, "failed to enable instrumentation from env: %s\n", started.error().c_str());
  }
  return log;
}

json::Value add_backend_process_memory(json::Value payload) {
  if (payload.is_object()) {
    payload["backend_process_memory"] = memory_sample();
    return payload;
  }
  // A payload such as 5 has no keys to add to, so it moves under "payload" and the record's
  // payload is still an object.
  return json::Value{{"backend_process_memory", memory_sample()}, {"payload", std::move(payload)}};
}

}  // namespace corv::desktop
