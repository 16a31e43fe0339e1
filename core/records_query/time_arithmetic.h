#pragma once

// Signed 64-bit time arithmetic without overflow: spans of any two instants, saturated window
// bounds, and the clamp of bound parameters into the engine's timestamp range.

#include <cstdint>
#include <limits>

namespace corv::time_arithmetic {

__extension__ using Int128 = __int128;

// end - start for start <= end, exactly (at most 2^64 - 1). Precondition: start <= end.
inline std::uint64_t span_micros(std::int64_t start, std::int64_t end) {
  return static_cast<std::uint64_t>(end) - static_cast<std::uint64_t>(start);
}

// end - start as a JSON-able signed value when it fits, else saturated to the i64 maximum (only the
// full-range span 2^64 - 1 and its neighbours do not fit).
inline std::int64_t saturating_difference(std::int64_t start, std::int64_t end) {
  const Int128 d = static_cast<Int128>(end) - start;
  if (d > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
  if (d < std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

inline std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  const Int128 s = static_cast<Int128>(a) + b;
  if (s > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
  if (s < std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(s);
}

// The engine turns microseconds into a TIMESTAMP only within its own range; a bound outside it
// fails the statement. Clamping keeps the same rows: no stored timestamp lies outside the range, so
// a bound below it selects from the first and one above it up to the last.
inline constexpr std::int64_t kEngineTimestampMin = -9'223'372'022'400'000'000;  // 290309-12-22 BC
inline constexpr std::int64_t kEngineTimestampMax = 9'223'372'036'854'775'806;   // 294247-01-10

inline std::int64_t engine_timestamp_bound(std::int64_t micros) {
  if (micros < kEngineTimestampMin) return kEngineTimestampMin;
  if (micros > kEngineTimestampMax) return kEngineTimestampMax;
  return micros;
}

}  // namespace corv::time_arithmetic
