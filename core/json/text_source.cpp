/*
 * Runs a decoder over JSON text, checking for trailing content only once decoding has succeeded.
 */
#include "core/json/codec_run.h"
#include "core/json/text_source.h"

namespace corv::json::detail {

DecodeStatus decode_text(std::string_view text, FnRef<DecodeStatus(Source&)> decode) {
  TextSource source(text);
  if (auto r = decode(source); !r) return r;
  return source.finish();
}

}  // namespace corv::json::detail
