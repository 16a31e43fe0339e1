#include "csv_fields.h"

#include "fcsv/parser.h"

#include <cstring>

namespace corv::fcsv::detail {
namespace {

// Index of the quote closing a quoted field whose content starts at `from`, stepping over doubled
// quotes; npos when the field is not closed. Sets `doubled` when a doubled quote was seen.
std::size_t closing_quote(std::string_view text, std::size_t from, bool& doubled) {
  std::size_t i = from;
  for (;;) {
    i = text.find('"', i);
    if (i == std::string_view::npos) return i;
    if (i + 1 < text.size() && text[i + 1] == '"') {
      doubled = true;
      i += 2;
      continue;
    }
    return i;
  }
}

void append_unescaped(std::string& out, std::string_view quoted) {
  for (std::size_t i = 0; i < quoted.size(); ++i) {
    out.push_back(quoted[i]);
    if (quoted[i] == '"') ++i;  // the second quote of a doubled pair
  }
}

}  // namespace

bool quotes_balanced(std::string_view line) {
  bool in_quotes = false;
  bool at_field_start = true;
  const std::size_t n = line.size();
  for (std::size_t i = 0; i < n; ++i) {
    const char c = line[i];
    if (in_quotes) {
      if (c == '"') {
        if (i + 1 < n && line[i + 1] == '"') {
          ++i;
        } else {
          in_quotes = false;
        }
      }
      continue;
    }
    if (c == '"' && at_field_start) {
      in_quotes = true;
      at_field_start = false;
      continue;
    }
    at_field_start = c == ',';
  }
  return !in_quotes;
}

RecordTypeField record_type_field(std::string_view line, std::string& scratch) {
  if (line.empty() || line[0] != '"') {
    const std::size_t comma = line.find(',');
    if (comma == std::string_view::npos) return {line, {}, true};
    return {line.substr(0, comma), line.substr(comma + 1), true};
  }
  bool doubled = false;
  const std::size_t close = closing_quote(line, 1, doubled);
  if (close == std::string_view::npos) {
    const std::size_t comma = line.find(',', 1);
    if (comma == std::string_view::npos) return {line.substr(1), {}, false};
    return {line.substr(1, comma - 1), line.substr(comma + 1), false};
  }
  std::string_view record_type = line.substr(1, close - 1);
  if (doubled) {
    scratch.clear();
    append_unescaped(scratch, record_type);
    record_type = scratch;
  }
  if (close + 1 == line.size()) return {record_type, {}, true};
  if (line[close + 1] == ',') return {record_type, line.substr(close + 2), true};
  const std::size_t comma = line.find(',', close + 1);
  if (comma == std::string_view::npos) return {record_type, {}, false};
  return {record_type, line.substr(comma + 1), false};
}

bool read_record(std::string_view text, std::string& scratch, std::vector<std::string_view>& fields) {
  fields.clear();
  if (text.empty()) return false;
  scratch.clear();
  scratch.reserve(text.size());  // views into scratch stay valid: it never grows past this
  std::size_t i = 0;
  const std::size_t n = text.size();
  for (;;) {
    if (i < n && text[i] == '"') {
      const std::size_t start = scratch.size();
      bool doubled = false;
      const std::size_t close = closing_quote(text, i + 1, doubled);
      const std::size_t content_end = close == std::string_view::npos ? n : close;
      append_unescaped(scratch, text.substr(i + 1, content_end - i - 1));
      i = close == std::string_view::npos ? n : close + 1;
      const std::size_t comma = std::min(text.find(',', i), n);
      scratch.append(text.substr(i, comma - i));  // bytes after the closing quote are kept as they are
      fields.emplace_back(scratch.data() + start, scratch.size() - start);
      i = comma;
    } else {
      const std::size_t comma = std::min(text.find(',', i), n);
      fields.push_back(text.substr(i, comma - i));
      i = comma;
    }
    if (i == n) return true;
    ++i;  // past the comma
  }
}

}  // namespace corv::fcsv::detail

namespace corv::fcsv::parser {

std::expected<std::vector<std::string>, FcsvError> split_record(std::string_view text) {
  std::string scratch;
  std::vector<std::string_view> views;
  if (!detail::read_record(text, scratch, views)) return std::unexpected(FcsvError::invalid_schema("empty csv line"));
  return std::vector<std::string>(views.begin(), views.end());
}

}  // namespace corv::fcsv::parser
