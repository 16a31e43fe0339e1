#pragma once

// Decimal numbers read from text the same way whatever the process locale (the window's GTK start
// sets it from the environment, and the C library's readers then take "250.5" as 250 under a
// comma-decimal locale), and without the hexadecimal forms those readers also accept.

#include <optional>
#include <string_view>

namespace corv::json {

// `text` read whole as a decimal floating-point number: an optional "+" or "-", digits with an
// optional "." and an optional exponent ("e" or "E", an optional sign, digits), or "inf",
// "infinity" or "nan" in any letter case. No white space, no hexadecimal form. The value is the
// nearest one of the type; beyond its range it is infinity of the number's sign, below its smallest
// subnormal zero of the number's sign. None when the text is not such a number.
std::optional<double> read_decimal_double(std::string_view text);
std::optional<float> read_decimal_float(std::string_view text);

// The decimal exponent of the first significant digit of a decimal number's text ("-0.0012e5" gives
// 2), saturated; -1 for a zero. Of a number the readers find beyond a type's range, it tells an
// overflow (not negative) from an underflow.
long long leading_exponent(std::string_view number);

}  // namespace corv::json
