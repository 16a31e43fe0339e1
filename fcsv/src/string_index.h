// A set of distinct texts numbered in insertion order, stored in the Arrow Utf8 layout (int32
// offsets and value bytes) behind an open-addressing hash index.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "byte_ops.h"
#include "fcsv/record_batch.h"

namespace corv::fcsv::detail {

inline std::uint64_t hash_bytes(const char* p, std::size_t n) {
  constexpr std::uint64_t kMul = 0x9E3779B97F4A7C15ULL;
  std::uint64_t h = 0x243F6A8885A308D3ULL ^ (n * kMul);
  std::uint64_t w = 0;
  if (n >= 8) {
    const char* last = p + n - 8;
    for (; p < last; p += 8) {
      std::memcpy(&w, p, 8);
      h = (h ^ w) * kMul;
      h ^= h >> 29;
    }
    std::memcpy(&w, last, 8);  // overlaps the previous word unless n is a multiple of 8
  } else if (n >= 4) {
    std::uint32_t lo, hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + n - 4, 4);
    w = lo | (static_cast<std::uint64_t>(hi) << 32);
  } else if (n != 0) {
    const auto* b = reinterpret_cast<const unsigned char*>(p);
    w = b[0] | (static_cast<std::uint64_t>(b[n / 2]) << 8) | (static_cast<std::uint64_t>(b[n - 1]) << 16);
  }
  h = (h ^ w) * kMul;
  h ^= h >> 32;
  h *= 0xD6E8FEB86659FD93ULL;
  h ^= h >> 32;
  return h;
}

// Tag of the constructors that make a placeholder: it holds and allocates nothing, and is replaced
// before any use.
struct Unallocated {};

class StringIndex {
 public:
  StringIndex() { offsets_.append(&kZero, sizeof kZero); }
  explicit StringIndex(Unallocated) {}

  std::size_t size() const { return count_; }
  std::uint64_t value_bytes() const { return values_.size(); }
  // Bytes the index holds allocated, used or not.
  std::size_t reserved_bytes() const {
    return offsets_.capacity() + values_.capacity() + slots_.capacity() * sizeof(std::uint64_t);
  }

  // The number of `text`, or -1 when it is not in the set.
  std::int64_t find(std::string_view text) const {
    if (slots_.empty()) return -1;
    const std::uint64_t h = hash_bytes(text.data(), text.size());
    const std::uint64_t tag = h & 0xFFFF'FFFF'0000'0000ULL;
    for (std::size_t i = static_cast<std::size_t>(h) & mask_;; i = (i + 1) & mask_) {
      const std::uint64_t slot = slots_[i];
      if (slot == 0) return -1;
      if ((slot & 0xFFFF'FFFF'0000'0000ULL) != tag) continue;
      const auto number = static_cast<std::uint32_t>(slot) - 1;
      const std::string_view known = at(number);
      if (known.size() == text.size() && equal_bytes(known.data(), text.data(), text.size())) return number;
    }
  }

  // The number of `text`, added when new. Returns -1 when the value bytes would pass 2^31 - 1.
  std::int64_t find_or_insert(std::string_view text) {
    if (slots_.empty()) rehash(64);
    const std::uint64_t h = hash_bytes(text.data(), text.size());
    const std::uint64_t tag = h & 0xFFFF'FFFF'0000'0000ULL;
    std::size_t i = static_cast<std::size_t>(h) & mask_;
    for (;;) {
      const std::uint64_t slot = slots_[i];
      if (slot == 0) break;
      if ((slot & 0xFFFF'FFFF'0000'0000ULL) == tag) {
        const auto number = static_cast<std::uint32_t>(slot) - 1;
        const std::string_view known = at(number);
        if (known.size() == text.size() && equal_bytes(known.data(), text.data(), text.size())) return number;
      }
      i = (i + 1) & mask_;
    }
    if (values_.size() + text.size() > 0x7FFF'FFFFu) return -1;
    const auto number = static_cast<std::uint32_t>(count_);
    values_.append(text.data(), text.size());
    const auto end = static_cast<std::int32_t>(values_.size());
    offsets_.append(&end, sizeof end);
    slots_[i] = tag | (number + 1);
    if (++count_ * 2 > slots_.size()) rehash(slots_.size() * 2);
    return number;
  }

  std::string_view at(std::uint32_t number) const {
    const auto* off = offsets_.as<std::int32_t>();
    return {reinterpret_cast<const char*>(values_.data()) + off[number],
            static_cast<std::size_t>(off[number + 1] - off[number])};
  }

  // The values as a Utf8 array without nulls; the index is empty afterwards.
  std::shared_ptr<const Array> finish();

 private:
  static constexpr std::int32_t kZero = 0;

  void rehash(std::size_t slot_count);

  Buffer offsets_;
  Buffer values_;
  std::vector<std::uint64_t> slots_;  // 0 empty, else (hash high half << 32) | (number + 1)
  std::size_t mask_ = 0;
  std::size_t count_ = 0;
};

}  // namespace corv::fcsv::detail
