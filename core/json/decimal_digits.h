#pragma once

// Internal to core/json: decimal digits of unsigned integers written straight from registers, eight
// at a time, for the writers' numbers. Every write may store up to 8 bytes past the digits it
// counts; callers leave that much room.

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace corv::json::detail {

static_assert(std::endian::native == std::endian::little, "digits are laid out as little-endian words");

inline constexpr std::array<std::uint64_t, 20> kPowersOfTen = [] {
  std::array<std::uint64_t, 20> powers{};
  std::uint64_t power = 1;
  for (auto& p : powers) {
    p = power;
    power *= 10;
  }
  return powers;
}();

// The number of decimal digits of `value` (1 for 0).
inline int digit_count(std::uint64_t value) {
  static constexpr std::array<std::uint64_t, 20> kNextDigitFrom = [] {
    auto from = kPowersOfTen;
    from[0] = 0;  // one digit at least
    return from;
  }();
  const int guess = (std::bit_width(value) * 1233) >> 12;  // floor(log10(2^bits))
  return guess + (value >= kNextDigitFrom[guess]);
}

// The eight digits of `value` < 10^8, leading zeros kept, as the bytes of a word: the first digit in
// the lowest byte. Each step splits every lane of the word in two at once (by 10^4, 10^2, 10).
inline std::uint64_t eight_digits(std::uint32_t value) {
  std::uint64_t x = value / 10000 | static_cast<std::uint64_t>(value % 10000) << 32;
  const std::uint64_t hundreds = ((x * 10486) >> 20) & 0x0000007F0000007FULL;  // each 32-bit lane / 100
  x = (x - hundreds * 100) << 16 | hundreds;
  const std::uint64_t tens = ((x * 103) >> 10) & 0x000F000F000F000FULL;  // each 16-bit lane / 10
  x = (x - tens * 10) << 8 | tens;
  return x | 0x3030303030303030ULL;
}

// Stores the last `count` (1..8) of the eight digits of `value` < 10^8 at `out` (8 bytes stored).
inline void store_digits(char* out, std::uint32_t value, int count) {
  const std::uint64_t word = eight_digits(value) >> (8 * (8 - count));
  std::memcpy(out, &word, 8);
}

// Writes `value` < 10^count as exactly `count` (1..20) digits, with leading zeros, at `out`. Stores
// max(count, 8) bytes.
inline void write_digits(char* out, std::uint64_t value, int count) {
  if (count <= 8) return store_digits(out, static_cast<std::uint32_t>(value), count);
  if (count > 16) {
    const std::uint64_t top = value / 10'000'000'000'000'000ULL;
    store_digits(out, static_cast<std::uint32_t>(top), count - 16);
    out += count - 16;
    value -= top * 10'000'000'000'000'000ULL;
    count = 16;
  }
  const std::uint64_t high = value / 100'000'000;
  store_digits(out, static_cast<std::uint32_t>(high), count - 8);
  store_digits(out + count - 8, static_cast<std::uint32_t>(value - high * 100'000'000), 8);
}

// Writes `value` in decimal at `out` (room for 24 bytes); returns the end.
inline char* write_unsigned(char* out, std::uint64_t value) {
  const int count = digit_count(value);
  write_digits(out, value, count);
  return out + count;
}

inline char* write_signed(char* out, std::int64_t value) {
  if (value < 0) {
    *out++ = '-';
    return write_unsigned(out, 0 - static_cast<std::uint64_t>(value));
  }
  return write_unsigned(out, static_cast<std::uint64_t>(value));
}

}  // namespace corv::json::detail
