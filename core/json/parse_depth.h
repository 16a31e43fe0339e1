#pragma once

// parse() for documents whose own format allows a nesting limit other than the reader's default of
// 127 levels. Everything else (grammar, errors, positions) is parse()'s.

#include <expected>
#include <string_view>

#include "core/json/parse.h"

namespace corv::json {

// Arrays and objects nest at most `max_depth` levels; one level more fails with "recursion limit
// exceeded" at the bracket that opens it.
std::expected<Value, ParseError> parse_with_depth_limit(std::string_view text, int max_depth, ParseOptions options = {});

}  // namespace corv::json
