/*
 * Turns text into a double-quoted, escaped form for messages: each step decodes one code point,
 * picks a short escape, a hexadecimal escape or the character itself, and moves on by the bytes it
 * used.
 */
#include "core/json/text_reader.h"
#include "core/json/utf8.h"

namespace corv::json::detail {
namespace {

// Characters shown as \u{...}: controls, no-break space, soft hyphen, combining diacritical marks and
// the invisible format characters.
bool shown_escaped(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0xA0) || cp == 0xAD || (cp >= 0x300 && cp <= 0x36F) ||
         (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x2064) ||
         cp == 0xFEFF;
}

void append_hex_escape(std::string& out, char32_t cp) {
  constexpr char kHex[] = "0123456789abcdef";
  out += "\\u{";
  int shift = 28;
  while (shift > 0 && ((cp >> shift) & 0xF) == 0) shift -= 4;
  for (; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xF];
  out += '}';
}

}  // namespace

std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp;
    std::size_t length = utf8_sequence(text, i, cp);
    if (length == 0) {  // not UTF-8: shown as the replacement character
      cp = 0xFFFD;
      // One byte only, so the loop still advances and a valid sequence right after a bad byte is
      // kept.
      length = 1;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      // shown_escaped() also matches this and the three cases above, so they must come first.
      case 0: out += "\\0"; break;
      default:
        if (shown_escaped(cp)) append_hex_escape(out, cp);
        else append_utf8(out, cp);
    }
    i += length;
  }
  out += '"';
  return out;
}

}  // namespace corv::json::detail
