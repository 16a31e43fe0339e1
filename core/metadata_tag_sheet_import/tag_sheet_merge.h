#pragma once

// Merging a tag table into the devices of the expanded metadata.

#include <string>
#include <vector>

#include "core/expanded_metadata/expanded_metadata.h"
#include "core/metadata_tag_sheet_import/tag_sheet_import.h"

namespace corv::metadata_tag_sheet_import {

// Creates the devices the rows name, fills empty models from the family, adds tag ids and absorbs
// the anonymous devices (blank serial number) that carry a row's tag id. Refuses, leaving
// `metadata` unchanged, conflicting families of one serial, rows for a serial that several devices
// share, a tag id already known under another serial, an absorption whose models or notes
// disagree, and one tag id given to several serials. Answers the table's summary with the created
// and added counts filled in.
Expected<DeviceTagSheetImportSummary> import_tag_sheet(expanded_metadata::ExpandedMetadataFile& metadata,
                                                       const TagSheetTable& table);

// Byte-order sorted texts joined with ", " (all of them / the first five, then ", ..." when more).
std::string join_sorted_list(std::vector<std::string> items);
std::string join_sorted_preview(std::vector<std::string> items);

}  // namespace corv::metadata_tag_sheet_import

namespace corv::json {

template <>
struct Record<metadata_tag_sheet_import::DeviceTagSheetImportSummary> {
  using T = metadata_tag_sheet_import::DeviceTagSheetImportSummary;
  static constexpr std::string_view name = "DeviceTagSheetImportSummary";
  static constexpr auto unknown_keys = UnknownKeys::reject;
  static constexpr auto fields = std::tuple{field("sheet_name", &T::sheet_name), field("row_count", &T::row_count),
                                            field("device_count", &T::device_count),
                                            field("created_device_count", &T::created_device_count),
                                            field("transmitter_id_count", &T::transmitter_id_count),
                                            field("added_transmitter_id_count", &T::added_transmitter_id_count)};
};

}  // namespace corv::json
