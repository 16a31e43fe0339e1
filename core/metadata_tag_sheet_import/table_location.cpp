// Finding the tag table on one sheet: cell texts, the header row and the data rows under it.

#include <array>
#include <charconv>
#include <cmath>
#include <optional>
#include <unordered_set>

#include "core/metadata_tag_sheet_import/sheet_range.h"
#include "core/metadata_tag_sheet_import/text_format.h"

namespace corv::metadata_tag_sheet_import {

// Finds the tag table in a sheet's cells by comparing labels reduced to lowercase ASCII letters
// and digits, so case, spaces and punctuation do not matter. Sheet names and header cells pass
// through this same reduction. A sheet's sparse cells are first laid out as a dense range; the
// search then converts that range row by row into trimmed texts, takes the first row with both a
// serial and a tag id column as the header, and collects the rows below it. Row, cell and text
// totals are checked during the conversion, so a sheet over a limit ends in a message instead of a
// table.
std::string normalize_tag_sheet_label(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c >= 'A' && c <= 'Z') out.push_back(static_cast<char>(c - 'A' + 'a'));
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out.push_back(c);
  }
  return out;
}

std::vector<std::size_t> tag_summary_sheet_indices(std::span<const std::string> sheet_names) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < sheet_names.size(); ++i) {
    if (normalize_tag_sheet_label(sheet_names[i]) == "tagsummary") out.push_back(i);
  }
  return out;
}

// For "Data", "Tag Summary", "Notes" the order is 1, 0, 2: the matching sheet first, the others in
// workbook order.
std::vector<std::size_t> tag_sheet_candidate_order(std::span<const std::string> sheet_names) {
  std::vector<std::size_t> order = tag_summary_sheet_indices(sheet_names);
  std::vector<bool> tried(sheet_names.size(), false);
  for (std::size_t i : order) tried[i] = true;
  for (std::size_t i = 0; i < sheet_names.size(); ++i) {
    if (!tried[i]) order.push_back(i);
  }
  return order;
}

namespace detail {

void CellBox::widen(std::uint64_t row, std::uint64_t col) {
  // The first cell sets all four edges. Taking the minimum against the initial zeros would pin the
  // first row and column at 0.
  if (!present) {
    present = true;
    first_row = last_row = row;
    first_col = last_col = col;
    return;
  }
  first_row = std::min(first_row, row);
  last_row = std::max(last_row, row);
  first_col = std::min(first_col, col);
  last_col = std::max(last_col, col);
}

Expected<void> check_box_limits(std::string_view sheet_name, const CellBox& box, const TagSheetLimits& limits) {
  if (!box.present) return {};
  const std::uint64_t rows = box.rows();
  if (rows > limits.max_rows) {
    return std::unexpected(
        detail::format("metadata_import_tag_sheet sheet {} exceeds the row limit of {}", sheet_name, limits.max_rows));
  }
  std::uint64_t cells = 0;
  // The overflow test comes first, because a wrapped product could look small enough to pass the
  // limit.
  if (__builtin_mul_overflow(rows, box.cols(), &cells) || cells > limits.max_cells) {
    return std::unexpected(
        detail::format("metadata_import_tag_sheet sheet {} exceeds the cell limit of {}", sheet_name, limits.max_cells));
  }
  return {};
}

std::string number_text(double value) {
  std::array<char, 512> buffer{};
  const bool whole = std::isfinite(value) && value - std::trunc(value) == 0;
  // Precision 0 writes whole values without a decimal point, so 42.0 becomes "42"; other values
  // take the shortest form that reads back the same, so 0.1 stays "0.1". Fixed notation of a
  // double can need over 300 characters, which the 512-byte buffer holds.
  auto [end, ec] = whole ? std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed, 0)
                         : std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
  if (ec != std::errc{}) return std::string();
  return std::string(buffer.data(), end);
}

std::string cell_text(const Cell& cell, const std::vector<std::string>* texts) {
  switch (cell.kind) {
    case CellKind::text:
      // An index outside the pool, or a missing pool, reads as empty text.
      return texts != nullptr && cell.text < texts->size() ? (*texts)[cell.text] : std::string();
    case CellKind::integer:
      return std::to_string(cell.integer);
    case CellKind::number:
    case CellKind::date_time:
      return number_text(cell.number);
    case CellKind::boolean:
      return cell.flag ? "true" : "false";
    // Error cells read as empty, so a row with an error in its serial column is skipped by the
    // table search.
    case CellKind::error:
    case CellKind::empty:
      break;
  }
  return {};
}

