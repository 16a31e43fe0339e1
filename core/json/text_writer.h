#pragma once

// Internal to core/json: the text writer behind pretty_json and compact_json. It writes into one
// growing buffer with a single room check per step; the generic encoders call it through its own
// type (it is final), so a record's fields cost no virtual call. Hand-written codecs still reach it
// through Sink&. Output is byte for byte that of the layout rules in write.h.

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

namespace corv::json::detail {

class TextWriter final : public Sink {
 public:
  explicit TextWriter(bool pretty, std::size_t reserve = 256) : pretty_(pretty) {
    grow(reserve < 16 ? 16 : reserve);
    levels_.reserve(16);
  }

  void null() override { literal("null", 4); }
  void boolean(bool value) override { value ? literal("true", 4) : literal("false", 5); }
  void unsigned_integer(std::uint64_t value) override { integer(value); }
  void signed_integer(std::int64_t value) override { integer(value); }
  void floating(double value) override;
  void string(std::string_view utf8) override {
    before_value();
    quoted(utf8);
  }
  void value(const Value& value) override;

  void begin_object() override { open('{', false); }
  void key(std::string_view utf8) override {
    separate(levels_.back());
    quoted(utf8);
    if (pretty_) put(": ", 2);
    else put(":", 1);
  }
  // A key that needs no escaping, given whole with its quotes and colon ("\"name\":"); the same
  // bytes as key(name). Called with a compile-time length, the copy is a few stores.
  template <std::size_t N>
  [[gnu::always_inline]] void plain_key(const std::array<char, N>& quoted_colon) {
    separate(levels_.back());
    char* p = room(N + 1);
    std::memcpy(p, quoted_colon.data(), N);
    p[N] = ' ';
    size_ += pretty_ ? N + 1 : N;
  }
  void end_object() override { close('}'); }
  void begin_array() override { open('[', true); }
  void end_array() override { close(']'); }

  // The number of bytes written so far.
  std::size_t size() const { return size_; }

  // The text written so far; the writer is left empty. A buffer reserved far beyond what was
  // written (a size guess that missed) is given back before the text is handed on.
  std::string take() {
    out_.resize(size_);
    if (out_.capacity() > 2 * size_ + 4096) out_.shrink_to_fit();
    size_ = 0;
    return std::move(out_);
  }

 private:
  struct Level {
    bool array;
    bool empty;
  };

  // A pointer to at least `n` writable bytes at the end of the text.
  char* room(std::size_t n) {
    if (out_.size() - size_ < n) grow(n);
    return out_.data() + size_;
  }
  void grow(std::size_t n);
  [[gnu::always_inline]] void put(const char* text, std::size_t n) {
    std::memcpy(room(n), text, n);
    size_ += n;
  }
  void literal(const char* text, std::size_t n) {
    before_value();
    put(text, n);
  }
  template <class Int>
  void integer(Int value) {
    before_value();
    char* p = room(24);
    if constexpr (std::is_signed_v<Int>) p = write_signed(p, value);
    else p = write_unsigned(p, value);
    size_ = static_cast<std::size_t>(p - out_.data());
  }
  void quoted(std::string_view utf8);
  void indent() {
    const std::size_t n = 1 + levels_.size() * 2;
    char* p = room(n);
    p[0] = '\n';
    std::memset(p + 1, ' ', n - 1);
    size_ += n;
  }
  // Elements of an array are separated here; object members are separated by key().
  void before_value() {
    if (!levels_.empty() && levels_.back().array) separate(levels_.back());
  }
  void separate(Level& level) {
    if (!level.empty) put(",", 1);
    level.empty = false;
    if (pretty_) indent();
  }
  void open(char bracket, bool array) {
    before_value();
    put(&bracket, 1);
    levels_.push_back({array, true});
  }
  void close(char bracket) {
    const Level level = levels_.back();
    levels_.pop_back();
    if (pretty_ && !level.empty) indent();
    put(&bracket, 1);
  }

  std::string out_;  // its size is the capacity in use; the text is its first size_ bytes
  std::size_t size_ = 0;
  bool pretty_;
  std::vector<Level> levels_;
};

}  // namespace corv::json::detail
