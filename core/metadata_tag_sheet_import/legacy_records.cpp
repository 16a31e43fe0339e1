// Legacy .xls workbook streams: records, the pre-scan and the cell decoder.

#include "core/metadata_tag_sheet_import/legacy_records.h"

#include <bit>
#include <cstring>
#include "core/metadata_tag_sheet_import/text_format.h"

namespace corv::metadata_tag_sheet_import::detail {
namespace {

constexpr std::uint16_t kEof = 0x000A, kBoundSheet = 0x0085, kDimensions = 0x0200, kRow = 0x0208,
                        kFormula = 0x0006, kLabelSst = 0x00FD, kNumber = 0x0203, kLabel = 0x0204,
                        kBoolErr = 0x0205, kString = 0x0207, kRk = 0x027E, kMulRk = 0x00BD, kFilePass = 0x002F,
                        kSst = 0x00FC, kContinue = 0x003C, kBof = 0x0809;
constexpr std::string_view kLabelText = "legacy .xls worksheet";

std::uint16_t u16(std::string_view b, std::size_t at) { return le16(b, at); }
std::uint32_t u32(std::string_view b, std::size_t at) { return le32(b, at); }
double f64(std::string_view b, std::size_t at) {
  std::uint64_t bits = 0;
  for (int i = 7; i >= 0; --i) bits = (bits << 8) | static_cast<unsigned char>(b[at + i]);
  return std::bit_cast<double>(bits);
}

std::string cell_limit(std::string_view sheet, std::uint64_t limit) {
  return detail::format("metadata_import_tag_sheet sheet {} exceeds the cell limit of {}", sheet, limit);
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Reads record bodies continued by CONTINUE records: plain bytes cross body boundaries freely;
// character runs that cross one restart with a new option byte (compressed or UTF-16).
class ContinuedReader {
 public:
  explicit ContinuedReader(std::vector<std::string_view> parts) : parts_(std::move(parts)) {}

  bool bytes(std::size_t n, std::string& out) {
    out.clear();
    while (n > 0) {
      if (!ensure()) return false;
      const std::size_t take = std::min(n, parts_[part_].size() - pos_);
      out.append(parts_[part_].substr(pos_, take));
      pos_ += take;
      n -= take;
    }
    return true;
  }
  bool skip(std::uint64_t n) {
    while (n > 0) {
      if (!ensure()) return false;
      const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, parts_[part_].size() - pos_));
      pos_ += take;
      n -= take;
    }
    return true;
  }
  // `count` characters, the first run in the given width.
  bool chars(std::size_t count, bool high, std::string& out) {
    out.clear();
    std::uint32_t pending_high = 0;
    while (count > 0) {
      if (pos_ == parts_[part_].size()) {
        if (part_ + 1 >= parts_.size()) return false;
        ++part_;
        pos_ = 0;
        if (parts_[part_].empty()) return false;
        high = (static_cast<unsigned char>(parts_[part_][pos_++]) & 1) != 0;
        continue;
      }
      const std::string_view p = parts_[part_];
      if (!high) {
        append_utf8(out, static_cast<unsigned char>(p[pos_++]));
      } else {
        if (p.size() - pos_ < 2) return false;
        const std::uint32_t unit = u16(p, pos_);
        pos_ += 2;
        if (unit >= 0xD800 && unit < 0xDC00) {
          pending_high = unit;
        } else if (unit >= 0xDC00 && unit < 0xE000 && pending_high != 0) {
          append_utf8(out, 0x10000 + ((pending_high - 0xD800) << 10) + (unit - 0xDC00));
          pending_high = 0;
        } else {
          append_utf8(out, unit >= 0xD800 && unit < 0xE000 ? 0xFFFD : unit);
        }
      }
      --count;
    }
    return true;
  }

