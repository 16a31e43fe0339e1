#include "core/json/text_reader.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

#include "core/json/utf8.h"

namespace corv::json::detail {
namespace {

constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kInvalidNumber = "invalid number";

bool is_digit(int c) { return c >= '0' && c <= '9'; }

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHigh = 0x8080808080808080ULL;

// Whether none of the eight bytes of `w` ends a plain run of a string: no quote, backslash or
// control character (bytes of 0x80 and above are plain here; they are checked as UTF-8 apart).
bool plain_string_word(std::uint64_t w) {
  const std::uint64_t q = w ^ (kOnes * '"');
  const std::uint64_t b = w ^ (kOnes * '\\');
  const std::uint64_t special = ((w - kOnes * 0x20) & ~w) | ((q - kOnes) & ~q) | ((b - kOnes) & ~b);
  return (special & kHigh) == 0;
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

// Decimal exponent of the first significant digit of a float token ("-0.0012e5" gives 2), saturated;
// only its sign matters (a token out of range overflows when it is not negative).
long long leading_exponent(std::string_view token) {
  std::size_t i = token.front() == '-' ? 1 : 0;
  long long position = 0;  // exponent of the digit at i
  const std::size_t int_start = i;
  while (i < token.size() && is_digit(token[i])) ++i;
  position = static_cast<long long>(i - int_start) - 1;
  long long first = std::numeric_limits<long long>::min();
  for (std::size_t k = int_start; k < i; ++k) {
    if (token[k] != '0') {
      first = position - static_cast<long long>(k - int_start);
      break;
    }
  }
  if (i < token.size() && token[i] == '.') {
    ++i;
    long long frac = -1;
    for (; i < token.size() && is_digit(token[i]); ++i, --frac) {
      if (first == std::numeric_limits<long long>::min() && token[i] != '0') first = frac;
    }
  }
  if (first == std::numeric_limits<long long>::min()) return -1;  // zero never overflows
  long long exponent = 0;
  if (i < token.size()) {  // 'e' or 'E'
    ++i;
    bool negative = false;
    if (token[i] == '+' || token[i] == '-') negative = token[i++] == '-';
    for (; i < token.size(); ++i) exponent = std::min(exponent * 10 + (token[i] - '0'), 1LL << 40);
    if (negative) exponent = -exponent;
  }
  return first + exponent;
}

// The value of a well-formed float token when it is exact by one operation: at most 15 significant
// digits (so the digits are an exact double) scaled by an exact power of ten at most 22 (so the one
// multiplication or division rounds correctly, as a full conversion would). False otherwise.
bool fast_float(std::string_view token, bool negative, double& out) {
  std::size_t i = negative ? 1 : 0;
  std::uint64_t digits = 0;
  int count = 0;      // significant digits taken (leading zeros skipped)
  int exponent = 0;   // decimal exponent of the last digit taken
  bool fraction = false;
  for (; i < token.size(); ++i) {
    const char c = token[i];
    if (c == '.') {
      fraction = true;
      continue;
    }
    if (c == 'e' || c == 'E') break;
    if (digits == 0 && c == '0') {
      if (fraction) --exponent;
      continue;
    }
    if (++count > 15) return false;
    digits = digits * 10 + static_cast<unsigned>(c - '0');
    if (fraction) --exponent;
  }
  if (i < token.size()) {  // the exponent part: its digits are there (the token is well-formed)
    ++i;
    bool minus = false;
    if (token[i] == '+' || token[i] == '-') minus = token[i++] == '-';
    int e = 0;
    for (; i < token.size(); ++i) {
      if (e > 1000) return false;
      e = e * 10 + (token[i] - '0');
    }
    exponent += minus ? -e : e;
  }
  double value = static_cast<double>(digits);
  if (digits == 0) value = 0.0;
  else if (exponent >= 0 && exponent <= 22) value *= kExactPowers[exponent];
  else if (exponent < 0 && exponent >= -22) value /= kExactPowers[-exponent];
  else return false;
  out = negative ? -value : value;
  return true;
}

}  // namespace

int TextReader::skip_ws() {
  const std::size_t size = text_.size();
  while (pos_ < size) {
    const char c = text_[pos_];
    if (c == ' ') {
      // Indentation comes in runs of spaces: eight at a time while they last.
      ++pos_;
      std::uint64_t w;
      while (size - pos_ >= 8 && (std::memcpy(&w, text_.data() + pos_, 8), w == kOnes * ' ')) pos_ += 8;
      continue;
    }
    if (c != '\n' && c != '\t' && c != '\r') break;
    ++pos_;
  }
  return peek();
}

void TextReader::locate(std::size_t index, std::uint64_t& line, std::uint64_t& column) const {
  const std::string_view before = text_.substr(0, index);
  line = 1 + static_cast<std::uint64_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t last_break = before.rfind('\n');
  column = last_break == std::string_view::npos ? index : index - last_break - 1;
}

ParseError TextReader::error(std::string_view message) const {
  ParseError e{.message = std::string(message)};
  locate(pos_, e.line, e.column);
  return e;
}

ParseError TextReader::peek_error(std::string_view message) const {
  ParseError e{.message = std::string(message)};
  locate(std::min(text_.size(), pos_ + 1), e.line, e.column);
  return e;
}

TextReader::Result TextReader::enter() {
  if (depth_ >= kMaxDepth) return std::unexpected(peek_error("recursion limit exceeded"));
  ++depth_;
  eat();
  return {};
}

TextReader::Result TextReader::read_string(std::string& out) {
  eat();  // the opening quote
  out.clear();
  bool ascii = true;  // every raw byte so far below 0x80: no UTF-8 check needed
  bool well_formed = true;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text_.data());
  const std::size_t size = text_.size();
  for (;;) {
    const std::size_t start = pos_;
    unsigned char high = 0;
    std::uint64_t high_words = 0;
    for (std::uint64_t w; size - pos_ >= 8 && (std::memcpy(&w, bytes + pos_, 8), plain_string_word(w));) {
      high_words |= w;
      pos_ += 8;
    }
    if ((high_words & kHigh) != 0) high = 0x80;
    while (pos_ < size) {
      const unsigned char c = bytes[pos_];
      if (c == '"' || c == '\\' || c < 0x20) break;
      high |= c;
      ++pos_;
    }
    const std::string_view run = text_.substr(start, pos_ - start);
    if (pos_ == size) return std::unexpected(error(kEofString));
    out.append(run);
    if ((high & 0x80) != 0) {
      ascii = false;
      if (well_formed && !is_utf8(run)) well_formed = false;
    }
    const char c = text_[pos_++];
    if (c == '"') {
      if (!ascii && !well_formed) return std::unexpected(error("invalid unicode code point"));
      return {};
    }
    if (c != '\\') return std::unexpected(error("control character (\\u0000-\\u001F) found while parsing a string"));
    if (auto r = escape(out); !r) return r;
  }
}

std::expected<std::string_view, ParseError> TextReader::read_string_view(std::string& scratch) {
  const std::size_t quote = pos_;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text_.data());
  const std::size_t size = text_.size();
  std::size_t i = quote + 1;
  std::uint64_t high = 0;
  for (std::uint64_t w; size - i >= 8 && (std::memcpy(&w, bytes + i, 8), plain_string_word(w)); i += 8) high |= w;
  while (i < size && bytes[i] != '"' && bytes[i] != '\\' && bytes[i] >= 0x20) high |= bytes[i++];
  if (i < size && bytes[i] == '"') {
    const std::string_view run = text_.substr(quote + 1, i - quote - 1);
    if ((high & 0x80) == 0 || is_utf8(run)) {
      pos_ = i + 1;
      return run;
    }
  }
  // An escape, a failure or ill-formed text: the full reader, from the quote, decides and words it.
  if (auto r = read_string(scratch); !r) return std::unexpected(std::move(r.error()));
  return std::string_view(scratch);
}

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
  append_utf8(out, 0x10000 + ((static_cast<char32_t>(n1 - 0xD800) << 10) | (n2 - 0xDC00)));
  return {};
}

