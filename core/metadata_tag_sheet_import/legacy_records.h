#pragma once

// Internal to the tag-sheet import: the record layer of legacy .xls workbook streams, the pre-scan
// that refuses unsupported sheets, oversized sheets and hidden rows before any cell is decoded, and
// the cell decoder.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/metadata_tag_sheet_import/sheet_range.h"

namespace corv::metadata_tag_sheet_import::detail {

struct LegacyRecord {
  std::uint16_t type = 0;
  std::string_view body;
};

struct LegacyRecordStep {
  LegacyRecord record;
  std::string_view rest;
};

// End (nothing left), one record with the rest after it, or the header/length message.
Expected<std::optional<LegacyRecordStep>> next_legacy_record(std::string_view rest);

struct LegacySheetEntry {
  std::uint32_t offset = 0;
  bool hidden = false;
  bool worksheet = false;
  std::string name;  // decoded from the record; used by the decoder, not by the pre-scan
};

// Globals walk and pre-scan of every visible worksheet (the workbook stream as read from the file).
Expected<std::vector<LegacySheetEntry>> prescan_legacy_workbook(std::string_view path_text, std::string_view stream);

// The decoded workbook: shared strings and, per sheet, its cells as a dense range.
class LegacyWorkbook {
 public:
  // Errors are the decoder's own descriptions; the caller wraps them.
  static Expected<LegacyWorkbook> open(std::string_view stream, std::vector<LegacySheetEntry> sheets);

  const std::vector<LegacySheetEntry>& sheets() const { return sheets_; }
  // The cells of the named sheet that hold a value; the text pool is `texts()`.
  Expected<SparseCells> sheet_cells(std::string_view sheet_name);
  const std::vector<std::string>& texts() const { return texts_; }

 private:
  std::string_view stream_;
  std::vector<LegacySheetEntry> sheets_;
  std::vector<std::string> texts_;  // shared strings, then the sheets' own texts
  std::size_t shared_count_ = 0;
};

}  // namespace corv::metadata_tag_sheet_import::detail
