/*
 * Builds spreadsheets on demand that an importer has to refuse, each paired with the exact refusal
 * expected. One table, made by makers(), drives both entry points: listing copies out names and
 * messages, while writing finds an entry by name, runs its builder and stores the result. The
 * .xlsx builders return package entries that write_zip compresses; the .xls builders join binary
 * records into a workbook stream and wrap it in a compound file. Large contents exist only once a
 * builder runs, so listing stays cheap. Listing and writing must use the same `full` value,
 * because one expected message contains a count that depends on it.
 */
#include "core/metadata_tag_sheet_import/tests/hostile_workbooks.h"

#include <zip.h>

#include <cstring>
#include <functional>
#include <stdexcept>
#include <utility>

#include "core/metadata_tag_sheet_import/tag_sheet_import.h"

namespace corv::metadata_tag_sheet_import::testing {
namespace {

namespace fs = std::filesystem;

// ---- OOXML packages ----------------------------------------------------------------------------

using Entries = std::vector<std::pair<std::string, std::string>>;

// Replaces whatever archive was at `path`. libzip reads the entry texts only when the archive is
// closed, so `entries` has to stay alive and unchanged until zip_close returns.
void write_zip(const fs::path& path, const Entries& entries) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (archive == nullptr) throw std::runtime_error("zip_open failed for " + path.string());
  for (const auto& [name, text] : entries) {
    // The final 0 leaves the buffer with the caller: libzip neither copies the text nor frees it.
    zip_source_t* source = zip_source_buffer(archive, text.data(), text.size(), 0);
    if (source == nullptr || zip_file_add(archive, name.c_str(), source, ZIP_FL_OVERWRITE) < 0) {
      // zip_file_add takes over the source only when it succeeds, so a failed add leaves it to be
      // freed here; for a null source the call does nothing.
      zip_source_free(source);
      zip_discard(archive);
      throw std::runtime_error("zip_file_add failed for " + name);
    }
  }
  // Compression and writing happen in this call, so a full disk or a bad directory may show up
  // here rather than at zip_open.
  if (zip_close(archive) != 0) throw std::runtime_error("zip_close failed for " + path.string());
}

constexpr std::string_view kMain = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";

std::string workbook_xml(const std::string& sheets) {
  return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><workbook xmlns=\"") + std::string(kMain) +
         "\" xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><sheets>" + sheets +
         "</sheets></workbook>";
}

std::string one_sheet() { return "<sheet name=\"Tags\" sheetId=\"1\" r:id=\"rId1\"/>"; }

// Gives rId1 to rId`count` the same target, so several sheets with different relationship ids all
// lead to the one worksheet part.
std::string rels_xml(std::size_t count) {
  std::string items;
  for (std::size_t i = 1; i <= count; ++i) {
    items += "<Relationship Id=\"rId" + std::to_string(i) + "\" Type=\"worksheet\" Target=\"worksheets/sheet1.xml\"/>";
  }
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships "
         "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">" +
         items + "</Relationships>";
}

// `inside` lands unescaped in sheetData and may be unbalanced on purpose; `before` goes between
// the XML declaration and the root element, where a comment is legal XML.
std::string sheet_xml(const std::string& inside, const std::string& before = "") {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + before + "<worksheet xmlns=\"" + std::string(kMain) +
         "\"><sheetData>" + inside + "</sheetData></worksheet>";
}

Entries package(std::string workbook, std::string sheet, std::size_t relationships = 1) {
  return {{"[Content_Types].xml",
           "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Types "
           "xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"><Default Extension=\"xml\" "
           "ContentType=\"application/xml\"/></Types>"},
          {"xl/workbook.xml", std::move(workbook)},
          {"xl/_rels/workbook.xml.rels", rels_xml(relationships)},
          {"xl/worksheets/sheet1.xml", std::move(sheet)}};
}

// Reserves the full length first, so that tens of millions of appends never reallocate: "<a>"
// 40,000,000 times is 120,000,000 bytes.
std::string repeated(std::string_view piece, std::uint64_t count) {
  std::string out;
  out.reserve(piece.size() * count);
  for (std::uint64_t i = 0; i < count; ++i) out += piece;
  return out;
}

// ---- Legacy .xls workbooks ---------------------------------------------------------------------

