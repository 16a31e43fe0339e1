#pragma once

// Internal to core/json: UTF-8 decoding and encoding steps.

#include <cstddef>
#include <string>
#include <string_view>

namespace corv::json::detail {

// Decodes the well-formed sequence starting at text[i] into `cp` and returns its length in bytes,
// or 0 when the bytes there are not well-formed UTF-8. Precondition: i < text.size().
std::size_t utf8_sequence(std::string_view text, std::size_t i, char32_t& cp) noexcept;

// The length of the maximal ill-formed subpart starting at text[i] (Unicode's rule: the longest
// prefix of a well-formed sequence, at least one byte). Precondition: utf8_sequence(text, i) == 0.
std::size_t ill_formed_length(std::string_view text, std::size_t i) noexcept;

// Appends the UTF-8 form of the scalar value `cp`.
void append_utf8(std::string& out, char32_t cp);

}  // namespace corv::json::detail
