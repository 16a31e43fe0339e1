/*
 * Writes paths and stands in for enumeration values without a name; a failure is recorded and null
 * still fills the value's place.
 */
#include "core/json/codec.h"

namespace corv::json::detail {

void encode_path(Sink& sink, const std::filesystem::path& path) {
  const std::string& text = path.native();
  if (!is_utf8(text)) {
    sink.fail(std::string(messages::kInvalidPath));
    sink.null();
    return;
  }
  sink.string(text);
}

void encode_unnamed_variant(Sink& sink) {
  sink.fail("enumeration value without a name");
  sink.null();
}

}  // namespace corv::json::detail