std::string u16(unsigned v) { return {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)}; }
// Low half first, so 0x12345678 becomes the bytes 78 56 34 12.
std::string u32(std::uint32_t v) { return u16(v & 0xFFFF) + u16(v >> 16); }
// The length field has 16 bits, so a body must stay below 65,536 bytes; the largest built here is
// a MULRK of 8,220.
std::string record(unsigned type, const std::string& body) { return u16(type) + u16(static_cast<unsigned>(body.size())) + body; }
std::string bof() { return record(0x0809, u16(0x0600) + u16(0x0010) + std::string(12, '\0')); }
std::string eof() { return record(0x000A, ""); }

// A workbook stream of one visible worksheet "Tags" holding `sheet_records`.
std::string workbook_stream(const std::string& sheet_records) {
  // The globals must state where the sheet begins, which is their own length. An offset always
  // takes four bytes, so a trial build with 0 has the final size: 20 + 16 + 4 = 40.
  auto globals = [](std::uint32_t offset) {
    return bof() + record(0x0085, u32(offset) + std::string(1, '\0') + std::string(1, '\0') + std::string("\x04\x00Tags", 6)) +
           eof();
  };
  const auto offset = static_cast<std::uint32_t>(globals(0).size());
  return globals(offset) + bof() + sheet_records + eof();
}

// `count` MULRK records of 1,369 entries each (the most a record holds) that state a one-column range.
std::string understated_mulrk(std::uint64_t count) {
  std::string out;
  for (std::uint64_t i = 0; i < count; ++i) {
    // Both column fields are 0, stating one column, while the body carries 1,369 six-byte entries.
    // A reader that trusts the range counts 1 cell per record instead of 1,369.
    out += record(0x00BD, u16(static_cast<unsigned>(i % 65536)) + u16(0) + std::string(1369 * 6, '\0') + u16(0));
  }
  return out;
}

// A complete substream placed inside the worksheet. A scan that takes the first end record for the
// end of the sheet would miss everything after it.
std::string nested_substream() { return bof() + record(0x0200, std::string(14, '\0')) + eof(); }

// A version 4 compound file (4096-byte sectors) holding `stream` as its "Workbook" stream: the
// allocation table sectors first, then the directory, then the stream.
std::string compound_file(std::string stream) {
  constexpr std::size_t kSector = 4096;
  constexpr std::uint32_t kFree = 0xFFFFFFFF, kEnd = 0xFFFFFFFE, kFatSector = 0xFFFFFFFD;
  if (stream.size() < kSector) stream.resize(kSector, '\0');  // below the cutoff it would live in the mini stream
  const std::size_t data_sectors = (stream.size() + kSector - 1) / kSector;
  // The table needs an entry for each of its own sectors, the directory and every data sector. One
  // table sector holds 1,024 entries, so 1,022 data sectors fit with one and 1,023 need two.
  std::size_t fat_sectors = 1;
  while (fat_sectors * (kSector / 4) < fat_sectors + 1 + data_sectors) ++fat_sectors;
  // The header has room for 109 table sector numbers. The largest stream made here, about 56 MiB,
  // needs 15.
  if (fat_sectors > 109) throw std::runtime_error("stream too large for a compound file without DIFAT sectors");
  // Sector 0 is the one after the header. With one table sector the directory is sector 1 and the
  // data starts at sector 2.
  const auto dir = static_cast<std::uint32_t>(fat_sectors), first_data = dir + 1;

  std::string header = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1" + std::string(16, '\0') + u16(0x3E) + u16(4) + u16(0xFFFE) +
                       u16(12) + u16(6) + std::string(6, '\0') + u32(1) + u32(static_cast<std::uint32_t>(fat_sectors)) +
                       u32(dir) + u32(0) + u32(4096) + u32(kEnd) + u32(0) + u32(kEnd) + u32(0);
  // These 109 slots fill bytes 76 to 511 of the header; the resize then pads it to a whole sector,
  // so that sector n starts at (n + 1) * 4096.
  for (std::size_t i = 0; i < 109; ++i) header += u32(i < fat_sectors ? static_cast<std::uint32_t>(i) : kFree);
  header.resize(kSector, '\0');

  std::string fat;
  for (std::size_t i = 0; i < fat_sectors; ++i) fat += u32(kFatSector);
  fat += u32(kEnd);  // the directory
  for (std::size_t i = 0; i < data_sectors; ++i) {
    // Each entry names the sector that follows it in the chain. Three data sectors starting at 2
    // give 3, 4, kEnd.
    fat += u32(i + 1 < data_sectors ? first_data + static_cast<std::uint32_t>(i) + 1 : kEnd);
  }
  while (fat.size() < fat_sectors * kSector) fat += u32(kFree);

  // Makes one 128-byte directory entry, 32 to a sector. The name is UTF-16 padded to 64 bytes, and
  // its stated length counts the terminator: "Workbook" gives (8 + 1) * 2 = 18.
  auto entry = [](std::string_view name, unsigned type, std::uint32_t child, std::uint32_t start, std::uint64_t size) {
    std::string e;
    for (char c : name) e += u16(static_cast<unsigned char>(c));
    e += u16(0);
    e.resize(64, '\0');
    e += u16(static_cast<unsigned>((name.size() + 1) * 2)) + std::string(1, static_cast<char>(type)) + std::string(1, '\1');
    e += u32(0xFFFFFFFF) + u32(0xFFFFFFFF) + u32(child) + std::string(16 + 4 + 16, '\0');
    e += u32(start) + u32(static_cast<std::uint32_t>(size)) + u32(static_cast<std::uint32_t>(size >> 32));
    return e;
  };
  // The root's child, 1, is the index of the "Workbook" entry right after it. The size is taken
  // here, before the stream is padded to whole sectors below, so the padding is not declared as
  // content.
  std::string directory = entry("Root Entry", 5, 1, kEnd, 0) + entry("Workbook", 2, 0xFFFFFFFF, first_data, stream.size());
  while (directory.size() < kSector) directory += entry("", 0, 0xFFFFFFFF, 0, 0);

  stream.resize(data_sectors * kSector, '\0');
  return header + fat + directory + stream;
}

