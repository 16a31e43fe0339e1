#pragma once

// Strict JSON text reader: text in, `Value` out.
//
// Grammar: RFC 8259 JSON, one value per document. Only space, tab, line feed and carriage return are
// whitespace; after the value only whitespace may follow ("trailing characters"). Arrays and objects
// nest at most 127 levels: an array or object at the 128th level fails with "recursion limit
// exceeded". The input must be UTF-8: raw bytes inside a string that are not well-formed UTF-8 fail
// with "invalid unicode code point" (positioned after the string's closing quote); stray bytes outside
// strings are ordinary syntax errors.
//
// Numbers keep one of three kinds: without fraction and exponent a number is an unsigned integer
// (no minus sign, fits in 64 bits) or a negative integer (minus sign, non-zero, fits in a signed
// 64-bit integer), otherwise a float; "-0" is the float -0.0, "5.0" and "1e3" are floats. A float
// beyond the 64-bit range fails with "number out of range"; one too small becomes zero.
//
// An object key given twice keeps its later value, unless `reject_duplicate_keys` is set: then the
// first repeated key fails the parse with kind `duplicate_key`.
//
// Error positions: lines count from 1 and columns count bytes from the last line feed. A failure at a
// byte the reader consumed (a wrong letter of `true`, a bad escape, a control character in a string)
// reports that byte's column; a failure found by looking at the next byte without consuming it
// (missing colon or comma, unexpected character, trailing characters) reports the column of that byte;
// at the end of the text both report the column of the last byte (0 for an empty document).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.h"

namespace corv::json {

enum class ParseErrorKind {
  syntax,         // malformed text, nesting too deep, trailing characters
  duplicate_key,  // an object holds the same key twice (only with reject_duplicate_keys)
};

struct ParseError {
  // Syntax: the reader's text, e.g. "expected `,` or `}`". Duplicate key: "duplicate object key "
  // followed by the key in double quotes, escaped as in value descriptions.
  std::string message;
  std::uint64_t line = 0;    // from 1
  std::uint64_t column = 0;  // bytes since the last line feed
  ParseErrorKind kind = ParseErrorKind::syntax;
  std::string key;  // the repeated key (unescaped), for duplicate_key

  // message + " at line L column C".
  std::string display() const;
};

struct ParseOptions {
  bool reject_duplicate_keys = false;
};

// Parses one whole document.
std::expected<Value, ParseError> parse(std::string_view text, ParseOptions options = {});

// The value of one member of a root object, as an earlier parse of a document read it: `text` is
// that value's whole text (from its first to its last byte, as MemberPlace gave it), an object or an
// array that parse read, with the same options, as the value of the root member `key`.
struct KeptMember {
  std::string_view key;
  std::string_view text;
};

// Where the value of the root member looked for lies in a text, and whether it was taken as kept.
struct MemberPlace {
  bool found = false;     // the root is an object with the member (the last of its occurrences)
  bool kept = false;      // its value's text begins with the kept text and was not read again
  std::size_t begin = 0;  // the byte offsets of its value's text: [begin, end)
  std::size_t end = 0;
};

// parse() of a document whose root object may hold, as the member `kept.key`, the value an earlier
// parse read: where that member's value text begins with `kept.text`, it is not read again and the
// member holds an empty object in the result (the caller still has what the value stood for).
// Everything else is read as parse() reads it, and a value is read the same whatever follows it, so
// whether the parse succeeds, and the text and position of its failure, are exactly parse()'s. An
// empty kept text, or one that is not an object or array, is never taken.
std::expected<Value, ParseError> parse_keeping_member(std::string_view text, ParseOptions options, KeptMember kept,
                                                      MemberPlace& place);

// The members of a root object, in the text's order, each with its decoded key and its value's whole
// text (first to last byte), for a caller that hands some values on as text unread. The text is
// checked exactly as parse() checks it, so it fails where and as parse() fails; a root that is not
// an object fails as "expected an object" at its first byte. A repeated key is listed each time.
struct MemberText {
  std::string key;
  std::string_view text;
};
std::expected<std::vector<MemberText>, ParseError> root_member_texts(std::string_view text);

}  // namespace corv::json
