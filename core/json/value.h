#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

namespace corv::json {

// An in-memory JSON value. Objects keep their keys in ascending byte order of the UTF-8 text and hold
// each key once; numbers keep one of three kinds (unsigned, negative integer, float).
//
// Values made by `parse` and by the record codec keep non-negative integers as number_unsigned and
// only negative ones as number_integer. Values assembled by hand may hold a non-negative
// number_integer (nlohmann's choice for `Value(5)`); every reader and writer here treats it as the
// unsigned integer of the same value.
using Value = nlohmann::json;

// Whether `text` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_utf8(std::string_view text) noexcept;

// `text` with every ill-formed UTF-8 subpart (Unicode's maximal-subpart rule) replaced by U+FFFD.
std::string to_utf8_lossy(std::string_view text);

}  // namespace corv::json
