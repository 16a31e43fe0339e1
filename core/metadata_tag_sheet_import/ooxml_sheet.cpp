// OOXML worksheet parts: the pre-scan and the cell reader.

#include "core/metadata_tag_sheet_import/ooxml_sheet.h"

#include <charconv>
#include "core/metadata_tag_sheet_import/text_format.h"

namespace corv::metadata_tag_sheet_import::detail {
namespace {

// Reads one worksheet part in a single streaming pass. Each opening element goes first to the
// pre-scan, which counts rows and cells, grows a bounding box and notes hidden rows, and then to
// the cell reader, which tracks the current position and keeps cells that have a usable value.
// Text cells hold an index into the shared pool, where the sheet's own strings are appended behind
// the shared ones. Number steps saturate, so an absurd reference stays huge instead of wrapping to
// a small one.
std::uint64_t saturating_step(std::uint64_t value, std::uint64_t base, std::uint64_t digit) {
  std::uint64_t out;
  if (__builtin_mul_overflow(value, base, &out) || __builtin_add_overflow(out, digit, &out)) return UINT64_MAX;
  return out;
}

// Accepts digits with an optional leading plus, so +12 gives 12, while an empty text, a lone plus,
// 12a or a number past 64 bits gives nothing.
std::optional<std::uint64_t> plain_row_number(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(value, 10, &value) || __builtin_add_overflow(value, c - '0', &value)) return std::nullopt;
  }
  return value;
}

std::string limit_text(std::string_view sheet, bool rows, std::uint64_t limit) {
  return detail::format("metadata_import_tag_sheet sheet {} exceeds the {} limit of {}", sheet, rows ? "row" : "cell", limit);
}

}  // namespace

// Gives row and column, both from 1. A sheet prefix and dollar signs are ignored, so Sheet1!$B$12
// gives row 12, column 2. Letters count in base 26 with A as 1: AA is 1 * 26 + 1 = 27.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_cell_reference(std::string_view reference) {
  if (auto bang = reference.rfind('!'); bang != std::string_view::npos) reference.remove_prefix(bang + 1);
  std::uint64_t row = 0, col = 0;
  bool letter = false, digit = false, last_digit = false;
  for (char c : reference) {
    if (c == '$') continue;
    const bool is_letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (is_letter) {
      // A letter after the digits ends the reference, as does any other character but a dollar
      // sign: B12C and B12:C14 both read as row 12, column 2.
      if (digit) break;
      const char upper = c >= 'a' ? static_cast<char>(c - 'a' + 'A') : c;
      col = saturating_step(col, 26, static_cast<std::uint64_t>(upper - 'A' + 1));
      letter = true;
      last_digit = false;
    } else if (c >= '0' && c <= '9') {
      row = saturating_step(row, 10, static_cast<std::uint64_t>(c - '0'));
      digit = true;
      last_digit = true;
    } else {
      break;
    }
  }
  // Needs letters as well as a row of at least 1, so B, 12 and A0 give nothing.
  if (!letter || !last_digit || row < 1 || col < 1) return std::nullopt;
  return std::pair{row, col};
}

bool parse_xml_bool(std::string_view value) {
  const std::string lower = ascii_lower(trim(value));
  return lower == "true" || lower == "1";
}

namespace {

// Counts rows and cells, grows the box and notes hidden rows; a limit stops the parse.
struct Prescan {
  std::string_view sheet_name;
  const TagSheetLimits& limits;
  WorksheetPrescan scan;
  bool limit_hit = false;

  Expected<void> box_check() {
    auto r = check_box_limits(sheet_name, scan.box, limits);
    if (!r) limit_hit = true;
    return r;
  }

