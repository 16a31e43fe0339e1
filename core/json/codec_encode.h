#pragma once

// Internal to core/json, included by codec.h: the generic encoders. Each writes one value to a Sink
// by the rules listed in codec.h.

#include <concepts>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "core/json/codec_decode.h"
#include "core/json/text_writer.h"

namespace corv::json::detail {

template <class T>
concept HandEncoded = requires(Sink& sink, const T& value) { Codec<T>::encode(sink, value); };

void encode_path(Sink& sink, const std::filesystem::path& path);
void encode_unnamed_variant(Sink& sink);

// S is Sink, or a final sink type the encoders call without virtual dispatch (TextWriter).
template <class S, class T>
void encode_members(S& sink, const T& record);
template <class S, class T>
void encode_as(S& sink, const T& value);

template <class S, class T, class F>
void encode_member(S& sink, const T& record, const F& f) {
  const auto& member = record.*(f.member);
  using M = std::remove_cvref_t<decltype(member)>;
  if constexpr (is_optional_v<M>) {
    if (!member.has_value() && has_flag(f.flags, omit_when_absent)) return;
  } else if constexpr (RecordType<M>) {
    if (has_flag(f.flags, flatten)) return encode_members(sink, member);
  }
  sink.key(f.name);
  encode_as(sink, member);
}

template <class S, class T>
void encode_members(S& sink, const T& record) {
  std::apply([&](const auto&... f) { (encode_member(sink, record, f), ...); }, Record<T>::fields);
}

template <class S, class T>
void encode_as(S& sink, const T& value) {
  if constexpr (HandEncoded<T>) {
    Codec<T>::encode(sink, value);
  } else if constexpr (RecordType<T>) {
    sink.begin_object();
    encode_members(sink, value);
    sink.end_object();
  } else if constexpr (EnumType<T>) {
    for (const auto& v : Enum<T>::variants) {
      if (v.value == value) return sink.string(v.name);
    }
    encode_unnamed_variant(sink);
  } else if constexpr (std::is_same_v<T, std::string>) {
    sink.string(value);
  } else if constexpr (std::is_same_v<T, bool>) {
    sink.boolean(value);
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    sink.unsigned_integer(value);
  } else if constexpr (std::is_integral_v<T>) {
    sink.signed_integer(value);
  } else if constexpr (std::is_same_v<T, double>) {
    sink.floating(value);
  } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
    encode_path(sink, value);
  } else if constexpr (std::is_same_v<T, Value>) {
    sink.value(value);
  } else if constexpr (is_optional_v<T>) {
    if (value) encode_as(sink, *value);
    else sink.null();
  } else if constexpr (is_vector_v<T> || std::is_same_v<T, std::set<std::string>>) {
    sink.begin_array();
    for (const auto& element : value) encode_as(sink, element);
    sink.end_array();
  } else if constexpr (is_map_v<T>) {
    sink.begin_object();
    for (const auto& [key, element] : value) {
      sink.key(key);
      encode_as(sink, element);
    }
    sink.end_object();
  } else {
    static_assert(dependent_false<T>, "no JSON encoder for this type: describe it with Record, Enum or Codec");
  }
}

}  // namespace corv::json::detail

namespace corv::json {

template <class T>
void encode(Sink& sink, const T& value) {
  detail::encode_as(sink, value);
}

template <class T>
std::expected<Value, WriteError> to_value(const T& value) {
  auto run = [&value](Sink& sink) { encode(sink, value); };
  return detail::encode_value(run);
}

namespace detail {

template <class T>
std::expected<std::string, WriteError> write_text(const T& value, bool pretty) {
  TextWriter writer(pretty);
  encode_as(writer, value);
  if (writer.failed()) return std::unexpected(*writer.error());
  return writer.take();
}

}  // namespace detail

template <class T>
std::expected<std::string, WriteError> pretty_json(const T& value) {
  return detail::write_text(value, true);
}

template <class T>
std::expected<std::string, WriteError> compact_json(const T& value) {
  return detail::write_text(value, false);
}

}  // namespace corv::json