 private:
  bool ensure() {
    while (pos_ == parts_[part_].size()) {
      if (part_ + 1 >= parts_.size()) return false;
      ++part_;
      pos_ = 0;
    }
    return true;
  }
  std::vector<std::string_view> parts_;
  std::size_t part_ = 0, pos_ = 0;
};

// A string of `count_bytes` (1 or 2) length bytes, an option byte and characters, inside one body.
std::optional<std::string> simple_string(std::string_view body, std::size_t at, int count_bytes) {
  if (body.size() < at + count_bytes + 1) return std::nullopt;
  const std::size_t count = count_bytes == 1 ? static_cast<unsigned char>(body[at]) : u16(body, at);
  const bool high = (static_cast<unsigned char>(body[at + count_bytes]) & 1) != 0;
  ContinuedReader reader({body.substr(at + count_bytes + 1)});
  std::string out;
  if (count > 0 && !reader.chars(count, high, out)) return std::nullopt;
  return out;
}

double rk_value(std::uint32_t rk) {
  double value;
  if (rk & 2) {
    value = static_cast<double>(static_cast<std::int32_t>(rk) >> 2);
  } else {
    value = std::bit_cast<double>(static_cast<std::uint64_t>(rk & 0xFFFFFFFC) << 32);
  }
  return (rk & 1) ? value / 100 : value;
}

// Visits the records of the worksheet substream that starts at `rest`: a nested substream (an embedded
// chart's BOF ... EOF) is skipped whole, and the walk ends at the sheet's own EOF or the stream's end.
// The pre-scan and the decoder walk alike, so every cell the decoder makes was counted and every row
// it reads was checked for hiding.
template <class Visit>
Expected<void> walk_sheet_records(std::string_view rest, Visit&& visit) {
  int depth = 0;
  while (true) {
    auto step = next_legacy_record(rest);
    if (!step) return std::unexpected(step.error());
    if (!*step) return {};
    rest = (*step)->rest;
    const LegacyRecord& record = (*step)->record;
    if (record.type == kBof) {
      ++depth;
      continue;
    }
    if (record.type == kEof) {
      if (--depth <= 0) return {};
      continue;
    }
    if (depth > 1) continue;
    if (auto visited = visit(record); !visited) return visited;
  }
}

struct PrescanSheet {
  std::uint64_t cells = 0;
  CellBox box;
};

Expected<void> prescan_record(const LegacyRecord& record, PrescanSheet& sheet, const TagSheetLimits& limits) {
  const std::string_view b = record.body;
  auto count_cells = [&](std::uint64_t n) -> Expected<void> {
    sheet.cells = sheet.cells + n < sheet.cells ? UINT64_MAX : sheet.cells + n;
    if (sheet.cells > limits.max_cells) return std::unexpected(cell_limit(kLabelText, limits.max_cells));
    return {};
  };
  switch (record.type) {
    case kFormula: case kLabelSst: case kNumber: case kLabel: case kBoolErr: case kString: case kRk:
      return count_cells(1);
    case kMulRk:
      // The cells the decoder will make: one per six-byte entry, whatever column range the record states.
      return count_cells(b.size() < 6 ? 0 : (b.size() - 6) / 6);
    case kDimensions: {
      std::uint64_t first_row, after_row, first_col, after_col;
      if (b.size() == 10) {
        first_row = u16(b, 0), after_row = u16(b, 2), first_col = u16(b, 4), after_col = u16(b, 6);
      } else if (b.size() == 14) {
        first_row = u32(b, 0), after_row = u32(b, 4), first_col = u16(b, 8), after_col = u16(b, 10);
      } else {
        return std::unexpected("metadata_import_tag_sheet could not parse legacy Excel worksheet dimensions");
      }
      sheet.box.widen(first_row + 1, first_col + 1);
      sheet.box.widen(std::max(first_row + 1, after_row), std::max(first_col + 1, after_col));
      return check_box_limits(kLabelText, sheet.box, limits);
    }
    case kRow:
      if (b.size() >= 14 && (static_cast<unsigned char>(b[12]) & 0x20) != 0) {
        return std::unexpected(
            "metadata_import_tag_sheet legacy Excel worksheet contains hidden rows; unhide rows before importing");
      }
      return {};
    default:
      return {};
  }
}

std::string sheet_limit(std::uint64_t count) {
  return detail::format("metadata_import_tag_sheet workbook has {} sheets, which exceeds the sheet limit of {}", count, kMaxSheets);
}

Expected<std::vector<LegacySheetEntry>> read_globals(std::string_view path_text, std::string_view stream) {
  std::vector<LegacySheetEntry> sheets;
  std::uint64_t count = 0;
  std::string_view rest = stream;
  while (true) {
    auto step = next_legacy_record(rest);
    if (!step) return std::unexpected(step.error());
    if (!*step || (*step)->record.type == kEof) break;
    rest = (*step)->rest;
    const LegacyRecord& record = (*step)->record;
    if (record.type == kFilePass) {
      return std::unexpected(detail::format(
          "metadata_import_tag_sheet could not open legacy Excel workbook {}: workbook is password-protected", path_text));
    }
    if (record.type != kBoundSheet) continue;
    if (record.body.size() < 6) {
      return std::unexpected(
          detail::format("metadata_import_tag_sheet could not parse legacy Excel sheet metadata in {}", path_text));
    }
    const unsigned type = static_cast<unsigned char>(record.body[5]);
    if (type != 0 && type != 1 && type != 2 && type != 6) {
      return std::unexpected(
          detail::format("metadata_import_tag_sheet legacy Excel workbook {} has unsupported sheet type {}", path_text, type));
    }
    const unsigned state = static_cast<unsigned char>(record.body[4]);
    // Past the sheet limit sheets are only counted, so millions of them cost no memory.
    if (++count > kMaxSheets) continue;
    LegacySheetEntry entry{u32(record.body, 0), state == 1 || state == 2, type == 0, {}};
    entry.name = simple_string(record.body, 6, 1).value_or("");
    sheets.push_back(std::move(entry));
  }
  if (count > kMaxSheets) return std::unexpected(sheet_limit(count));
  return sheets;
}

}  // namespace

