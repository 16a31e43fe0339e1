#pragma once

// Internal to core/files: UTF-8 faults as the inspection reports them, and lossy text of paths.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace corv::files::detail {

// At a byte that begins a multi-byte form or is not ASCII: the length of the well-formed sequence
// starting at text[i] (`valid` set), else the length (1 to 3) of the maximal ill-formed prefix there,
// or 0 when the sequence is cut off by the end of the text. Precondition: i < text.size().
std::size_t utf8_sequence_at(std::string_view text, std::size_t i, bool& valid);

// `bytes` with each maximal ill-formed subsequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// A path's text as stored, made valid UTF-8 by lossy_utf8.
inline std::string path_text(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

}  // namespace corv::files::detail
