/*
 * Splits one logical CSV line into fields. A quote has meaning only as the first byte of a field,
 * and quotes_balanced uses that same rule to tell whether a line ends inside a quoted field.
 * FieldCursor does the splitting for read_record and split_record: unquoted fields are views into
 * the text, quoted ones are unescaped into the caller's scratch string. Bad quoting does not stop
 * the split; record_type_field reports it through its well_formed flag.
 */
#include "csv_fields.h"

#include "fcsv/parser.h"

#include <algorithm>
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
    // In "a""b" read from index 1, the quote at 2 has a partner at 3, so the search resumes at 4
    // and the quote at 5 closes the field. A quote in the last byte has no partner and closes too.
    if (i + 1 < text.size() && text[i + 1] == '"') {
      doubled = true;
      i += 2;
      continue;
    }
    return i;
  }
}

// Needs content delimited by closing_quote: every quote in it is then half of a pair, so skipping
// the byte after a quote loses no data.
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
    // A quote later in a field is plain content, so a"b,c counts as balanced. After a closing
    // quote the flag stays false until the next comma.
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
  // Without a closing quote the first comma ends the field after all, so the caller still gets a
  // name and a rest along with well_formed = false.
  if (close == std::string_view::npos) {
    const std::size_t comma = line.find(',', 1);
    if (comma == std::string_view::npos) return {line.substr(1), {}, false};
    return {line.substr(1, comma - 1), line.substr(comma + 1), false};
  }
  std::string_view record_type = line.substr(1, close - 1);
  if (doubled) {
    scratch.clear();
    append_unescaped(scratch, record_type);
    // From here the result points into scratch, so it lasts only until scratch is next changed;
    // without doubled quotes it points into `line`.
    record_type = scratch;
  }
  if (close + 1 == line.size()) return {record_type, {}, true};
  if (line[close + 1] == ',') return {record_type, line.substr(close + 2), true};
  // Bytes between the closing quote and the comma are dropped here: "A"x,1 gives the type A and
  // the rest 1, marked as not well formed.
  const std::size_t comma = line.find(',', close + 1);
  if (comma == std::string_view::npos) return {record_type, {}, false};
  return {record_type, line.substr(comma + 1), false};
}

// Each byte of the text enters scratch at most once, so one reservation of its size holds all the
// quoted fields of the record together.
FieldCursor::FieldCursor(std::string_view text, std::string& scratch)
    : text_(text), scratch_(scratch), done_(text.empty()) {
  scratch_.clear();
  scratch_.reserve(text.size());  // views into scratch stay valid: it never grows past this
}

bool FieldCursor::next(std::string_view& field) {
  if (done_) return false;
  const std::size_t n = text_.size();
  std::size_t i = at_;
  if (i < n && text_[i] == '"') {
    const std::size_t start = scratch_.size();
    bool doubled = false;
    const std::size_t close = closing_quote(text_, i + 1, doubled);
    const std::size_t content_end = close == std::string_view::npos ? n : close;
    // For "a""b"c,d this appends a"b, the code below adds the c, and the field is a"bc. An
    // unclosed field runs to the end of the text, commas included.
    append_unescaped(scratch_, text_.substr(i + 1, content_end - i - 1));
    i = close == std::string_view::npos ? n : close + 1;
    const std::size_t comma = std::min(text_.find(',', i), n);
    scratch_.append(text_.substr(i, comma - i));  // bytes after the closing quote are kept as they are
    field = std::string_view(scratch_.data() + start, scratch_.size() - start);
    i = comma;
  } else {
    const std::size_t comma = std::min(text_.find(',', i), n);
    field = text_.substr(i, comma - i);
    i = comma;
  }
  // Stopping at n means no comma followed, so this was the last field. A trailing comma instead
  // leaves at_ equal to n with done_ still false, so "a," yields a and then one empty field.
  if (i == n) {
    done_ = true;
  } else {
    at_ = i + 1;  // past the comma
  }
  return true;
}

std::size_t read_record(std::string_view text, std::string& scratch, std::vector<std::string_view>& fields,
                        std::size_t keep) {
  fields.clear();
  FieldCursor cursor(text, scratch);
  std::string_view field;
  while (fields.size() < keep) {
    if (!cursor.next(field)) return 0;
    fields.push_back(field);
  }
  // With keep = 2, the text a,b,,x skips the empty third field and returns 4. A record shorter
  // than `keep` returned 0 above and leaves `fields` short, not padded.
  for (std::size_t position = keep + 1; cursor.next(field); ++position) {
    if (!field.empty()) return position;
  }
  return 0;
}

}  // namespace corv::fcsv::detail

namespace corv::fcsv::parser {

std::expected<std::vector<std::string>, FcsvError> split_record(std::string_view text) {
  if (text.empty()) return std::unexpected(FcsvError::invalid_schema("empty csv line"));
  std::string scratch;
  detail::FieldCursor cursor(text, scratch);
  std::vector<std::string> fields;
  // Fields are copied into strings because views into the local scratch would dangle after the
  // return.
  for (std::string_view field; cursor.next(field);) fields.emplace_back(field);
  return fields;
}

}  // namespace corv::fcsv::parser
