#pragma once

// Internal to core/project_history.

#include <string_view>

namespace corv::project_history {

// `text` without leading and trailing Unicode white space (the White_Space property: U+0009-U+000D,
// U+0020, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000). Bytes that
// are not well-formed UTF-8 are never white space.
std::string_view trim_white_space(std::string_view text);

}  // namespace corv::project_history
