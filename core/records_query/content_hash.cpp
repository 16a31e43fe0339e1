/*
 * Collects typed values in one byte buffer and hashes it in a single pass. Adding a value only
 * appends, so the order of calls is part of the input, and finish leaves the buffer as it was and
 * can be called again.
 */
#include "core/records_query/content_hash.h"

#include <bit>
#include <cstring>

namespace corv::records_query {
namespace {

struct SipState {
  std::uint64_t v0 = 0x736f6d6570736575ULL;
  std::uint64_t v1 = 0x646f72616e646f6dULL;
  std::uint64_t v2 = 0x6c7967656e657261ULL;
  std::uint64_t v3 = 0x7465646279746573ULL;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
  void absorb(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

std::uint64_t load_le(const unsigned char* p, std::size_t n) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < n; ++i) value |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return value;
}

}  // namespace

std::uint64_t siphash13_zero_key(std::string_view bytes) {
  SipState state;  // keys zero: the initial constants stand unchanged
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t length = bytes.size();
  std::size_t offset = 0;
  for (; offset + 8 <= length; offset += 8) state.absorb(load_le(data + offset, 8));
  // The last word holds the 0 to 7 leftover bytes, with the low byte of the length on top. For 11
  // bytes, one full word is absorbed, then 3 bytes in bits 0 to 23 and 11 in bits 56 to 63.
  std::uint64_t last = load_le(data + offset, length - offset) | (static_cast<std::uint64_t>(length & 0xff) << 56);
  state.absorb(last);
  state.v2 ^= 0xff;
  for (int i = 0; i < 3; ++i) state.round();
  return state.v0 ^ state.v1 ^ state.v2 ^ state.v3;
}

void ContentHash::put_u64(std::uint64_t value) {
  for (int i = 0; i < 8; ++i) bytes_.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

void ContentHash::text(std::string_view value) {
  bytes_.append(value);
  // 0xFF never occurs in UTF-8, so "ab", "c" and "a", "bc" give different streams.
  bytes_.push_back(static_cast<char>(0xff));
}

void ContentHash::optional_i64(const std::optional<std::int64_t>& value) {
  if (!value) return put_u64(0);
  put_u64(1);
  i64(*value);
}

std::uint64_t ContentHash::finish() const { return siphash13_zero_key(bytes_); }

}  // namespace corv::records_query
