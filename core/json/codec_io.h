#pragma once

// The two ends the record codec works against, and the texts of its failures.
//
// A `Source` yields one JSON value at a time, either from a parsed `Value` (no positions) or straight
// from JSON text (every failure positioned). A `Sink` receives one JSON value at a time and either
// builds a `Value` (object keys end up in ascending byte order) or writes pretty/compact text (keys in
// the order they are given). The generic decoders and encoders of codec.h are written once against
// these interfaces; a hand-written `Codec<T>` (see codec.h) uses them the same way.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/json/value.h"

namespace corv::json {

struct DecodeError {
  std::string message;
  std::uint64_t line = 0;  // 0: no position (decoded from a parsed value)
  std::uint64_t column = 0;

  // The message, followed by " at line L column C" when the failure has a position.
  std::string display() const;
};

struct WriteError {
  std::string message;  // e.g. "path contains invalid UTF-8 characters"
};

using DecodeStatus = std::expected<void, DecodeError>;

// What the next value looks like before it is read.
enum class Shape { null, boolean, number, string, array, object };

// A value as the decoder meets it: a scalar with its content, or the kind of a container that has
// not been entered.
struct Scalar {
  enum class Kind { null, boolean, unsigned_integer, negative_integer, floating, string, array, object };
  Kind kind = Kind::null;
  bool boolean = false;
  std::uint64_t u = 0;  // unsigned_integer
  std::int64_t i = 0;   // negative_integer (always below zero)
  double f = 0.0;       // floating
  std::string text;     // string
};

// The tag of an enumeration value: a bare text names a variant without payload; an object with one
// member names the variant by its key and holds the payload as the member's value.
struct EnumTag {
  std::string name;
  bool has_payload = false;
};

// The decoder's view of its input. Every failing step returns an error that is already positioned
// (text) or carries no position (value). Failures the decoder itself detects are created without a
// position and passed through fix(), which positions them where the reader stands.
class Source {
 public:
  virtual ~Source() = default;

  // The shape of the next value; nothing is consumed.
  virtual std::expected<Shape, DecodeError> peek() = 0;
  // Consumes the next value when it is a scalar; an array or object is reported by kind only and stays.
  virtual std::expected<Scalar, DecodeError> next_scalar() = 0;

  // Objects: begin_object() when peek() gave Shape::object; next_key() until it gives nullopt; after
  // each key, begin_member() and then either a decode of the member's value or skip_value();
  // end_object() closes (also after a failure, to position it: see fix()).
  virtual DecodeStatus begin_object() = 0;
  virtual std::expected<std::optional<std::string>, DecodeError> next_key() = 0;
  virtual DecodeStatus begin_member() = 0;
  virtual DecodeStatus skip_value() = 0;
  virtual DecodeStatus end_object() = 0;

  // Arrays: begin_array() when peek() gave Shape::array; next_element() before each element;
  // end_array() after the last element read. From a value, elements left unread fail there with
  // "invalid length N, expected fewer elements in array"; from text, with "trailing characters" or
  // "trailing comma".
  virtual DecodeStatus begin_array() = 0;
  virtual std::expected<bool, DecodeError> next_element() = 0;
  virtual DecodeStatus end_array() = 0;

  // Enumerations: a text, or an object with exactly one member ("map with a single key"); anything
  // else fails with "string or map". With a payload, call begin_member() before reading it and
  // end_enum() after.
  virtual std::expected<EnumTag, DecodeError> begin_enum() = 0;
  virtual DecodeStatus end_enum(const EnumTag& tag) = 0;

  // The next value whole, as a free JSON value.
  virtual std::expected<Value, DecodeError> read_value() = 0;

  // Gives an unpositioned failure the reader's current position (text only).
  virtual DecodeError fix(DecodeError error) const = 0;

  // fix() of a new failure with `message`, ready to return.
  std::unexpected<DecodeError> fail(std::string message) const { return std::unexpected(fix({std::move(message)})); }
};

// Receives a document value by value. Floats that are NaN or infinite are written as null. A failure
// (fail()) keeps the first message; the owner of the sink drops its output when failed() is set.
class Sink {
 public:
  virtual ~Sink() = default;

  virtual void null() = 0;
  virtual void boolean(bool value) = 0;
  virtual void unsigned_integer(std::uint64_t value) = 0;
  virtual void signed_integer(std::int64_t value) = 0;
  virtual void floating(double value) = 0;
  virtual void string(std::string_view utf8) = 0;
  virtual void value(const Value& value) = 0;

  // Objects: key() before each member's value. Arrays: one value per element.
  virtual void begin_object() = 0;
  virtual void key(std::string_view utf8) = 0;
  virtual void end_object() = 0;
  virtual void begin_array() = 0;
  virtual void end_array() = 0;

  void fail(std::string message) {
    if (!error_) error_ = WriteError{std::move(message)};
  }
  bool failed() const { return error_.has_value(); }
  const std::optional<WriteError>& error() const { return error_; }

 private:
  std::optional<WriteError> error_;
};

// The failure texts shared by every decoder.
namespace messages {

// "null", "boolean `true`", "integer `-1`", "floating point `5.0`", "string \"a\\\"b\"", "sequence", "map".
std::string describe(const Scalar& found);
// Shortest round-trip text with a fraction or an exponent: "5.0", "0.25", "1e21", "1.5e-7".
std::string describe_float(double value);
// `a`; `a` or `b`; one of `a`, `b`, `c`.
std::string name_list(std::span<const std::string_view> names);

std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(std::uint64_t length, std::string_view expected);
std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);
std::string unknown_field(std::string_view key, std::span<const std::string_view> names);
std::string unknown_variant(std::string_view name, std::span<const std::string_view> names);
// "struct Name with N elements" ("element" for one).
std::string struct_length(std::string_view record_name, std::size_t fields);

inline constexpr std::string_view kSingleKeyMap = "map with a single key";
inline constexpr std::string_view kStringOrMap = "string or map";
inline constexpr std::string_view kFewerElements = "fewer elements in array";
inline constexpr std::string_view kInvalidPath = "path contains invalid UTF-8 characters";

}  // namespace messages

}  // namespace corv::json
