// Buffered writer of comma-separated lines padded to one field count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "bench/synth/synth.h"

namespace corv::synth::detail {

// "YYYY-MM-DD HH:MM:SS" and up to six fraction digits, as `LineWriter::time` writes it.
std::string format_time(std::int64_t micros, int fraction_digits);

// Formats fields straight into a large buffer and hands full buffers to the sink. Every line is padded
// with empty fields up to `width` fields; a line with more fields than that, or longer than
// `kMaxLineBytes`, is a programming error and aborts.
//
// A sink failure is kept: later output is dropped and `finish` returns the failure. `sink` must outlive
// the writer.
class LineWriter {
 public:
  static constexpr std::size_t kMaxLineBytes = 64 * 1024;

  LineWriter(const ByteSink& sink, std::size_t width, bool crlf);
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // Bytes without a field separator, as the start of the current line (the byte-order mark).
  void prefix(std::string_view bytes);
  // A field written as it stands; it must not hold a comma, a double quote or a line end.
  void raw(std::string_view text);
  // A field in double quotes with every inner double quote doubled.
  void quoted(std::string_view text);
  // `raw` when the text needs no quoting, else `quoted`.
  void text(std::string_view text);
  void empty(std::size_t count = 1);
  void number(std::uint64_t value);
  void signed_number(std::int64_t value);
  // Fixed notation with `fraction_digits` digits after the point.
  void decimal(double value, int fraction_digits);
  // "YYYY-MM-DD HH:MM:SS" for a time in microseconds since the Unix epoch, followed by "." and the
  // first `fraction_digits` (0 to 6) digits of the microseconds when `fraction_digits` is positive.
  void time(std::int64_t micros, int fraction_digits);

  // The bytes of the field written last on the current line (quotes included when it was quoted).
  std::string_view last_field() const;

  // Pads the line to the width and ends it.
  void end_line();
  // Hands the remaining bytes to the sink; returns the first sink failure, if any.
  std::expected<void, SynthError> finish();

  std::uint64_t bytes() const { return flushed_ + used_; }
  std::uint64_t lines() const { return lines_; }

 private:
  void begin_field();
  void put(std::string_view bytes);
  void flush();
  void write_date(std::int64_t day);

  const ByteSink& sink_;
  std::size_t width_;
  bool crlf_;
  std::size_t capacity_;
  std::unique_ptr<char[]> buffer_;
  std::size_t used_ = 0;
  std::size_t line_start_ = 0;
  std::size_t field_start_ = 0;
  std::size_t fields_ = 0;
  std::uint64_t flushed_ = 0;
  std::uint64_t lines_ = 0;
  std::expected<void, SynthError> status_;
  std::int64_t cached_day_ = INT64_MIN;
  char cached_date_[11] = {};
};

}  // namespace corv::synth::detail
