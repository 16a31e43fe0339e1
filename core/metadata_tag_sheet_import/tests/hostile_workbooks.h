#pragma once

// Workbooks made to cost an importer time or memory: oversized XML tokens, deep nesting, millions of
// shared strings or sheet entries, one huge part named by every sheet, and .xls sheets whose records
// misstate their cells or hide rows behind a nested substream. They are written by the tests and the
// benchmark on demand (small to store, large once unpacked), never committed.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace corv::metadata_tag_sheet_import::testing {

struct HostileWorkbook {
  std::string name;     // also the file's stem
  std::string message;  // the refusal; "{path}" stands for the file's path
};

// `full`: the sizes measured when the faults were found (hundreds of MiB unpacked); otherwise sizes
// just past each limit, quick to write.
std::vector<HostileWorkbook> hostile_workbooks(bool full);

// Writes the workbook called `name` (as listed by hostile_workbooks(full)) into `dir`; its path.
std::filesystem::path write_hostile_workbook(const std::filesystem::path& dir, const std::string& name, bool full);

}  // namespace corv::metadata_tag_sheet_import::testing
