#pragma once

// Internal to the tag-sheet import: a reader of compound files (the container of legacy .xls
// workbooks) over bytes in memory. It reads the allocation tables, the directory and the streams at
// the top level of the storage tree; every chain walk is bounded by the number of sectors in the
// file, so cyclic or dangling chains are errors, never loops or reads past the end.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/metadata_tag_sheet_import/tag_sheet_import.h"

namespace corv::metadata_tag_sheet_import::detail {

class CompoundFile {
 public:
  // Errors are short descriptions ("not a compound file", "sector chain is cyclic", ...).
  static Expected<CompoundFile> open(std::string_view bytes);

  // Whether a stream of that name (compared ignoring ASCII case) sits at the top level.
  bool has_stream(std::string_view name) const;
  // The whole stream, at most as long as the file.
  Expected<std::string> read_stream(std::string_view name) const;

 private:
  struct Entry {
    std::string name;  // UTF-16 names with only ASCII characters; others never match
    std::uint8_t type = 0;
    std::uint32_t left = 0, right = 0, child = 0, start = 0;
    std::uint64_t size = 0;
  };

  explicit CompoundFile(std::string_view bytes) : bytes_(bytes) {}
  Expected<void> load_fat();
  Expected<void> load_directory();
  Expected<void> load_mini_stream();
  Expected<std::vector<std::uint32_t>> chain(const std::vector<std::uint32_t>& table, std::uint32_t start) const;
  Expected<std::string> read_chain(std::uint32_t start, std::uint64_t size) const;
  Expected<std::string> read_mini_chain(std::uint32_t start, std::uint64_t size) const;
  const Entry* find_top_level(std::string_view name) const;

  std::string_view bytes_;
  std::uint32_t sector_shift_ = 9;
  std::uint32_t mini_cutoff_ = 4096;
  std::uint32_t first_dir_ = 0, first_mini_fat_ = 0, mini_fat_count_ = 0;
  std::uint64_t sector_count_ = 0;
  std::vector<std::uint32_t> fat_;
  std::vector<std::uint32_t> mini_fat_;
  std::vector<Entry> entries_;
  std::string mini_stream_;
};

}  // namespace corv::metadata_tag_sheet_import::detail