  Expected<void> start(std::string_view name, const XmlAttributes& attrs) {
    const std::string_view local = local_name(name);
    if (local == "dimension") {
      if (const char* ref = attrs.find({"ref"})) {
        std::string_view text = ref;
        // A1:D20 widens the box by both corners; a lone A1 leaves the second piece empty, which
        // parses to nothing.
        const auto colon = text.find(':');
        for (std::string_view piece : {text.substr(0, colon), colon == std::string_view::npos ? std::string_view{} : text.substr(colon + 1)}) {
          if (auto cell = parse_cell_reference(piece)) scan.box.widen(cell->first, cell->second);
        }
        return box_check();
      }
    } else if (local == "sheetFormatPr") {
      // zeroHeight hides rows by default, so it counts as hidden rows even when no row element
      // says so.
      if (const char* v = attrs.find({"zeroHeight"}); v != nullptr && parse_xml_bool(v)) scan.hidden_rows = true;
    } else if (local == "row") {
      if (++scan.rows > limits.max_rows) {
        limit_hit = true;
        return std::unexpected(limit_text(sheet_name, true, limits.max_rows));
      }
      if (const char* v = attrs.find({"hidden"}); v != nullptr && parse_xml_bool(v)) scan.hidden_rows = true;
      if (const char* r = attrs.find({"r"})) {
        if (auto number = plain_row_number(r)) {
          // The row alone widens the box at column 1, so a far row counts against the limits even
          // without cells.
          if (*number >= 1) scan.box.widen(*number, 1);
          return box_check();
        }
      }
    } else if (local == "c") {
      if (++scan.cells > limits.max_cells) {
        limit_hit = true;
        return std::unexpected(limit_text(sheet_name, false, limits.max_cells));
      }
      if (const char* r = attrs.find({"r"})) {
        if (auto cell = parse_cell_reference(r)) scan.box.widen(cell->first, cell->second);
        if (scan.box.present) return box_check();
      }
    }
    return {};
  }
};

}  // namespace

namespace {

enum class ValueType { number, shared, inline_text, formula_text, boolean, error, iso_date };

// A missing type and an unknown one both read as number, so text under an unknown type is later
// dropped for not parsing.
ValueType value_type(const char* t) {
  const std::string_view v = t == nullptr ? "n" : t;
  if (v == "s") return ValueType::shared;
  if (v == "inlineStr") return ValueType::inline_text;
  if (v == "str") return ValueType::formula_text;
  if (v == "b") return ValueType::boolean;
  if (v == "e") return ValueType::error;
  if (v == "d") return ValueType::iso_date;
  return ValueType::number;
}

// Walks rows and cells, keeping the position of cells without a reference after their neighbours.
struct CellReader {
  std::string_view sheet_name;
  std::vector<std::string>& texts;
  std::size_t shared_count;
  const TagSheetLimits& limits;
  SparseCells out;
  // Last position used, from 1, with 0 for none yet; own_text_bytes runs over the whole sheet.
  std::uint64_t row = 0, col = 0, own_text_bytes = 0;
  bool limit_hit = false;
  bool in_cell = false, in_value = false, in_inline = false, in_phonetic = false, has_value = false;
  ValueType type = ValueType::number;
  std::string value;

  Expected<void> start(std::string_view name, const XmlAttributes& attrs) {
    const std::string_view local = local_name(name);
    if (local == "row") {
      const char* r = attrs.find({"r"});
      std::uint64_t number = 0;
      const std::string_view text = r == nullptr ? std::string_view{} : r;
      auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
      // A row without a usable number follows the one before: after row 5 comes 6. At the maximum
      // it stays put instead of wrapping to 0.
      row = (r != nullptr && ec == std::errc{} && p == text.data() + text.size() && number >= 1) ? number
            : row == UINT64_MAX                                                                 ? row
                                                                                                : row + 1;
      col = 0;
    } else if (local == "c") {
      in_cell = true;
      has_value = false;
      value.clear();
      type = value_type(attrs.find({"t"}));
      const char* r = attrs.find({"r"});
      auto ref = r == nullptr ? std::nullopt : parse_cell_reference(r);
      // The reference overrides the row element too, and later cells continue from it: after C4, a
      // cell without a reference lands on D4.
      if (ref) {
        row = ref->first;
        col = ref->second;
      } else {
        if (row == 0) row = 1;
        col = col == UINT64_MAX ? col : col + 1;
      }
    } else if (in_cell && local == "v") {
      // Set by the element and not by its text, so an empty value still makes an empty text cell
      // of type str.
      in_value = has_value = true;
    } else if (in_cell && local == "is") {
      in_inline = has_value = true;
    } else if (in_inline && local == "rPh") {
      in_phonetic = true;
    }
    return {};
  }

