#include "core/settings_store/white_space.h"

namespace corv::settings_store {
namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point encoded by exactly `bytes` (1 to 4 bytes), or 0xFFFFFFFF when they are not one
// well-formed sequence. Only sequences whose decoded value is white space matter to the callers, so
// overlong and surrogate forms need no finer check than the value range below.
char32_t decode(std::string_view bytes) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  constexpr char32_t bad = 0xFFFFFFFF;
  if (bytes.size() == 1) return b(0) < 0x80 ? b(0) : bad;
  for (std::size_t i = 1; i < bytes.size(); ++i) {
    if ((b(i) & 0xC0) != 0x80) return bad;
  }
  if (bytes.size() == 2 && (b(0) & 0xE0) == 0xC0) {
    const char32_t c = ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    return c >= 0x80 ? c : bad;
  }
  if (bytes.size() == 3 && (b(0) & 0xF0) == 0xE0) {
    const char32_t c = ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    return c >= 0x800 ? c : bad;
  }
  return bad;  // four-byte forms hold no white space
}

std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  return 4;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  while (!text.empty()) {
    const std::size_t length = sequence_length(static_cast<unsigned char>(text.front()));
    if (length > text.size() || !is_white_space(decode(text.substr(0, length)))) break;
    text.remove_prefix(length);
  }
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    if (!is_white_space(decode(text.substr(start)))) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

}  // namespace corv::settings_store
