// Text steps of the inspection: trimming, counts, single CSV records, column values and the
// receiver-log file-name test.

#include <cstddef>
#include <limits>
#include <string>

#include "core/files/inspection.h"
#include "core/files/inspection_text.h"
#include "core/json/value.h"

namespace corv::files::inspection {
namespace detail {
namespace {

bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The code point of the well-formed two- or three-byte sequence at text[i] (every non-ASCII white-space
// character is one of these), or none.
std::optional<char32_t> decode_short(std::string_view text, std::size_t i, std::size_t& length) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 < 0x80) {
    length = 1;
    return b0;
  }
  if (b0 >= 0xC2 && b0 <= 0xDF && i + 1 < text.size() && is_continuation(static_cast<unsigned char>(text[i + 1]))) {
    length = 2;
    return (char32_t{b0} & 0x1F) << 6 | (static_cast<unsigned char>(text[i + 1]) & 0x3F);
  }
  if (b0 >= 0xE1 && b0 <= 0xEC && i + 2 < text.size() && is_continuation(static_cast<unsigned char>(text[i + 1])) &&
      is_continuation(static_cast<unsigned char>(text[i + 2]))) {
    length = 3;
    return (char32_t{b0} & 0x0F) << 12 | (char32_t{static_cast<unsigned char>(text[i + 1])} & 0x3F) << 6 |
           (static_cast<unsigned char>(text[i + 2]) & 0x3F);
  }
  return std::nullopt;
}

// Length of the white-space character that ends at text[end - 1], or 0.
std::size_t white_space_before(std::string_view text, std::size_t end) {
  for (std::size_t length = 1; length <= 3 && length <= end; ++length) {
    std::size_t decoded = 0;
    const auto cp = decode_short(text, end - length, decoded);
    if (cp && decoded == length) return is_white_space(*cp) ? length : 0;
  }
  return 0;
}

}  // namespace

std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t length = 0;
    const auto cp = decode_short(text, begin, length);
    if (!cp || !is_white_space(*cp)) break;
    begin += length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t length = white_space_before(text, end);
    if (length == 0) break;
    end -= length;
  }
  return text.substr(begin, end - begin);
}

}  // namespace detail

namespace {

enum class CsvState { start_record, start_field, in_field, in_quotes, quote_in_quotes };

bool ends_record(char c) { return c == '\n' || c == '\r'; }

}  // namespace

std::expected<std::vector<std::string>, std::string> read_csv_record(std::string_view line) {
  std::vector<std::string> fields;
  std::string field;
  CsvState state = CsvState::start_record;
  // The line is read as if followed by one "\n".
  for (std::size_t i = 0; i <= line.size(); ++i) {
    const char c = i < line.size() ? line[i] : '\n';
    switch (state) {
      case CsvState::start_record:
        if (ends_record(c)) continue;  // empty records before the first one are passed over
        [[fallthrough]];
      case CsvState::start_field:
        if (c == '"') {
          state = CsvState::in_quotes;
          continue;
        }
        [[fallthrough]];
      case CsvState::in_field:
        if (c == ',' || ends_record(c)) {
          fields.push_back(std::move(field));
          field.clear();
          if (c != ',') return fields;
          state = CsvState::start_field;
        } else {
          field += c;
          state = CsvState::in_field;
        }
        continue;
      case CsvState::in_quotes:
        if (c == '"') {
          state = CsvState::quote_in_quotes;
        } else {
          field += c;
        }
        continue;
      case CsvState::quote_in_quotes:
        if (c == '"') {
          field += c;
          state = CsvState::in_quotes;
          continue;
        }
        // A closed quote: what follows up to the next delimiter is taken as it stands.
        if (c == ',' || ends_record(c)) {
          fields.push_back(std::move(field));
          field.clear();
          if (c != ',') return fields;
          state = CsvState::start_field;
        } else {
          field += c;
          state = CsvState::in_field;
        }
        continue;
    }
  }
  // Input ended inside quotes (a quoted field that runs past its line) or with only line ends.
  if (state == CsvState::start_record) return std::unexpected(std::string("empty csv line"));
  fields.push_back(std::move(field));
  return fields;
}

std::optional<std::string> column_value(const CapturedRow& row, std::string_view column) {
  const auto found = row.find(std::string(column));
  if (found == row.end()) return std::nullopt;
  const std::string_view value = detail::trim(found->second);
  if (value.empty()) return std::nullopt;
  return std::string(value);
}

namespace {

// The last component of `text` as path components are read: separators repeat freely and "."
// components after the first say nothing. None for a root, "..", "." alone or an empty path.
std::optional<std::string_view> last_component(std::string_view text) {
  std::optional<std::string_view> last;
  std::size_t start = 0;
  bool first = true;
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view part = text.substr(start, end - start);
    if (!part.empty() && (part != "." || first)) last = part;
    if (!part.empty() || end == 0) first = false;
    start = end + 1;
  }
  if (!last || *last == ".." || *last == ".") return std::nullopt;
  return last;
}

}  // namespace

bool is_receiver_log_file_name(const std::filesystem::path& path) {
  const auto name = last_component(path.native());
  if (!name || !json::is_utf8(*name)) return false;
  if (name->size() < 4) return false;
  std::string suffix(name->substr(name->size() - 4));
  for (char& c : suffix) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return suffix == ".csv";
}

}  // namespace corv::files::inspection
