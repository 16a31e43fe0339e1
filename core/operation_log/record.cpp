/*
 * Builds a log line by appending text to one string, so only the payload goes through the JSON
 * value writer. The identity part opens the object, the context part continues it, and
 * serialize_record adds the payload and closes it; called in another order, these helpers would
 * give broken JSON. Payload merging and path conversion stand apart and keep no state.
 */
#include "core/operation_log/record.h"

#include <cmath>

#include "core/json/write.h"

namespace corv::operation_log::detail {
namespace {

// The comma comes first without a check, which holds because append_identity has already written
// schema_version as the first member.
void append_key(std::string& out, std::string_view key) {
  out += ',';
  json::append_string(out, key);
  out += ':';
}

void append_text_member(std::string& out, std::string_view key, std::string_view text) {
  append_key(out, key);
  json::append_string(out, text);
}

void append_optional_text(std::string& out, std::string_view key, const std::optional<std::string>& text) {
  if (text) append_text_member(out, key, *text);
}

void append_identity(std::string& out, const OperationLogRecord& record) {
  out += "{\"schema_version\":1";
  append_key(out, "ts_unix_micros");
  out += std::to_string(record.ts_unix_micros);
  // Presence decides, not content: an empty error string still gives level "error".
  append_text_member(out, "level", record.error ? "error" : "info");
  append_text_member(out, "source", "backend");
  append_text_member(out, "kind", record.kind);
  append_text_member(out, "operation", record.operation);
  append_text_member(out, "operation_id", record.operation_id);
  append_optional_text(out, "parent_operation_id", record.parent_operation_id);
}

void append_context_and_outcome(std::string& out, const OperationLogRecord& record) {
  append_text_member(out, "runtime", record.runtime);
  append_key(out, "process_id");
  out += std::to_string(record.process_id);
  append_optional_text(out, "project_root", record.project_root);
  append_optional_text(out, "project_data_dir", record.project_data_dir);
  if (record.duration_ms) {
    append_key(out, "duration_ms");
    // A duration is never infinite or NaN; guard anyway so the line stays valid JSON.
    out += std::isfinite(*record.duration_ms) ? json::format_float(*record.duration_ms) : "null";
  }
  append_optional_text(out, "outcome", record.outcome);
  append_optional_text(out, "error", record.error);
}

}  // namespace

std::string display_text(const std::filesystem::path& path) { return json::to_utf8_lossy(path.native()); }

std::string serialize_record(const OperationLogRecord& record) {
  std::string out;
  out.reserve(256);
  append_identity(out, record);
  append_context_and_outcome(out, record);
  append_key(out, "payload");
  json::append_compact(out, record.payload);
  out += "}\n";
  return out;
}

// The null checks come first, so two nulls give null and a lone object passes through unwrapped.
json::Value merge_payloads(json::Value start, json::Value finish) {
  if (start.is_null()) return finish;
  if (finish.is_null()) return start;
  if (start.is_object() && finish.is_object()) {
    // On a shared key the finish value wins: {"a":1,"b":2} with {"b":3} gives {"a":1,"b":3}.
    // Moving the values out is fine because finish is this function's own parameter.
    for (auto& [key, value] : finish.items()) start[key] = std::move(value);
    return start;
  }
  json::Value both = json::Value::object();
  both["start_payload"] = std::move(start);
  both["finish_payload"] = std::move(finish);
  return both;
}

}  // namespace corv::operation_log::detail
