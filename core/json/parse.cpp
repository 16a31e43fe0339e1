#include "core/json/parse.h"

#include "core/json/text_reader.h"

namespace corv::json {

std::string ParseError::display() const {
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::expected<Value, ParseError> parse(std::string_view text, ParseOptions options) {
  detail::TextReader reader(text);
  Value value;
  if (auto r = reader.read_value(value, options.reject_duplicate_keys); !r) return std::unexpected(r.error());
  if (auto r = reader.finish(); !r) return std::unexpected(r.error());
  return value;
}

}  // namespace corv::json

namespace corv::json {

std::expected<Value, ParseError> parse_keeping_member(std::string_view text, ParseOptions options, KeptMember kept,
                                                      MemberPlace& place) {
  place = {};
  detail::TextReader reader(text);
  reader.keep_member(kept, place);
  Value value;
  if (auto r = reader.read_value(value, options.reject_duplicate_keys); !r) return std::unexpected(r.error());
  if (auto r = reader.finish(); !r) return std::unexpected(r.error());
  return value;
}

}  // namespace corv::json
