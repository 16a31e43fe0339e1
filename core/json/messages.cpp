/*
 * Builds the texts of decode failures as plain strings, without access to the reader. describe()
 * turns a found scalar or container kind into a phrase, which invalid_type() and invalid_value()
 * set beside what was expected. name_list() ends the messages about unknown names. The position
 * stays apart in DecodeError and joins the text only in display().
 */
#include <cmath>

#include "core/json/codec_io.h"
#include "core/json/float_text.h"
#include "core/json/text_reader.h"

namespace corv::json {

std::string DecodeError::display() const {
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

namespace messages {
namespace {

// The name is copied as it is: a backtick or control character inside it is not escaped, unlike in
// debug_quote().
std::string quoted_name(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  out += '`';
  out += name;
  out += '`';
  return out;
}

}  // namespace

std::string describe_float(double value) {
  // NaN and the infinities are answered first because append_float_text() takes finite values
  // only.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  std::string out;
  detail::append_float_text(out, value, false);
  return out;
}

std::string describe(const Scalar& found) {
  using Kind = Scalar::Kind;
  switch (found.kind) {
    case Kind::null: return "null";
    case Kind::boolean: return found.boolean ? "boolean `true`" : "boolean `false`";
    case Kind::unsigned_integer: return "integer " + quoted_name(std::to_string(found.u));
    case Kind::negative_integer: return "integer " + quoted_name(std::to_string(found.i));
    case Kind::floating: return "floating point " + quoted_name(describe_float(found.f));
    // A found string is arbitrary input, so it is escaped: a line break in it shows as \n and the
    // message stays on one line.
    case Kind::string: return "string " + detail::debug_quote(found.text);
    case Kind::array: return "sequence";
    case Kind::object: return "map";
  }
  // Reached only if kind holds a value outside the enumeration, as every named kind returns above.
  return "null";
}

// An empty list would give "one of " with nothing after it, so unknown_field() and
// unknown_variant() handle that case before calling.
std::string name_list(std::span<const std::string_view> names) {
  if (names.size() == 1) return quoted_name(names[0]);
  if (names.size() == 2) return quoted_name(names[0]) + " or " + quoted_name(names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += quoted_name(names[i]);
  }
  return out;
}

std::string invalid_type(std::string_view found, std::string_view expected) {
  return "invalid type: " + std::string(found) + ", expected " + std::string(expected);
}

std::string invalid_value(std::string_view found, std::string_view expected) {
  return "invalid value: " + std::string(found) + ", expected " + std::string(expected);
}

std::string invalid_length(std::uint64_t length, std::string_view expected) {
  return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

std::string missing_field(std::string_view name) { return "missing field " + quoted_name(name); }

std::string duplicate_field(std::string_view name) { return "duplicate field " + quoted_name(name); }

std::string unknown_field(std::string_view key, std::span<const std::string_view> names) {
  if (names.empty()) return "unknown field " + quoted_name(key) + ", there are no fields";
  return "unknown field " + quoted_name(key) + ", expected " + name_list(names);
}

std::string unknown_variant(std::string_view name, std::span<const std::string_view> names) {
  if (names.empty()) return "unknown variant " + quoted_name(name) + ", there are no variants";
  return "unknown variant " + quoted_name(name) + ", expected " + name_list(names);
}

// Serves as the expected part of a message: with invalid_length(), 2 found of 3 fields in a record
// named Point reads "invalid length 2, expected struct Point with 3 elements".
std::string struct_length(std::string_view record_name, std::size_t fields) {
  return "struct " + std::string(record_name) + " with " + std::to_string(fields) +
         (fields == 1 ? " element" : " elements");
}

}  // namespace messages
}  // namespace corv::json
