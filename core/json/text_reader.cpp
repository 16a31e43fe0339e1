/*
 * Walks JSON text with one cursor, pos_, and either builds a Value tree or only checks the text.
 * value() picks a reader by the next byte that is not whitespace; array() and object() call it
 * again for their contents, with enter() counting the depth. Failures are returned rather than
 * thrown, and their line and column come from pos_ at that moment, so where the cursor stands when
 * an error is made is part of the result. The scans that take eight bytes at once need the first
 * text byte to be the lowest in the word, as on little-endian machines.
 */
#include "core/json/text_reader.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

#include "core/json/decimal_text.h"
#include "core/json/parse_depth.h"
#include "core/json/utf8.h"

namespace corv::json::detail {
namespace {

// The nesting limit of the readers on this thread: kMaxDepth, unless parse_with_depth_limit is running.
thread_local int depth_limit = kMaxDepth;

constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kInvalidNumber = "invalid number";

// Unlike std::isdigit this accepts any int, so a char with a negative value is simply not a digit.
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// kOnes times a byte value repeats that value in all eight bytes of a word. kHigh keeps the top
// bit of each byte, which is where the scan below leaves its marks.
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHigh = 0x8080808080808080ULL;

// The end of the plain run of string bytes from `i`: the first quote, backslash or control character,
// or `size`. `high` collects the run's bytes' top bits (non-ASCII text is checked apart).
std::size_t plain_run_end(const unsigned char* bytes, std::size_t i, std::size_t size, std::uint64_t& high) {
  // The subtraction is unsigned, so `i` must not be past `size` on entry.
  while (size - i >= 8) {
    std::uint64_t w;
    // Copied, not cast, because the text may start at any alignment.
    std::memcpy(&w, bytes + i, 8);
    // The XOR turns a quote into a zero byte, and the next line does so for a backslash, so one
    // test for zero bytes serves both.
    const std::uint64_t q = w ^ (kOnes * '"');
    const std::uint64_t b = w ^ (kOnes * '\\');
    // Exact at the lowest flagged byte: a borrow only runs upwards from a true match.
    const std::uint64_t special = (((w - kOnes * 0x20) & ~w) | ((q - kOnes) & ~q) | ((b - kOnes) & ~b)) & kHigh;
    if (special == 0) {
      high |= w;
      i += 8;
      continue;
    }
    // In `abc"defg` the quote is byte 3 and its mark is bit 31, so 31 / 8 = 3 bytes come before
    // it. The mask keeps just those three, so that a non-ASCII byte behind the quote does not
    // count towards this run.
    const int before = std::countr_zero(special) / 8;
    if (before != 0) high |= w & ((std::uint64_t{1} << (8 * before)) - 1);
    return i + static_cast<std::size_t>(before);
  }
  // Fewer than eight bytes are left, and loading a whole word would read past the text.
  for (; i < size; ++i) {
    const unsigned char c = bytes[i];
    if (c == '"' || c == '\\' || c < 0x20) break;
    high |= c;
  }
  return i;
}

// Takes the digits from `p` into `mantissa` (wrapping past 19 digits; the caller counts them);
// returns how many there were.
std::size_t take_digits(const char* base, std::size_t& p, std::size_t size, std::uint64_t& mantissa) {
  const std::size_t from = p;
  for (; p < size && is_digit(base[p]); ++p) mantissa = mantissa * 10 + static_cast<unsigned>(base[p] - '0');
  return p - from;
}

// Powers of ten that are exact doubles.
constexpr double kExactPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                   1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

int TextReader::skip_ws() {
  const std::size_t size = text_.size();
  while (pos_ < size) {
    const char c = text_[pos_];
    if (c == ' ') {
      // Indentation comes in runs of spaces: eight at a time, then the rest of the run at once from
      // the first byte of the next eight that is not a space.
      ++pos_;
      std::uint64_t w;
      while (size - pos_ >= 8) {
        std::memcpy(&w, text_.data() + pos_, 8);
        const std::uint64_t other = w ^ (kOnes * ' ');
        if (other != 0) {
          // The lowest nonzero byte is the first that is not a space. With two spaces and then
          // `x`, the XOR leaves 0x58 in byte 2, the lowest set bit is 19, and 19 / 8 moves the
          // cursor by 2.
          pos_ += static_cast<std::size_t>(std::countr_zero(other)) / 8;
          break;
        }
        pos_ += 8;
      }
      continue;
    }
    if (c != '\n' && c != '\t' && c != '\r') break;
    ++pos_;
  }
  return peek();
}

// Counts line breaks from the start of the text, so the cost grows with the index; here it is
// called only to build an error. For index 4 in `[1 2]` there is no break and the column is 4.
void TextReader::locate(std::size_t index, std::uint64_t& line, std::uint64_t& column) const {
  const std::string_view before = text_.substr(0, index);
  line = 1 + static_cast<std::uint64_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t last_break = before.rfind('\n');
  column = last_break == std::string_view::npos ? index : index - last_break - 1;
}

// Blames the byte just consumed: with pos_ already one past it, pos_ itself is its column counted
// from 1.
ParseError TextReader::error(std::string_view message) const {
  ParseError e{.message = std::string(message)};
  locate(pos_, e.line, e.column);
  return e;
}

ParseError TextReader::peek_error(std::string_view message) const {
  ParseError e{.message = std::string(message)};
  // Blames the byte at pos_, which has not been consumed, hence the one added. At the end of input
  // the minimum holds the index at the text size, so `[1,` fails at column 3 and not 4.
  locate(std::min(text_.size(), pos_ + 1), e.line, e.column);
  return e;
}

TextReader::Result TextReader::enter() {
  // Checked before the bracket is consumed, so the error points at the bracket that goes too deep
  // and depth_ is left as it was.
  if (depth_ >= depth_limit) return std::unexpected(peek_error("recursion limit exceeded"));
  ++depth_;
  eat();
  return {};
}

// The cursor must be on the opening quote, which is consumed unchecked. The text is taken in plain
// runs with escapes between them; `out` is cleared first, so one buffer can serve many strings.
TextReader::Result TextReader::read_string(std::string& out) {
  eat();  // the opening quote
  out.clear();
  bool ascii = true;  // every raw byte so far below 0x80: no UTF-8 check needed
  bool well_formed = true;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text_.data());
  const std::size_t size = text_.size();
  for (;;) {
    const std::size_t start = pos_;
    std::uint64_t high = 0;
    pos_ = plain_run_end(bytes, pos_, size, high);
    const std::string_view run = text_.substr(start, pos_ - start);
    // A run that reaches the end of the text has no closing quote.
    if (pos_ == size) return std::unexpected(error(kEofString));
    out.append(run);
    if ((high & kHigh) != 0) {
      ascii = false;
      // Runs can be checked one by one because the bytes that end them are ASCII, and no ASCII
      // byte can stand inside a multi-byte UTF-8 sequence.
      if (well_formed && !is_utf8(run)) well_formed = false;
    }
    const char c = text_[pos_++];
    if (c == '"') {
      // Ill-formed text is reported only at the closing quote, so a bad escape or a control
      // character in the same string is reported instead. For `"\xff"` the column is 3, that of
      // the quote.
      if (!ascii && !well_formed) return std::unexpected(error("invalid unicode code point"));
      return {};
    }
    if (c != '\\') return std::unexpected(error("control character (\\u0000-\\u001F) found while parsing a string"));
    if (auto r = escape(out); !r) return r;
  }
}

// Returns a view into the text itself when the string has no escapes, and otherwise a view of
// `scratch`. The second kind lasts only until `scratch` changes, so a caller that reads on with
// the same buffer must use or copy the view first.
std::expected<std::string_view, ParseError> TextReader::read_string_view(std::string& scratch) {
  const std::size_t quote = pos_;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text_.data());
  const std::size_t size = text_.size();
  std::uint64_t high = 0;
  const std::size_t i = plain_run_end(bytes, quote + 1, size, high);
  if (i < size && bytes[i] == '"') {
    const std::string_view run = text_.substr(quote + 1, i - quote - 1);
    if ((high & kHigh) == 0 || is_utf8(run)) {
      // The cursor moves only here, so when the short way does not apply read_string still starts
      // at the quote.
      pos_ = i + 1;
      return run;
    }
  }
  // An escape, a failure or ill-formed text: the full reader, from the quote, decides and words it.
  if (auto r = read_string(scratch); !r) return std::unexpected(std::move(r.error()));
  return std::string_view(scratch);
}

