/*
 * Formats delimited lines into one buffer that goes to the sink in large pieces. Each field method
 * starts with `begin_field`, which writes the separator, and adds its bytes through `put`, which
 * checks the line length. `end_line` pads the line and is the place where a full buffer is
 * flushed, so the sink receives whole lines. A sink failure stays in `status_` until `finish`
 * returns it, while misuse aborts at once.
 */
#include "bench/synth/line_writer.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace corv::synth::detail {
namespace {

// This is the flush threshold, not the capacity. The buffer has room for one more line of maximum
// length, so a line that starts just below the threshold still fits.
constexpr std::size_t kBufferBytes = 4 * 1024 * 1024;
constexpr std::int64_t kMicrosPerDay = 86'400'000'000;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "synthetic log writer: %s\n", what);
  std::abort();
}

// Days since 1970-01-01 to a proleptic Gregorian date.
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  // Moves day zero to 0000-03-01. Counting years from March puts the leap day last, so month
  // lengths follow one formula. Day 0 becomes 719468, which leads to year 369 of era 4, day 306,
  // month index 10, and so 1970-01-01.
  z += 719468;
  // An era is 400 years, or 146097 days. The adjustment makes the division round down for negative
  // days: -1 gives era -1, not 0.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close a March-based year, so they belong to the next calendar year.
  y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0);
}

// `value` must be below 100 to give two decimal digits.
void two_digits(char* out, unsigned value) {
  out[0] = static_cast<char>('0' + value / 10);
  out[1] = static_cast<char>('0' + value % 10);
}

bool needs_quotes(std::string_view text) {
  return text.find_first_of(",\"\r\n") != std::string_view::npos;
}

void split_micros(std::int64_t micros, std::int64_t& day, std::int64_t& in_day) {
  day = micros / kMicrosPerDay;
  in_day = micros % kMicrosPerDay;
  // Division truncates toward zero, so times before 1970 need a correction: -1 becomes day -1 with
  // 86,399,999,999 microseconds in the day.
  if (in_day < 0) {
    in_day += kMicrosPerDay;
    --day;
  }
}

// Writes "YYYY-MM-DD" (10 bytes).
void format_date(std::int64_t day, char* out) {
  std::int64_t year = 0;
  unsigned month = 0;
  unsigned mday = 0;
  civil_from_days(day, year, month, mday);
  // The layout has exactly four year digits, and callers rely on the 10 bytes.
  if (year < 1000 || year > 9999) fail("year out of range");
  const auto y = static_cast<unsigned>(year);
  two_digits(out, y / 100);
  two_digits(out + 2, y % 100);
  out[4] = '-';
  two_digits(out + 5, month);
  out[7] = '-';
  two_digits(out + 8, mday);
}

// Writes " HH:MM:SS" and the fraction; returns the length (at most 16).
std::size_t format_clock(std::int64_t in_day, int fraction_digits, char* out) {
  const auto seconds = static_cast<unsigned>(in_day / 1'000'000);
  auto fraction = static_cast<unsigned>(in_day % 1'000'000);
  out[0] = ' ';
  two_digits(out + 1, seconds / 3600);
  out[3] = ':';
  two_digits(out + 4, seconds / 60 % 60);
  out[6] = ':';
  two_digits(out + 7, seconds % 60);
  std::size_t length = 9;
  if (fraction_digits > 0) {
    out[length++] = '.';
    char micros_text[6];
    // Fills from the right so leading zeros survive: 1500 becomes `001500`. Three shown digits
    // then give `001`, cut rather than rounded.
    for (int i = 5; i >= 0; --i, fraction /= 10) micros_text[i] = static_cast<char>('0' + fraction % 10);
    const auto shown = static_cast<std::size_t>(fraction_digits > 6 ? 6 : fraction_digits);
    std::memcpy(out + length, micros_text, shown);
    length += shown;
  }
  return length;
}

}  // namespace

std::string format_time(std::int64_t micros, int fraction_digits) {
  std::int64_t day = 0;
  std::int64_t in_day = 0;
  split_micros(micros, day, in_day);
  char text[32];
  format_date(day, text);
  const std::size_t length = 10 + format_clock(in_day, fraction_digits, text + 10);
  return std::string(text, length);
}

LineWriter::LineWriter(const ByteSink& sink, std::size_t width, bool crlf)
    : sink_(sink),
      width_(width),
      crlf_(crlf),
      capacity_(kBufferBytes + kMaxLineBytes),
      buffer_(new char[capacity_]) {}

