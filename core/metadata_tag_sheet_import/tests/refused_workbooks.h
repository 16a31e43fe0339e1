/*
 * Holds a table of fixture names with the refusals expected for them, and the helper that
 * completes a message for a given location. A caller walks refused_workbooks(), builds the
 * fixture's path, imports it and compares the error with with_path(message, path). Messages are
 * compared in full, so a change to the importer's wording or to one of its limits has to be made
 * here too.
 */
#pragma once

// The committed workbooks every import refuses, each with its exact message; the reader's tests and
// the driver's tests walk the same list.

#include <filesystem>
#include <string>
#include <vector>

namespace corv::metadata_tag_sheet_import::testing {

// Keeps the message as a template, because the fixture's full path is known only when a test runs.
struct Refusal {
  const char* file;     // in core/metadata_tag_sheet_import/tests/fixtures
  std::string message;  // "{path}" stands for the fixture's path
};

// Fills in every "{path}" and returns a message without one unchanged. Each search starts again
// from the beginning of the text, so the path itself must not contain "{path}".
inline std::string with_path(std::string text, const std::filesystem::path& path) {
  const std::string key = "{path}";
  for (auto at = text.find(key); at != std::string::npos; at = text.find(key)) text.replace(at, key.size(), path.string());
  return text;
}

// The list is built on the first call and shared by all source files that include the header, so
// the returned reference stays valid while tests run.
inline const std::vector<Refusal>& refused_workbooks() {
  // Several fixtures sit one step past a limit: 33 sheets against 32, or 2049 ZIP entries against
  // 2048. The expansion limit of 268435456 bytes is four times the file size limit, so a small
  // archive can still exceed it. Hidden rows are reported with the sheet's name for .xlsx, but for
  // .xls only as being in a "legacy Excel worksheet". Where two formats or two causes share a
  // message, as with hidden and zero-height rows, each keeps its own entry.
  static const std::vector<Refusal> cases = {
      {"hidden_row.xlsx", "metadata_import_tag_sheet sheet Tag Summary contains hidden rows; unhide rows before importing"},
      {"zero_height.xlsx", "metadata_import_tag_sheet sheet Tag Summary contains hidden rows; unhide rows before importing"},
      {"hidden_row_other_sheet.xls",
       "metadata_import_tag_sheet legacy Excel worksheet contains hidden rows; unhide rows before importing"},
      {"very_hidden_summary.xlsx", "metadata_import_tag_sheet could not find a table with Serial No. and tag columns"},
      {"sheets_33.xlsx", "metadata_import_tag_sheet workbook has 33 sheets, which exceeds the sheet limit of 32"},
      {"sheets_33.xls", "metadata_import_tag_sheet workbook has 33 sheets, which exceeds the sheet limit of 32"},
      {"rows_by_dimension.xlsx", "metadata_import_tag_sheet sheet Tags exceeds the row limit of 100000"},
      {"declared_300mib.xlsx", "metadata_import_tag_sheet archive {path} expands to more than 268435456 bytes"},
      {"understated.xlsx", "metadata_import_tag_sheet archive {path} expands to more than 268435456 bytes"},
      {"entries_2049.xlsx",
       "metadata_import_tag_sheet archive {path} contains 2049 ZIP entries, which exceeds the entry limit of 2048"},
      {"ambiguous_names.xlsx",
       "metadata_import_tag_sheet archive {path} contains ambiguous OOXML package entries for xl/workbook.xml"},
      {"unsafe_target.xlsx",
       "metadata_import_tag_sheet worksheet target ../x.xml for sheet Tags is not a safe OOXML package path"},
      {"billion_laughs.xlsx", "metadata_import_tag_sheet could not parse worksheet XML for sheet Tags in {path}: "
                              "document type declarations are not allowed"},
      {"external_entity.xlsx", "metadata_import_tag_sheet could not parse worksheet XML for sheet Tags in {path}: "
                               "document type declarations are not allowed"},
      {"truncated.xls", "metadata_import_tag_sheet could not inspect legacy Excel workbook {path}: "
                        "allocation table sector lies beyond the end of the file"},
      {"cyclic_chain.xls",
       "metadata_import_tag_sheet could not read legacy Excel workbook stream in {path}: sector chain is cyclic"},
      {"encrypted.xls",
       "metadata_import_tag_sheet could not open legacy Excel workbook {path}: workbook is password-protected"},
      {"encrypted.xlsx", "metadata_import_tag_sheet selected file is not a supported Excel workbook: {path}. Import "
                         "supports OOXML .xlsx/.xlsm workbooks and legacy Excel .xls workbooks."},
      {"far_apart_cells.xlsx", "metadata_import_tag_sheet sheet Tags exceeds the cell limit of 1000000"},
      {"one_string_many_cells.xlsx",
       "metadata_import_tag_sheet sheet Tags exceeds the copied text limit of 67108864 bytes"},
      {"text.xlsx", "metadata_import_tag_sheet selected file is not a supported Excel workbook: {path}. Import "
                    "supports OOXML .xlsx/.xlsm workbooks and legacy Excel .xls workbooks."},
      {"legacy_renamed.xlsx", "metadata_import_tag_sheet selected file is not a supported Excel workbook: {path}. "
                              "Import supports OOXML .xlsx/.xlsm workbooks and legacy Excel .xls workbooks."},
  };
  return cases;
}

}  // namespace corv::metadata_tag_sheet_import::testing
