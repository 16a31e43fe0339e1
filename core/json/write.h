#pragma once

// JSON text writing shared by every record, answer and log line.
//
// Layout rules: compact text has no whitespace at all; pretty text indents by two spaces per level,
// puts every member and element on its own line, writes empty containers as "{}" / "[]" on the line
// where they start, uses "\n" line breaks and ends with the closing bracket (no final line feed).
// Floats use the shortest decimal form that reads back to the same value; NaN and infinities are
// written as null. Strings escape only the quotation mark, the backslash and control characters.

#include <string>
#include <string_view>

#include "core/json/value.h"

namespace corv::json {

// The text of a finite float: "1.0", "0.1", "150.0", "0.00001", "1e+16", "1.5e-7", "-0.0".
// Positional when the decimal exponent of the first digit lies in [-5, 15], scientific otherwise.
// Precondition: std::isfinite(value).
std::string format_float(double value);

// Appends format_float(value), or "null" when `value` is NaN or infinite, without allocating.
void append_number(std::string& out, double value);

// Appends `utf8` as a quoted JSON string. Escapes '"' and '\\', writes U+0008, U+0009, U+000A,
// U+000C and U+000D as \b \t \n \f \r and every other character below U+0020 as \u00XX (lower-case
// hex); everything else, non-ASCII included, is copied byte for byte. Each maximal ill-formed
// UTF-8 subpart is written as one U+FFFD, so that every written document reads back.
void append_string(std::string& out, std::string_view utf8);

// Makes room for at least `extra` more bytes at the end of `out`: the capacity at least doubles, and
// a buffer of many megabytes asks the kernel for huge pages before its first byte is written.
void reserve_room(std::string& out, std::size_t extra);

// Appends `value` as compact / pretty text. `depth` is the indentation level the value starts at.
// compact() and pretty() write the same bytes through the faster writer of the record codec.
void append_compact(std::string& out, const Value& value);
void append_pretty(std::string& out, const Value& value, int depth = 0);

std::string compact(const Value& value);
std::string pretty(const Value& value);

}  // namespace corv::json