Expected<std::optional<LegacyRecordStep>> next_legacy_record(std::string_view rest) {
  if (rest.empty()) return std::nullopt;
  if (rest.size() < 4) return std::unexpected("metadata_import_tag_sheet could not parse legacy Excel record header");
  const std::uint16_t type = u16(rest, 0), length = u16(rest, 2);
  if (rest.size() - 4 < length) {
    return std::unexpected("metadata_import_tag_sheet could not parse legacy Excel record length");
  }
  return LegacyRecordStep{{type, rest.substr(4, length)}, rest.substr(4 + length)};
}

Expected<std::vector<LegacySheetEntry>> prescan_legacy_workbook(std::string_view path_text, std::string_view stream) {
  auto sheets = read_globals(path_text, stream);
  if (!sheets) return sheets;
  if (sheets->empty()) {
    return std::unexpected(
        detail::format("metadata_import_tag_sheet legacy Excel workbook {} does not contain worksheets", path_text));
  }

  const TagSheetLimits limits;
  for (const LegacySheetEntry& entry : *sheets) {
    if (!entry.worksheet || entry.hidden) continue;
    if (entry.offset >= stream.size()) {
      return std::unexpected(detail::format(
          "metadata_import_tag_sheet legacy Excel workbook {} contains an invalid worksheet offset", path_text));
    }
    PrescanSheet sheet;
    auto walked = walk_sheet_records(stream.substr(entry.offset),
                                     [&](const LegacyRecord& record) { return prescan_record(record, sheet, limits); });
    if (!walked) return std::unexpected(walked.error());
  }
  return sheets;
}

Expected<LegacyWorkbook> LegacyWorkbook::open(std::string_view stream, std::vector<LegacySheetEntry> sheets) {
  LegacyWorkbook book;
  book.stream_ = stream;
  book.sheets_ = std::move(sheets);
  std::string_view rest = stream;
  std::vector<std::string_view> sst;
  while (true) {
    auto step = next_legacy_record(rest);
    if (!step) return std::unexpected("damaged workbook globals");
    if (!*step || (*step)->record.type == kEof) break;
    rest = (*step)->rest;
    const LegacyRecord& record = (*step)->record;
    if (record.type == kSst) {
      sst = {record.body};
    } else if (record.type == kContinue && !sst.empty()) {
      sst.push_back(record.body);
    } else if (!sst.empty() && sst.size() >= 1 && record.type != kContinue) {
      break;  // the shared strings end at the first record that does not continue them
    }
  }
  if (sst.empty()) return book;
  if (sst[0].size() < 8) return std::unexpected("damaged shared string table");
  const std::uint32_t unique = u32(sst[0], 4);
  // A shared string serves at least one cell: never more than the cell limit allows, and their text
  // counts against the copied-text limit.
  const TagSheetLimits limits;
  if (unique > limits.max_cells) {
    return std::unexpected(detail::format("metadata_import_tag_sheet shared strings exceed the limit of {} entries", limits.max_cells));
  }
  std::uint64_t text_bytes = 0;
  sst[0] = sst[0].substr(8);
  ContinuedReader reader(std::move(sst));
  std::string header, text;
  for (std::uint32_t i = 0; i < unique; ++i) {
    if (!reader.bytes(3, header)) return std::unexpected("damaged shared string table");
    const std::size_t count = u16(header, 0);
    const unsigned flags = static_cast<unsigned char>(header[2]);
    std::uint64_t runs = 0, ext = 0;
    std::string extra;
    if (flags & 0x08) {
      if (!reader.bytes(2, extra)) return std::unexpected("damaged shared string table");
      runs = u16(extra, 0);
    }
    if (flags & 0x04) {
      if (!reader.bytes(4, extra)) return std::unexpected("damaged shared string table");
      ext = u32(extra, 0);
    }
    if (!reader.chars(count, (flags & 1) != 0, text) || !reader.skip(runs * 4 + ext)) {
      return std::unexpected("damaged shared string table");
    }
    text_bytes += text.size();
    if (text_bytes > limits.max_copied_text_bytes) {
      return std::unexpected(detail::format("metadata_import_tag_sheet shared strings exceed the copied text limit of {} bytes",
                                            limits.max_copied_text_bytes));
    }
    book.texts_.push_back(std::move(text));
  }
  book.shared_count_ = book.texts_.size();
  return book;
}

