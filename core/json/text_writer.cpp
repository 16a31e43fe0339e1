#include "core/json/text_writer.h"

#include <algorithm>
#include <array>
#include <cmath>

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

// Growth leaves the new bytes unwritten (no zero fill); only the first size_ bytes are ever read.
void TextWriter::grow(std::size_t n) {
  const std::size_t capacity = std::max(out_.size() * 2, size_ + n);
  out_.resize_and_overwrite(capacity, [](char*, std::size_t count) { return count; });
}

void TextWriter::quoted(std::string_view utf8) {
  // Worst case: every byte escaped as \u00XX; an ill-formed byte becomes three (U+FFFD).
  char* const begin = room(utf8.size() * 6 + 2);
  char* p = begin;
  *p++ = '"';
  const auto* s = reinterpret_cast<const unsigned char*>(utf8.data());
  const std::size_t n = utf8.size();
  std::size_t i = 0;
  while (i < n) {
    std::size_t run = i;
    while (run < n && kByteClass[s[run]] == 0) ++run;
    std::memcpy(p, s + i, run - i);
    p += run - i;
    i = run;
    if (i == n) break;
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

void TextWriter::floating(double value) {
  before_value();
  if (!std::isfinite(value)) return put("null", 4);
  char* p = room(kFloatTextMax);
  size_ = static_cast<std::size_t>(write_float_text(p, value, true) - out_.data());
}

// A free value goes through the writer's own steps, so it gets the same layout and fast paths.
void TextWriter::value(const Value& value) {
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