void LineWriter::prefix(std::string_view bytes) { put(bytes); }

void LineWriter::begin_field() {
  // The separator goes before a field, so an empty field needs nothing but this call.
  if (fields_ > 0) buffer_[used_++] = ',';
  ++fields_;
  field_start_ = used_;
}

void LineWriter::put(std::string_view bytes) {
  // Counts the whole line so far, with four spare bytes for separators and line ends that are
  // written without passing through here.
  if (used_ - line_start_ + bytes.size() + 4 > kMaxLineBytes) fail("line too long");
  std::memcpy(buffer_.get() + used_, bytes.data(), bytes.size());
  used_ += bytes.size();
}

void LineWriter::raw(std::string_view text) {
  begin_field();
  put(text);
}

void LineWriter::quoted(std::string_view text) {
  begin_field();
  put("\"");
  for (std::size_t at = 0;;) {
    const std::size_t quote = text.find('"', at);
    // Copies up to and including the next quote, after which the loop adds a second one. For `a"b`
    // the pieces are `a"`, `"` and `b`, which with the outer quotes make `"a""b"`.
    put(text.substr(at, quote == std::string_view::npos ? quote : quote + 1 - at));
    if (quote == std::string_view::npos) break;
    put("\"");
    at = quote + 1;
  }
  put("\"");
}

void LineWriter::text(std::string_view text) {
  if (needs_quotes(text)) {
    quoted(text);
  } else {
    raw(text);
  }
}

void LineWriter::empty(std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) begin_field();
}

void LineWriter::number(std::uint64_t value) {
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  raw(std::string_view(digits, static_cast<std::size_t>(result.ptr - digits)));
}

void LineWriter::signed_number(std::int64_t value) {
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  raw(std::string_view(digits, static_cast<std::size_t>(result.ptr - digits)));
}

void LineWriter::decimal(double value, int fraction_digits) {
  char digits[64];
  const auto result =
      std::to_chars(digits, digits + sizeof digits, value, std::chars_format::fixed, fraction_digits);
  if (result.ec != std::errc{}) fail("number does not fit");
  raw(std::string_view(digits, static_cast<std::size_t>(result.ptr - digits)));
}

void LineWriter::write_date(std::int64_t day) {
  // Neighbouring times often share a day, so the formatted date is reused. The initial `INT64_MIN`
  // cannot result from dividing a time into days, so the first call formats.
  if (day != cached_day_) {
    format_date(day, cached_date_);
    cached_day_ = day;
  }
  put(std::string_view(cached_date_, 10));
}

void LineWriter::time(std::int64_t micros, int fraction_digits) {
  begin_field();
  std::int64_t day = 0;
  std::int64_t in_day = 0;
  split_micros(micros, day, in_day);
  write_date(day);
  // Exactly the longest clock text: 9 bytes for the time, a point and 6 digits.
  char text[16];
  put(std::string_view(text, format_clock(in_day, fraction_digits, text)));
}

// The view points into the buffer. Copy it before writing more, since `end_line` resets the field
// start and a flush lets the bytes be overwritten.
std::string_view LineWriter::last_field() const {
  return std::string_view(buffer_.get() + field_start_, used_ - field_start_);
}

void LineWriter::end_line() {
  if (fields_ > width_) fail("line has more fields than the width");
  // Commas alone complete the line: width 5 with 3 fields written adds 2.
  const std::size_t padding = width_ - fields_;
  if (used_ - line_start_ + padding + 2 > kMaxLineBytes) fail("line too long");
  std::memset(buffer_.get() + used_, ',', padding);
  used_ += padding;
  if (crlf_) buffer_[used_++] = '\r';
  buffer_[used_++] = '\n';
  ++lines_;
  fields_ = 0;
  // The flush must come before the two start offsets are set, because it moves `used_` back to 0.
  if (used_ >= kBufferBytes) flush();
  line_start_ = used_;
  field_start_ = used_;
}

void LineWriter::flush() {
  // After a failure the sink is not called again, but the buffer is still emptied so that it
  // cannot overrun. `bytes()` therefore counts dropped output as well.
  if (status_ && used_ > 0) status_ = sink_(std::string_view(buffer_.get(), used_));
  flushed_ += used_;
  used_ = 0;
}

std::expected<void, SynthError> LineWriter::finish() {
  if (fields_ > 0) fail("unfinished line");
  flush();
  line_start_ = 0;
  field_start_ = 0;
  return status_;
}

}  // namespace corv::synth::detail
