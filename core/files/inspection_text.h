#pragma once

// Internal to core/files: the text steps the window reader and the file-name test share.

#include <cstdint>
#include <optional>
#include <string_view>

namespace corv::files::inspection::detail {

// `text` without leading and trailing Unicode white space (White_Space property: U+0009-U+000D,
// U+0020, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000). Bytes that
// are not well-formed UTF-8 are never taken for white space.
std::string_view trim(std::string_view text);

inline constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
inline constexpr std::string_view kMagic = "VEMCO DATA LOG";

}  // namespace corv::files::inspection::detail
