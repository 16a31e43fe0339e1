#include "core/commands/request_text.h"

namespace corv::commands {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The index just past the string that opens at `at` (a quotation mark), or none when it does not end.
std::optional<std::size_t> skip_string(std::string_view text, std::size_t at) {
  for (std::size_t i = at + 1; i < text.size(); ++i) {
    if (text[i] == '\\') ++i;
    else if (text[i] == '"') return i + 1;
  }
  return std::nullopt;
}

// The index just past the value that starts at `at`: a string, or a container closed by its
// matching bracket, or a bare token up to the next separator. None when it does not end.
std::optional<std::size_t> skip_value(std::string_view text, std::size_t at) {
  if (at >= text.size()) return std::nullopt;
  if (text[at] == '"') return skip_string(text, at);
  if (text[at] == '{' || text[at] == '[') {
    std::size_t depth = 0;
    for (std::size_t i = at; i < text.size(); ++i) {
      const char c = text[i];
      if (c == '"') {
        auto end = skip_string(text, i);
        if (!end) return std::nullopt;
        i = *end - 1;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
    }
    return std::nullopt;
  }
  std::size_t i = at;
  while (i < text.size() && text[i] != ',' && text[i] != '}' && text[i] != ']' && !is_blank(text[i])) ++i;
  return i == at ? std::nullopt : std::optional<std::size_t>(i);
}

std::size_t skip_blanks(std::string_view text, std::size_t at) {
  while (at < text.size() && is_blank(text[at])) ++at;
  return at;
}

}  // namespace

std::optional<MemberSpan> find_member_span(std::string_view text, std::string_view key) {
  std::size_t i = skip_blanks(text, 0);
  if (i >= text.size() || text[i] != '{') return std::nullopt;
  i = skip_blanks(text, i + 1);
  while (i < text.size() && text[i] == '"') {
    auto key_end = skip_string(text, i);
    if (!key_end) return std::nullopt;
    const std::string_view found = text.substr(i + 1, *key_end - i - 2);
    i = skip_blanks(text, *key_end);
    if (i >= text.size() || text[i] != ':') return std::nullopt;
    i = skip_blanks(text, i + 1);
    auto value_end = skip_value(text, i);
    if (!value_end) return std::nullopt;
    if (found == key) return MemberSpan{i, *value_end - i};
    i = skip_blanks(text, *value_end);
    if (i >= text.size() || text[i] != ',') return std::nullopt;
    i = skip_blanks(text, i + 1);
  }
  return std::nullopt;
}

std::string without_member_value(std::string_view text, MemberSpan span) {
  std::string out(text);
  for (std::size_t i = span.begin; i < span.begin + span.size; ++i) {
    if (out[i] != '\n' && out[i] != '\r') out[i] = ' ';
  }
  if (span.size > 0) out[span.begin] = '0';
  return out;
}

}  // namespace corv::commands
