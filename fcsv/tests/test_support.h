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
#include "tests/support/test_support.h"

namespace corv::fcsv::testing {

inline std::filesystem::path real_fixture(std::string_view name) { return corv::testing::real_fixtures_dir() / name; }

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

using corv::testing::ScratchDir;

}  // namespace corv::fcsv::testing
