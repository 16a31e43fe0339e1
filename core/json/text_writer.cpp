#include "core/json/text_writer.h"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

#include "core/json/float_text.h"
#include "core/json/utf8.h"
#include "core/json/write.h"

namespace corv::json::detail {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Per byte: 0 copied as it is, 1 escaped, 2 the start (or a stray part) of a non-ASCII sequence.
constexpr std::array<unsigned char, 256> kByteClass = [] {
  std::array<unsigned char, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = 1;
  table['"'] = 1;
  table['\\'] = 1;
  for (int c = 0x80; c < 0x100; ++c) table[c] = 2;
  return table;
}();

// Writes the escape of ASCII byte `c` (one of class 1) at `p`; returns the end.
char* write_escape(char* p, unsigned char c) {
  *p++ = '\\';
  switch (c) {
    case '"': *p++ = '"'; break;
    case '\\': *p++ = '\\'; break;
    case '\b': *p++ = 'b'; break;
    case '\t': *p++ = 't'; break;
    case '\n': *p++ = 'n'; break;
    case '\f': *p++ = 'f'; break;
    case '\r': *p++ = 'r'; break;
    default:
      std::memcpy(p, "u00", 3);
      p[3] = kHex[c >> 4];
      p[4] = kHex[c & 0xF];
      p += 5;
  }
  return p;
}

}  // namespace

namespace {

// Buffers of many megabytes come fresh from the kernel on every answer; asking for huge pages
// before the first byte is written takes one page fault per 2 MiB instead of one per 4 KiB. Where
// the kernel offers none, the advice is ignored and nothing changes.
void advise_huge_pages(char* p, std::size_t count) {
  constexpr std::size_t kHuge = std::size_t{2} << 20;
  if (count < 4 * kHuge) return;
  const auto begin = (reinterpret_cast<std::uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(p) + count) & ~(kHuge - 1);
  if (end > begin) (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace

}  // namespace corv::json::detail

namespace corv::json {

void reserve_room(std::string& out, std::size_t extra) {
  if (out.capacity() - out.size() >= extra) return;
  std::string bigger;
  bigger.reserve(std::max(out.capacity() * 2, out.size() + extra));
  detail::advise_huge_pages(bigger.data(), bigger.capacity());
  bigger.append(out);
  out = std::move(bigger);
}

}  // namespace corv::json

namespace corv::json::detail {

// Growth leaves the new bytes unwritten (no zero fill) and copies only the size_ bytes written.
void TextBuffer::grow(std::size_t n) {
  const std::size_t capacity = std::max(out_.size() * 2, size_ + n);
  std::string bigger;
  bigger.resize_and_overwrite(capacity, [this](char* p, std::size_t count) {
    advise_huge_pages(p, count);
    if (size_ != 0) std::memcpy(p, out_.data(), size_);
    return count;
  });
  out_ = std::move(bigger);
}

namespace {

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHigh = 0x8080808080808080ULL;

// Whether none of the eight bytes of `w` needs care: no control character, quote, backslash or
// non-ASCII byte. (Each test is exact for "some byte", which is all that is asked.)
bool plain_word(std::uint64_t w) {
  const std::uint64_t below_space = (w - kOnes * 0x20) & ~w;
  const std::uint64_t q = w ^ (kOnes * '"');
  const std::uint64_t b = w ^ (kOnes * '\\');
  const std::uint64_t quote = (q - kOnes) & ~q;
  const std::uint64_t backslash = (b - kOnes) & ~b;
  return ((below_space | quote | backslash | w) & kHigh) == 0;
}

}  // namespace

void TextBuffer::quoted(std::string_view utf8) {
  // Worst case: every byte escaped as \u00XX; an ill-formed byte becomes three (U+FFFD).
  char* const begin = room(utf8.size() * 6 + 2);
  char* p = begin;
  *p++ = '"';
  const auto* s = reinterpret_cast<const unsigned char*>(utf8.data());
  const std::size_t n = utf8.size();
  std::size_t i = 0;
  while (i < n) {
    if (n - i >= 8) {  // eight plain bytes copied at once
      std::uint64_t w;
      std::memcpy(&w, s + i, 8);
      if (plain_word(w)) {
        std::memcpy(p, &w, 8);
        p += 8;
        i += 8;
        continue;
      }
    }
    if (kByteClass[s[i]] == 0) {
      *p++ = static_cast<char>(s[i++]);
      continue;
    }
    if (kByteClass[s[i]] == 1) {
      p = write_escape(p, s[i]);
      ++i;
      continue;
    }
    char32_t cp;
    if (const std::size_t length = utf8_sequence(utf8, i, cp); length != 0) {
      std::memcpy(p, s + i, length);
      p += length;
      i += length;
      continue;
    }
    std::memcpy(p, "\xEF\xBF\xBD", 3);  // U+FFFD for each maximal ill-formed subpart
    p += 3;
    i += ill_formed_length(utf8, i);
  }
  *p++ = '"';
  size_ += static_cast<std::size_t>(p - begin);
}

void TextBuffer::floating(double value) {
  if (!std::isfinite(value)) return put("null", 4);
  end_at(write_float_text(room(kFloatTextMax), value, true));
}

void TextBuffer::compact(const Value& value) {
  switch (value.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
    case Value::value_t::binary: return put("null", 4);
    case Value::value_t::boolean: return value.get<bool>() ? put("true", 4) : put("false", 5);
    case Value::value_t::number_integer: return integer(value.get<std::int64_t>());
    case Value::value_t::number_unsigned: return integer(value.get<std::uint64_t>());
    case Value::value_t::number_float: return floating(value.get<double>());
    case Value::value_t::string: return quoted(value.get_ref<const std::string&>());
    case Value::value_t::object: {
      put('{');
      bool first = true;
      for (const auto& [name, member] : value.get_ref<const Value::object_t&>()) {
        if (!first) put(',');
        first = false;
        quoted(name);
        put(':');
        compact(member);
      }
      return put('}');
    }
    case Value::value_t::array: {
      put('[');
      bool first = true;
      for (const auto& element : value.get_ref<const Value::array_t&>()) {
        if (!first) put(',');
        first = false;
        compact(element);
      }
      return put(']');
    }
  }
}

// A free value goes through the writer's own steps, so it gets the same layout and fast paths.
void TextWriter::value(const Value& value) {
  if (!pretty_) {
    before_value();
    return text_.compact(value);
  }
  switch (value.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
    case Value::value_t::binary: return null();
    case Value::value_t::boolean: return boolean(value.get<bool>());
    case Value::value_t::number_integer: return signed_integer(value.get<std::int64_t>());
    case Value::value_t::number_unsigned: return unsigned_integer(value.get<std::uint64_t>());
    case Value::value_t::number_float: return floating(value.get<double>());
    case Value::value_t::string: return string(value.get_ref<const std::string&>());
    case Value::value_t::object:
      begin_object();
      for (const auto& [name, member] : value.get_ref<const Value::object_t&>()) {
        key(name);
        this->value(member);
      }
      return end_object();
    case Value::value_t::array:
      begin_array();
      for (const auto& element : value.get_ref<const Value::array_t&>()) this->value(element);
      return end_array();
  }
}

}  // namespace corv::json::detail
