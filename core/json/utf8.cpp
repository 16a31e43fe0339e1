/*
 * Decodes, checks, repairs and encodes UTF-8 one sequence at a time. The scans walk the text by
 * index: utf8_sequence gives the length to step over, or 0 for bad bytes, where the repair then
 * asks ill_formed_length how far to skip. That length is at least 1, so the walk always moves on.
 */
#include "core/json/utf8.h"

#include "core/json/value.h"

namespace corv::json {
namespace detail {

std::size_t utf8_sequence(std::string_view text, std::size_t i, char32_t& cp) noexcept {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t length;
  char32_t min;
  // C0 and C1 could only start overlong forms and F5 to FF only values past U+10FFFF, so they end
  // in the 0 below, as stray continuation bytes do.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // Must come before the loop reads ahead; the subtraction cannot wrap because i < text.size().
  if (text.size() - i < length) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    const unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // E0 80 80 has valid bit patterns but decodes to 0, below its min of 0x800, and is refused as
  // overlong.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return length;
}

std::size_t ill_formed_length(std::string_view text, std::size_t i) noexcept {
  const auto lead = static_cast<unsigned char>(text[i]);
  int trailing = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    trailing = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    trailing = 2;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    trailing = 3;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;  // nothing past U+10FFFF
  } else {
    return 1;
  }
  std::size_t end = i + 1;
  for (int k = 0; k < trailing && end < text.size(); ++k, ++end) {
    const auto c = static_cast<unsigned char>(text[end]);
    // Only the first trailing byte has the narrowed range. E2 82 41 stops at 41 and gives 2; E0 80
    // stops at once and gives 1.
    if (c < (k == 0 ? lo : 0x80) || c > (k == 0 ? hi : 0xBF)) break;
  }
  return end - i;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace detail

bool is_utf8(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t cp;
    const std::size_t length = detail::utf8_sequence(text, i, cp);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

std::string to_utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t run_start = 0;
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp;
    if (const std::size_t length = detail::utf8_sequence(text, i, cp); length != 0) {
      i += length;
      continue;
    }
    // Good bytes are copied in whole runs. For 61 FF 62 this copies 61, adds U+FFFD and restarts
    // the run at index 2.
    out.append(text, run_start, i - run_start);
    out += "\xEF\xBF\xBD";
    i += detail::ill_formed_length(text, i);
    run_start = i;
  }
  out.append(text, run_start, text.size() - run_start);
  return out;
}

}  // namespace corv::json
