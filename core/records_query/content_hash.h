#pragma once

// The content hash that guards a reusable temporary table: SipHash-1-3 with both keys zero over a
// length-prefixed stream (counts as 8 bytes little-endian, each text as its UTF-8 bytes and one
// 0xFF byte, an optional value as an 8-byte 0, or an 8-byte 1 followed by the value).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corv::records_query {

class ContentHash {
 public:
  void count(std::uint64_t value) { put_u64(value); }
  void i64(std::int64_t value) { put_u64(static_cast<std::uint64_t>(value)); }
  void text(std::string_view value);
  void optional_i64(const std::optional<std::int64_t>& value);
  std::uint64_t finish() const;

 private:
  void put_u64(std::uint64_t value);
  std::string bytes_;
};

// SipHash-1-3 with the keys (0, 0) over `bytes`.
std::uint64_t siphash13_zero_key(std::string_view bytes);

}  // namespace corv::records_query