// Starts just past the backslash. The byte that names the escape is consumed before it is judged,
// so `"\x"` fails at column 3, on the `x`.
TextReader::Result TextReader::escape(std::string& out) {
  if (pos_ == text_.size()) return std::unexpected(error(kEofString));
  switch (text_[pos_++]) {
    case '"': out += '"'; break;
    case '\\': out += '\\'; break;
    case '/': out += '/'; break;
    case 'b': out += '\b'; break;
    case 'f': out += '\f'; break;
    case 'n': out += '\n'; break;
    case 'r': out += '\r'; break;
    case 't': out += '\t'; break;
    case 'u': return unicode_escape(out);
    default: return std::unexpected(error("invalid escape"));
  }
  return {};
}

std::expected<std::uint16_t, ParseError> TextReader::hex4() {
  // Counts the bytes left in the whole text, not in the string, and then reports the end of input
  // even if a bad digit or the closing quote is among them.
  if (text_.size() - pos_ < 4) {
    pos_ = text_.size();
    return std::unexpected(error(kEofString));
  }
  std::uint16_t n = 0;
  for (int k = 0; k < 4; ++k) {
    const int digit = hex_value(static_cast<unsigned char>(text_[pos_++]));
    if (digit < 0) return std::unexpected(error("invalid escape"));
    n = static_cast<std::uint16_t>((n << 4) | digit);
  }
  return n;
}