std::expected<Number, ParseError> TextReader::read_number() {
  const std::size_t start = pos_;
  const bool negative = peek() == '-';
  if (negative) eat();
  if (pos_ == text_.size()) return std::unexpected(error(kEofValue));
  const char lead = text_[pos_++];
  // Up to 19 digits always fit in 64 bits; longer integers go through from_chars for the range check.
  std::uint64_t magnitude = static_cast<unsigned char>(lead) - '0';
  if (lead == '0') {
    if (is_digit(peek())) return std::unexpected(peek_error(kInvalidNumber));
  } else if (is_digit(lead)) {
    const std::size_t size = text_.size();
    while (pos_ < size && is_digit(text_[pos_])) magnitude = magnitude * 10 + static_cast<unsigned>(text_[pos_++] - '0');
  } else {
    return std::unexpected(error(kInvalidNumber));
  }
  const std::size_t integer_end = pos_;
  bool is_float = false;
  if (peek() == '.') {
    eat();
    if (!is_digit(peek())) return std::unexpected(peek_error(peek() == kEnd ? kEofValue : kInvalidNumber));
    while (is_digit(peek())) eat();
    is_float = true;
  }
  if (peek() == 'e' || peek() == 'E') {
    eat();
    if (peek() == '+' || peek() == '-') eat();
    if (pos_ == text_.size()) return std::unexpected(error(kEofValue));
    if (!is_digit(text_[pos_++])) return std::unexpected(error(kInvalidNumber));
    while (is_digit(peek())) eat();
    is_float = true;
  }

  const std::string_view token = text_.substr(start, pos_ - start);
  Number n;
  if (!is_float) {
    const std::size_t digit_count = integer_end - start - (negative ? 1 : 0);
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
      if (magnitude != 0 && magnitude <= (std::uint64_t{1} << 63)) {
        n.kind = Number::Kind::negative_integer;
        n.i = static_cast<std::int64_t>(0 - magnitude);
        return n;
      }
    }
  }
  n.kind = Number::Kind::floating;
  if (fast_float(token, negative, n.f)) return n;
  const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), n.f);
  (void)end;
  if (ec == std::errc::result_out_of_range) {
    if (leading_exponent(token) >= 0) return std::unexpected(error("number out of range"));
    n.f = negative ? -0.0 : 0.0;
  }
  return n;
}

