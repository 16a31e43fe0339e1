#pragma once

// Finding one member of a request object in its JSON text without parsing the rest of it, so a
// transport can hand a large argument value on to a route that reads it from text.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace corv::commands {

// Where the value of the top-level member `key` lies in `text`: its first byte and its length.
// None when `text` is not an object whose members can be walked this way (the caller then parses
// the whole text, which words any error) or has no such member. The value's own content is not
// checked here; its reader checks it.
struct MemberSpan {
  std::size_t begin = 0;
  std::size_t size = 0;
};
std::optional<MemberSpan> find_member_span(std::string_view text, std::string_view key);

// `text` with the span's value replaced by `0` and blanks (line feeds and carriage returns kept),
// so that the rest of the document parses as before and every position a parse reports in it is
// unchanged.
std::string without_member_value(std::string_view text, MemberSpan span);

}  // namespace corv::commands
