// One pass over a line that finds its commas and tells whether it holds a double quote or any
// byte outside ASCII. Sixteen bytes at a time where SSE2 is available.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace corv::fcsv::detail {

struct LineScan {
  bool has_quote = false;
  bool has_non_ascii = false;
  const std::uint32_t* commas = nullptr;  // byte positions of every comma, ascending
  std::size_t comma_count = 0;
};

class LineScanner {
 public:
  LineScan scan(std::string_view line) {
    reserve(line.size());
    const auto* p = reinterpret_cast<const unsigned char*>(line.data());
    const std::size_t n = line.size();
    std::uint32_t* out = positions_.get();
    std::size_t count = 0;
    unsigned quotes = 0;
    unsigned high = 0;
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i comma = _mm_set1_epi8(',');
    const __m128i quote = _mm_set1_epi8('"');
    for (; i + 16 <= n; i += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      auto commas = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, comma)));
      quotes |= static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, quote)));
      high |= static_cast<unsigned>(_mm_movemask_epi8(v));
      while (commas != 0) {
        out[count++] = static_cast<std::uint32_t>(i + static_cast<std::size_t>(__builtin_ctz(commas)));
        commas &= commas - 1;
      }
    }
#endif
    for (; i < n; ++i) {
      const unsigned char c = p[i];
      if (c == ',') out[count++] = static_cast<std::uint32_t>(i);
      quotes |= c == '"';
      high |= c & 0x80;
    }
    return {quotes != 0, high != 0, out, count};
  }

 private:
  void reserve(std::size_t n) {
    if (n <= capacity_) return;
    capacity_ = std::max<std::size_t>(n, capacity_ * 2);
    positions_ = std::make_unique_for_overwrite<std::uint32_t[]>(capacity_);
  }

  std::unique_ptr<std::uint32_t[]> positions_;
  std::size_t capacity_ = 0;
};

}  // namespace corv::fcsv::detail
