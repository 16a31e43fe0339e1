// Legacy .xls tag sheets: compound file, workbook stream, pre-scan, then the table search.

#include "core/metadata_tag_sheet_import/text_format.h"

#include "core/metadata_tag_sheet_import/compound_file.h"
#include "core/metadata_tag_sheet_import/legacy_records.h"

namespace corv::metadata_tag_sheet_import {

using namespace detail;

Expected<TagSheetTable> read_legacy_tag_sheet(const std::filesystem::path& path, std::string_view bytes) {
  const std::string p = path.string();
  auto file = CompoundFile::open(bytes);
  if (!file) {
    return std::unexpected(
        detail::format("metadata_import_tag_sheet could not inspect legacy Excel workbook {}: {}", p, file.error()));
  }
  const std::string_view stream_name = file->has_stream("Workbook") ? "Workbook" : "Book";
  if (!file->has_stream(stream_name)) {
    return std::unexpected(detail::format(
        "metadata_import_tag_sheet could not inspect legacy Excel workbook stream in {}: stream not found", p));
  }
  auto stream = file->read_stream(stream_name);
  if (!stream) {
    return std::unexpected(
        detail::format("metadata_import_tag_sheet could not read legacy Excel workbook stream in {}: {}", p, stream.error()));
  }
  auto sheets = prescan_legacy_workbook(p, *stream);
  if (!sheets) return std::unexpected(sheets.error());
  auto book = LegacyWorkbook::open(*stream, *sheets);
  if (!book) {
    if (book.error().starts_with("metadata_import_tag_sheet ")) return std::unexpected(book.error());
    return std::unexpected(detail::format("metadata_import_tag_sheet could not open legacy Excel workbook {}: {}", p, book.error()));
  }
  std::vector<std::string> names;
  for (const auto& s : book->sheets()) names.push_back(s.name);
  const TagSheetLimits limits;
  for (std::size_t position : tag_sheet_candidate_order(names)) {
    const LegacySheetEntry& entry = book->sheets()[position];
    if (!entry.worksheet || entry.hidden) continue;
    auto cells = book->sheet_cells(entry.name);
    if (!cells) {
      return std::unexpected(detail::format("metadata_import_tag_sheet could not read sheet {}: {}", entry.name, cells.error()));
    }
    if (auto checked = check_box_limits(entry.name, cells->box, limits); !checked) return std::unexpected(checked.error());
    const SheetRange range = densify(*cells, &book->texts());
    auto found = find_tag_sheet_table(entry.name, range, limits);
    if (!found) return std::unexpected(found.error());
    if (*found) return std::move(**found);
  }
  return std::unexpected("metadata_import_tag_sheet could not find a table with Serial No. and tag columns");
}

}  // namespace corv::metadata_tag_sheet_import