Expected<SparseCells> LegacyWorkbook::sheet_cells(std::string_view sheet_name) {
  const LegacySheetEntry* entry = nullptr;
  for (const auto& s : sheets_) {
    if (s.name == sheet_name) { entry = &s; break; }
  }
  if (entry == nullptr) return std::unexpected(detail::format("worksheet not found: {}", sheet_name));
  if (entry->offset >= stream_.size()) return std::unexpected("invalid worksheet offset");
  SparseCells out;
  std::string_view rest = stream_.substr(entry->offset);
  bool pending = false;
  std::uint64_t pending_row = 0, pending_col = 0;
  auto text_cell = [&](std::string value) {
    Cell cell{CellKind::text};
    cell.text = static_cast<std::uint32_t>(texts_.size());
    texts_.push_back(std::move(value));
    return cell;
  };
  auto walked = walk_sheet_records(rest, [&](const LegacyRecord& record) -> Expected<void> {
    const auto [type, b] = record;
    if (type != kString) pending = false;
    if (b.size() < 6 && type != kString) return {};
    const std::uint64_t row = b.size() >= 2 ? u16(b, 0) + 1u : 0, col = b.size() >= 4 ? u16(b, 2) + 1u : 0;
    switch (type) {
      case kLabelSst:
        if (b.size() >= 10 && u32(b, 6) < shared_count_) {
          Cell cell{CellKind::text};
          cell.text = u32(b, 6);
          out.add(row, col, cell);
        }
        break;
      case kLabel:
        if (auto s = simple_string(b, 6, 2)) out.add(row, col, text_cell(std::move(*s)));
        break;
      case kNumber:
        if (b.size() >= 14) out.add(row, col, Cell{CellKind::number, false, 0, 0, f64(b, 6)});
        break;
      case kRk:
        if (b.size() >= 10) out.add(row, col, Cell{CellKind::number, false, 0, 0, rk_value(u32(b, 6))});
        break;
      case kMulRk:
        for (std::size_t at = 4, c = col; at + 6 <= b.size() - 2; at += 6, ++c) {
          out.add(row, c, Cell{CellKind::number, false, 0, 0, rk_value(u32(b, at + 2))});
        }
        break;
      case kBoolErr:
        if (b.size() >= 8) {
          out.add(row, col, b[7] != 0 ? Cell{CellKind::error} : Cell{CellKind::boolean, b[6] != 0});
        }
        break;
      case kFormula:
        if (b.size() < 14) break;
        if (u16(b, 12) != 0xFFFF) {
          out.add(row, col, Cell{CellKind::number, false, 0, 0, f64(b, 6)});
        } else if (b[6] == 0) {
          pending = true, pending_row = row, pending_col = col;
        } else if (b[6] == 1) {
          out.add(row, col, Cell{CellKind::boolean, b[8] != 0});
        } else if (b[6] == 2) {
          out.add(row, col, Cell{CellKind::error});
        }
        break;
      case kString:
        if (pending) {
          if (auto s = simple_string(b, 0, 2)) out.add(pending_row, pending_col, text_cell(std::move(*s)));
          pending = false;
        }
        break;
      default:
        break;
    }
    return {};
  });
  if (!walked) return std::unexpected("damaged worksheet records");
  return out;
}

}  // namespace corv::metadata_tag_sheet_import::detail