TextReader::Result TextReader::unicode_escape(std::string& out) {
  auto first = hex4();
  if (!first) return std::unexpected(first.error());
  const std::uint16_t n1 = *first;
  // A trailing surrogate cannot come first. The range below it and the one above it are ordinary
  // code points and are written out at once.
  if (n1 >= 0xDC00 && n1 <= 0xDFFF) return std::unexpected(error("lone leading surrogate in hex escape"));
  if (n1 < 0xD800 || n1 > 0xDBFF) {
    append_utf8(out, n1);
    return {};
  }
  // A leading surrogate must be followed by the escape of a trailing one.
  for (const char expected : {'\\', 'u'}) {
    if (pos_ == text_.size()) return std::unexpected(error(kEofString));
    if (text_[pos_++] != expected) return std::unexpected(error("unexpected end of hex escape"));
  }
  auto second = hex4();
  if (!second) return std::unexpected(second.error());
  const std::uint16_t n2 = *second;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return std::unexpected(error("lone leading surrogate in hex escape"));
  // Each surrogate carries ten bits. For d83d and de00 these are 0x3D and 0x200; shifted and
  // joined they give 0xF600, and adding 0x10000 gives 0x1F600.
  append_utf8(out, 0x10000 + ((static_cast<char32_t>(n1 - 0xD800) << 10) | (n2 - 0xDC00)));
  return {};
}

