#pragma once

// Tag-sheet import: reads a spreadsheet workbook (.xls, .xlsx, .xlsm) that lists purchased tags by
// serial number with their tag ids, finds the tag table on one of its sheets, and merges the rows
// into the devices of the expanded metadata.
//
// Every failure is a message beginning "metadata_import_tag_sheet ". Workbooks are untrusted input:
// the readers bound file size, archive entries and expansion, sheets, rows, cells and copied text
// before they allocate for them, and refuse hidden rows, encrypted workbooks and XML document type
// declarations. Nothing here writes a file; the functions share no state and may run on any thread.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corv::metadata_tag_sheet_import {

using Message = std::string;
template <class T>
using Expected = std::expected<T, Message>;

struct TagSheetLimits {
  std::uint64_t max_rows = 100'000;
  std::uint64_t max_cells = 1'000'000;
  std::uint64_t max_copied_text_bytes = 67'108'864;
};

inline constexpr std::uint64_t kMaxSheets = 32;
inline constexpr std::uint64_t kMaxFileBytes = 67'108'864;
inline constexpr std::uint64_t kMaxArchiveEntries = 2'048;
inline constexpr std::uint64_t kMaxExpandedBytes = 268'435'456;

struct TagSheetRow {
  std::string serial_number;              // trimmed, never empty
  std::optional<std::string> tag_family;  // trimmed, present only when non-empty
  std::optional<std::string> tag_id;      // trimmed, present only when non-empty

  bool operator==(const TagSheetRow&) const = default;
};

struct DeviceTagSheetImportSummary {
  std::string sheet_name;
  std::uint64_t row_count = 0;
  std::uint64_t device_count = 0;
  std::uint64_t created_device_count = 0;
  std::uint64_t transmitter_id_count = 0;
  std::uint64_t added_transmitter_id_count = 0;

  bool operator==(const DeviceTagSheetImportSummary&) const = default;
};

struct TagSheetTable {
  std::vector<TagSheetRow> rows;  // sheet order
  DeviceTagSheetImportSummary summary;
};

// ---- Table location ----

// Keeps ASCII letters (lowercased) and digits only: "Serial No." -> "serialno".
std::string normalize_tag_sheet_label(std::string_view text);

// Positions of the sheets whose normalised name is "tagsummary", in workbook order.
std::vector<std::size_t> tag_summary_sheet_indices(std::span<const std::string> sheet_names);

// The order in which readers try sheets: the "tagsummary" positions, then every position once.
std::vector<std::size_t> tag_sheet_candidate_order(std::span<const std::string> sheet_names);

// ---- Workbook opening ----

// Checks that `path` names an ordinary .xls/.xlsx/.xlsm file that stays the same file while it is
// opened, reads it (at most kMaxFileBytes) and finds its tag table.
Expected<TagSheetTable> open_tag_sheet_file(const std::filesystem::path& path);

// The file name's extension after the last dot, ASCII-lowercased; none without one.
std::optional<std::string> spreadsheet_extension(const std::filesystem::path& path);

// The two readers, over the whole file's bytes; `path` appears only in messages.
Expected<TagSheetTable> read_legacy_tag_sheet(const std::filesystem::path& path, std::string_view bytes);
Expected<TagSheetTable> read_ooxml_tag_sheet(const std::filesystem::path& path, std::string_view bytes);

}  // namespace corv::metadata_tag_sheet_import