// ---- The table ---------------------------------------------------------------------------------

struct Maker {
  HostileWorkbook workbook;
  std::string extension;
  // Each table entry sets just one of the two builders; the writer picks the format by testing
  // whether this one is empty.
  std::function<std::string()> xls;  // the file's bytes, for .xls
  std::function<Entries()> xlsx;     // the package's entries, for .xlsx
};

// The builders capture by value because they run after this function has returned.
std::vector<Maker> makers(bool full) {
  const std::uint64_t mib = 1024 * 1024;
  const std::uint64_t token = full ? 200 * mib : 16 * mib;
  const std::uint64_t depth = full ? 40'000'000 : 1'000'000;
  // At five bytes per "<si/>", the full size is 265,000,000 bytes, just under the importer's
  // 268,435,456-byte expansion limit, so the entry limit is what answers.
  const std::uint64_t strings = full ? 53'000'000 : 1'500'000;
  const std::uint64_t sheets = full ? 5'000'000 : 1'000'000;
  const std::uint64_t part = full ? 250 * mib : 32 * mib;
  // 730 records would make 999,370 cells and pass; 731 make 1,000,739, the first count over the
  // limit.
  const std::uint64_t mulrk = full ? 7'163 : 731;  // 1,369 cells each
  const std::string sheet_xml_failure = "metadata_import_tag_sheet could not parse worksheet XML for sheet Tags in {path}: ";
  const std::string token_limit = "XML token exceeds the size limit of 1048576 bytes";
  const std::string cell_limit = "metadata_import_tag_sheet sheet legacy .xls worksheet exceeds the cell limit of 1000000";
  std::vector<Maker> out;
  out.push_back({{"token_comment", sheet_xml_failure + token_limit}, "xlsx", {}, [=] {
                   return package(workbook_xml(one_sheet()), sheet_xml("", "<!--" + std::string(token, 'x') + "-->"));
                 }});
  out.push_back({{"token_attribute", sheet_xml_failure + token_limit}, "xlsx", {}, [=] {
                   return package(workbook_xml(one_sheet()), sheet_xml("<row a=\"" + std::string(token, 'x') + "\"/>"));
                 }});
  // The long name sits in the workbook part, not the sheet, hence a message about workbook
  // metadata that names no sheet.
  out.push_back({{"token_name",
                  "metadata_import_tag_sheet could not parse OOXML workbook metadata in {path}: " + token_limit},
                 "xlsx", {}, [=] {
                   return package(workbook_xml("<s" + std::string(token, 'x') + "/>" + one_sheet()), sheet_xml(""));
                 }});
  // The elements are never closed, so the depth limit has to stop the parser before it meets the
  // mismatched end tag.
  out.push_back({{"nesting", sheet_xml_failure + "XML nesting exceeds the depth limit of 128"}, "xlsx", {}, [=] {
                   return package(workbook_xml(one_sheet()), sheet_xml(repeated("<a>", depth)));
                 }});
  out.push_back({{"shared_strings", "metadata_import_tag_sheet shared strings exceed the limit of 1000000 entries"}, "xlsx", {},
                 [=] {
                   auto entries = package(workbook_xml(one_sheet()), sheet_xml(""));
                   entries.emplace_back("xl/sharedStrings.xml",
                                        "<sst xmlns=\"" + std::string(kMain) + "\">" + repeated("<si/>", strings) + "</sst>");
                   return entries;
                 }});
  // The expected message gives the true total, one_sheet() plus the repeats, so it changes with
  // `full`.
  out.push_back({{"sheet_entries", "metadata_import_tag_sheet workbook has " + std::to_string(sheets + 1) +
                                       " sheets, which exceeds the sheet limit of 32"},
                 "xlsx", {}, [=] {
                   return package(workbook_xml(one_sheet() + repeated("<sheet name=\"s\" r:id=\"r\"/>", sheets)), sheet_xml(""));
                 }});
  // 32 sheets are exactly the allowed number, so the import goes on to the sheets themselves.
  // Parsing the shared part once per sheet would mean 32 * 32 MiB = 1 GiB of blanks, or 32 * 250
  // MiB with `full`.
  out.push_back({{"one_part_for_32_sheets", "metadata_import_tag_sheet could not find a table with Serial No. and tag columns"},
                 "xlsx", {}, [=] {
                   std::string list;
                   for (int i = 1; i <= 32; ++i) {
                     list += "<sheet name=\"S" + std::to_string(i) + "\" sheetId=\"" + std::to_string(i) + "\" r:id=\"rId" +
                             std::to_string(i) + "\"/>";
                   }
                   return package(workbook_xml(list), sheet_xml(std::string(part, ' ')), 32);
                 }});
  out.push_back({{"mulrk_understated", cell_limit}, "xls",
                 [=] { return compound_file(workbook_stream(understated_mulrk(mulrk))); }, {}});
  out.push_back({{"cells_after_nested_substream", cell_limit}, "xls",
                 [=] { return compound_file(workbook_stream(nested_substream() + understated_mulrk(mulrk))); }, {}});
  out.push_back({{"hidden_row_after_nested_substream",
                  "metadata_import_tag_sheet legacy Excel worksheet contains hidden rows; unhide rows before importing"},
                 "xls", [=] {
                   return compound_file(
                       workbook_stream(nested_substream() + record(0x0208, std::string(12, '\0') + std::string("\x20\x00", 2))));
                 },
                 {}});
  return out;
}

}  // namespace

// Copies only names and messages; no builder runs.
std::vector<HostileWorkbook> hostile_workbooks(bool full) {
  std::vector<HostileWorkbook> out;
  for (const auto& maker : makers(full)) out.push_back(maker.workbook);
  return out;
}

// Throws if no entry has that name or the file can't be written. The returned path is what
// replaces "{path}" in the expected message.
fs::path write_hostile_workbook(const fs::path& dir, const std::string& name, bool full) {
  for (const auto& maker : makers(full)) {
    if (maker.workbook.name != name) continue;
    const fs::path path = dir / (name + "." + maker.extension);
    if (maker.xls) {
      const std::string bytes = maker.xls();
      std::FILE* file = std::fopen(path.c_str(), "wb");
      // fclose belongs to the check because buffered bytes may reach the file only then; it is
      // reached only after a complete write.
      if (file == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size() || std::fclose(file) != 0) {
        throw std::runtime_error("could not write " + path.string());
      }
    } else {
      write_zip(path, maker.xlsx());
    }
    return path;
  }
  throw std::runtime_error("no hostile workbook named " + name);
}

}  // namespace corv::metadata_tag_sheet_import::testing
