#pragma once

// Internal to the tag-sheet import: message templates whose "{}" places take the arguments in
// order (texts as they are, integers in decimal), ASCII case folding and little-endian reads.

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>

namespace corv::metadata_tag_sheet_import::detail {

inline std::string as_text(std::string_view text) { return std::string(text); }
inline std::string as_text(const char* text) { return std::string(text); }
inline std::string as_text(const std::string& text) { return text; }
template <std::integral T>
std::string as_text(T value) {
  return std::to_string(value);
}

template <class... Args>
std::string format(std::string_view pattern, const Args&... args) {
  std::string out;
  const std::string texts[] = {as_text(args)..., std::string()};
  std::size_t next = 0;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '{' && i + 1 < pattern.size() && pattern[i + 1] == '}' && next < sizeof...(Args)) {
      out += texts[next++];
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

inline bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

// Little-endian integers at `at`; the caller has checked the bounds.
inline std::uint16_t le16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8));
}
inline std::uint32_t le32(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(le16(b, at)) | (static_cast<std::uint32_t>(le16(b, at + 2)) << 16);
}

}  // namespace corv::metadata_tag_sheet_import::detail
