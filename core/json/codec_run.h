#pragma once

// Internal to core/json: the non-template entry points behind from_value, from_slice, to_value,
// pretty_json and compact_json. Each runs one decode/encode callback against a source or sink that
// lives only for the call.

#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/json/codec_io.h"

namespace corv::json::detail {

// A non-owning reference to a callable; the callable must outlive the call it is passed to.
template <class Signature>
class FnRef;

template <class R, class... Args>
class FnRef<R(Args...)> {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, FnRef>)
  FnRef(F& f)  // NOLINT(google-explicit-constructor)
      : object_(&f), call_([](void* o, Args... args) -> R { return (*static_cast<F*>(o))(std::forward<Args>(args)...); }) {}

  R operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

 private:
  void* object_;
  R (*call_)(void*, Args...);
};

DecodeStatus decode_value(const Value& value, FnRef<DecodeStatus(Source&)> decode);
// Also requires that only whitespace follows the decoded value.
DecodeStatus decode_text(std::string_view text, FnRef<DecodeStatus(Source&)> decode);

std::expected<Value, WriteError> encode_value(FnRef<void(Sink&)> encode);
// The reference text writer: every step a virtual call. pretty_json and compact_json use the faster
// TextWriter, which must write the same bytes.
std::expected<std::string, WriteError> encode_text(bool pretty, FnRef<void(Sink&)> encode);

}  // namespace corv::json::detail
