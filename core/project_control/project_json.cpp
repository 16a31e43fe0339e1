/*
 * Turns control-directory documents into JSON text and back, with one path for writing and one for
 * reading. The typed writers end in write_text_atomic, which goes from temporary sibling to
 * replacement to directory sync and stops at the first failure. The readers pass through
 * strict_object, which checks the parse result, the root and the nulls in that order; record_of
 * then decodes typed records. The write-step hook is the mutable state that writes share, so set
 * it while no write is running.
 */
#include "core/project_control/project_json.h"

#include <unistd.h>

#include <array>
#include <string>

#include "core/json/parse.h"
#include "core/json/value.h"
#include "core/json/write.h"
#include "core/platform/fs.h"
#include "core/project_control/atomic_write_testing.h"
#include "core/project_control/project_control.h"

namespace corv::project_json {

namespace fs = std::filesystem;

namespace {

testing::WriteStepHook write_step_hook = nullptr;

void reached(testing::WriteStep step, const fs::path& temporary) {
  if (write_step_hook != nullptr) {
    write_step_hook(step, temporary);
  }
}

// The length is part of the type: a sixteenth name does not compile until 15 is raised, while
// removing a name without lowering it leaves an empty entry that matches an empty key.
constexpr std::array<std::string_view, 15> kNullableFacts = {
    "source_uuid",        "receiver_model",    "local_timezone",
    "source_filename",    "receiver_serial",   "firmware_version",
    "init_device_time",   "offload_hr_count",  "source_size_bytes",
    "offload_ppm_count",  "offload_device_time", "offload_external_time",
    "offload_receiver_serial", "offload_memory_remaining_percent", "offload_battery_remaining_percent"};

bool is_nullable_fact(std::string_view key) {
  for (std::string_view fact : kNullableFacts) {
    if (fact == key) {
      return true;
    }
  }
  return false;
}

// The member names leading to a value: an object member contributes its key, an array element none
// (it ends a name chain, so a fact inside an array-form record is not nullable).
struct NullWalk {
  // Empty at the root and used for the message alone: a key containing "/" looks like two levels
  // here, so decisions are made on names instead.
  std::string pointer;
  // Borrowed pointers to the keys of the loops in visit. descend pops each one before its loop
  // moves on; after a failed walk only pointer is read.
  std::vector<const std::string*> names;  // nullptr for an array element

  bool null_allowed_here() const {
    // Counts from 1 at the end. A chain that is too short and an array element both give nullptr,
    // so the tests below treat them alike.
    const auto name_at = [&](std::size_t from_end) -> const std::string* {
      return names.size() >= from_end ? names[names.size() - from_end] : nullptr;
    };
    const std::string* last = name_at(1);
    const std::string* parent = name_at(2);
    const std::string* grandparent = name_at(3);
    // The chain inspection_result, source_uuid passes. With an array between them the parent is
    // nullptr, and the null is refused.
    if (last != nullptr && parent != nullptr && *parent == "inspection_result" && is_nullable_fact(*last)) {
      return true;
    }
    return last != nullptr && *last == "producer" && parent != nullptr && *parent == "fathom_csv" &&
           grandparent != nullptr && *grandparent == "inspection_result";
  }

  // Depth-first, one recursion per nesting level, ending at the first refused null. Other scalars
  // and empty containers succeed.
  bool visit(const json::Value& value) {
    if (value.is_null()) {
      return null_allowed_here();
    }
    if (value.is_object()) {
      for (const auto& [key, member] : value.items()) {
        if (!descend('/' + key, &key, member)) {
          return false;
        }
      }
    } else if (value.is_array()) {
      for (std::size_t index = 0; index < value.size(); ++index) {
        if (!descend('/' + std::to_string(index), nullptr, value[index])) {
          return false;
        }
      }
    }
    return true;
  }

