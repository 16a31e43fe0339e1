// The inspection window: framing to whole lines, the UTF-8 check, and reading its receiver-log lines
// into header facts and raw evidence.

#include <string>
#include <utility>

#include "core/files/inspection.h"
#include "core/files/inspection_text.h"
#include "core/files/utf8_text.h"
#include "fcsv/cell_text.h"

namespace corv::files::inspection {
namespace {

using detail::kByteOrderMark;
using detail::kMagic;

// Shared by both magic checks in handle_magic_line, so a line that is too short and one with other
// text fail alike.
constexpr std::string_view kInvalidMagic = "invalid magic line: expected VEMCO DATA LOG";

// Copies the text into a string the error owns, so the error can outlive whatever `text` views.
std::unexpected<std::string> failure(std::string_view text) { return std::unexpected(std::string(text)); }

// Head: whole lines only, unless it already ends on a line end.
std::string_view frame_head(std::string_view head) {
  // A bare "\r" at the end also counts as a line end here, although the cut below looks for "\n"
  // only.
  if (!head.empty() && (head.back() == '\n' || head.back() == '\r')) return head;
  // "a\nb" becomes "a\n": the unfinished "b" would otherwise be read as a short row. With no "\n"
  // at all no line is known to be whole, and nothing is left.
  const std::size_t last = head.rfind('\n');
  return last == std::string_view::npos ? std::string_view() : head.substr(0, last + 1);
}

// Tail: drops the partial line it starts with, unless it starts on a line end.
std::string_view frame_tail(std::string_view tail) {
  // A line end in front shows that the line before it ended there, so nothing needs dropping;
  // parse_window_records passes over the empty line this leaves.
  if (tail.empty() || tail.front() == '\n' || tail.front() == '\r') return tail;
  // "b\nc\n" becomes "c\n". Nothing in the tail tells whether its first line is whole, so that
  // line is dropped even when the tail happens to begin exactly at its start.
  const std::size_t first = tail.find('\n');
  return first == std::string_view::npos ? std::string_view() : tail.substr(first + 1);
}

// Takes the first four fields by position, trimmed. A shorter line leaves the remaining producer
// fields empty instead of failing, and fields after the fourth are ignored.
void read_magic_line(WindowReadState& state, std::vector<std::string> fields) {
  FathomCsvProducer producer;
  const auto field = [&](std::size_t i) {
    return i < fields.size() ? std::string(fcsv::trim_white_space(fields[i])) : std::string();
  };
  producer.record_type = field(0);
  producer.format_version = field(1);
  producer.fathom_connect = field(2);
  producer.vdatapi = field(3);
  state.result.fathom_csv.producer = std::move(producer);
}

// Handles the first non-empty line of the window, the one place where a byte order mark is
// accepted. The raw line must begin with the magic text, so a quoted first field is refused. Once
// `magic_seen` is set, parse_window_records sends the following lines to handle_record_line.
std::expected<void, std::string> handle_magic_line(WindowReadState& state, std::string_view line) {
  if (line.size() < 3) return failure(kInvalidMagic);
  if (line.starts_with(kByteOrderMark)) line.remove_prefix(kByteOrderMark.size());
  if (!line.starts_with(kMagic)) return failure(kInvalidMagic);
  state.magic_seen = true;
  auto fields = read_csv_record(line);
  if (!fields) return std::unexpected(std::move(fields.error()));
  if (fields->empty() || !fcsv::trim_white_space((*fields)[0]).starts_with(kMagic)) return failure(kInvalidMagic);
  read_magic_line(state, std::move(*fields));
  return {};
}

// Declared columns: the fields after the first, up to and including the last non-empty one.
DeclaredColumns declared_columns(std::vector<std::string>& fields) {
  // Field 0 is the record type and is never counted as a column. For "DET_DESC,Model,,Serial
  // Number,," `end` goes from 6 to 4: the columns are "Model", "" and "Serial Number", with
  // last_model 0 and last_serial_number 2. The empty column in the middle stays, because rows are
  // matched by position.
  std::size_t end = fields.size();
  while (end > 1 && fields[end - 1].empty()) --end;
  DeclaredColumns declared;
  for (std::size_t i = 1; i < end; ++i) {
    // The size before the push is the index this column is about to get. A repeated name
    // overwrites the index, so the last one wins, as in row_map. Both comparisons must come before
    // the move below empties the field.
    if (fields[i] == "Model") declared.last_model = declared.columns.size();
    if (fields[i] == "Serial Number") declared.last_serial_number = declared.columns.size();
    declared.columns.push_back(std::move(fields[i]));
  }
  return declared;
}

// The trimmed field of a row standing at a column; absent without the column or for a blank field
// (a row shorter than its declaration has empty fields at the end).
std::optional<std::string> field_value(const std::vector<std::string>& fields, std::optional<std::size_t> column) {
  // Columns are counted without the record type, so column 2 stands in field 3; hence the + 1 here
  // and below.
  if (!column || *column + 1 >= fields.size()) return std::nullopt;
  const std::string_view value = fcsv::trim_white_space(fields[*column + 1]);
  if (value.empty()) return std::nullopt;
  return std::string(value);
}

// Pairs columns with fields by position: a missing field becomes an empty value, and fields beyond
// the declared columns are dropped.
CapturedRow row_map(const std::vector<std::string>& columns, std::vector<std::string>& fields) {
  CapturedRow row;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    std::string value = i + 1 < fields.size() ? fields[i + 1] : std::string();
    row.insert_or_assign(columns[i], std::move(value));  // a repeated column keeps its later field
  }
  return row;
}

bool is_blank(const std::optional<std::string>& fact) { return !fact || fcsv::trim_white_space(*fact).empty(); }

// An absent or blank column gives no count and never reaches parse_count.
std::optional<std::uint64_t> count_value(const CapturedRow& row, std::string_view column) {
  const auto text = column_value(row, column);
  return text ? fcsv::parse_count(*text) : std::nullopt;
}

// The flag is set even if the row's values are blank, so a later row does not fill the gaps. The
// facts must be read before the row is moved into the records.
void capture_data_source_file(WindowReadState& state, CapturedRow row) {
  state.data_source_file_seen = true;
  InspectionResult& r = state.result;
  r.source_filename = column_value(row, "File Name");
  r.source_uuid = column_value(row, "UUID");
  r.source_size_bytes = count_value(row, "Size");
  r.fathom_csv.records.insert_or_assign("DATA_SOURCE_FILE", std::move(row));
}

// Assigns without looking at what is there: a model or serial taken from an earlier DET row is
// replaced, by none if it is blank here. A later DET row can fill such a blank again.
void capture_init_event(WindowReadState& state, CapturedRow row) {
  state.init_event_seen = true;
  InspectionResult& r = state.result;
  r.receiver_model = column_value(row, "Model");
  r.receiver_serial = column_value(row, "Serial Number");
  r.firmware_version = column_value(row, "Firmware Version");
  r.local_timezone = column_value(row, "External Time Zone");
  r.init_device_time = column_value(row, "Device Time (UTC)");
  r.fathom_csv.records.insert_or_assign("EVENT_INIT", std::move(row));
}

// Runs at most once, from inspect_window after all lines are read. The serial goes to its own fact
// and leaves `receiver_serial` alone.
void capture_offload_event(WindowReadState& state, CapturedRow row) {
  InspectionResult& r = state.result;
  r.offload_receiver_serial = column_value(row, "Serial Number");
  r.offload_device_time = column_value(row, "Device Time (UTC)");
  r.offload_external_time = column_value(row, "External Time (UTC)");
  r.offload_ppm_count = count_value(row, "PPM Total Accepted Detections");
  r.offload_hr_count = count_value(row, "HR Total Accepted Detections");
  r.offload_memory_remaining_percent = column_value(row, "Memory Remaining (%)");
  r.offload_battery_remaining_percent = column_value(row, "Battery Remaining (%)");
  r.fathom_csv.records.insert_or_assign("EVENT_OFFLOAD", std::move(row));
}

// The first DET row is captured whole; later ones only fill a blank model or serial, read straight
// from their fields.
void capture_detection(WindowReadState& state, const DeclaredColumns& schema, std::vector<std::string>& fields) {
  InspectionResult& r = state.result;
  // Once a row is captured and both facts are known, further rows cost only this test, with no map
  // built.
  if (state.detection_captured && !is_blank(r.receiver_model) && !is_blank(r.receiver_serial)) return;
  if (is_blank(r.receiver_model)) r.receiver_model = field_value(fields, schema.last_model);
  if (is_blank(r.receiver_serial)) r.receiver_serial = field_value(fields, schema.last_serial_number);
  if (!state.detection_captured) {
    state.detection_captured = true;
    r.fathom_csv.records.insert_or_assign("DET", row_map(schema.columns, fields));
  }
}

// Takes what a declared row gives the facts; the rows of other record types give nothing. Only the
// first DATA_SOURCE_FILE and EVENT_INIT rows are mapped.
void capture(WindowReadState& state, const std::string& record_type, const DeclaredColumns& schema,
             std::vector<std::string>& fields) {
  if (record_type == "DATA_SOURCE_FILE") {
    if (!state.data_source_file_seen) capture_data_source_file(state, row_map(schema.columns, fields));
  } else if (record_type == "EVENT_INIT") {
    if (!state.init_event_seen) capture_init_event(state, row_map(schema.columns, fields));
  } else if (record_type == "EVENT_OFFLOAD") {
    // Each row replaces every offload fact: the last one read decides them.
    state.last_offload_schema = &schema;
    // Only the fields are kept and mapping waits for the end, so rows that get replaced are never
    // mapped. The schema pointer refers into `state.schemas`, whose entry must stay in place until
    // then.
    state.last_offload_fields = std::move(fields);
  } else if (record_type == "DET") {
    capture_detection(state, schema, fields);
  }
}

// Success also covers lines that give nothing; an error ends the whole inspection.
std::expected<void, std::string> handle_record_line(WindowReadState& state, std::string_view line) {
  if (line.size() > 2 && line.starts_with(kByteOrderMark)) {
    return failure("invalid BOM: UTF-8 BOM is only allowed at the start of the file");
  }
  auto fields = read_csv_record(line);
  if (!fields) return std::unexpected(std::move(fields.error()));
  // A successful read holds at least one field, so index 0 exists.
  const std::string& first = (*fields)[0];
  if (first.empty() || fcsv::trim_white_space(first) == "RECORD TYPE") return {};
  // "_DESC" is five characters: "DET_DESC" declares "DET".
  if (first.size() >= 5 && first.ends_with("_DESC")) {
    std::string record_type = first.substr(0, first.size() - 5);
    // A second declaration fails even with the same columns, and also when one stands in the head
    // and the other in the tail, since both share `state`.
    if (state.schemas.contains(record_type)) {
      return failure("invalid schema: duplicate schema declaration for record type " + record_type);
    }
    state.schemas.emplace(std::move(record_type), declared_columns(*fields));
    return {};
  }
  // The name must match exactly, untrimmed, and the declaration must come before its rows.
  const auto schema = state.schemas.find(first);
  if (schema == state.schemas.end()) return {};  // not declared (yet)
  capture(state, schema->first, schema->second, *fields);
  return {};
}

}  // namespace

