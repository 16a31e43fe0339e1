#pragma once

// Internal to the tag-sheet import: message templates whose "{}" places take the arguments in
// order (texts as they are, integers in decimal).

#include <concepts>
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

}  // namespace corv::metadata_tag_sheet_import::detail