  Expected<void> text(std::string_view data) {
    // Value text is taken for each type, inline text only when the cell's type is inlineStr, and
    // phonetic runs are left out.
    if (!(in_value || (in_inline && !in_phonetic && type == ValueType::inline_text))) return {};
    if (type == ValueType::inline_text || type == ValueType::formula_text || type == ValueType::iso_date) {
      own_text_bytes += data.size();
      if (own_text_bytes > limits.max_copied_text_bytes) {
        limit_hit = true;
        return std::unexpected(detail::format("metadata_import_tag_sheet sheet {} exceeds the copied text limit of {} bytes",
                                           sheet_name, limits.max_copied_text_bytes));
      }
    } else if (value.size() > 64) {
      return {};  // numbers, indexes and flags are short; longer text cannot be one
    }
    value.append(data);
    return {};
  }

  void end(std::string_view name) {
    const std::string_view local = local_name(name);
    if (local == "v") in_value = false;
    else if (local == "rPh") in_phonetic = false;
    else if (local == "is") in_inline = false;
    else if (local == "c" && in_cell) {
      in_cell = false;
      // A cell without a value, such as one that only carries a style, is not stored but has
      // already moved the column on.
      if (has_value) finish_cell();
    }
  }

  void finish_cell() {
    Cell cell;
    switch (type) {
      case ValueType::shared: {
        std::uint64_t index = 0;
        const std::string_view t = trim(value);
        auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), index);
        // Compared with shared_count, not with the pool's size, since the pool also holds
        // worksheet texts. An unusable index leaves the cell out.
        if (ec != std::errc{} || p != t.data() + t.size() || index >= shared_count) return;
        cell.kind = CellKind::text;
        cell.text = static_cast<std::uint32_t>(index);
        break;
      }
      case ValueType::inline_text:
      case ValueType::formula_text:
      case ValueType::iso_date:
        cell.kind = CellKind::text;
        cell.text = static_cast<std::uint32_t>(texts.size());
        texts.push_back(std::move(value));
        value.clear();
        break;
      case ValueType::boolean:
        cell.kind = CellKind::boolean;
        cell.flag = trim(value) == "1" || trim(value) == "true";
        break;
      case ValueType::error:
        cell.kind = CellKind::error;
        break;
      case ValueType::number: {
        const std::string_view t = trim(value);
        double number = 0;
        auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), number);
        // The whole trimmed text must be a number: 12.5 is kept, 12x and blank text leave the cell
        // out.
        if (t.empty() || ec != std::errc{} || p != t.data() + t.size()) return;
        cell.kind = CellKind::number;
        cell.number = number;
        break;
      }
    }
    out.add(row, col, cell);
  }
};

}  // namespace

std::expected<WorksheetRead, SheetReadError> read_worksheet(EntryReader& reader, std::string_view sheet_name,
                                                            std::vector<std::string>& texts, std::size_t shared_count,
                                                            const TagSheetLimits& limits) {
  Prescan prescan{sheet_name, limits, {}};
  CellReader cells{sheet_name, texts, shared_count, limits, {}};
  XmlHandlers handlers;
  handlers.start = [&](std::string_view name, const XmlAttributes& attrs) -> Expected<void> {
    // The pre-scan goes first so that an element past a limit stops the parse before the cell
    // reader handles it.
    if (auto counted = prescan.start(name, attrs); !counted) return counted;
    return cells.start(name, attrs);
  };
  handlers.end = [&](std::string_view name) { cells.end(name); };
  handlers.text = [&](std::string_view data) { return cells.text(data); };
  if (auto parsed = parse_xml(reader.source(), handlers); !parsed) {
    // Either flag marks the text as final for the caller; otherwise the caller adds the sheet and
    // file.
    return std::unexpected(SheetReadError{prescan.limit_hit || cells.limit_hit, parsed.error()});
  }
  return WorksheetRead{prescan.scan, std::move(cells.out)};
}

}  // namespace corv::metadata_tag_sheet_import::detail
