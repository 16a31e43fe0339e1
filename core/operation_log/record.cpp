#include "core/operation_log/record.h"

#include <cmath>

#include "core/json/write.h"

namespace corv::operation_log::detail {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

struct Sequence {
  std::size_t length;  // bytes taken: the whole character, or the maximal ill-formed subpart (>= 1)
  bool valid;
};

// The UTF-8 sequence that starts at `pos` (Unicode's "maximal subpart" rule for ill-formed input).
Sequence next_sequence(std::string_view s, std::size_t pos) {
  const auto lead = static_cast<unsigned char>(s[pos]);
  if (lead < 0x80) return {1, true};
  int trailing = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    trailing = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    trailing = 2;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    trailing = 3;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;  // nothing past U+10FFFF
  } else {
    return {1, false};
  }
  std::size_t end = pos + 1;
  for (int k = 0; k < trailing; ++k, ++end) {
    if (end >= s.size()) return {end - pos, false};
    const auto c = static_cast<unsigned char>(s[end]);
    if (c < (k == 0 ? lo : 0x80) || c > (k == 0 ? hi : 0xBF)) return {end - pos, false};
  }
  return {end - pos, true};
}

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

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t pos = 0; pos < bytes.size();) {
    const Sequence seq = next_sequence(bytes, pos);
    if (!seq.valid) return false;
    pos += seq.length;
  }
  return true;
}

std::string to_valid_utf8(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  for (std::size_t pos = 0; pos < bytes.size();) {
    const Sequence seq = next_sequence(bytes, pos);
    if (seq.valid) {
      out.append(bytes.substr(pos, seq.length));
    } else {
      out += kReplacement;
    }
    pos += seq.length;
  }
  return out;
}

std::string display_text(const std::filesystem::path& path) { return to_valid_utf8(path.native()); }

std::string serialize_record(const OperationLogRecord& record) {
  std::string out;
  out.reserve(256);
  append_identity(out, record);
  append_context_and_outcome(out, record);
  append_key(out, "payload");
  json::append_compact(out, record.payload);
  out += "}\n";
  // Invalid bytes can only sit inside strings (every structural character is ASCII), so replacing
  // them keeps the line well-formed JSON.
  if (!is_valid_utf8(out)) return to_valid_utf8(out);
  return out;
}

json::Value merge_payloads(json::Value start, json::Value finish) {
  if (start.is_null()) return finish;
  if (finish.is_null()) return start;
  if (start.is_object() && finish.is_object()) {
    for (auto& [key, value] : finish.items()) start[key] = std::move(value);
    return start;
  }
  json::Value both = json::Value::object();
  both["start_payload"] = std::move(start);
  both["finish_payload"] = std::move(finish);
  return both;
}

}  // namespace corv::operation_log::detail
