// The table search over cell ranges, the sheet order, cell texts and the legacy pre-scan over
// record streams built here.

#include <gtest/gtest.h>

#include "core/metadata_tag_sheet_import/legacy_records.h"
#include "core/metadata_tag_sheet_import/ooxml_sheet.h"
#include "core/metadata_tag_sheet_import/sheet_range.h"

namespace corv::metadata_tag_sheet_import::detail {
namespace {

// A range of text cells (empty text: empty cell).
struct TextRange {
  std::vector<std::string> texts;
  // Points at `texts` in the same object. A copied or moved TextRange would still point at the
  // original's strings, so the tests build it in place and pass `range` by itself.
  SheetRange range;

  // Cells are listed row by row, `width` to a row, so their number should be a multiple of
  // `width`.
  TextRange(std::size_t width, const std::vector<std::string>& cells) {
    range.width = width;
    for (const auto& c : cells) {
      Cell cell;
      if (!c.empty()) {
        cell.kind = CellKind::text;
        // The index is taken before the push, so it is the slot the text is about to fill.
        // {"Serial No.", "", "7"} gives index 0, an empty cell without a slot, then index 1.
        cell.text = static_cast<std::uint32_t>(texts.size());
        texts.push_back(c);
      }
      range.cells.push_back(cell);
    }
    range.texts = &texts;
  }
};

// Runs the search with the default limits and expects no refusal. An empty result then means that
// the sheet has no table, which is different from an error.
std::optional<TagSheetTable> search(std::size_t width, const std::vector<std::string>& cells) {
  TextRange r(width, cells);
  auto found = find_tag_sheet_table("S", r.range, {});
  EXPECT_TRUE(found.has_value());
  // The check above doesn't end the test when it fails, so a refusal must not be dereferenced
  // here.
  return found ? *found : std::nullopt;
}

TEST(TagSheetTable, HeaderLabels) {
  struct Case {
    std::string serial_label, tag_label;
    bool header;
  };
  const std::vector<Case> cases = {
      {"Serial No.", "VUE Tag ID", true},   {"SERIAL_NUMBER", "Full ID", true},
      {"Tag Serial #", "Transmitter Full ID", true}, {"serial", "TX ID", true},
      {"S/N", "VUE Tag ID", false},         {"Serial No.", "ID", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.serial_label + " / " + c.tag_label);
    // The data row is needed: a header with nothing below it isn't reported as a table, and every
    // case would then look like a rejected label.
    auto table = search(2, {c.serial_label, c.tag_label, "7", "T-1"});
    EXPECT_EQ(table.has_value(), c.header);
  }
}

TEST(TagSheetTable, HeaderRowColumnsAndDataRows) {
  // A serial label without a tag label is no header; the leftmost of two tag-id columns wins;
  // a blank serial drops the row; a family column is optional.
  auto table = search(4, {"Serial No.", "Notes", "", "",                           //
                          "Serial No.", "Tag Family", "VUE Tag ID", "Full ID",     //
                          "1", "V13", "A-1", "B-1",                                //
                          "  ", "V13", "A-2", "",                                  //
                          "2", "", "", "B-3",                                      //
                          "1", "V13", "A-1", ""});
  ASSERT_TRUE(table.has_value());
  // Serial 2 has no tag ID although "Full ID" holds B-3: the leftmost tag column is used for the
  // whole table, not chosen row by row. The repeated row for serial 1 is kept.
  EXPECT_EQ(table->rows, (std::vector<TagSheetRow>{{"1", "V13", "A-1"}, {"2", std::nullopt, std::nullopt}, {"1", "V13", "A-1"}}));
  // 3 rows, 2 different serials and 1 different tag ID; repeats count only as rows.
  EXPECT_EQ(table->summary, (DeviceTagSheetImportSummary{"S", 3, 2, 0, 1, 0}));
  EXPECT_FALSE(search(2, {"Serial No.", "VUE Tag ID"}).has_value());  // header, no data
}

TEST(TagSheetTable, CellTexts) {
  // A Cell is filled by position: kind, boolean, text index, integer, number. Numbers are written
  // out without an exponent, even 1e21, and a date reads as its plain day number.
  const std::vector<std::pair<Cell, std::string>> cases = {
      {Cell{CellKind::number, false, 0, 0, 4567.0}, "4567"},
      {Cell{CellKind::number, false, 0, 0, 1e21}, "1000000000000000000000"},
      {Cell{CellKind::number, false, 0, 0, 0.1}, "0.1"},
      {Cell{CellKind::number, false, 0, 0, 1234567.5}, "1234567.5"},
      {Cell{CellKind::date_time, false, 0, 0, 45123.5}, "45123.5"},
      {Cell{CellKind::integer, false, 0, -12, 0}, "-12"},
      {Cell{CellKind::boolean, true}, "true"},
      {Cell{CellKind::error}, ""},
  };
  // No case is a text cell, so no string table is passed.
  for (const auto& [cell, text] : cases) EXPECT_EQ(cell_text(cell, nullptr), text);
}

TEST(TagSheetTable, Limits) {
  // Three rows of two cells, header included: 6 cells holding 10 + 10 + 4 * 1 = 24 bytes of text.
  // The limits below are rows, cells and text bytes, in that order.
  TextRange r(2, {"Serial No.", "VUE Tag ID", "1", "A", "2", "B"});
  EXPECT_EQ(find_tag_sheet_table("S", r.range, {2, 100, 100}).error(),
            "metadata_import_tag_sheet sheet S exceeds the row limit of 2");
  EXPECT_EQ(find_tag_sheet_table("S", r.range, {100, 5, 100}).error(),
            "metadata_import_tag_sheet sheet S exceeds the cell limit of 5");
  EXPECT_EQ(find_tag_sheet_table("S", r.range, {100, 100, 20}).error(),
            "metadata_import_tag_sheet sheet S exceeds the copied text limit of 20 bytes");
  // Each limit equals the actual amount, so reaching a limit is allowed and only passing it is
  // refused.
  EXPECT_TRUE(find_tag_sheet_table("S", r.range, {3, 6, 24}).has_value());
  // 100,000 rows pass the row limit, 100,001 fail it.
  CellBox box;
  // The box only tracks the outermost cells, so two calls describe 100,000 rows without storing
  // any.
  box.widen(1, 1);
  box.widen(100'000, 1);
  EXPECT_TRUE(check_box_limits("S", box, {}).has_value());
  box.widen(100'001, 1);
  EXPECT_EQ(check_box_limits("S", box, {}).error(), "metadata_import_tag_sheet sheet S exceeds the row limit of 100000");
}

TEST(TagSheetTable, SheetOrder) {
  const std::vector<std::string> names = {"Notes", "tag summary", "Sheet3", "Tag_Summary"};
  // Names that normalize to the same label as "Tag Summary" come first, the others after them, and
  // both groups keep their workbook order.
  EXPECT_EQ(tag_sheet_candidate_order(names), (std::vector<std::size_t>{1, 3, 0, 2}));
  EXPECT_EQ(normalize_tag_sheet_label("Serial No."), "serialno");
}

TEST(OoxmlCells, References) {
  // The expected pair is row, then column. "AA" is 1 * 26 + 1 = 27; dollar signs and a sheet
  // prefix are skipped, and letters after the row number are ignored. Row 0, a missing row or a
  // missing column gives no reference.
  const std::vector<std::pair<std::string, std::optional<std::pair<std::uint64_t, std::uint64_t>>>> cases = {
      {"A1", std::pair{1ull, 1ull}},  {"$AA$12", std::pair{12ull, 27ull}}, {"Sheet!B3", std::pair{3ull, 2ull}},
      {"A0", std::nullopt},           {"12", std::nullopt},                {"A", std::nullopt},
      {"A1B", std::pair{1ull, 1ull}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_cell_reference(text), want) << text;
  EXPECT_TRUE(parse_xml_bool(" TRUE "));
  EXPECT_FALSE(parse_xml_bool("yes"));
}

// ---- Legacy records ----

std::string u16(unsigned v) { return {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)}; }
std::string u32(unsigned v) { return u16(v & 0xFFFF) + u16(v >> 16); }
std::string record(unsigned type, const std::string& body) { return u16(type) + u16(static_cast<unsigned>(body.size())) + body; }

// Globals with one worksheet whose records follow; the sheet type byte may be changed.
std::string workbook_stream(const std::string& sheet_records, unsigned sheet_type = 0) {
  const std::string bof = record(0x0809, std::string(16, '\0'));
  // Built twice, because the globals have to state the sheet's position, which is their own
  // length. The offset always takes four bytes, so the trial build already has the final size: 20
  // + 13 + 4 = 37.
  auto globals = [&](unsigned offset) {
    return bof + record(0x0085, u32(offset) + std::string(1, '\0') + std::string(1, static_cast<char>(sheet_type)) +
                                    std::string("\x01\x00S", 3)) +
           record(0x000A, "");
  };
  const unsigned offset = static_cast<unsigned>(globals(0).size());
  return globals(offset) + bof + sheet_records + record(0x000A, "");
}

TEST(LegacyPrescan, Records) {
  const std::string hidden_row = record(0x0208, std::string(12, '\0') + std::string("\x20\x00", 2));
  // Columns 3 to 7 are five, matching the five entries, so here the stated range and the contents
  // agree.
  const std::string mulrk_3_to_7 = record(0x00BD, u16(0) + u16(3) + std::string(5 * 6, '\0') + u16(7));
  auto dims10 = [](unsigned first, unsigned after) { return record(0x0200, u16(first) + u16(after) + u16(0) + u16(1) + u16(0)); };
  // The 14-byte form has 32-bit row fields, needed to state 100,001 rows. `after` is one past the
  // last row. A body of any other length than these two forms, such as 12 bytes, is refused.
  auto dims14 = [](unsigned first, unsigned after) {
    return record(0x0200, u32(first) + u32(after) + u16(0) + u16(1) + u16(0));
  };
  // MULRK records whose stated column range disagrees with the entries they hold: the cells the
  // decoder makes are the entries, so those are what count.
  std::string overstated_mulrk;
  // By their stated ranges, 16 records of 65,536 columns would be 1,048,576 cells and over the
  // limit; counted by entries they are 16 and must pass.
  for (int i = 0; i < 16; ++i) overstated_mulrk += record(0x00BD, u16(0) + u16(0) + std::string(6, '\0') + u16(0xFFFF));
  std::string understated_mulrk;
  // The opposite error: the ranges state 731 cells in all, but 731 * 1369 = 1,000,739 entries are
  // present. With 730 records the total would be 999,370 and pass.
  for (int i = 0; i < 731; ++i) understated_mulrk += record(0x00BD, u16(i) + u16(0) + std::string(1369 * 6, '\0') + u16(0));
  struct Case {
    const char* name;
    std::string stream;
    std::string error;  // empty: passes
  };
  // The two cut streams end in different places. "cut header" replaces the closing four-byte
  // record with two bytes, too few for a type and a length. "cut body" stops at byte 30, inside
  // the sheet entry, whose nine-byte body starts at byte 24.
  const std::vector<Case> cases = {
      {"hidden row", workbook_stream(hidden_row),
       "metadata_import_tag_sheet legacy Excel worksheet contains hidden rows; unhide rows before importing"},
      {"rows 0..99,999 (short form)", workbook_stream(dims10(0, 100000)), ""},
      {"rows 0..100,000 (long form)", workbook_stream(dims14(0, 100001)),
       "metadata_import_tag_sheet sheet legacy .xls worksheet exceeds the row limit of 100000"},
      {"other dimensions length", workbook_stream(record(0x0200, std::string(12, '\0'))),
       "metadata_import_tag_sheet could not parse legacy Excel worksheet dimensions"},
      {"mulrk counts its columns", workbook_stream(mulrk_3_to_7), ""},
      {"mulrk stating 65,536 columns for one entry", workbook_stream(overstated_mulrk), ""},
      {"mulrk entries run past the cell limit under a one-column range", workbook_stream(understated_mulrk),
       "metadata_import_tag_sheet sheet legacy .xls worksheet exceeds the cell limit of 1000000"},
      {"cells after a nested substream are counted",
       workbook_stream(record(0x0809, std::string(16, '\0')) + record(0x000A, "") + understated_mulrk),
       "metadata_import_tag_sheet sheet legacy .xls worksheet exceeds the cell limit of 1000000"},
      {"a hidden row after a nested substream", workbook_stream(record(0x0809, std::string(16, '\0')) + record(0x000A, "") + hidden_row),
       "metadata_import_tag_sheet legacy Excel worksheet contains hidden rows; unhide rows before importing"},
      {"sheet type 5", workbook_stream("", 5), "metadata_import_tag_sheet legacy Excel workbook P has unsupported sheet type 5"},
      {"cut header", workbook_stream("").substr(0, workbook_stream("").size() - 4) + "\x01\x02", "metadata_import_tag_sheet could not parse legacy Excel record header"},
      {"cut body", workbook_stream("").substr(0, 30), "metadata_import_tag_sheet could not parse legacy Excel record length"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The path "P" only has to reappear in messages that name the workbook; the bytes come from
    // the second argument.
    auto scanned = prescan_legacy_workbook("P", c.stream);
    if (c.error.empty()) {
      EXPECT_TRUE(scanned.has_value()) << scanned.error();
    } else {
      ASSERT_FALSE(scanned.has_value());
      EXPECT_EQ(scanned.error(), c.error);
    }
  }
}

// Uses the same hidden row that is refused above, so the visibility byte is the only reason for it
// to pass here.
TEST(LegacyPrescan, HiddenSheetsAreNotScanned) {
  std::string stream = workbook_stream(record(0x0208, std::string(12, '\0') + std::string("\x20\x00", 2)));
  // The index skips the first record's header and 16-byte body, then the next record's header and
  // the four-byte offset: 28.
  stream[4 + 16 + 4 + 4] = 1;  // the BOUNDSHEET's hidden byte
  EXPECT_TRUE(prescan_legacy_workbook("P", stream).has_value());
}

}  // namespace
}  // namespace corv::metadata_tag_sheet_import::detail
