/*
 * Builds the parser's error values, turns them into a short code and a readable message, and makes
 * parse options within fixed bounds. Each factory pairs a kind with the fields that message()
 * reads for it, so a new kind needs a factory and a case in both switches.
 */
#include <algorithm>

#include "fcsv/parser.h"

namespace corv::fcsv {

FcsvError FcsvError::io(std::string text) { return {FcsvErrorKind::Io, std::move(text), 0}; }
FcsvError FcsvError::invalid_encoding() { return {FcsvErrorKind::InvalidEncoding, {}, 0}; }
FcsvError FcsvError::missing_magic() { return {FcsvErrorKind::MissingMagic, {}, 0}; }
FcsvError FcsvError::invalid_schema(std::string text) { return {FcsvErrorKind::InvalidSchema, std::move(text), 0}; }
FcsvError FcsvError::bad_row(std::uint64_t line, std::string text) {
  return {FcsvErrorKind::BadRow, std::move(text), line};
}
FcsvError FcsvError::unsupported_extension() { return {FcsvErrorKind::UnsupportedExtension, {}, 0}; }
FcsvError FcsvError::sink(std::string text) { return {FcsvErrorKind::Sink, std::move(text), 0}; }

// The codes are string literals, so the returned view stays valid after the error is gone.
std::string_view FcsvError::code() const {
  switch (kind) {
    case FcsvErrorKind::Io:
      return "io";
    case FcsvErrorKind::InvalidEncoding:
      return "invalid_encoding";
    case FcsvErrorKind::MissingMagic:
      return "missing_magic";
    case FcsvErrorKind::InvalidSchema:
      return "invalid_schema";
    case FcsvErrorKind::BadRow:
      return "bad_row";
    case FcsvErrorKind::UnsupportedExtension:
      return "unsupported_extension";
    case FcsvErrorKind::Sink:
      return "sink";
  }
  // The switch has no default, which lets a compiler warn about an enumerator without a case; a
  // kind that matches none ends here as "io", while message() returns an empty string.
  return "io";
}

std::string FcsvError::message() const {
  switch (kind) {
    case FcsvErrorKind::Io:
      return "I/O error: " + text;
    case FcsvErrorKind::InvalidEncoding:
      return "invalid encoding: expected UTF-8";
    case FcsvErrorKind::MissingMagic:
      return "missing or invalid magic line: expected 'VEMCO DATA LOG,...'";
    case FcsvErrorKind::InvalidSchema:
      return "invalid schema block: " + text;
    case FcsvErrorKind::BadRow:
      return "bad row at line " + std::to_string(line) + ": " + text;
    case FcsvErrorKind::UnsupportedExtension:
      return "unsupported receiver-log extension: expected .csv";
    case FcsvErrorKind::Sink:
      return "record batch sink error: " + text;
  }
  return {};
}

// Values out of range move to the nearest bound instead of failing: a chunk of 0 KiB becomes 1
// KiB, or 1,024 bytes. Clamping comes before the multiplication, so a huge input cannot overflow;
// the largest buffer is 1,024 * 1,048,576 = 1,073,741,824 bytes.
ParseOptions ParseOptions::make(std::uint64_t read_chunk_kib, std::uint64_t table_buffer_mib,
                                std::uint64_t table_row_target) {
  const std::uint64_t kib = std::clamp<std::uint64_t>(read_chunk_kib, 1, 65'536);
  const std::uint64_t mib = std::clamp<std::uint64_t>(table_buffer_mib, 1, 1'024);
  const std::uint64_t rows = std::clamp<std::uint64_t>(table_row_target, 1, 10'000'000);
  return ParseOptions(kib * 1'024, mib * 1'048'576, rows);
}

}  // namespace corv::fcsv