// Checks the grammar and gathers the digits in one pass, then picks the kind: an integer if the
// digits fit, otherwise a double by a short exact way or by the full conversion. The passes work
// on a local `p`, and pos_ is set before an error is made so that the position comes out right.
std::expected<Number, ParseError> TextReader::read_number() {
  const char* const base = text_.data();
  const std::size_t size = text_.size();
  std::size_t p = pos_;
  const std::size_t start = p;
  const bool negative = p < size && base[p] == '-';
  if (negative) ++p;
  if (p == size) {
    pos_ = p;
    return std::unexpected(error(kEofValue));
  }
  const char lead = base[p++];
  // The digits as one integer (exact up to 19 digits), with the count of significant ones and the
  // decimal exponent of the last one taken, for the exact conversion of short floats.
  std::uint64_t mantissa = static_cast<unsigned char>(lead) - '0';
  int significant = 0;
  int exponent = 0;
  if (lead == '0') {
    // A leading zero must stand alone, so `01` fails at its second byte.
    if (p < size && is_digit(base[p])) {
      pos_ = p;
      return std::unexpected(peek_error(kInvalidNumber));
    }
  } else if (is_digit(lead)) {
    significant = 1 + static_cast<int>(take_digits(base, p, size, mantissa));
  } else {
    pos_ = p;
    return std::unexpected(error(kInvalidNumber));
  }
  const std::size_t integer_end = p;
  bool is_float = false;
  if (p < size && base[p] == '.') {
    ++p;
    // At least one digit must follow the point.
    if (p == size || !is_digit(base[p])) {
      pos_ = p;
      return std::unexpected(peek_error(p == size ? kEofValue : kInvalidNumber));
    }
    // For `0.001` this skips two zeros and the digit after them brings the exponent to -3, leaving
    // mantissa 1 with one significant digit. In `1.001` the mantissa is not zero, so the zeros are
    // taken as digits: 1001 with exponent -3.
    for (; mantissa == 0 && p < size && base[p] == '0'; ++p) --exponent;  // leading zeros are not significant
    const auto taken = static_cast<int>(take_digits(base, p, size, mantissa));
    significant += taken;
    exponent -= taken;
    is_float = true;
  }
  if (p < size && (base[p] == 'e' || base[p] == 'E')) {
    ++p;
    bool minus = false;
    if (p < size && (base[p] == '+' || base[p] == '-')) minus = base[p++] == '-';
    if (p == size) {
      pos_ = p;
      return std::unexpected(error(kEofValue));
    }
    if (!is_digit(base[p++])) {
      pos_ = p;
      return std::unexpected(error(kInvalidNumber));
    }
    int written = base[p - 1] - '0';
    // The cap keeps `written` from overflowing an int however many digits follow: the largest
    // value before the minimum is 100000 * 10 + 9.
    for (; p < size && is_digit(base[p]); ++p) written = std::min(written * 10 + (base[p] - '0'), 100000);
    exponent += minus ? -written : written;
    is_float = true;
  }
  // Set before the conversion, so an error about the range points at the last byte of the number:
  // `1e400` fails at column 5.
  pos_ = p;

  const std::string_view token = text_.substr(start, p - start);
  Number n;
  if (!is_float) {
    const std::size_t digit_count = integer_end - start - (negative ? 1 : 0);
    std::uint64_t magnitude = mantissa;
    // Any 19 digits fit in 64 unsigned bits. With 20 or more the mantissa may have wrapped, so the
    // digits are converted again by from_chars, which reports overflow.
    bool fits = digit_count <= 19;
    if (!fits) {
      const std::string_view digits = text_.substr(negative ? start + 1 : start, digit_count);
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
      (void)end;
      fits = ec == std::errc{};
    }
    if (fits) {
      if (!negative) {
        n.kind = Number::Kind::unsigned_integer;
        n.u = magnitude;
        return n;
      }
      // Zero is left out so that `-0` goes on to become a double and keeps its sign. The bound is
      // 2^63, the magnitude of the smallest signed value.
      if (magnitude != 0 && magnitude <= (std::uint64_t{1} << 63)) {
        n.kind = Number::Kind::negative_integer;
        // Negated while still unsigned, since 2^63 has no positive signed form.
        n.i = static_cast<std::int64_t>(0 - magnitude);
        return n;
      }
    }
  }
  n.kind = Number::Kind::floating;
  // Digits that are an exact double scaled by an exact power of ten: the one operation rounds
  // correctly, as the full conversion would.
  if (significant <= 19 && mantissa <= (std::uint64_t{1} << 53) && exponent >= -22 && exponent <= 22) {
    double value = static_cast<double>(mantissa);
    if (exponent >= 0) value *= kExactPowers[exponent];
    else value /= kExactPowers[-exponent];
    n.f = negative ? -value : value;
    return n;
  }
  // Mantissa zero alone does not prove a zero: the 20 digits of 2^64 wrap to exactly 0. Only a
  // number without significant digits is one.
  if (mantissa == 0 && significant == 0) {  // zero, whatever its exponent
    n.f = negative ? -0.0 : 0.0;
    return n;
  }
  const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), n.f);
  (void)end;
  if (ec == std::errc::result_out_of_range) {
    // from_chars gives the same code for too large and too small and leaves n.f unset, so the size
    // of the leading digit decides. `1e400` is an error, while `-1e-400` becomes -0.0.
    if (leading_exponent(token) >= 0) return std::unexpected(error("number out of range"));
    n.f = negative ? -0.0 : 0.0;
  }
  return n;
}

// The caller has consumed the first letter. What follows the word is not looked at, so `nullx`
// passes here and fails on the `x` later.
TextReader::Result TextReader::read_ident(std::string_view rest) {
  for (const char expected : rest) {
    if (pos_ == text_.size()) return std::unexpected(error(kEofValue));
    if (text_[pos_++] != expected) return std::unexpected(error("expected ident"));
  }
  return {};
}

// Returns true with the cursor at an element and false at `]`, which is left for end_array() to
// consume. `first` must start as true for each list: it allows an element without a comma before
// it and is cleared here.
std::expected<bool, ParseError> TextReader::next_element(bool& first) {
  const int c = peek_ws();
  if (c == kEnd) return std::unexpected(peek_error("EOF while parsing a list"));
  if (c == ']') return false;
  if (first) {
    first = false;
    return true;
  }
  if (c != ',') return std::unexpected(peek_error("expected `,` or `]`"));
  eat();
  // After a comma the end of input is reported as a missing value, not as an unfinished list.
  const int after = peek_ws();
  if (after == ']') return std::unexpected(peek_error("trailing comma"));
  if (after == kEnd) return std::unexpected(peek_error(kEofValue));
  return true;
}

