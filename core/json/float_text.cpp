#include "core/json/float_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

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

char* write_float_text(char* out, double value, bool plus_sign) {
  if (value == 0.0) {
    const char* zero = std::signbit(value) ? "-0.0" : "0.0";
    const std::size_t n = std::signbit(value) ? 4 : 3;
    std::memcpy(out, zero, n);
    return out + n;
  }
  if (value < 0) {
    *out++ = '-';
    value = -value;
  }
  // Shortest round-trip digits in scientific form: "1.2345e+02" (at most 17 digits).
  char sci[32];
  const char* end = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific).ptr;
  // Copies below move the whole digit buffer at a fixed size (cheaper than a sized copy); only the
  // first n bytes count, and `out` has room for them (kFloatTextMax).
  char digits[40] = {};
  int n = 0;
  const char* q = sci;
  for (; *q != 'e'; ++q) {
    if (*q != '.') digits[n++] = *q;
  }
  while (n > 1 && digits[n - 1] == '0') --n;
  const bool negative_exponent = q[1] == '-';
  int magnitude = 0;
  for (const char* d = q + 2; d < end; ++d) magnitude = magnitude * 10 + (*d - '0');
  const int exponent = negative_exponent ? -magnitude : magnitude;

  if (exponent >= -5 && exponent <= 15) {
    if (exponent >= n - 1) {  // whole: digits, zeros up to the point, ".0"
      std::memcpy(out, digits, 24);
      out += n;
      const int zeros = exponent - (n - 1);
      std::memset(out, '0', static_cast<std::size_t>(zeros));
      out += zeros;
      std::memcpy(out, ".0", 2);
      return out + 2;
    }
    if (exponent >= 0) {  // point inside the digits
      std::memcpy(out, digits, 24);
      out += exponent + 1;
      *out++ = '.';
      std::memcpy(out, digits + exponent + 1, 24);
      return out + (n - exponent - 1);
    }
    // below one
    *out++ = '0';
    *out++ = '.';
    std::memset(out, '0', static_cast<std::size_t>(-exponent - 1));
    out += -exponent - 1;
    std::memcpy(out, digits, 24);
    return out + n;
  }
  *out++ = digits[0];
  if (n > 1) {
    *out++ = '.';
    std::memcpy(out, digits + 1, 24);
    out += n - 1;
  }
  *out++ = 'e';
  if (negative_exponent) *out++ = '-';
  else if (plus_sign) *out++ = '+';
  return std::to_chars(out, out + 8, magnitude).ptr;
}

}  // namespace corv::json::detail
