// Field-level reading of one logical line: quote balance, the record-type field, and the CSV record
// reader (comma delimiter, double-quote quoting with doubled quotes, any number of fields).
#pragma once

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

// Reads the one CSV record of `text` into `fields` (replacing its contents), quotes removed. Field
// views point into `text` or into `scratch`, which they share with no other caller until the next
// call. Returns false when `text` is empty (no record).
bool read_record(std::string_view text, std::string& scratch, std::vector<std::string_view>& fields);

// Appends the pieces of `text` between commas to `fields` (one piece when there is no comma).
inline void split_commas(std::string_view text, std::vector<std::string_view>& fields) {
  const char* p = text.data();
  const char* end = p + text.size();
  for (;;) {
    const char* q = p;
    while (q != end && *q != ',') ++q;
    fields.emplace_back(p, static_cast<std::size_t>(q - p));
    if (q == end) return;
    p = q + 1;
  }
}

}  // namespace corv::fcsv::detail