namespace {

enum class Role { none, serial, family, tag_id };

// Compares whole labels, not parts: "Serial No." matches as "serialno", but "Serial No. 2" becomes
// "serialno2" and has no role.
Role label_role(std::string_view normalized) {
  static const std::array<std::string_view, 7> serial = {"serial",          "serialno",  "serialnum",      "serialnumber",
                                                         "tagserial",       "tagserialno", "tagserialnumber"};
  static const std::array<std::string_view, 4> family = {"family", "tagtype", "tagmodel", "tagfamily"};
  static const std::array<std::string_view, 8> tag = {"txid",     "vueid",     "tagid",         "fullid",
                                                      "vuetagid", "fulltagid", "transmitterid", "transmitterfullid"};
  for (auto l : serial) if (normalized == l) return Role::serial;
  for (auto l : family) if (normalized == l) return Role::family;
  for (auto l : tag) if (normalized == l) return Role::tag_id;
  return Role::none;
}

struct Header {
  std::size_t serial;
  std::optional<std::size_t> family;
  std::size_t tag_id;
};

// The leftmost column of each role wins. "Serial", "Tag ID", "Full ID" gives serial 0, tag id 1
// and no family, which is the one role a header may lack.
std::optional<Header> header_of(const std::vector<std::string>& row) {
  std::optional<std::size_t> serial, family, tag;
  for (std::size_t c = 0; c < row.size(); ++c) {
    switch (label_role(normalize_tag_sheet_label(row[c]))) {
      case Role::serial: if (!serial) serial = c; break;
      case Role::family: if (!family) family = c; break;
      case Role::tag_id: if (!tag) tag = c; break;
      case Role::none: break;
    }
  }
  if (!serial || !tag) return std::nullopt;
  return Header{*serial, family, *tag};
}

// The empty test relies on the converter having trimmed the texts, so a cell of only white space
// counts as absent.
std::optional<std::string> present(const std::vector<std::string>& row, std::optional<std::size_t> column) {
  if (!column || *column >= row.size() || row[*column].empty()) return std::nullopt;
  return row[*column];
}

// Converts rows one by one under the limits; the caller keeps what it needs of each row.
class RowConverter {
 public:
  RowConverter(std::string_view sheet_name, const SheetRange& range, const TagSheetLimits& limits)
      : sheet_name_(sheet_name), range_(range), limits_(limits) {}

  Expected<void> convert(std::size_t row, std::vector<std::string>& out) {
    // Tested before the row is counted: with a limit of 100000 the 100001st call fails.
    if (rows_ >= limits_.max_rows) {
      return std::unexpected(detail::format("metadata_import_tag_sheet sheet {} exceeds the row limit of {}", sheet_name_,
                                         limits_.max_rows));
    }
    if (cells_ + range_.width > limits_.max_cells) {
      return std::unexpected(detail::format("metadata_import_tag_sheet sheet {} exceeds the cell limit of {}",
                                         sheet_name_, limits_.max_cells));
    }
    ++rows_;
    cells_ += range_.width;
    out.clear();
    for (std::size_t c = 0; c < range_.width; ++c) {
      // The trimmed view points into a temporary string, so it must be copied into the output
      // within this same statement.
      out.emplace_back(trim(cell_text(range_.cells[row * range_.width + c], range_.texts)));
      // Counts trimmed bytes for each cell, so a shared text used by a thousand cells counts a
      // thousand times, although the pool stores it once.
      text_bytes_ += out.back().size();
      if (text_bytes_ > limits_.max_copied_text_bytes) {
        return std::unexpected(detail::format("metadata_import_tag_sheet sheet {} exceeds the copied text limit of {} bytes",
                                           sheet_name_, limits_.max_copied_text_bytes));
      }
    }
    return {};
  }

 private:
  std::string_view sheet_name_;
  const SheetRange& range_;
  const TagSheetLimits& limits_;
  std::uint64_t rows_ = 0, cells_ = 0, text_bytes_ = 0;
};

}  // namespace

Expected<std::optional<TagSheetTable>> find_tag_sheet_table(std::string_view sheet_name, const SheetRange& range,
                                                            const TagSheetLimits& limits) {
  if (range.cells.empty() || range.width == 0) return std::nullopt;
  RowConverter converter(sheet_name, range, limits);
  std::vector<std::string> row;
  std::optional<Header> header;
  TagSheetTable table;
  std::unordered_set<std::string> serials, tag_ids;
  for (std::size_t r = 0; r < range.height(); ++r) {
    if (auto converted = converter.convert(r, row); !converted) return std::unexpected(converted.error());
    // Rows above the header, and the header itself, are converted too and count towards the
    // limits. The first row that qualifies fixes the columns for the rest of the sheet.
    if (!header) {
      header = header_of(row);
      continue;
    }
    auto serial = present(row, header->serial);
    // A row without a serial is passed over and does not end the table; a row without a tag id is
    // still kept.
    if (!serial) continue;
    TagSheetRow kept{*serial, present(row, header->family), present(row, header->tag_id)};
    // The sets copy their texts before the row is moved into the table, so these inserts must stay
    // ahead of the move.
    serials.insert(kept.serial_number);
    if (kept.tag_id) tag_ids.insert(*kept.tag_id);
    table.rows.push_back(std::move(kept));
  }
  // A header with no usable rows below it is reported as no table, not as an error.
  if (table.rows.empty()) return std::nullopt;
  table.summary.sheet_name = std::string(sheet_name);
  table.summary.row_count = table.rows.size();
  // Rows (S1, A), (S1, B) and (S2, no id) give a row count of 3, a device count of 2 and a
  // transmitter id count of 2.
  table.summary.device_count = serials.size();
  table.summary.transmitter_id_count = tag_ids.size();
  return table;
}

}  // namespace detail
}  // namespace corv::metadata_tag_sheet_import

namespace corv::metadata_tag_sheet_import::detail {

SheetRange densify(const SparseCells& sparse, const std::vector<std::string>* texts) {
  SheetRange range;
  range.texts = texts;
  if (!sparse.box.present) return range;
  range.width = sparse.box.cols();
  // New cells start with the kind empty, which fills the positions no placed cell covers.
  range.cells.resize(sparse.box.rows() * range.width);
  for (const PlacedCell& placed : sparse.cells) {
    // Subtracting the box's first row and column makes positions zero-based. In a box over rows 2
    // to 4 and columns 2 to 4, the cell at row 3, column 3 lands at (3 - 2) * 3 + (3 - 2) = 4.
    // Each placed cell must lie inside the box, which holds when it was put in through
    // SparseCells::add.
    range.cells[(placed.row - sparse.box.first_row) * range.width + (placed.col - sparse.box.first_col)] = placed.cell;
  }
  return range;
}

}  // namespace corv::metadata_tag_sheet_import::detail
