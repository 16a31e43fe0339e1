#pragma once

// Internal to core/json: the shortest round-trip text of a float, shared by the writers and by value
// descriptions.

#include <cstddef>
#include <string>

namespace corv::json::detail {

// Appends finite `value` in its shortest round-trip digits: positional ("1.0", "12.34", "0.00001")
// when the decimal exponent of the first digit lies in [-5, 15], otherwise scientific ("1e16",
// "1.5e-7"); `plus_sign` puts "+" before a positive exponent ("1e+16"). Zero is "0.0" or "-0.0".
// Allocates nothing beyond the growth of `out`.
void append_float_text(std::string& out, double value, bool plus_sign);

// The bytes write_float_text may need.
inline constexpr std::size_t kFloatTextMax = 48;  // the text is at most 26; the rest is slack for fixed-size copies

// The same text as append_float_text, written at `out` (room for kFloatTextMax bytes); returns its
// end. The writers' fast path: one shortest-digits conversion, no allocation, no search.
char* write_float_text(char* out, double value, bool plus_sign);

}  // namespace corv::json::detail
