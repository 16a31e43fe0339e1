#pragma once

// Internal to the tag-sheet import: streaming XML over expat, fed 8 KiB at a time from a source.
// A document type declaration is refused as a parse error, so no entity is ever declared, expanded
// or fetched.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/metadata_tag_sheet_import/tag_sheet_import.h"

namespace corv::metadata_tag_sheet_import::detail {

inline constexpr std::size_t kXmlBufferBytes = 8192;
// No spreadsheet part nests elements deeply or needs a name, attribute or comment of a megabyte; past
// these the parse stops, before the parser's own stack or rescans of a partial token cost more.
inline constexpr std::size_t kMaxXmlDepth = 128;
inline constexpr std::uint64_t kMaxXmlTokenBytes = 1'048'576;

// Reads up to `size` bytes into `buffer`; 0 at the end; an error text on failure.
using XmlSource = std::function<Expected<std::size_t>(char* buffer, std::size_t size)>;

// Attributes as expat hands them: name, value, name, value, ..., null.
class XmlAttributes {
 public:
  explicit XmlAttributes(const char** attrs) : attrs_(attrs) {}
  // The value of the first attribute whose name, or whose part after the last ':', equals one of
  // `names` (tried per attribute in document order).
  const char* find(std::initializer_list<std::string_view> names) const;

 private:
  const char** attrs_;
};

// The part of an element or attribute name after the last ':'.
std::string_view local_name(std::string_view name);

struct XmlHandlers {
  // Each may return an error text, which stops the parse and becomes its result.
  std::function<Expected<void>(std::string_view name, const XmlAttributes& attrs)> start;
  std::function<void(std::string_view name)> end;
  std::function<Expected<void>(std::string_view text)> text;
};

// Parses the whole source. Errors: the handler's or the source's text as given, the limits ("XML
// nesting exceeds the depth limit of 128", "XML token exceeds the size limit of 1048576 bytes"), or
// the parser's description with line and column.
Expected<void> parse_xml(const XmlSource& source, const XmlHandlers& handlers);

// Over bytes already in memory (still fed in 8 KiB pieces).
Expected<void> parse_xml_text(std::string_view text, const XmlHandlers& handlers);

}  // namespace corv::metadata_tag_sheet_import::detail
