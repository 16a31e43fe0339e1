#pragma once

#include <nlohmann/json.hpp>

namespace corv::json {

// An in-memory JSON value. Objects keep their keys in ascending byte order of the UTF-8 text and hold
// each key once; numbers keep one of three kinds (unsigned, negative integer, float).
using Value = nlohmann::json;

}  // namespace corv::json
