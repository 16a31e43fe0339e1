#pragma once

// Internal to the tag-sheet import: the cell values both readers deliver, the dense range of one
// sheet, and the table search over it.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/metadata_tag_sheet_import/tag_sheet_import.h"
#include "fcsv/cell_text.h"

namespace corv::metadata_tag_sheet_import::detail {

enum class CellKind : std::uint8_t { empty, integer, number, text, boolean, date_time, error };

// One cell. Text is not copied into the cell: it names an entry of the range's text pool, which
// may be shared by many cells (a workbook's shared strings), so a range never holds more text than
// its sources did.
struct Cell {
  CellKind kind = CellKind::empty;
  bool flag = false;           // boolean
  std::uint32_t text = 0;      // text: index into SheetRange::texts
  std::int64_t integer = 0;    // integer
  double number = 0;           // number, date_time (serial day number)
};

// Cells of one sheet in row-major order with a fixed width. `texts` points at the pool the cells'
// text indexes name; it outlives the range.
struct SheetRange {
  std::size_t width = 0;
  std::vector<Cell> cells;
  const std::vector<std::string>* texts = nullptr;

  std::size_t height() const { return width == 0 ? 0 : cells.size() / width; }
};

// A 1-based inclusive box of rows and columns, grown cell by cell.
struct CellBox {
  bool present = false;
  std::uint64_t first_row = 0, last_row = 0, first_col = 0, last_col = 0;

  void widen(std::uint64_t row, std::uint64_t col);
  std::uint64_t rows() const { return last_row < first_row ? 1 : last_row - first_row + 1; }
  std::uint64_t cols() const { return last_col < first_col ? 1 : last_col - first_col + 1; }
};

// Cells that hold a value, in the order read, with their 1-based positions and bounding box.
struct PlacedCell {
  std::uint64_t row = 0, col = 0;
  Cell cell;
};
struct SparseCells {
  CellBox box;
  std::vector<PlacedCell> cells;

  void add(std::uint64_t row, std::uint64_t col, Cell cell) {
    box.widen(row, col);
    cells.push_back({row, col, cell});
  }
};

// The dense range over `sparse.box` (empty without a box); missing cells are empty, a later cell at
// the same position replaces an earlier one. The caller has checked the box's limits first.
SheetRange densify(const SparseCells& sparse, const std::vector<std::string>* texts);

// Row and cell limits of a box: the row-limit message, then the cell-limit message (also when the
// product overflows); passes without a box.
Expected<void> check_box_limits(std::string_view sheet_name, const CellBox& box, const TagSheetLimits& limits);

// The text of a cell as the table search compares it (not yet trimmed).
std::string cell_text(const Cell& cell, const std::vector<std::string>* texts);

// Shortest decimal text of a double that reads back as the value, never in exponent form;
// whole values without a decimal point.
std::string number_text(double value);

// Outcome of the table search: a message (Expected's error), no table (nullopt) or a table.
Expected<std::optional<TagSheetTable>> find_tag_sheet_table(std::string_view sheet_name, const SheetRange& range,
                                                            const TagSheetLimits& limits);

// Unicode white space trimmed from both ends.
inline std::string_view trim(std::string_view text) { return fcsv::trim_white_space(text); }

}  // namespace corv::metadata_tag_sheet_import::detail
