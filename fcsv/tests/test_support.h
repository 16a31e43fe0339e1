// Helpers shared by the parser tests: in-memory parses, fixture paths and scratch folders.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "fcsv/parser.h"

namespace corv::fcsv::testing {

inline std::filesystem::path source_dir() {
  const char* dir = std::getenv("CORV_SOURCE_DIR");
  return dir != nullptr ? std::filesystem::path(dir) : std::filesystem::path(CORV_FCSV_SOURCE_ROOT);
}

inline std::filesystem::path real_fixture(std::string_view name) {
  return source_dir() / ".." / "shared" / "fixtures" / "real" / name;
}

// Whole-file parse of `text` (standard options unless given).
inline std::expected<ParsedReceiverLog, FcsvError> parse_text(std::string_view text,
                                                             ParseOptions options = ParseOptions::standard()) {
  MemoryReader reader(text);
  auto parsed = parser::parse_reader(reader, "memory.csv", options, false);
  if (!parsed) return std::unexpected(parsed.error());
  return std::move(parsed->log);
}

inline std::string error_of(std::string_view text, ParseOptions options = ParseOptions::standard()) {
  auto parsed = parse_text(text, options);
  return parsed ? std::string("<no error>") : parsed.error().message();
}

// The texts of one column of a record type across all its batches (nullopt for null cells).
inline std::vector<std::optional<std::string>> column_texts(const ParsedReceiverLog& log, const std::string& type,
                                                           std::string_view column) {
  std::vector<std::optional<std::string>> out;
  const auto& table = log.tables.at(type);
  for (std::uint64_t row = 0; row < table.total_rows; ++row) out.push_back(parser::table_cell_text(table, row, column));
  return out;
}

// A folder below the system temporary directory, removed with its contents at destruction.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "fcsv-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path write(const std::filesystem::path& relative, std::string_view bytes) const {
    const auto full = path_ / relative;
    std::filesystem::create_directories(full.parent_path());
    std::ofstream(full, std::ios::binary) << bytes;
    return full;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace corv::fcsv::testing
