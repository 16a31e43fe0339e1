/*
 * Adapts the byte-level reader to the decoder's source interface: a step looks at the next byte,
 * lets the reader consume what it needs and turns a parse failure into a decode failure. An object
 * is read as begin_object, then next_key, begin_member and a value until no key is left, then
 * end_object; arrays follow the same pattern without keys. A stack of flags, one entry per array
 * or object opened through these steps, tells the reader whether a separating comma is due. Enums
 * reuse the object steps, with a bare string as the form without payload.
 */
#pragma once

// Internal to core/json: the text route of the record decoder.

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/json/codec_io.h"
#include "core/json/text_reader.h"

namespace corv::json::detail {

// Keeps the reader's line and column, so fix() leaves a parse error that has a nonzero line where
// it is.
inline DecodeError from_parse(ParseError e) { return DecodeError{std::move(e.message), e.line, e.column}; }

// The void case needs its own branch because there is no value to dereference.
template <class T>
inline std::expected<T, DecodeError> lift(std::expected<T, ParseError> r) {
  if (!r) return std::unexpected(from_parse(std::move(r.error())));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

// Takes an int so that kEnd (-1) can be passed directly and simply answers false. A leading '+' or
// '.' starts no number.
inline bool starts_number(int c) { return c == '-' || (c >= '0' && c <= '9'); }

// Reads JSON text in one pass. Keys are met in document order; every failure carries a position.
// from_slice calls it through its own type (it is final), so the generic decoders' steps are direct
// calls; through Source& it is the reference route (decode_text), which must decide alike.
class TextSource final : public Source {
 public:
  explicit TextSource(std::string_view text) : reader_(text) {}

  // Judges by the first byte alone: "nul" is reported as null here and fails only when next_scalar
  // reads the rest. Whitespace is consumed, so the value's first byte is the reader's next byte
  // afterwards.
  std::expected<Shape, DecodeError> peek() override {
    switch (const int c = reader_.peek_ws()) {
      case kEnd: return std::unexpected(from_parse(reader_.peek_error("EOF while parsing a value")));
      case 'n': return Shape::null;
      case 't':
      case 'f': return Shape::boolean;
      case '"': return Shape::string;
      case '[': return Shape::array;
      case '{': return Shape::object;
      default:
        if (starts_number(c)) return Shape::number;
        return std::unexpected(from_parse(reader_.peek_error("expected value")));
    }
  }

  std::expected<Scalar, DecodeError> next_scalar() override {
    auto shape = peek();
    if (!shape) return std::unexpected(shape.error());
    Scalar s;
    using K = Scalar::Kind;
    switch (*shape) {
      case Shape::null:
      case Shape::boolean: {
        // The first byte is kept before it is eaten, since it selects both the remaining letters
        // and the result: for "true", 't' is eaten, "rue" is matched and boolean becomes true.
        const int c = reader_.peek();
        reader_.eat();
        if (auto r = reader_.read_ident(c == 'n' ? "ull" : c == 't' ? "rue" : "alse"); !r) {
          return std::unexpected(from_parse(r.error()));
        }
        s.kind = c == 'n' ? K::null : K::boolean;
        s.boolean = c == 't';
        return s;
      }
      case Shape::string:
        if (auto r = reader_.read_string(s.text); !r) return std::unexpected(from_parse(r.error()));
        s.kind = K::string;
        return s;
      case Shape::number: {
        auto n = reader_.read_number();
        if (!n) return std::unexpected(from_parse(n.error()));
        switch (n->kind) {
          case Number::Kind::unsigned_integer: s.kind = K::unsigned_integer, s.u = n->u; break;
          case Number::Kind::negative_integer: s.kind = K::negative_integer, s.i = n->i; break;
          case Number::Kind::floating: s.kind = K::floating, s.f = n->f; break;
        }
        return s;
      }
      // Only the kind is reported for containers; the bracket stays unread, so begin_array or
      // begin_object can still follow.
      case Shape::array: s.kind = K::array; return s;
      case Shape::object: s.kind = K::object; return s;
    }
    return s;
  }

  DecodeStatus begin_object() override {
    // enter() expects the bracket as the very next byte, so whitespace has to go first. The flag
    // is pushed only after enter() succeeds, which keeps a failed opening off the stack.
    reader_.peek_ws();
    if (auto r = reader_.enter(); !r) return lift(r);
    first_.push_back(true);
    return {};
  }

  std::expected<std::optional<std::string>, DecodeError> next_key() override {
    auto key = next_key_view();
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) return std::nullopt;
    // Copies the key because the view may point into scratch_, which a later escaped key
    // overwrites.
    return std::string(**key);
  }

  // next_key() without a copy: the key is valid until the next step of the source.
  std::expected<std::optional<std::string_view>, DecodeError> next_key_view() {
    if (first_.empty()) return fail("codec read without an open object");
    // The reader wants a bool reference while the stack holds bytes, so the flag is copied out and
    // written back. In {"a":1,"b":2} it is true before "a" and false before "b", where the comma
    // is required.
    bool first = first_.back() != 0;
    auto more = reader_.next_key(first);
    first_.back() = first;
    if (!more) return std::unexpected(from_parse(more.error()));
    if (!*more) return std::nullopt;
    auto key = reader_.read_string_view(scratch_);
    if (!key) return std::unexpected(from_parse(std::move(key.error())));
    return *key;
  }

  DecodeStatus begin_member() override { return lift(reader_.object_colon()); }
  DecodeStatus skip_value() override { return lift(reader_.skip_value()); }

  DecodeStatus end_object() override {
    // Drops this level's flag so that the enclosing container's flag is on top again; the reader
    // leaves its own nesting level in the call below. The guard avoids popping an empty stack.
    if (!first_.empty()) first_.pop_back();
    return lift(reader_.end_object());
  }

  DecodeStatus begin_array() override {
    reader_.peek_ws();
    if (auto r = reader_.enter(); !r) return lift(r);
    first_.push_back(true);
    return {};
  }

  std::expected<bool, DecodeError> next_element() override {
    if (first_.empty()) return fail("codec read without an open array");
    bool first = first_.back() != 0;
    auto more = reader_.next_element(first);
    first_.back() = first;
    if (!more) return std::unexpected(from_parse(std::move(more.error())));
    return *more;
  }

  DecodeStatus end_array() override {
    if (!first_.empty()) first_.pop_back();
    return lift(reader_.end_array());
  }

  // Accepts a string, or an object whose first key is the name. In the object form the object
  // stays open on return with the colon unread: begin_member, the payload and end_enum must
  // follow.
  std::expected<EnumTag, DecodeError> begin_enum() override {
    auto shape = peek();
    if (!shape) return std::unexpected(shape.error());
    if (*shape == Shape::string) {
      EnumTag tag;
      if (auto r = reader_.read_string(tag.name); !r) return std::unexpected(from_parse(r.error()));
      return tag;
    }
    if (*shape != Shape::object) {
      // The value is read so that the message can describe it; a malformed one such as "tru"
      // therefore gives its parse error instead of the type error.
      auto found = next_scalar();
      if (!found) return std::unexpected(found.error());
      return fail(messages::invalid_type(messages::describe(*found), messages::kStringOrMap));
    }
    if (auto r = begin_object(); !r) return std::unexpected(r.error());
    auto key = next_key();
    if (!key) return std::unexpected(key.error());
    if (!*key) {
      // An empty object is closed before it is refused, so a fault at its closing bracket is
      // reported first.
      if (auto r = end_object(); !r) return std::unexpected(r.error());
      return fail(messages::invalid_value("map", messages::kSingleKeyMap));
    }
    return EnumTag{std::move(**key), true};
  }

  DecodeStatus end_enum(const EnumTag& tag) override {
    if (!tag.has_payload) return {};
    // A comma after the payload means a second key, as in {"A":1,"B":2}. Testing for it here gives
    // the single-key message instead of whatever the reader would say about a missing bracket.
    if (reader_.peek_ws() == ',') return fail(messages::invalid_value("map", messages::kSingleKeyMap));
    return end_object();
  }

  std::expected<Value, DecodeError> read_value() override {
    Value v;
    // Passing false means repeated keys are not rejected in free values.
    if (auto r = reader_.read_value(v, false); !r) return std::unexpected(from_parse(r.error()));
    return v;
  }

  DecodeError fix(DecodeError error) const override {
    if (error.line == 0) reader_.position(error.line, error.column);
    return error;
  }

  DecodeStatus finish() { return lift(reader_.finish()); }

  // A number read straight (a value); anything else is left unread (none).
  std::expected<std::optional<Number>, DecodeError> take_number() {
    // Whitespace is skipped even when the answer is none, which is harmless to the steps that
    // follow because JSON ignores it there.
    if (!starts_number(reader_.peek_ws())) return std::nullopt;
    auto n = reader_.read_number();
    if (!n) return std::unexpected(from_parse(std::move(n.error())));
    return *n;
  }

  // Where the reader stands and how long the text is, for sizing containers ahead.
  std::size_t offset() const { return reader_.offset(); }
  std::size_t text_size() const { return reader_.size(); }

  // A string read straight into `out` (true); anything else is left unread (false).
  std::expected<bool, DecodeError> take_string(std::string& out) {
    if (reader_.peek_ws() != '"') return false;
    if (auto r = reader_.read_string(out); !r) return std::unexpected(from_parse(r.error()));
    return true;
  }

 private:
  TextReader reader_;
  std::vector<unsigned char> first_;  // per open array/object: no element/member read yet
  std::string scratch_;               // a key that holds escapes, decoded
};

}  // namespace corv::json::detail
