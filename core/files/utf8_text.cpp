/*
 * Steps through bytes as UTF-8: utf8_sequence_at judges the sequence at one index, and lossy_utf8
 * advances by its answer, copying what is well formed and substituting U+FFFD for the rest.
 */
#include "core/files/utf8_text.h"

namespace corv::files::detail {

std::size_t utf8_sequence_at(std::string_view text, std::size_t i, bool& valid) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const auto continuation = [](unsigned char b) { return b >= 0x80 && b <= 0xBF; };
  const unsigned char first = at(i);
  valid = false;
  if (first < 0x80) {
    valid = true;
    return 1;
  }
  std::size_t width = 0;
  // C0, C1, F5 and above, and stray continuation bytes can start nothing, so they fall through to
  // length 1.
  if (first >= 0xC2 && first <= 0xDF) width = 2;
  else if (first >= 0xE0 && first <= 0xEF) width = 3;
  else if (first >= 0xF0 && first <= 0xF4) width = 4;
  else return 1;
  if (i + 1 >= text.size()) return 0;
  const unsigned char second = at(i + 1);
  bool second_ok = continuation(second);
  if (first == 0xE0) second_ok = second >= 0xA0 && second <= 0xBF;  // no overlong forms
  if (first == 0xED) second_ok = second >= 0x80 && second <= 0x9F;  // no surrogates
  if (first == 0xF0) second_ok = second >= 0x90 && second <= 0xBF;  // no overlong forms
  if (first == 0xF4) second_ok = second >= 0x80 && second <= 0x8F;  // nothing above U+10FFFF
  if (!second_ok) return 1;
  for (std::size_t k = 2; k < width; ++k) {
    if (i + k >= text.size()) return 0;
    // The offending byte is left for the next call: E2 82 41 gives 2, and the 'A' survives.
    if (!continuation(at(i + k))) return k;
  }
  valid = true;
  return width;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    bool valid = false;
    std::size_t length = utf8_sequence_at(bytes, i, valid);
    if (!valid) {
      text += "\xEF\xBF\xBD";
      // Length 0 must be turned into the remaining bytes, or the loop would never advance.
      i += length == 0 ? bytes.size() - i : length;  // a cut-off sequence at the end is replaced once
      continue;
    }
    text.append(bytes.substr(i, length));
    i += length;
  }
  return text;
}

}  // namespace corv::files::detail
