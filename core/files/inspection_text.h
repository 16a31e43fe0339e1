#pragma once

// Internal to core/files: the texts the window reader and the file-name test share.

#include <string_view>

namespace corv::files::inspection::detail {

inline constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
inline constexpr std::string_view kMagic = "VEMCO DATA LOG";

}  // namespace corv::files::inspection::detail