TextReader::Result TextReader::read_ident(std::string_view rest) {
  for (const char expected : rest) {
    if (pos_ == text_.size()) return std::unexpected(error(kEofValue));
    if (text_[pos_++] != expected) return std::unexpected(error("expected ident"));
  }
  return {};
}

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
  const int after = peek_ws();
  if (after == ']') return std::unexpected(peek_error("trailing comma"));
  if (after == kEnd) return std::unexpected(peek_error(kEofValue));
  return true;
}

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
    leave();
    return {};
  }
  if (c == ',') return std::unexpected(peek_error("trailing comma"));
  if (c == kEnd) return std::unexpected(peek_error("EOF while parsing an object"));
  return std::unexpected(peek_error("trailing characters"));
}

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
      if (!inserted && reject_duplicate_keys) {
        peek_ws();
        ParseError e = error("duplicate object key " + debug_quote(key));
        e.kind = ParseErrorKind::duplicate_key;
        e.key = key;
        return std::unexpected(std::move(e));
      }
      member = &at->second;
    }
    if (auto r = object_colon(); !r) return r;
    if (auto r = value<Build>(member, reject_duplicate_keys); !r) return r;
  }
  return end_object();
}

TextReader::Result TextReader::read_value(Value& out, bool reject_duplicate_keys) {
  return value<true>(&out, reject_duplicate_keys);
}

TextReader::Result TextReader::skip_value() { return value<false>(nullptr, false); }

TextReader::Result TextReader::finish() {
  if (peek_ws() != kEnd) return std::unexpected(peek_error("trailing characters"));
  return {};
}

}  // namespace corv::json::detail
