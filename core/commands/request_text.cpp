#include "core/commands/request_text.h"

#include <algorithm>
#include <cstring>

namespace corv::commands {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The index just past the string that opens at `at` (a quotation mark), or none when it does not end.
// A quotation mark ends the string unless an odd run of backslashes stands before it; the marks are
// found with memchr, so a long string costs little more than a copy.
std::optional<std::size_t> skip_string(std::string_view text, std::size_t at) {
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  const char* p = begin + at + 1;
  while (p < end) {
    const auto* quote = static_cast<const char*>(std::memchr(p, '"', static_cast<std::size_t>(end - p)));
    if (!quote) return std::nullopt;
    std::size_t backslashes = 0;
    for (const char* b = quote; b > begin + at + 1 && b[-1] == '\\'; --b) ++backslashes;
    if (backslashes % 2 == 0) return static_cast<std::size_t>(quote - begin) + 1;
    p = quote + 1;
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
  // Blanked a run at a time up to the next line break; each kind of break is searched for once per
  // occurrence, so a line of many breaks costs no more than one of none.
  char* p = out.data() + span.begin;
  char* const end = p + span.size;
  auto next = [end](char* from, char c) {
    auto* found = static_cast<char*>(std::memchr(from, c, static_cast<std::size_t>(end - from)));
    return found ? found : end;
  };
  char* lf = next(p, '\n');
  char* cr = next(p, '\r');
  while (p < end) {
    if (lf < p) lf = next(p, '\n');
    if (cr < p) cr = next(p, '\r');
    char* const brk = std::min(lf, cr);
    std::memset(p, ' ', static_cast<std::size_t>(brk - p));
    p = brk == end ? end : brk + 1;
  }
  if (span.size > 0) out[span.begin] = '0';
  return out;
}

}  // namespace corv::commands
