// libFuzzer target over both tag-sheet workbook readers: every input must end in a table or a
// message, without crash, hang or unbounded memory.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/metadata_tag_sheet_import/tag_sheet_import.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)corv::metadata_tag_sheet_import::read_legacy_tag_sheet("fuzz.xls", bytes);
  (void)corv::metadata_tag_sheet_import::read_ooxml_tag_sheet("fuzz.xlsx", bytes);
  return 0;
}
