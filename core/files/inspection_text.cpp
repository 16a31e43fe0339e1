// Text steps of the inspection: counts, single CSV records, column values and the
// receiver-log file-name test.

#include <cstddef>
#include <limits>
#include <string>

#include "core/files/inspection.h"
#include "core/files/inspection_text.h"
#include "core/json/value.h"
#include "fcsv/cell_text.h"

namespace corv::files::inspection {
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
  const std::string_view value = fcsv::trim_white_space(found->second);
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
