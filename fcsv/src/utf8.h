// UTF-8 validation of line bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace corv::fcsv::detail {

// Validates from the first non-ASCII byte on; `p` points into a buffer of `n` bytes.
bool is_valid_utf8_tail(const unsigned char* p, std::size_t n);

// True when `n` bytes at `data` are well-formed UTF-8 (no overlong forms, surrogates or code points
// above U+10FFFF). Plain ASCII is checked eight bytes at a time.
inline bool is_valid_utf8(const char* data, std::size_t n) {
  const auto* p = reinterpret_cast<const unsigned char*>(data);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, p + i, 8);
    if ((word & 0x8080808080808080ULL) != 0) break;
  }
  for (; i < n; ++i) {
    if (p[i] >= 0x80) return is_valid_utf8_tail(p + i, n - i);
  }
  return true;
}

}  // namespace corv::fcsv::detail