// Returns the same view, not a copy. The index in an error counts from the start of the text
// passed in, which for a tail is the framed tail and not the file.
std::expected<std::string_view, std::string> window_text(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    bool valid = false;
    const std::size_t length = files::detail::utf8_sequence_at(bytes, i, valid);
    if (valid) {
      // A valid sequence must have a length above 0, or the loop would not move on.
      i += length;
      continue;
    }
    std::string text = "invalid UTF-8 in inspection window: ";
    if (length == 0) {
      text += "incomplete utf-8 byte sequence from index " + std::to_string(i);
    } else {
      text += "invalid utf-8 sequence of " + std::to_string(length) + " bytes from index " + std::to_string(i);
    }
    return std::unexpected(std::move(text));
  }
  return bytes;
}

std::expected<void, std::string> parse_window_records(WindowReadState& state, std::string_view text) {
  while (!text.empty()) {
    // "a\r\nb" gives "a" and then "b": the last line needs no line end.
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    // The flag lives in `state`, so lines of a second call carry on where the first call stopped.
    auto handled = state.magic_seen ? handle_record_line(state, line) : handle_magic_line(state, line);
    if (!handled) return handled;
  }
  return {};
}

std::expected<InspectionResult, std::string> inspect_window(const InspectionWindow& window) {
  std::string_view head = window.head;
  std::string_view tail;
  // Without a tail the head is left unframed, and a last line without a line end is still read.
  if (window.tail) {
    head = frame_head(head);
    tail = frame_tail(*window.tail);
  }
  // Both parts are checked before any record is read, so bad UTF-8 in the tail is reported ahead
  // of a record error in the head.
  const auto head_text = window_text(head);
  if (!head_text) return std::unexpected(head_text.error());
  const auto tail_text = window_text(tail);
  if (!tail_text) return std::unexpected(tail_text.error());

  // One state spans both parts, which lets rows in the tail use schemas declared in the head.
  WindowReadState state;
  if (auto read = parse_window_records(state, *head_text); !read) return std::unexpected(std::move(read.error()));
  if (auto read = parse_window_records(state, *tail_text); !read) return std::unexpected(std::move(read.error()));
  // Reached without the magic line only when neither part had a non-empty line; any other first
  // line has already failed.
  if (!state.magic_seen) return failure("missing magic line: no records in inspection window");
  if (state.last_offload_schema != nullptr) {
    capture_offload_event(state, row_map(state.last_offload_schema->columns, state.last_offload_fields));
  }
  // `result` is a member, so without the move it would be copied.
  return std::move(state.result);
}

}  // namespace corv::files::inspection
