#pragma once

// Writing a described record with the members of every object in ascending byte order of their keys:
// the order a value tree holds them in, so a writer that must produce a value tree's text (an answer
// written without building the tree) receives them already in place and never reorders.
//
// `KeyOrdered<T>` wraps an answer record; its codec writes the record that way, through any Sink.
// Records are those described with json::Record (without flattened members); their members may be
// strings, booleans, integers, floats, free values, optionals, vectors and further such records.
// The value tree of a KeyOrdered<T> is the value tree of T.

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/json/codec.h"

namespace corv::expanded_metadata {

template <class T>
struct KeyOrdered {
  T record;
};

namespace key_ordered {

template <class T>
concept Described = requires { json::Record<T>::fields; };

template <class T>
inline constexpr bool is_vector = false;
template <class X>
inline constexpr bool is_vector<std::vector<X>> = true;

// The positions of T's fields, sorted by wire name.
template <class T>
constexpr auto field_order() {
  constexpr std::size_t n = std::tuple_size_v<std::remove_cvref_t<decltype(json::Record<T>::fields)>>;
  const auto names = std::apply(
      [](const auto&... f) { return std::array<std::string_view, n>{f.name...}; }, json::Record<T>::fields);
  std::array<std::size_t, n> order{};
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return names[a] < names[b]; });
  return order;
}

template <class T>
consteval bool has_flattened_member() {
  return std::apply([](const auto&... f) { return (has_flag(f.flags, json::flatten) || ... || false); },
                    json::Record<T>::fields);
}

template <class S, class T>
void write(S& sink, const T& value);

template <std::size_t I, class S, class T>
void write_member(S& sink, const T& record) {
  constexpr const auto& f = std::get<I>(json::Record<T>::fields);
  const auto& member = record.*(f.member);
  if constexpr (json::is_optional_v<std::remove_cvref_t<decltype(member)>>) {
    if (!member.has_value() && has_flag(f.flags, json::omit_when_absent)) return;
  }
  json::detail::encode_key<T, I>(sink);
  write(sink, member);
}

template <class S, class T, std::size_t... I>
void write_members(S& sink, const T& record, std::index_sequence<I...>) {
  static constexpr auto order = field_order<T>();
  (write_member<order[I]>(sink, record), ...);
}

template <class S, class T>
void write(S& sink, const T& value) {
  if constexpr (Described<T>) {
    static_assert(!has_flattened_member<T>(), "flattened members are not written in key order");
    constexpr std::size_t n = std::tuple_size_v<std::remove_cvref_t<decltype(json::Record<T>::fields)>>;
    sink.begin_object();
    write_members(sink, value, std::make_index_sequence<n>{});
    sink.end_object();
  } else if constexpr (json::is_optional_v<T>) {
    if (value) write(sink, *value);
    else sink.null();
  } else if constexpr (is_vector<T>) {
    sink.begin_array();
    for (const auto& element : value) write(sink, element);
    sink.end_array();
  } else {
    json::detail::encode_as(sink, value);  // scalars and free values (whose keys a value tree orders already)
  }
}

}  // namespace key_ordered
}  // namespace corv::expanded_metadata

namespace corv::json {

template <class T>
struct Codec<expanded_metadata::KeyOrdered<T>> {
  // S is Sink, or a final sink the generic encoders hand over as its own type.
  template <class S>
  static void encode(S& sink, const expanded_metadata::KeyOrdered<T>& value) {
    expanded_metadata::key_ordered::write(sink, value.record);
  }
};

}  // namespace corv::json