// Like next_element(), but true also promises that the cursor is on a quote, which read_string()
// relies on because it consumes that byte unchecked.
std::expected<bool, ParseError> TextReader::next_key(bool& first) {
  const int c = peek_ws();
  if (c == kEnd) return std::unexpected(peek_error("EOF while parsing an object"));
  if (c == '}') return false;
  if (first) {
    first = false;
    if (c != '"') return std::unexpected(peek_error("key must be a string"));
    return true;
  }
  if (c != ',') return std::unexpected(peek_error("expected `,` or `}`"));
  eat();
  const int after = peek_ws();
  if (after == '"') return true;
  if (after == '}') return std::unexpected(peek_error("trailing comma"));
  if (after == kEnd) return std::unexpected(peek_error(kEofValue));
  return std::unexpected(peek_error("key must be a string"));
}

TextReader::Result TextReader::object_colon() {
  const int c = peek_ws();
  if (c == ':') {
    eat();
    return {};
  }
  if (c == kEnd) return std::unexpected(peek_error("EOF while parsing an object"));
  return std::unexpected(peek_error("expected `:`"));
}

// In array() the closing bracket has already been seen. The other branches word the failure for a
// caller that stops early: after one element of `[1,2]` the comma is consumed and the `2` is
// reported as trailing characters at column 4.
TextReader::Result TextReader::end_array() {
  const int c = peek_ws();
  if (c == ']') {
    eat();
    leave();
    return {};
  }
  if (c == ',') {
    eat();
    return std::unexpected(peek_error(peek_ws() == ']' ? "trailing comma" : "trailing characters"));
  }
  if (c == kEnd) return std::unexpected(peek_error("EOF while parsing a list"));
  return std::unexpected(peek_error("trailing characters"));
}

TextReader::Result TextReader::end_object() {
  const int c = peek_ws();
  if (c == '}') {
    eat();
    // Pairs with the enter() that opened the object; without it, siblings would add to the depth
    // as if they were nested.
    leave();
    return {};
  }
  if (c == ',') return std::unexpected(peek_error("trailing comma"));
  if (c == kEnd) return std::unexpected(peek_error("EOF while parsing an object"));
  return std::unexpected(peek_error("trailing characters"));
}

// With Build false nothing is stored and `out` is null, so each use of it sits behind `if
// constexpr`. Both forms run the same readers and therefore accept the same syntax, but only the
// building form notices repeated keys.
template <bool Build>
TextReader::Result TextReader::value(Value* out, bool reject_duplicate_keys) {
  const int c = peek_ws();
  switch (c) {
    case kEnd:
      return std::unexpected(peek_error(kEofValue));
    case 'n':
    case 't':
    case 'f': {
      eat();
      auto r = read_ident(c == 'n' ? "ull" : c == 't' ? "rue" : "alse");
      if (!r) return r;
      if constexpr (Build) {
        if (c == 'n') *out = nullptr;
        else *out = c == 't';
      }
      return {};
    }
    case '"': {
      if constexpr (Build) {
        std::string text;
        auto r = read_string(text);
        if (r) *out = std::move(text);
        return r;
      } else {
        // Even a skipped string is read in full, since its escapes and its UTF-8 have to be
        // checked.
        std::string scratch;
        return read_string(scratch);
      }
    }
    case '[':
      return array<Build>(out, reject_duplicate_keys);
    case '{':
      return object<Build>(out, reject_duplicate_keys);
    default:
      break;
  }
  if (c != '-' && !is_digit(c)) return std::unexpected(peek_error("expected value"));
  auto n = read_number();
  if (!n) return std::unexpected(n.error());
  if constexpr (Build) {
    switch (n->kind) {
      case Number::Kind::unsigned_integer: *out = n->u; break;
      case Number::Kind::negative_integer: *out = n->i; break;
      case Number::Kind::floating: *out = n->f; break;
    }
  }
  return {};
}

