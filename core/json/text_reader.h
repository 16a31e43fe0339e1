#pragma once

// Internal to core/json: the byte-level JSON reader shared by `parse` and the text route of the record
// decoder. Every step reports failures with the texts and positions described in parse.h.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/json/parse.h"
#include "core/json/value.h"

namespace corv::json::detail {

// A number as written in the text, in its kind.
struct Number {
  enum class Kind { unsigned_integer, negative_integer, floating } kind = Kind::unsigned_integer;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0.0;
};

inline constexpr int kEnd = -1;        // peek result at the end of the text
inline constexpr int kMaxDepth = 127;  // arrays and objects nested deeper fail

class TextReader {
 public:
  using Result = std::expected<void, ParseError>;

  explicit TextReader(std::string_view text) : text_(text) {}

  // The next byte, or kEnd; nothing is consumed.
  int peek() const { return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : kEnd; }
  // Skips whitespace, then peeks.
  int peek_ws() {
    if (pos_ < text_.size() && static_cast<unsigned char>(text_[pos_]) > ' ') return static_cast<unsigned char>(text_[pos_]);
    return skip_ws();
  }
  void eat() { ++pos_; }

  // A failure positioned at the last consumed byte / at the next byte.
  ParseError error(std::string_view message) const;
  ParseError peek_error(std::string_view message) const;
  // The byte offset of the next byte, and the length of the whole text.
  std::size_t offset() const { return pos_; }
  std::size_t size() const { return text_.size(); }
  // Line and column of the last consumed byte.
  void position(std::uint64_t& line, std::uint64_t& column) const { locate(pos_, line, column); }

  // Opening an array or object whose bracket is the next byte (not yet consumed): checks the nesting
  // limit and consumes the bracket. Every successful enter() is paired with one leave().
  Result enter();
  void leave() { --depth_; }

  // A string whose opening quote is the next byte; the decoded text replaces `out`.
  Result read_string(std::string& out);
  // The same string as read_string gives, as a view: into the text when it holds no escape, else
  // into `scratch` (which then holds the decoded text). Fails exactly as read_string does.
  std::expected<std::string_view, ParseError> read_string_view(std::string& scratch);
  // A number whose first byte ('-' or a digit) is the next byte.
  std::expected<Number, ParseError> read_number();
  // The literal whose first byte was just consumed; `rest` is the remainder ("ull" for null).
  Result read_ident(std::string_view rest);

  // Inside an array: whether another element follows (a separating comma is consumed). `first`
  // is true before the first element and is cleared here.
  std::expected<bool, ParseError> next_element(bool& first);
  // Inside an object: whether another member follows; when it does, its key's quote is the next byte.
  std::expected<bool, ParseError> next_key(bool& first);
  Result object_colon();
  // After the last element/member has been read: consumes the closing bracket (and leaves the level).
  Result end_array();
  Result end_object();

  // One whole value, built into `out` / checked and dropped.
  Result read_value(Value& out, bool reject_duplicate_keys);
  Result skip_value();

  // The document is complete: only whitespace may follow.
  Result finish();

  // From now on the value of the root object's member `kept.key` is taken as kept where its text
  // begins with `kept.text`, and its place is noted in `place` (parse_keeping_member, parse.h).
  void keep_member(KeptMember kept, MemberPlace& place) {
    kept_ = kept;
    kept_place_ = &place;
  }

 private:
  template <bool Build>
  Result kept_member(Value* out, bool reject_duplicate_keys);
  template <bool Build>
  Result value(Value* out, bool reject_duplicate_keys);
  template <bool Build>
  Result array(Value* out, bool reject_duplicate_keys);
  template <bool Build>
  Result object(Value* out, bool reject_duplicate_keys);
  Result escape(std::string& out);
  Result unicode_escape(std::string& out);
  std::expected<std::uint16_t, ParseError> hex4();
  void locate(std::size_t index, std::uint64_t& line, std::uint64_t& column) const;
  int skip_ws();

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  KeptMember kept_;
  MemberPlace* kept_place_ = nullptr;  // set by keep_member
};

// `text` in double quotes with '"', '\\' and non-printing characters escaped (\n, \t, \r, \0,
// otherwise \u{hex}), as value descriptions and duplicate-key messages show texts.
std::string debug_quote(std::string_view text);

}  // namespace corv::json::detail
