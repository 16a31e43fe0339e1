// Field-level reading of one logical line: quote balance, the record-type field, and the CSV record
// reader (comma delimiter, double-quote quoting with doubled quotes, any number of fields).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace corv::fcsv::detail {

// False when the line ends inside a quoted field. A quote opens a quoted field only at the start
// of a field; inside, a doubled quote is content and any other quote closes the field.
bool quotes_balanced(std::string_view line);

struct RecordTypeField {
  std::string_view record_type;  // unquoted; may point into the scratch string
  std::string_view rest;         // the line after the record-type field and its comma
  bool well_formed = true;       // false for a quoted field not followed by a comma or the line end
};

RecordTypeField record_type_field(std::string_view line, std::string& scratch);

// Reads the fields of one CSV record of `text` in order, quotes removed. A field's view points into
// `text` or into `scratch`, which the cursor shares with no other caller; views stay valid until the
// scratch is used again (the cursor never grows it past the size of `text`). An empty text holds no
// record, hence no field.
class FieldCursor {
 public:
  FieldCursor(std::string_view text, std::string& scratch);
  // The next field into `field`; false after the last one.
  bool next(std::string_view& field);

 private:
  std::string_view text_;
  std::string& scratch_;
  std::size_t at_ = 0;
  bool done_ = false;
};

// The 1-based position among a record's fields of the first non-empty one in `text`, the record's
// part after its first `before` fields and their commas, read without quotes; 0 when every field
// there is empty.
inline std::size_t first_populated_field(std::string_view text, std::size_t before) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != ',') return before + i + 1;
  }
  return 0;
}

// Reads the one CSV record of `text` into `fields` (replacing its contents), quotes removed, keeping
// at most its first `keep` fields: the later ones are only looked at, and the result is the 1-based
// position of the first non-empty one of them (0: none, or the record has no more fields). Field
// views are those of FieldCursor. An empty text yields no field.
std::size_t read_record(std::string_view text, std::string& scratch, std::vector<std::string_view>& fields,
                        std::size_t keep);

// Appends the pieces of `text` between commas to `fields` (one piece when there is no comma), at most
// `keep` of them; returns the position of the first non-empty later piece as read_record does.
inline std::size_t split_commas(std::string_view text, std::vector<std::string_view>& fields, std::size_t keep) {
  const char* p = text.data();
  const char* end = p + text.size();
  for (std::size_t kept = 0;; ++kept) {
    if (kept == keep) return first_populated_field(std::string_view(p, static_cast<std::size_t>(end - p)), keep);
    const char* q = p;
    while (q != end && *q != ',') ++q;
    fields.emplace_back(p, static_cast<std::size_t>(q - p));
    if (q == end) return 0;
    p = q + 1;
  }
}

}  // namespace corv::fcsv::detail