  bool descend(const std::string& segment, const std::string* name, const json::Value& member) {
    // Remembering the length lets siblings start from the same prefix: "/a" (2) grows to "/a/b"
    // (4) and is cut back to 2 before the next member.
    const std::size_t length = pointer.size();
    pointer += segment;
    names.push_back(name);
    if (!visit(member)) {
      return false;  // keep the pointer of the offending null
    }
    names.pop_back();
    pointer.resize(length);
    return true;
  }
};

}  // namespace

namespace testing {
void set_write_step_hook(WriteStepHook hook) { write_step_hook = hook; }
}  // namespace testing

fs::path temporary_path(const fs::path& target) {
  const std::string name = target.filename().string();
  // A target ending in "/" has no file name. Targets in one directory without a usable name share
  // ".tmp-control.json", also the sibling of a real "control.json", so their writes must not
  // overlap either.
  const bool usable = !name.empty() && json::is_utf8(name);
  return target.parent_path() / (".tmp-" + (usable ? name : std::string("control.json")));
}

std::expected<void, JsonFileError> write_text_atomic(const fs::path& target, std::string_view text) {
  const fs::path parent = target.parent_path();
  // A bare file name such as "x.json" has no parent, so there is no directory to create here or to
  // confirm at the end.
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) {
      return std::unexpected(JsonFileError::coded(
          "io_error", "failed to create directory " + parent.string() + ": " + ec.message(), parent));
    }
  }
  const fs::path temporary = temporary_path(target);
  // The text has to be on disk before the target's name can lead to it; replacing first could
  // leave an incomplete document after a crash.
  if (auto written = platform::write_file_durable(temporary, text); !written) {
    // A partial sibling only takes space (the next write truncates it); one that is not a regular
    // file was never ours to remove.
    if (written.error().code != platform::kNotRegularFile) ::unlink(temporary.c_str());
    return std::unexpected(JsonFileError::coded(
        "io_error", "failed to write " + temporary.string() + ": " + written.error().text(), temporary));
  }
  // At this step the sibling is complete and the target still untouched.
  reached(testing::WriteStep::temporary_synced, temporary);
  if (auto replaced = project_control::replace_file(temporary, target); !replaced) {
    return replaced;
  }
  reached(testing::WriteStep::target_replaced, temporary);
  // The replacement has already happened, so an error returned from here concerns the directory
  // sync and does not mean that the target still has its old text.
  if (!parent.empty()) {
    return project_control::confirm_directory(parent);
  }
  return {};
}

std::expected<void, JsonFileError> reject_explicit_nulls(const json::Value& value, const fs::path& path) {
  NullWalk walk;
  // A failed walk leaves its pointer at the refused null, for example
  // "/registry/accepted_files/0/path". A null root would give an empty pointer.
  if (!walk.visit(value)) {
    return std::unexpected(
        JsonFileError::coded("invalid_json_shape", "explicit null is not valid at " + walk.pointer, path));
  }
  return {};
}

JsonFileError shape_error(const json::DecodeError& error, const fs::path& path) {
  return JsonFileError::coded("invalid_json_shape", error.display(), path);
}

// Only read failures are sorted out here. Text that was read goes to parse_object_strict, so text
// from disk and text already in hand meet the same checks.
std::expected<json::Value, JsonFileError> read_object_strict(const fs::path& path) {
  auto text = platform::read_regular_file(path);
  if (!text) {
    if (text.error().not_found()) {
      return std::unexpected(JsonFileError::coded("missing_required_file", "missing " + path.string(), path));
    }
    if (text.error().code == platform::kNotRegularFile) {
      return std::unexpected(
          JsonFileError::io(path.string() + " is not a regular file (symbolic links are not followed)"));
    }
    return std::unexpected(JsonFileError::io(text.error().text()));
  }
  return parse_object_strict(*text, path);
}

