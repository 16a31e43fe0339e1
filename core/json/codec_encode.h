#pragma once

// Internal to core/json, included by codec.h: the generic encoders. Each writes one value to a Sink
// by the rules listed in codec.h.

#include <array>
#include <concepts>
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/json/codec_decode.h"
#include "core/json/text_writer.h"

namespace corv::json::detail {

template <class T>
concept HandEncoded = requires(Sink& sink, const T& value) { Codec<T>::encode(sink, value); };

void encode_path(Sink& sink, const std::filesystem::path& path);
void encode_unnamed_variant(Sink& sink);

// S is Sink, or a final sink type the encoders call without virtual dispatch (TextWriter, or the
// sorted answer writer of core/commands).
template <class S, class T>
void encode_members(S& sink, const T& record);
template <class S, class T>
void encode_as(S& sink, const T& value);

// The wire name of field I of T as the text writer puts it: quoted and followed by the colon, built
// at compile time. `plain` is false when the name needs escaping; then the writer's key() is used.
template <class T, std::size_t I>
struct QuotedKey {
  static constexpr std::string_view name = std::get<I>(Record<T>::fields).name;
  static constexpr bool plain = [] {
    for (const char c : name) {
      const auto b = static_cast<unsigned char>(c);
      if (b < 0x20 || b >= 0x80 || c == '"' || c == '\\') return false;
    }
    return true;
  }();
  static constexpr auto text = [] {
    std::array<char, name.size() + 3> out{};
    out[0] = '"';
    for (std::size_t i = 0; i < name.size(); ++i) out[i + 1] = name[i];
    out[name.size() + 1] = '"';
    out[name.size() + 2] = ':';
    return out;
  }();
};

// A sink that also takes a key given whole at compile time (TextWriter, the sorted answer writer).
template <class S>
concept TakesPlainKeys = requires(S& sink, std::string_view name, const std::array<char, 4>& text) {
  sink.plain_key(name, text);
};

template <class T, std::size_t I, class S>
void encode_key(S& sink) {
  using K = QuotedKey<T, I>;
  if constexpr (TakesPlainKeys<S> && K::plain) {
    sink.plain_key(K::name, K::text);
  } else {
    sink.key(K::name);
  }
}

template <std::size_t I, class S, class T>
void encode_member(S& sink, const T& record) {
  constexpr const auto& f = std::get<I>(Record<T>::fields);
  const auto& member = record.*(f.member);
  using M = std::remove_cvref_t<decltype(member)>;
  if constexpr (is_optional_v<M>) {
    if constexpr (has_flag(f.flags, omit_when_absent)) {
      if (!member.has_value()) return;
    }
  } else if constexpr (RecordType<M>) {
    if constexpr (has_flag(f.flags, flatten)) return encode_members(sink, member);
  }
  encode_key<T, I>(sink);
  encode_as(sink, member);
}

template <class S, class T, std::size_t... I>
void encode_members_at(S& sink, const T& record, std::index_sequence<I...>) {
  (encode_member<I>(sink, record), ...);
}

template <class S, class T>
void encode_members(S& sink, const T& record) {
  encode_members_at(sink, record, std::make_index_sequence<field_count<T>>{});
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

// The buffer starts at the size of the last text of the same type and layout on this thread, so a
// large answer written again is written into one allocation, without regrowth copies.
template <class T>
std::expected<std::string, WriteError> write_text(const T& value, bool pretty) {
  thread_local std::size_t last_size[2] = {0, 0};
  std::size_t& hint = last_size[pretty ? 1 : 0];
  TextWriter writer(pretty, hint + hint / 16 + 256);
  encode_as(writer, value);
  if (writer.failed()) return std::unexpected(*writer.error());
  hint = writer.size();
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
