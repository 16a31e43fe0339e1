#pragma once

// Internal to the tag-sheet import: one OOXML worksheet part, read once into cells while its limits
// and hidden rows are checked.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/metadata_tag_sheet_import/ooxml_archive.h"
#include "core/metadata_tag_sheet_import/sheet_range.h"

namespace corv::metadata_tag_sheet_import::detail {

// A1-style reference (after the last '!', '$' skipped) to a 1-based (row, column); saturating.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_cell_reference(std::string_view reference);
// Trimmed, ASCII-lowercased "true" or "1".
bool parse_xml_bool(std::string_view value);

struct WorksheetPrescan {
  std::uint64_t rows = 0, cells = 0;
  CellBox box;
  bool hidden_rows = false;
};

struct SheetReadError {
  bool limit = false;
  std::string text;
};

struct WorksheetRead {
  WorksheetPrescan scan;
  SparseCells cells;
};

// Reads the part once: counts rows and cells against the limits as they come (the box from the
// dimension, rows and cell references included), notes hidden rows, and keeps the cells that hold a
// value. Shared strings are referenced by index into `texts` (whose first `shared_count` entries are
// the workbook's shared strings); inline strings are appended to `texts`, their bytes bounded by the
// copied-text limit. Errors: a limit message as it stands, or an XML/reader error text (the caller
// wraps it).
std::expected<WorksheetRead, SheetReadError> read_worksheet(EntryReader& reader, std::string_view sheet_name,
                                                            std::vector<std::string>& texts, std::size_t shared_count,
                                                            const TagSheetLimits& limits);

}  // namespace corv::metadata_tag_sheet_import::detail