namespace {

// The checks after the parse: an object root and no explicit null outside the allow-list.
std::expected<json::Value, JsonFileError> strict_object(std::expected<json::Value, json::ParseError> value,
                                                        const fs::path& path) {
  if (!value) {
    // A repeated key is correct JSON syntax, so it counts as a wrong shape and not as malformed
    // text.
    const bool duplicate = value.error().kind == json::ParseErrorKind::duplicate_key;
    return std::unexpected(
        JsonFileError::coded(duplicate ? "invalid_json_shape" : "malformed_json", value.error().display(), path));
  }
  // Must come before the null check, or a document that is just null would be reported as a null
  // with an empty pointer.
  if (!value->is_object()) {
    return std::unexpected(JsonFileError::coded("invalid_json_shape", "project JSON root must be an object", path));
  }
  if (auto nulls = reject_explicit_nulls(*value, path); !nulls) {
    return std::unexpected(nulls.error());
  }
  // The explicit move is needed: the value inside the expected is not itself a local variable, so
  // returning it plainly would copy the whole tree.
  return std::move(*value);
}

}  // namespace

std::expected<json::Value, JsonFileError> parse_object_strict(std::string_view text, const fs::path& path) {
  return strict_object(json::parse(text, json::ParseOptions{.reject_duplicate_keys = true}), path);
}

std::expected<json::Value, JsonFileError> parse_object_strict_keeping(std::string_view text, const fs::path& path,
                                                                      json::KeptMember kept, json::MemberPlace& place) {
  return strict_object(json::parse_keeping_member(text, json::ParseOptions{.reject_duplicate_keys = true}, kept, place),
                       path);
}

namespace {

// Takes the outcome of a read, not a bare value, so an earlier failure passes through unchanged
// and only a decoding failure becomes a shape_error.
template <class T>
std::expected<T, JsonFileError> record_of(std::expected<json::Value, JsonFileError> value, const fs::path& path) {
  if (!value) {
    return std::unexpected(value.error());
  }
  auto record = json::from_value<T>(*value);
  if (!record) {
    return std::unexpected(shape_error(record.error(), path));
  }
  return std::move(*record);
}

template <class T>
std::expected<T, JsonFileError> read_record_strict(const fs::path& path) {
  return record_of<T>(read_object_strict(path), path);
}

}  // namespace

// write_record_atomic builds the complete text before it touches the disk, so a record that cannot
// be serialised leaves both target and sibling as they were.
std::expected<void, JsonFileError> write_project_state_atomic(const fs::path& target,
                                                              const project_state::ProjectStateFile& document) {
  return write_record_atomic(target, document);
}

std::expected<void, JsonFileError> write_scan_cache_atomic(const fs::path& target,
                                                           const scan_cache::ScanCacheFile& document) {
  return write_record_atomic(target, document);
}

std::expected<void, JsonFileError> write_apply_marker_atomic(const fs::path& target,
                                                             const apply_marker::ApplyMarkerFile& document) {
  return write_record_atomic(target, document);
}

// Rendering a value tree has no failure to handle here, unlike a record, so the errors returned
// are those of write_text_atomic.
std::expected<void, JsonFileError> write_value_atomic(const fs::path& target, const json::Value& value) {
  return write_text_atomic(target, json::pretty(value));
}

// Nothing is decoded, so a missing or unknown section is not noticed at this point.
std::expected<json::Value, JsonFileError> read_project_state_value(const fs::path& path) {
  return read_object_strict(path);
}

std::expected<scan_cache::ScanCacheFile, JsonFileError> read_scan_cache(const fs::path& path) {
  return read_record_strict<scan_cache::ScanCacheFile>(path);
}

// The path only names the document in errors; the file is not opened again.
std::expected<scan_cache::ScanCacheFile, JsonFileError> parse_scan_cache(std::string_view text, const fs::path& path) {
  return record_of<scan_cache::ScanCacheFile>(parse_object_strict(text, path), path);
}

std::expected<apply_marker::ApplyMarkerFile, JsonFileError> read_apply_marker(const fs::path& path) {
  return read_record_strict<apply_marker::ApplyMarkerFile>(path);
}

}  // namespace corv::project_json
