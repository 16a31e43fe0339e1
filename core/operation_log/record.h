#pragma once

// Internal: the log record, its one-line text form, and the text conversions it needs.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/value.h"

namespace corv::operation_log::detail {

// One line of the log. Optional members are left out of the line when empty (never written as null).
struct OperationLogRecord {
  std::uint64_t ts_unix_micros = 0;
  std::string_view kind;  // "operation_completed", "operation_event" or "data_model_transition"
  std::string operation;
  std::string operation_id;
  std::optional<std::string> parent_operation_id;
  std::string runtime;
  std::uint32_t process_id = 0;
  std::optional<std::string> project_root;      // display text
  std::optional<std::string> project_data_dir;  // display text
  std::optional<double> duration_ms;            // completed operations only
  std::optional<std::string> outcome;           // completed operations only
  std::optional<std::string> error;             // its presence makes the level "error"
  json::Value payload;
};

// The record as compact JSON in the fixed key order, followed by "\n". Every byte sequence that is
// not valid UTF-8 (in any text, payload keys included) is replaced by U+FFFD, so the line is always
// valid UTF-8. Payload objects list their keys in ascending byte order. May throw std::bad_alloc.
std::string serialize_record(const OperationLogRecord& record);

// A path as text: its bytes, with invalid UTF-8 replaced by U+FFFD.
std::string display_text(const std::filesystem::path& path);

// The payload of a completed operation from its start and finish payloads.
json::Value merge_payloads(json::Value start, json::Value finish);

}  // namespace corv::operation_log::detail
