// Expat behind a small callback interface.

#include "core/metadata_tag_sheet_import/xml_reader.h"

#include <expat.h>

#include "core/metadata_tag_sheet_import/text_format.h"
#include <algorithm>
#include <memory>
#include <optional>

namespace corv::metadata_tag_sheet_import::detail {

// The result is a view into `name` and lives no longer than that text. The last colon counts, so
// "a:b:c" gives "c".
std::string_view local_name(std::string_view name) {
  const auto colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

const char* XmlAttributes::find(std::initializer_list<std::string_view> names) const {
  // Attribute order decides, not the order of `names`: with r:id="1" standing before id="2", a
  // search for "id" returns "1", because the local part already matches. The null name ends the
  // list, and a null list finds nothing.
  for (const char** a = attrs_; a != nullptr && a[0] != nullptr; a += 2) {
    const std::string_view key = a[0];
    for (std::string_view wanted : names) {
      if (key == wanted || local_name(key) == wanted) return a[1];
    }
  }
  return nullptr;
}

namespace {

// Reached by the callbacks of one parse through expat's user data. `error` is kept apart from
// expat's own error, which for a stopped parse would only say that parsing was aborted.
struct ParseState {
  XML_Parser parser;
  const XmlHandlers* handlers;
  std::optional<std::string> error;
  std::size_t depth = 0;
  // Where the last complete token ended: bytes fed beyond it belong to one unfinished token.
  std::uint64_t progress = 0;

  void advance() {
    const XML_Index at = XML_GetCurrentByteIndex(parser);
    // A negative index means expat has no position and must not be cast to unsigned. The outer max
    // keeps progress from moving back; a token of 20 bytes at index 100 sets it to 120.
    if (at >= 0) progress = std::max(progress, static_cast<std::uint64_t>(at) + static_cast<std::uint64_t>(std::max(0, XML_GetCurrentByteCount(parser))));
  }

  void fail(std::string text) {
    // The first text wins, since expat can still deliver some callbacks after XML_StopParser and
    // those may fail too. The stop is not resumable, so the running XML_Parse returns an error and
    // parse_xml picks this text up.
    if (!error) error = std::move(text);
    XML_StopParser(parser, XML_FALSE);
  }
};

void on_start(void* data, const XML_Char* name, const XML_Char** attrs) {
  auto* state = static_cast<ParseState*>(data);
  state->advance();
  // The count goes up before the test: level 128 passes, and level 129 stops the parse before the
  // start handler sees it.
  if (++state->depth > kMaxXmlDepth) return state->fail(detail::format("XML nesting exceeds the depth limit of {}", kMaxXmlDepth));
  if (!state->handlers->start) return;
  if (auto r = state->handlers->start(name, XmlAttributes(attrs)); !r) state->fail(r.error());
}
void on_end(void* data, const XML_Char* name) {
  auto* state = static_cast<ParseState*>(data);
  state->advance();
  if (state->depth > 0) --state->depth;
  if (state->handlers->end) state->handlers->end(name);
}
void on_text(void* data, const XML_Char* text, int length) {
  auto* state = static_cast<ParseState*>(data);
  state->advance();
  if (!state->handlers->text) return;
  if (auto r = state->handlers->text(std::string_view(text, static_cast<std::size_t>(length))); !r) {
    state->fail(r.error());
  }
}
// Everything without a handler of its own (comments, processing instructions, declarations, white
// space between markup) still marks progress.
void on_other(void* data, const XML_Char*, int) { static_cast<ParseState*>(data)->advance(); }
void on_doctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  static_cast<ParseState*>(data)->fail("document type declarations are not allowed");
}

struct ParserDeleter {
  void operator()(XML_ParserStruct* p) const { XML_ParserFree(p); }
};

}  // namespace

Expected<void> parse_xml(const XmlSource& source, const XmlHandlers& handlers) {
  std::unique_ptr<XML_ParserStruct, ParserDeleter> parser(XML_ParserCreate(nullptr));
  if (!parser) return std::unexpected("could not create an XML parser");
  ParseState state{parser.get(), &handlers, std::nullopt};
  XML_SetUserData(parser.get(), &state);
  XML_SetElementHandler(parser.get(), on_start, on_end);
  XML_SetCharacterDataHandler(parser.get(), on_text);
  XML_SetStartDoctypeDeclHandler(parser.get(), on_doctype);
  XML_SetDefaultHandlerExpand(parser.get(), on_other);
  XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);
  char buffer[kXmlBufferBytes];
  std::uint64_t fed = 0;
  while (true) {
    auto got = source(buffer, sizeof buffer);
    if (!got) return std::unexpected(got.error());
    // Expat learns of the end from a final call, here with zero bytes; that call is what reports
    // unclosed elements or an empty document.
    const bool last = *got == 0;
    fed += *got;
    if (XML_Parse(parser.get(), buffer, static_cast<int>(*got), last ? XML_TRUE : XML_FALSE) != XML_STATUS_OK) {
      if (state.error) return std::unexpected(*state.error);
      // Expat counts lines from 1 but columns from 0, so only the column is raised.
      return std::unexpected(detail::format("{} at line {} column {}", XML_ErrorString(XML_GetErrorCode(parser.get())),
                                         XML_GetCurrentLineNumber(parser.get()),
                                         XML_GetCurrentColumnNumber(parser.get()) + 1));
    }
    if (state.error) return std::unexpected(*state.error);
    if (last) return {};
    // Bytes fed past the last token belong to one still open. With progress at 100 and full
    // buffers, 1,048,576 bytes fed leave 1,048,476 and pass; the next buffer makes it 1,056,668
    // and stops the parse. The min keeps the unsigned subtraction from wrapping.
    if (fed - std::min(fed, state.progress) > kMaxXmlTokenBytes) {
      return std::unexpected(detail::format("XML token exceeds the size limit of {} bytes", kMaxXmlTokenBytes));
    }
  }
}

Expected<void> parse_xml_text(std::string_view text, const XmlHandlers& handlers) {
  std::size_t at = 0;
  return parse_xml(
      [&](char* buffer, std::size_t size) -> Expected<std::size_t> {
        // Once everything is copied n is 0, which parse_xml takes as the end; empty text gives
        // that on the first call.
        const std::size_t n = std::min(size, text.size() - at);
        std::copy_n(text.data() + at, n, buffer);
        at += n;
        return n;
      },
      handlers);
}

}  // namespace corv::metadata_tag_sheet_import::detail
