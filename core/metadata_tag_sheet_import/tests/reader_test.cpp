// Tag-sheet workbooks end to end through open_tag_sheet_file: the one table in three formats, and
// every hostile or broken workbook refused with its message.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/metadata_tag_sheet_import/tag_sheet_import.h"
#include "core/metadata_tag_sheet_import/tests/refused_workbooks.h"
#include "tests/support/test_support.h"

namespace corv::metadata_tag_sheet_import {
namespace {

namespace fs = std::filesystem;

// Builds the path from the source directory, so the tests don't depend on where they are started.
fs::path fixture(std::string_view name) {
  return corv::testing::source_dir() / "core/metadata_tag_sheet_import/tests/fixtures" / name;
}

// The rows that several fixtures must all give, in sheet order. A row without a tag ID is kept
// with nullopt, and a serial that appears on two rows stays two rows.
std::vector<TagSheetRow> expected_rows() {
  return {
      {"1234567", "V13", "A69-1601-1001"},
      {"1234567", "V13", "A69-1601-1002"},
      {"1234568", "V16", std::nullopt},
      {"1234569", "V13", "A69-1601-1003"},
      {"45306", "V16", "A69-1601-1004"},  // a date cell reads as its serial day number
  };
}

TEST(TagSheetReader, OneTableInEveryFormat) {
  for (const char* name : {"tags.xlsx", "tags.xlsm", "tags.xls"}) {
    SCOPED_TRACE(name);
    auto table = open_tag_sheet_file(fixture(name));
    ASSERT_TRUE(table.has_value()) << table.error();
    EXPECT_EQ(table->rows, expected_rows());
    // The expected rows hold 5 rows, 4 different serials and 4 different tag IDs, matching the 5,
    // 4 and 4 here.
    EXPECT_EQ(table->summary, (DeviceTagSheetImportSummary{"Tag Summary", 5, 4, 0, 4, 0}));
  }
}

// Makes the older variant by patching the directory entry in the fixture's bytes rather than by
// keeping another workbook.
TEST(TagSheetReader, AnOlderWorkbookStreamNamedBookReadsAlike) {
  std::string bytes = corv::testing::read_file(fixture("tags.xls"));
  // Stream names are stored as UTF-16, so eight letters take 16 bytes. The explicit length is
  // needed because the literal contains NULs.
  const std::string workbook("W\0o\0r\0k\0b\0o\0o\0k\0", 16);
  const auto at = bytes.find(workbook);
  ASSERT_NE(at, std::string::npos);
  // The replacement is also 16 bytes, four letters and zero padding, so no later offset in the
  // file moves.
  bytes.replace(at, 16, std::string("B\0o\0o\0k\0", 8) + std::string(8, '\0'));
  // The name field takes the entry's first 64 bytes and its length follows: (4 + 1) * 2 = 10.
  bytes[at + 64] = 10;  // the name's length in bytes, with its terminator
  corv::testing::ScratchDir dir;
  auto table = open_tag_sheet_file(dir.write("book.xls", bytes));
  ASSERT_TRUE(table.has_value()) << table.error();
  EXPECT_EQ(table->rows, expected_rows());
}

TEST(TagSheetReader, HiddenRowsMatterWhereTheRulesSay) {
  // A hidden row in a hidden legacy sheet, or on an OOXML sheet without the table, is no obstacle.
  for (const char* name : {"hidden_row_hidden_sheet.xls", "hidden_row_other_sheet.xlsx"}) {
    SCOPED_TRACE(name);
    auto table = open_tag_sheet_file(fixture(name));
    ASSERT_TRUE(table.has_value()) << table.error();
    EXPECT_EQ(table->rows, expected_rows());
  }
}

TEST(TagSheetReader, RefusesHostileAndBrokenWorkbooks) {
  for (const auto& c : testing::refused_workbooks()) {
    SCOPED_TRACE(c.file);
    const fs::path path = fixture(c.file);
    auto table = open_tag_sheet_file(path);
    ASSERT_FALSE(table.has_value());
    EXPECT_EQ(table.error(), testing::with_path(c.message, path));
    // An error that quoted a Unix passwd file, whose first line usually begins this way, would
    // fail here, whichever fixture produced it.
    EXPECT_EQ(table.error().find("root:"), std::string::npos);
  }
}

TEST(TagSheetReader, RefusesWhatIsNotAnOrdinarySpreadsheetFile) {
  corv::testing::ScratchDir dir;
  const fs::path valid = fixture("minimal.xlsx");
  // The link points to a valid workbook, so only its being a link can cause the refusal.
  const fs::path link = dir.path() / "link.xlsx";
  fs::create_symlink(valid, link);
  // A directory with an accepted extension gets past a check of the name alone.
  const fs::path folder = dir.path() / "book.xlsx";
  fs::create_directory(folder);
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here. An
  // importer that opened it that way before checking the file type would hang this test instead of
  // failing it.
  const fs::path fifo = dir.path() / "pipe.xlsx";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path big = dir.path() / "big.xlsx";
  { std::ofstream(big).put('x'); }
  // One byte over the limit, which gives the 67108865 in the expected message.
  fs::resize_file(big, kMaxFileBytes + 1);  // sparse
  const fs::path csv = dir.write("tags.csv", "Serial No.,VUE Tag ID\n");
  const fs::path none = dir.write("tags", "x");
  const fs::path missing = dir.path() / "missing.xlsx";
  // The refusal for an extension doesn't name the file, so "tags.csv" and the extensionless "tags"
  // share it.
  const std::string extensions = "metadata_import_tag_sheet only accepts spreadsheet files with one of these extensions: xls, xlsx, xlsm";
  const std::vector<std::pair<fs::path, std::string>> cases = {
      {link, "metadata_import_tag_sheet path must be a spreadsheet file, not a symbolic link: " + link.string()},
      {folder, "metadata_import_tag_sheet path must be a spreadsheet file: " + folder.string()},
      {fifo, "metadata_import_tag_sheet path must be a spreadsheet file: " + fifo.string()},
      {big, "metadata_import_tag_sheet file " + big.string() +
                " is 67108865 bytes, which exceeds the file size limit of 67108864 bytes"},
      {csv, extensions},
      {none, extensions},
      {missing, "metadata_import_tag_sheet could not access " + missing.string() + ": No such file or directory"},
  };
  for (const auto& [path, message] : cases) {
    SCOPED_TRACE(path.string());
    auto table = open_tag_sheet_file(path);
    ASSERT_FALSE(table.has_value());
    EXPECT_EQ(table.error(), message);
  }
}

TEST(TagSheetReader, AcceptsUpperCaseExtensionAndExactlyTheSizeLimit) {
  corv::testing::ScratchDir dir;
  const fs::path upper = dir.path() / "Tags.XLSX";
  fs::copy_file(fixture("minimal.xlsx"), upper);
  auto table = open_tag_sheet_file(upper);
  ASSERT_TRUE(table.has_value()) << table.error();
  EXPECT_EQ(table->rows, (std::vector<TagSheetRow>{{"100", std::nullopt, "A69-1"}}));

  // A file of exactly the limit is read (and then refused only as what it is, not for its size).
  const fs::path exact = dir.path() / "exact.xlsx";
  { std::ofstream(exact).put('x'); }
  // The limit is inclusive: 67,108,864 bytes pass the size check, while the test above refuses one
  // byte more.
  fs::resize_file(exact, kMaxFileBytes);
  auto read = open_tag_sheet_file(exact);
  ASSERT_FALSE(read.has_value());
  // The file is an "x" followed by zeros, so getting as far as the format refusal shows that its
  // size was accepted.
  EXPECT_NE(read.error().find("not a supported Excel workbook"), std::string::npos) << read.error();
}

}  // namespace
}  // namespace corv::metadata_tag_sheet_import
