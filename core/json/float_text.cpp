#include "core/json/float_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace corv::json::detail {

void append_float_text(std::string& out, double value, bool plus_sign) {
  if (value == 0.0) {
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  // Shortest round-trip digits in scientific form: "-1.2345e+02".
  char sci[40];
  const char* end = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific).ptr;
  const char* p = sci;
  if (*p == '-') {
    out += '-';
    ++p;
  }
  const char* e = std::find(p, end, 'e');
  char digits[24];
  int n = 0;
  for (const char* q = p; q < e; ++q) {
    if (*q != '.') digits[n++] = *q;
  }
  while (n > 1 && digits[n - 1] == '0') --n;
  const char* exp_text = e + 1;
  const bool negative_exponent = *exp_text == '-';
  if (*exp_text == '-' || *exp_text == '+') ++exp_text;
  int magnitude = 0;
  std::from_chars(exp_text, end, magnitude);
  const int exponent = negative_exponent ? -magnitude : magnitude;

  if (exponent >= -5 && exponent <= 15) {
    if (exponent >= n - 1) {  // whole: digits, zeros up to the point, ".0"
      out.append(digits, static_cast<std::size_t>(n));
      out.append(static_cast<std::size_t>(exponent - (n - 1)), '0');
      out += ".0";
    } else if (exponent >= 0) {  // point inside the digits
      out.append(digits, static_cast<std::size_t>(exponent + 1));
      out += '.';
      out.append(digits + exponent + 1, static_cast<std::size_t>(n - exponent - 1));
    } else {  // below one
      out += "0.";
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out.append(digits, static_cast<std::size_t>(n));
    }
    return;
  }
  out += digits[0];
  if (n > 1) {
    out += '.';
    out.append(digits + 1, static_cast<std::size_t>(n - 1));
  }
  out += 'e';
  if (negative_exponent) out += '-';
  else if (plus_sign) out += '+';
  char exp_digits[8];
  out.append(exp_digits, std::to_chars(exp_digits, exp_digits + sizeof exp_digits, magnitude).ptr);
}

}  // namespace corv::json::detail