template <bool Build>
TextReader::Result TextReader::array(Value* out, bool reject_duplicate_keys) {
  if (auto r = enter(); !r) return r;
  Value::array_t* elements = nullptr;
  if constexpr (Build) {
    *out = Value::array();
    elements = &out->get_ref<Value::array_t&>();
  }
  for (bool first = true;;) {
    auto more = next_element(first);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    Value* element = nullptr;
    // The pointer is used only until this element has been read. The next emplace_back may move
    // the elements, so it must not be held longer.
    if constexpr (Build) element = &elements->emplace_back();
    if (auto r = value<Build>(element, reject_duplicate_keys); !r) return r;
  }
  return end_array();
}

template <bool Build>
TextReader::Result TextReader::object(Value* out, bool reject_duplicate_keys) {
  if (auto r = enter(); !r) return r;
  Value::object_t* members = nullptr;
  if constexpr (Build) {
    *out = Value::object();
    members = &out->get_ref<Value::object_t&>();
  }
  std::string key;
  for (bool first = true;;) {
    auto more = next_key(first);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    if (auto r = read_string(key); !r) return r;
    Value* member = nullptr;
    if constexpr (Build) {
      // One lookup: a repeated key either fails or keeps its later value.
      auto [at, inserted] = members->try_emplace(key);
      // The entry is made before the value is read. For a repeated key it is the earlier entry,
      // which is either refused here or overwritten by the value that follows.
      if (!inserted && reject_duplicate_keys) {
        // Moves past whitespace behind the key, because the position reported is that of the next
        // byte: `"a" :2` is placed one column later than `"a":2`.
        peek_ws();
        ParseError e = error("duplicate object key " + debug_quote(key));
        e.kind = ParseErrorKind::duplicate_key;
        e.key = key;
        return std::unexpected(std::move(e));
      }
      member = &at->second;
    }
    if (auto r = object_colon(); !r) return r;
    // enter() has already counted this object, so depth 1 means the root. An object inside a root
    // list has depth 2 and is not matched.
    if (kept_place_ && depth_ == 1 && key == kept_.key) {
      if (auto r = kept_member<Build>(member, reject_duplicate_keys); !r) return r;
    } else if (auto r = value<Build>(member, reject_duplicate_keys); !r) {
      return r;
    }
  }
  return end_object();
}

// The value of the root member named by keep_member: skipped when its text begins with the kept
// text (an object or array read whole before, at this same place), read otherwise.
template <bool Build>
TextReader::Result TextReader::kept_member(Value* out, bool reject_duplicate_keys) {
  // Steps over whitespace first, so that `begin` is the first byte of the value and the comparison
  // starts there.
  peek_ws();
  MemberPlace& place = *kept_place_;
  // Overwritten at each occurrence, so when the key repeats the place describes the last one.
  place = {.found = true, .kept = false, .begin = pos_, .end = pos_};
  const std::string_view kept = kept_.text;
  // An object or array ends at its own bracket, so a matching beginning is the complete value. A
  // number has no such end: the kept text `12` also begins `123`.
  const bool container = !kept.empty() && (kept.front() == '{' || kept.front() == '[');
  if (container && text_.substr(pos_).starts_with(kept)) {
    // Nothing in the skipped text is checked again, neither syntax nor depth nor repeated keys.
    // The kept text must have passed those checks under the same options.
    pos_ += kept.size();
    // A placeholder, even when the kept text is an array; whoever asked for the skip puts the real
    // value back.
    if constexpr (Build) *out = Value::object();
    place.kept = true;
  } else if (auto r = value<Build>(out, reject_duplicate_keys); !r) {
    return r;
  }
  place.end = pos_;
  return {};
}

TextReader::Result TextReader::read_value(Value& out, bool reject_duplicate_keys) {
  return value<true>(&out, reject_duplicate_keys);
}

TextReader::Result TextReader::skip_value() { return value<false>(nullptr, false); }

// Called once the root value has been read; only whitespace may remain.
TextReader::Result TextReader::finish() {
  if (peek_ws() != kEnd) return std::unexpected(peek_error("trailing characters"));
  return {};
}

}  // namespace corv::json::detail

namespace corv::json {

std::expected<Value, ParseError> parse_with_depth_limit(std::string_view text, int max_depth, ParseOptions options) {
  struct Limit {
    // Saved when `restore` is constructed, which has to happen before the limit is changed. The
    // destructor puts it back on any way out, after the result of parse() has been made. The limit
    // belongs to the thread, so readers on other threads are not affected.
    int saved = detail::depth_limit;
    ~Limit() { detail::depth_limit = saved; }
  } restore;
  detail::depth_limit = max_depth;
  return parse(text, options);
}

}  // namespace corv::json
