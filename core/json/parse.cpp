/*
 * Runs a TextReader over one whole document: to a full value tree, to a tree in which one root
 * member may be left unread, or to a list of root members with their raw text. Each function
 * builds its own reader, returns the first error the reader reports, and ends with finish(), so
 * text after the value fails too.
 */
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

std::expected<std::vector<MemberText>, ParseError> root_member_texts(std::string_view text) {
  detail::TextReader reader(text);
  if (reader.peek_ws() != '{') return std::unexpected(reader.peek_error("expected an object"));
  if (auto r = reader.enter(); !r) return std::unexpected(r.error());
  std::vector<MemberText> members;
  bool first = true;
  for (;;) {
    auto more = reader.next_key(first);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    MemberText member;
    if (auto r = reader.read_string(member.key); !r) return std::unexpected(r.error());
    if (auto r = reader.object_colon(); !r) return std::unexpected(r.error());
    // Moves to the value's first byte, since its text must not start with whitespace: in {"a": 5}
    // begin is 6, not 5.
    reader.peek_ws();
    const std::size_t begin = reader.offset();
    if (auto r = reader.skip_value(); !r) return std::unexpected(r.error());
    // A view into the caller's buffer, which must outlive the result; only the key is an owned
    // string.
    member.text = text.substr(begin, reader.offset() - begin);
    members.push_back(std::move(member));
  }
  if (auto r = reader.end_object(); !r) return std::unexpected(r.error());
  if (auto r = reader.finish(); !r) return std::unexpected(r.error());
  return members;
}

std::expected<Value, ParseError> parse_keeping_member(std::string_view text, ParseOptions options, KeptMember kept,
                                                      MemberPlace& place) {
  // Reset first, so a reused place shows nothing from an earlier call when this parse fails.
  place = {};
  detail::TextReader reader(text);
  reader.keep_member(kept, place);
  Value value;
  if (auto r = reader.read_value(value, options.reject_duplicate_keys); !r) return std::unexpected(r.error());
  if (auto r = reader.finish(); !r) return std::unexpected(r.error());
  return value;
}

}  // namespace corv::json
