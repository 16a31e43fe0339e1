#pragma once

// Internal to core/json (and to the answer writer of core/commands, which writes through the same
// buffer): the text writer behind pretty_json and compact_json. It writes into one growing buffer
// with a single room check per step; the generic encoders call it through its own type (it is
// final), so a record's fields cost no virtual call. Hand-written codecs still reach it through
// Sink&. Output is byte for byte that of the layout rules in write.h.

#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/json/codec_io.h"
#include "core/json/decimal_digits.h"
#include "core/json/value.h"

namespace corv::json::detail {

// One growing text buffer shared by the text writers: a single room check per step, growth by
// doubling without zero fill (asking for huge pages once it is large), and the JSON steps they all
// write alike (quoted strings eight plain bytes at a time, integers, floats, compact value trees).
// The text is the first size() bytes.
class TextBuffer {
 public:
  explicit TextBuffer(std::size_t reserve = 256) { grow(reserve < 16 ? 16 : reserve); }

  // A pointer to at least `n` writable bytes at the end of the text; advance() keeps what was put there.
  char* room(std::size_t n) {
    if (out_.size() - size_ < n) grow(n);
    return out_.data() + size_;
  }
  void advance(std::size_t n) { size_ += n; }
  // Keeps the text up to `end`, a pointer into the last room() given.
  void end_at(const char* end) { size_ = static_cast<std::size_t>(end - out_.data()); }

  [[gnu::always_inline]] void put(const char* text, std::size_t n) {
    std::memcpy(room(n), text, n);
    size_ += n;
  }
  void put(char c) {
    *room(1) = c;
    ++size_;
  }
  template <class Int>
  void integer(Int value) {
    char* p = room(24);
    if constexpr (std::is_signed_v<Int>) end_at(write_signed(p, value));
    else end_at(write_unsigned(p, value));
  }
  // The shortest round-trip text, or null when `value` is NaN or infinite.
  void floating(double value);
  // `utf8` quoted and escaped by the rules of append_string (write.h).
  void quoted(std::string_view utf8);
  // The compact text of a value tree (its keys in the tree's order).
  void compact(const Value& value);

  std::size_t size() const { return size_; }
  const char* data() const { return out_.data(); }
  // Drops the text after its first `n` bytes (n <= size()).
  void truncate(std::size_t n) { size_ = n; }

  // The text; the buffer is left empty. A buffer reserved far beyond what was written (a size guess
  // that missed) is given back before the text is handed on.
  std::string take() {
    out_.resize(size_);
    if (out_.capacity() > 2 * size_ + 4096) out_.shrink_to_fit();
    size_ = 0;
    return std::move(out_);
  }

 private:
  void grow(std::size_t n);

  std::string out_;  // its size is the capacity in use
  std::size_t size_ = 0;
};

class TextWriter final : public Sink {
 public:
  explicit TextWriter(bool pretty, std::size_t reserve = 256) : text_(reserve), pretty_(pretty) { levels_.reserve(16); }

  void null() override { literal("null", 4); }
  void boolean(bool value) override { value ? literal("true", 4) : literal("false", 5); }
  void unsigned_integer(std::uint64_t value) override {
    before_value();
    text_.integer(value);
  }
  void signed_integer(std::int64_t value) override {
    before_value();
    text_.integer(value);
  }
  void floating(double value) override {
    before_value();
    text_.floating(value);
  }
  void string(std::string_view utf8) override {
    before_value();
    text_.quoted(utf8);
  }
  void value(const Value& value) override;

  void begin_object() override { open('{', false); }
  void key(std::string_view utf8) override {
    separate(levels_.back());
    text_.quoted(utf8);
    if (pretty_) text_.put(": ", 2);
    else text_.put(':');
  }
  // A key that needs no escaping, given whole with its quotes and colon ("\"name\":"); the same
  // bytes as key(name). Called with a compile-time length, the copy is a few stores.
  template <std::size_t N>
  [[gnu::always_inline]] void plain_key(std::string_view /*name*/, const std::array<char, N>& quoted_colon) {
    separate(levels_.back());
    char* p = text_.room(N + 1);
    std::memcpy(p, quoted_colon.data(), N);
    p[N] = ' ';
    text_.advance(pretty_ ? N + 1 : N);
  }
  void end_object() override { close('}'); }
  void begin_array() override { open('[', true); }
  void end_array() override { close(']'); }

  // The number of bytes written so far.
  std::size_t size() const { return text_.size(); }

  // The text written so far; the writer is left empty.
  std::string take() { return text_.take(); }

 private:
  struct Level {
    bool array;
    bool empty;
  };

  void literal(const char* text, std::size_t n) {
    before_value();
    text_.put(text, n);
  }
  void indent() {
    const std::size_t n = 1 + levels_.size() * 2;
    char* p = text_.room(n);
    p[0] = '\n';
    std::memset(p + 1, ' ', n - 1);
    text_.advance(n);
  }
  // Elements of an array are separated here; object members are separated by key().
  void before_value() {
    if (!levels_.empty() && levels_.back().array) separate(levels_.back());
  }
  void separate(Level& level) {
    if (!level.empty) text_.put(',');
    level.empty = false;
    if (pretty_) indent();
  }
  void open(char bracket, bool array) {
    before_value();
    text_.put(bracket);
    levels_.push_back({array, true});
  }
  void close(char bracket) {
    const Level level = levels_.back();
    levels_.pop_back();
    if (pretty_ && !level.empty) indent();
    text_.put(bracket);
  }

  TextBuffer text_;
  bool pretty_;
  std::vector<Level> levels_;
};

}  // namespace corv::json::detail
