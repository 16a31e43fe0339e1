// OOXML (.xlsx/.xlsm) tag sheets: archive limits, workbook and relationships, worksheet choice,
// pre-scan and cells, then the table search.

#include "core/metadata_tag_sheet_import/text_format.h"
#include <functional>
#include <map>
#include <set>

#include "core/metadata_tag_sheet_import/ooxml_sheet.h"

namespace corv::metadata_tag_sheet_import {

using namespace detail;

namespace {

// Turns an .xlsx or .xlsm workbook in memory into one tag-sheet table. The archive is measured
// against entry and size limits before its XML is parsed; then the workbook part gives the sheets,
// its relationships give their targets, and those become worksheet paths. Shared strings are
// loaded next because they must head the text pool that worksheets then append to. Candidate
// sheets are read one after another until one holds a table. Each step returns its failure as
// message text, and the first failure ends the import.
constexpr std::uint64_t kPieceBytes = 8192;

struct WorkbookSheet {
  std::string name, id;
  bool hidden = false;
};

// A sheet resolved to a worksheet part. position is its index among the workbook's sheets, not
// among these entries: with a chart sheet first, the first worksheet has position 1.
struct WorksheetEntry {
  std::string name, part_name;
  std::size_t position = 0;
  bool hidden = false;
};

// Measures the archive in two passes. The declared sizes are added up first, which refuses an
// oversized archive without reading its data; then each entry is really inflated and counted,
// since a declared size can be missing or wrong. A total of exactly kMaxExpandedBytes passes both.
Expected<void> check_archive(const ZipArchive& archive, const std::string& p) {
  if (archive.entry_count() > kMaxArchiveEntries) {
    return std::unexpected(detail::format("metadata_import_tag_sheet archive {} contains {} ZIP entries, which exceeds the entry limit of {}",
                                       p, archive.entry_count(), kMaxArchiveEntries));
  }
  auto inspect_failure = [&](std::uint64_t index, const std::string& error) {
    return detail::format("metadata_import_tag_sheet could not inspect spreadsheet archive entry {} in {}: {}", index, p, error);
  };
  std::uint64_t declared = 0;
  for (std::uint64_t i = 0; i < archive.entry_count(); ++i) {
    auto size = archive.declared_size(i);
    if (!size) return std::unexpected(inspect_failure(i, size.error()));
    // Saturates instead of wrapping, so a huge declared size cannot bring the total back under the
    // limit.
    declared = declared + *size < declared ? UINT64_MAX : declared + *size;
    if (declared > kMaxExpandedBytes) return std::unexpected(expansion_message(p));
  }
  std::uint64_t expanded = 0;
  std::vector<char> piece(kPieceBytes);
  for (std::uint64_t i = 0; i < archive.entry_count(); ++i) {
    // No limit_to here: the limit covers all entries together, so the running total is kept in
    // expanded rather than in each reader.
    auto reader = archive.open_entry(i);
    if (!reader) return std::unexpected(inspect_failure(i, reader.error()));
    while (true) {
      auto got = reader->read(piece.data(), piece.size());
      if (!got) {
        return std::unexpected(
            detail::format("metadata_import_tag_sheet could not inspect OOXML spreadsheet archive {}: {}", p, got.error()));
      }
      if (*got == 0) break;
      expanded += *got;
      if (expanded > kMaxExpandedBytes) return std::unexpected(expansion_message(p));
    }
  }
  return {};
}

std::string not_supported(const std::string& p) {
  return detail::format(
      "metadata_import_tag_sheet selected file is not a supported Excel workbook: {}. Import supports OOXML "
      ".xlsx/.xlsm workbooks and legacy Excel .xls workbooks.",
      p);
}

// Streams a required part through a counting reader into `handlers`. A failure of the parse itself is
// wrapped by `parse_failure`; the expansion limit and a missing part are answered as they stand.
Expected<void> parse_workbook_entry(const ZipArchive& archive, std::string_view part, const std::string& p,
                                    const XmlHandlers& handlers, const std::function<std::string(const std::string&)>& parse_failure) {
  auto name = find_archive_entry_name(archive.names(), part, p);
  if (!name) return std::unexpected(name.error());
  if (!*name) return std::unexpected(not_supported(p));
  // The first lookup ignores case and returns the stored spelling, which this exact lookup then
  // finds: XL/Workbook.xml serves for xl/workbook.xml.
  auto index = archive_entry_index(archive.names(), **name);
  auto inspect_failure = [&](const std::string& error) {
    return detail::format("metadata_import_tag_sheet could not inspect OOXML workbook entry {} in {}: {}", **name, p, error);
  };
  if (!index) return std::unexpected(inspect_failure("file not found"));
  auto reader = archive.open_entry(*index);
  if (!reader) return std::unexpected(inspect_failure(reader.error()));
  reader->limit_to(p, kMaxExpandedBytes);
  if (auto parsed = parse_xml(reader->source(), handlers); !parsed) {
    // Text that starts with the import's prefix is already a full message, for example from a
    // handler or the counting reader, and gets no second wrapping.
    if (parsed.error() == expansion_message(p) || parsed.error().starts_with("metadata_import_tag_sheet ")) return parsed;
    return std::unexpected(parse_failure(parsed.error()));
  }
  return {};
}

std::string sheet_limit(std::size_t count) {
  return detail::format("metadata_import_tag_sheet workbook has {} sheets, which exceeds the sheet limit of {}", count,
                     kMaxSheets);
}

// The sheets of the workbook part. Past the sheet limit they are only counted, so a workbook listing
// millions of sheets costs no memory before it is refused.
Expected<std::vector<WorkbookSheet>> workbook_sheets(const ZipArchive& archive, const std::string& p) {
  std::vector<WorkbookSheet> sheets;
  std::size_t count = 0;
  XmlHandlers handlers;
  handlers.start = [&](std::string_view name, const XmlAttributes& attrs) -> Expected<void> {
    if (local_name(name) != "sheet") return {};
    const char* sheet_name = attrs.find({"name"});
    const char* id = attrs.find({"r:id", "id"});
    if (sheet_name == nullptr || id == nullptr) return {};
    // Success is returned past the limit so that the parse runs on and the message can give the
    // full count.
    if (++count > kMaxSheets) return {};
    const char* state = attrs.find({"state"});
    const std::string s = state == nullptr ? "" : ascii_lower(trim(state));
    // The state was lowercased, so veryHidden matches as well; hidden sheets stay in the list to
    // keep positions right, and are skipped when candidates are tried.
    sheets.push_back({sheet_name, id, s == "hidden" || s == "veryhidden"});
    return {};
  };
  auto parsed = parse_workbook_entry(archive, "xl/workbook.xml", p, handlers, [&](const std::string& error) {
    return detail::format("metadata_import_tag_sheet could not parse OOXML workbook metadata in {}: {}", p, error);
  });
  if (!parsed) return std::unexpected(parsed.error());
  if (count > kMaxSheets) return std::unexpected(sheet_limit(count));
  return sheets;
}

// The targets of the relationships the sheets name; every other relationship is skipped unkept.
Expected<std::map<std::string, std::string>> workbook_relationships(const ZipArchive& archive,
                                                                     const std::vector<WorkbookSheet>& sheets,
                                                                     const std::string& p) {
  std::map<std::string, std::string> targets;
  // Sheets that share an id share one slot. The empty target is a placeholder until the
  // relationship turns up.
  for (const auto& sheet : sheets) targets.emplace(sheet.id, std::string());
  // Tells a relationship whose target is an empty string from one that never appeared.
  std::map<std::string, bool> seen;
  XmlHandlers handlers;
  handlers.start = [&](std::string_view name, const XmlAttributes& attrs) -> Expected<void> {
    if (local_name(name) != "Relationship") return {};
    const char* id = attrs.find({"Id"});
    const char* target = attrs.find({"Target"});
    if (id == nullptr || target == nullptr) return {};
    if (auto wanted = targets.find(id); wanted != targets.end()) {
      wanted->second = target;  // the last of repeated ids wins
      seen[id] = true;
    }
    return {};
  };
  auto parsed = parse_workbook_entry(archive, "xl/_rels/workbook.xml.rels", p, handlers, [&](const std::string& error) {
    return detail::format("metadata_import_tag_sheet could not parse OOXML workbook relationships in {}: {}", p, error);
  });
  if (!parsed) return std::unexpected(parsed.error());
  // Ids without a relationship are dropped, so worksheet_entries reports them as missing instead
  // of taking the placeholder for a path.
  std::erase_if(targets, [&](const auto& entry) { return !seen.contains(entry.first); });
  return targets;
}

// Turns each sheet's target into a package path and keeps the worksheets. One missing or
// unacceptable target fails the whole import, even when that sheet is hidden; chart and dialog
// sheets are left out silently.
Expected<std::vector<WorksheetEntry>> worksheet_entries(const std::vector<WorkbookSheet>& sheets,
                                                        const std::map<std::string, std::string>& targets,
                                                        const std::string& p) {
  std::vector<WorksheetEntry> entries;
  for (std::size_t position = 0; position < sheets.size(); ++position) {
    const WorkbookSheet& sheet = sheets[position];
    auto target = targets.find(sheet.id);
    if (target == targets.end()) {
      return std::unexpected(detail::format("metadata_import_tag_sheet could not locate worksheet relationship {} for sheet {} in {}",
                                         sheet.id, sheet.name, p));
    }
    const std::string_view t = target->second;
    // Targets may be absolute or relative to xl: /xl/worksheets/sheet1.xml,
    // xl/worksheets/sheet1.xml and worksheets/sheet1.xml all become xl/worksheets/sheet1.xml.
    std::string part = t.starts_with("/xl/") ? "xl/" + std::string(t.substr(4))
                       : t.starts_with("xl/") ? std::string(t)
                                              : "xl/" + std::string(t);
    std::vector<std::string_view> components;
    bool safe = true;
    for (std::size_t start = 0;;) {
      const std::size_t slash = part.find('/', start);
      const std::string_view c = std::string_view(part).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
      // Empty, single-dot and double-dot components are refused, not resolved: ../a.xml becomes
      // xl/../a.xml and fails, and /worksheets/a.xml becomes xl//worksheets/a.xml and fails on its
      // empty component.
      if (c.empty() || c == "." || c == "..") safe = false;
      components.push_back(c);
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
    // Component 0 is xl for each path built above, so component 1 is the folder that tells the
    // sheet's kind.
    const std::string_view kind = components.size() >= 2 ? components[1] : std::string_view{};
    if (safe && kind == "worksheets") {
      entries.push_back({sheet.name, part, position, sheet.hidden});
    } else if (!(safe && (kind == "chartsheets" || kind == "dialogsheets"))) {
      return std::unexpected(detail::format("metadata_import_tag_sheet worksheet target {} for sheet {} is not a safe OOXML package path",
                                         t, sheet.name));
    }
  }
  if (entries.empty()) return std::unexpected(detail::format("metadata_import_tag_sheet workbook {} does not contain worksheets", p));
  return entries;
}

// The shared strings part (absent: none): every <si>'s text runs, phonetic runs left out.
Expected<std::vector<std::string>> shared_strings(const ZipArchive& archive, const std::string& p) {
  std::vector<std::string> strings;
  auto name = find_archive_entry_name(archive.names(), "xl/sharedStrings.xml", p);
  if (!name) return std::unexpected(name.error());
  if (!*name) return strings;
  auto index = archive_entry_index(archive.names(), **name);
  // This text and libzip's below lack the import's prefix, by which read_ooxml_tag_sheet knows to
  // wrap them.
  if (!index) return std::unexpected("shared strings part not found");
  auto reader = archive.open_entry(*index);
  if (!reader) return std::unexpected(reader.error());
  reader->limit_to(p, kMaxExpandedBytes);
  // A shared string serves at least one cell, so there are never more than the cell limit allows;
  // their text counts against the copied-text limit.
  const TagSheetLimits limits;
  std::uint64_t text_bytes = 0;
  bool in_item = false, in_text = false;
  int phonetic = 0;
  XmlHandlers handlers;
  handlers.start = [&](std::string_view element, const XmlAttributes&) -> Expected<void> {
    const std::string_view local = local_name(element);
    if (local == "si") {
      if (strings.size() >= limits.max_cells) {
        return std::unexpected(detail::format("metadata_import_tag_sheet shared strings exceed the limit of {} entries",
                                              limits.max_cells));
      }
      in_item = true;
      // The slot is made when the item opens, so an item without text still takes its index and
      // later ones do not shift.
      strings.emplace_back();
    } else if (local == "rPh") {
      // A depth rather than a flag, so text counts again only after every open phonetic run has
      // closed.
      ++phonetic;
    } else if (local == "t" && in_item && phonetic == 0) {
      in_text = true;
    }
    return {};
  };
  handlers.end = [&](std::string_view element) {
    const std::string_view local = local_name(element);
    if (local == "si") in_item = false;
    else if (local == "rPh") --phonetic;
    else if (local == "t") in_text = false;
  };
  handlers.text = [&](std::string_view data) -> Expected<void> {
    if (!in_text) return {};
    text_bytes += data.size();
    if (text_bytes > limits.max_copied_text_bytes) {
      return std::unexpected(detail::format("metadata_import_tag_sheet shared strings exceed the copied text limit of {} bytes",
                                            limits.max_copied_text_bytes));
    }
    // Formatted text arrives as several runs, and one run may come in pieces; they join here, so
    // runs Serial and No. give SerialNo. in one string.
    strings.back().append(data);
    return {};
  };
  if (auto parsed = parse_xml(reader->source(), handlers); !parsed) return std::unexpected(parsed.error());
  return strings;
}

// Pre-scan, cells, range limits and the table search of one candidate worksheet.
Expected<std::optional<TagSheetTable>> read_candidate(const ZipArchive& archive, const WorksheetEntry& entry,
                                                      std::vector<std::string>& texts, std::size_t shared_count,
                                                      const std::string& p) {
  const TagSheetLimits limits;
  auto name = find_archive_entry_name(archive.names(), entry.part_name, p);
  if (!name) return std::unexpected(name.error());
  auto inspect_failure = [&](const std::string& error) {
    return detail::format("metadata_import_tag_sheet could not inspect worksheet entry {} for sheet {} in {}: {}",
                       entry.part_name, entry.name, p, error);
  };
  if (!*name) return std::unexpected(inspect_failure("file not found"));
  auto index = archive_entry_index(archive.names(), **name);
  if (!index) return std::unexpected(inspect_failure("file not found"));
  auto reader = archive.open_entry(*index);
  if (!reader) return std::unexpected(inspect_failure(reader.error()));
  reader->limit_to(p, kMaxExpandedBytes);
  auto read = read_worksheet(*reader, entry.name, texts, shared_count, limits);
  if (!read) {
    // Limit messages are complete; other errors are parser or read text and get the sheet and file
    // names added.
    if (read.error().limit) return std::unexpected(read.error().text);
    return std::unexpected(detail::format("metadata_import_tag_sheet could not parse worksheet XML for sheet {} in {}: {}",
                                       entry.name, p, read.error().text));
  }
  const SparseCells* cells = &read->cells;
  const WorksheetPrescan* scan = &read->scan;
  // The pre-scan's box grows from written references alone, while cells without one are placed by
  // the cell reader, so the box of the kept cells is checked too, before densify lays them out as
  // a range.
  if (auto checked = check_box_limits(entry.name, cells->box, limits); !checked) return std::unexpected(checked.error());
  const SheetRange range = densify(*cells, &texts);
  auto found = find_tag_sheet_table(entry.name, range, limits);
  // An error or no table leaves here, before the hidden-row test: hidden rows matter only on the
  // sheet that holds the table.
  if (!found || !*found) return found;
  if (scan->hidden_rows) {
    return std::unexpected(
        detail::format("metadata_import_tag_sheet sheet {} contains hidden rows; unhide rows before importing", entry.name));
  }
  return found;
}

}  // namespace

Expected<TagSheetTable> read_ooxml_tag_sheet(const std::filesystem::path& path, std::string_view bytes) {
  const std::string p = path.string();
  auto archive = ZipArchive::open(bytes);
  if (!archive) return std::unexpected(not_supported(p));
  // Must come before the parts are parsed, since it bounds the entry count and the inflated size
  // of what follows.
  if (auto checked = check_archive(*archive, p); !checked) return std::unexpected(checked.error());
  auto sheets = workbook_sheets(*archive, p);
  if (!sheets) return std::unexpected(sheets.error());
  auto targets = workbook_relationships(*archive, *sheets, p);
  if (!targets) return std::unexpected(targets.error());
  auto entries = worksheet_entries(*sheets, *targets, p);
  if (!entries) return std::unexpected(entries.error());

  // The workbook as the cell reader sees it: sheet names in order and the shared strings, which
  // head the text pool that cells refer to.
  auto texts = shared_strings(*archive, p);
  if (!texts) {
    if (texts.error().starts_with("metadata_import_tag_sheet ")) return std::unexpected(texts.error());
    return std::unexpected(detail::format("metadata_import_tag_sheet could not open {}: {}", p, texts.error()));
  }
  // Taken before a worksheet appends to the pool. With 3 shared strings, a cell asking for shared
  // string 3 is refused even when an inline text later occupies slot 3.
  const std::size_t shared_count = texts->size();
  std::vector<std::string> names;
  for (const auto& s : *sheets) names.push_back(s.name);
  // Several sheets may name one part; it is read once (a second reading finds no table either).
  std::set<std::string> parts_read;
  for (std::size_t position : tag_sheet_candidate_order(names)) {
    const WorksheetEntry* entry = nullptr;
    for (const auto& e : *entries) {
      // Candidates are positions in names; chart and dialog sheets have no entry there, which
      // leaves entry null.
      if (e.position == position && e.name == names[position]) entry = &e;
    }
    if (entry == nullptr || entry->hidden) continue;
    // Lowercased because the archive lookup ignores case too. Hidden sheets were skipped above, so
    // a part first named by a hidden sheet is still read for a visible one.
    if (!parts_read.insert(ascii_lower(entry->part_name)).second) continue;
    auto found = read_candidate(*archive, *entry, *texts, shared_count, p);
    // A failing candidate ends the import; later sheets are not tried.
    if (!found) return std::unexpected(found.error());
    if (*found) return std::move(**found);
  }
  return std::unexpected("metadata_import_tag_sheet could not find a table with Serial No. and tag columns");
}

}  // namespace corv::metadata_tag_sheet_import
