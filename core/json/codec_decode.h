/*
 * Decodes one JSON value into a C++ object by choosing, at compile time, the decoder that fits the
 * target type. decode_as() is the hub: it picks the branch for a type, and containers, optionals
 * and record fields call it again for their parts. The decoders are templates over the source, so
 * the same code runs through the virtual Source interface or directly on TextSource, whose extra
 * calls are detected with requires expressions. Arrays and objects follow one order: open, loop
 * over elements or keys, then close even after a failure, so that the error can be positioned.
 * Outputs may be half filled on failure; the entry points then return only the error.
 */
#pragma once

// Internal to core/json, included by codec.h: the generic decoders. Each reads one value from a
// Source by the rules listed in codec.h.

#include <algorithm>
#include <array>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/json/codec_run.h"
#include "core/json/text_source.h"

namespace corv::json::detail {

// Record is only declared for undescribed types, so naming its members there is a substitution
// failure and the concept is simply false. The specialisation must be visible before the concept
// is first checked for T, because the answer may not change later in the program.
template <class T>
concept RecordType = requires {
  Record<T>::name;
  Record<T>::unknown_keys;
  Record<T>::fields;
};
template <class T>
concept EnumType = requires { Enum<T>::variants; };
// The return type must match exactly. A Codec<T> that has only encode() does not satisfy this, so
// decode_as() goes on to its other branches for that type.
template <class T>
concept HandDecoded = requires(Source& source) {
  { Codec<T>::decode(source) } -> std::same_as<std::expected<T, DecodeError>>;
};

// Depends on T so that the static_assert using it fires only when that branch is instantiated, not
// when the template is parsed.
template <class T>
inline constexpr bool dependent_false = false;
template <class T>
inline constexpr bool is_vector_v = false;
template <class X>
inline constexpr bool is_vector_v<std::vector<X>> = true;
template <class T>
inline constexpr bool is_map_v = false;
template <class X>
inline constexpr bool is_map_v<std::map<std::string, X>> = true;

// Per-field options that reach the value decoders (through optionals, lists and maps).
struct Context {
  // Changes only the type name shown in messages; the accepted range still comes from the integer
  // type itself.
  bool usize = false;
};

// S is Source, or a final source type the decoders call without virtual dispatch (TextSource).
template <class S, class T>
DecodeStatus decode_as(S& source, T& out, Context context);

template <class T>
constexpr std::size_t field_count = std::tuple_size_v<std::remove_cvref_t<decltype(Record<T>::fields)>>;

// The fields of the array form: those before the first keyed one.
template <class T>
consteval std::size_t array_field_count_of() {
  // The flags are copied into an array because the loops below need indexing, which a tuple of
  // differently typed fields does not offer.
  const auto flags =
      std::apply([](const auto&... f) { return std::array<FieldFlags, sizeof...(f)>{f.flags...}; }, Record<T>::fields);
  // Flags of {none, defaulted, keyed, keyed} stop this at 2, so the array form has two elements.
  std::size_t count = 0;
  while (count < flags.size() && !has_flag(flags[count], FieldFlags::keyed)) ++count;
  // A plain field after a keyed one would have no position in the array form. The throw cannot be
  // evaluated at compile time, so such a record fails to build.
  for (std::size_t i = count; i < flags.size(); ++i) {
    if (!has_flag(flags[i], FieldFlags::keyed)) throw "keyed fields come last";
  }
  return count;
}

template <class T>
constexpr std::size_t array_field_count = array_field_count_of<T>();

// Keeps declaration order, so an index into this array is also the index into the fields tuple,
// the decoder table and the `seen` flags.
template <class T>
constexpr auto field_names() {
  return std::apply([](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.name...}; },
                    Record<T>::fields);
}

// Key lookup in record_members() stops at the first matching name, so a second field with the same
// name could never be filled from an object. decode_record() asserts this at compile time, where
// comparing each pair costs nothing at run time.
template <class T>
consteval bool record_is_well_formed() {
  constexpr auto names = field_names<T>();
  for (std::size_t i = 0; i < names.size(); ++i) {
    for (std::size_t j = i + 1; j < names.size(); ++j) {
      if (names[i] == names[j]) return false;
    }
  }
  return true;
}

template <class T>
consteval bool has_flattened_member() {
  return std::apply([](const auto&... f) { return (has_flag(f.flags, flatten) || ... || false); }, Record<T>::fields);
}

// Keeps the order of Enum<E>::variants, which lets decode_enum() use the index found by
// read_variant() to fetch the value.
template <class E>
constexpr auto variant_names() {
  constexpr auto& variants = Enum<E>::variants;
  std::array<std::string_view, std::size(variants)> names{};
  for (std::size_t i = 0; i < names.size(); ++i) names[i] = variants[i].name;
  return names;
}

template <class T>
Context context_of(const T& field) {
  return Context{has_flag(field.flags, as_usize)};
}

// ---- Scalars ------------------------------------------------------------------------------------

// The failure of an integer field given `n`, worded as the general route words it: a float is of
// the wrong type, an integer out of range the wrong value.
std::string found_number_message(const Number& n, std::string_view expected);

template <class Int>
constexpr std::string_view integer_name() {
  if constexpr (std::is_signed_v<Int>) {
    if constexpr (sizeof(Int) == 1) return "i8";
    else if constexpr (sizeof(Int) == 2) return "i16";
    else if constexpr (sizeof(Int) == 4) return "i32";
    else return "i64";
  } else {
    if constexpr (sizeof(Int) == 1) return "u8";
    else if constexpr (sizeof(Int) == 2) return "u16";
    else if constexpr (sizeof(Int) == 4) return "u32";
    else return "u64";
  }
}

template <class S, class Int>
DecodeStatus decode_integer(S& source, Int& out, Context context) {
  // "usize" replaces the width-based name only in failure texts, so a uint64_t field flagged
  // as_usize reports "usize" where it would report "u64".
  const std::string_view expected = context.usize ? std::string_view("usize") : integer_name<Int>();
  if constexpr (requires { source.take_number(); }) {
    // A text source reads a number in range straight; anything else takes the general route.
    auto n = source.take_number();
    // Three outcomes are told apart: an error ends the decode, an empty result means no number was
    // taken and the general route below reads the value, and a number is settled here.
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n) {
      // Both sides are compared as 64-bit values before narrowing, so the cast cannot lose digits.
      // For uint8_t, 255 is stored, while 300 fails the test and ends at the failure below.
      if ((*n)->kind == Number::Kind::unsigned_integer &&
          (*n)->u <= static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) {
        out = static_cast<Int>((*n)->u);
        return {};
      }
      // For an unsigned target this block is dropped, so a negative number goes straight to the
      // failure.
      if constexpr (std::is_signed_v<Int>) {
        if ((*n)->kind == Number::Kind::negative_integer &&
            (*n)->i >= static_cast<std::int64_t>(std::numeric_limits<Int>::min())) {
          out = static_cast<Int>((*n)->i);
          return {};
        }
      }
      // The number has already been taken from the source, so falling through to next_scalar()
      // would read whatever comes after it. The message is therefore built from the number in
      // hand.
      return source.fail(found_number_message(**n, expected));
    }
  }
  auto found = source.next_scalar();
  if (!found) return std::unexpected(found.error());
  switch (found->kind) {
    case Scalar::Kind::unsigned_integer:
      if (found->u <= static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) {
        out = static_cast<Int>(found->u);
        return {};
      }
      return source.fail(messages::invalid_value(messages::describe(*found), expected));
    // A negative integer given to an unsigned field counts as an invalid value, not an invalid
    // type, because it is still an integer.
    case Scalar::Kind::negative_integer:
      if constexpr (std::is_signed_v<Int>) {
        if (found->i >= static_cast<std::int64_t>(std::numeric_limits<Int>::min())) {
          out = static_cast<Int>(found->i);
          return {};
        }
      }
      return source.fail(messages::invalid_value(messages::describe(*found), expected));
    default:
      return source.fail(messages::invalid_type(messages::describe(*found), expected));
  }
}

DecodeStatus decode_path(Source& source, std::filesystem::path& out);
DecodeStatus decode_free(Source& source, Value& out);

// Consumes a value of the wrong shape and fails with "invalid type: <it>, expected <expected>".
template <class S>
std::unexpected<DecodeError> refuse(S& source, std::string_view expected) {
  // Reading the value, not just peeking at it, supplies the details that describe() puts into the
  // message. If the read itself fails, that error is returned instead.
  auto found = source.next_scalar();
  if (!found) return std::unexpected(std::move(found.error()));
  return source.fail(messages::invalid_type(messages::describe(*found), expected));
}

// Opening a container of the given shape, or refuse(expected).
template <class S>
DecodeStatus open(S& source, Shape shape, std::string_view expected) {
  // peek() leaves the value unread, so refuse() can still consume and describe it when the shape
  // is wrong.
  auto found = source.peek();
  if (!found) return std::unexpected(std::move(found.error()));
  if (*found != shape) return refuse(source, expected);
  return shape == Shape::array ? source.begin_array() : source.begin_object();
}

// Closing after the body: a body failure wins (positioned by fix() after the close), else the close.
template <class S>
DecodeStatus close(S& source, DecodeStatus body, DecodeStatus closed) {
  // Callers pass the result of end_array() or end_object() as an argument, so the close has
  // already run when the body is inspected, even if the body failed. Errors built as a bare
  // DecodeError, such as a missing field, reach fix() through here; a caller that returned them
  // directly would skip that step.
  if (!body) return std::unexpected(source.fix(std::move(body.error())));
  return closed;
}

template <class S>
DecodeStatus decode_string(S& source, std::string& out, std::string_view expected) {
  if constexpr (requires { source.take_string(out); }) {
    // A text source reads a string straight into `out`; any other shape takes the general route.
    auto taken = source.take_string(out);
    // False from take_string() is not a failure: it leaves the value to next_scalar(), which then
    // yields the wrong-type message for non-strings.
    if (!taken) return std::unexpected(std::move(taken.error()));
    if (*taken) return {};
  }
  auto found = source.next_scalar();
  if (!found) return std::unexpected(std::move(found.error()));
  if (found->kind != Scalar::Kind::string) {
    return source.fail(messages::invalid_type(messages::describe(*found), expected));
  }
  out = std::move(found->text);
  return {};
}

template <class S>
DecodeStatus decode_bool(S& source, bool& out) {
  auto found = source.next_scalar();
  if (!found) return std::unexpected(std::move(found.error()));
  if (found->kind != Scalar::Kind::boolean) {
    return source.fail(messages::invalid_type(messages::describe(*found), "a boolean"));
  }
  out = found->boolean;
  return {};
}

// Accepts integers as well as floats. Integers beyond 2^53 may be rounded by the conversion:
// 9007199254740993 becomes 9007199254740992 under the usual round-to-nearest mode.
template <class S>
DecodeStatus decode_double(S& source, double& out) {
  if constexpr (requires { source.take_number(); }) {
    auto n = source.take_number();
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n) {
      switch ((*n)->kind) {
        case Number::Kind::unsigned_integer: out = static_cast<double>((*n)->u); return {};
        case Number::Kind::negative_integer: out = static_cast<double>((*n)->i); return {};
        case Number::Kind::floating: out = (*n)->f; return {};
      }
    }
  }
  auto found = source.next_scalar();
  if (!found) return std::unexpected(std::move(found.error()));
  switch (found->kind) {
    case Scalar::Kind::unsigned_integer: out = static_cast<double>(found->u); return {};
    case Scalar::Kind::negative_integer: out = static_cast<double>(found->i); return {};
    case Scalar::Kind::floating: out = found->f; return {};
    default: return source.fail(messages::invalid_type(messages::describe(*found), "f64"));
  }
}

// Reads `null` when it comes next (true), leaving anything else unread (false).
template <class S>
std::expected<bool, DecodeError> take_null(S& source) {
  // The null must be consumed after the peek, or the next read would meet it again. Leaving other
  // values unread lets decode_as() decode them as the optional's inner type.
  auto shape = source.peek();
  if (!shape) return std::unexpected(std::move(shape.error()));
  if (*shape != Shape::null) return false;
  if (auto found = source.next_scalar(); !found) return std::unexpected(std::move(found.error()));
  return true;
}

// ---- Containers ---------------------------------------------------------------------------------

// Reads an array whose element is read by `read()` each.
template <class S, class Read>
DecodeStatus read_elements(S& source, Read read) {
  // A failed open returns at once, without a close, since no array was entered.
  if (auto r = open(source, Shape::array, "a sequence"); !r) return r;
  DecodeStatus body;
  for (;;) {
    auto more = source.next_element();
    if (!more) {
      body = std::unexpected(more.error());
      break;
    }
    // The end of the array leaves `body` successful, so only the result of end_array() can still
    // fail the read.
    if (!*more) break;
    if (body = read(); !body) break;
  }
  return close(source, std::move(body), source.end_array());
}

// Builds each element in a local and hands it to `add` only after it decoded fully. It serves
// containers that cannot offer a plain reference to a new element: sets, and std::vector<bool>,
// whose elements are proxies.
template <class X, class S, class Add>
DecodeStatus decode_elements(S& source, Context context, Add add) {
  return read_elements(source, [&]() -> DecodeStatus {
    X element{};
    if (auto r = decode_as(source, element, context); !r) return r;
    add(std::move(element));
    return {};
  });
}

// Before a full vector grows while reading text: room for as many elements as the rest of the text
// would hold at the size the elements so far took, between double and sixteen times what it holds.
// A long array in a text made mostly of it is so read with one or two moves instead of many.
template <class S, class X>
void reserve_ahead(const S& source, std::vector<X>& out, std::size_t array_start) {
  // Sources without a text position skip this and keep the vector's ordinary growth.
  if constexpr (requires { source.offset(); source.text_size(); }) {
    const std::size_t n = out.size();
    // Below 1024 elements the sample is small and moves are cheap. Above that, action is needed
    // only when the next emplace_back() would reallocate anyway.
    if (n < 1024 || n != out.capacity()) return;
    const std::size_t used = source.offset() - array_start;
    // Adding one rounds the size up, which keeps the estimate modest and the divisor above zero.
    const std::size_t per_element = used / n + 1;
    const std::size_t estimate = n + (source.text_size() - source.offset()) / per_element;
    // With 1024 elements read from 20480 bytes, per_element is 21. If 1000000 bytes remain, the
    // estimate is 1024 + 47619 = 48643, which the upper bound cuts to 16384. The lower bound of 2
    // * n keeps growth geometric when little text seems to remain.
    out.reserve(std::clamp(estimate, 2 * n, 16 * n));
  }
}

// A vector whose elements are decoded where they are stored.
template <class S, class X>
DecodeStatus decode_vector(S& source, std::vector<X>& out, Context context) {
  std::size_t array_start = 0;
  DecodeStatus result = read_elements(source, [&] {
    if constexpr (requires { source.offset(); }) {
      // Taken once next_element() has reported the first element, so the bytes measured later
      // cover the elements. The test relies on `out` being empty on entry; decode_as() clears it
      // first.
      if (out.empty()) array_start = source.offset();
    }
    // Must run before emplace_back(): a reservation moves the storage and would invalidate the
    // reference that the element is decoded through.
    reserve_ahead(source, out, array_start);
    return decode_as(source, out.emplace_back(), context);
  });
  // For instance, 3000 elements allow a capacity of up to 6064, so a reservation of 16384 is given
  // back. The slack of 64 leaves small vectors alone.
  if (out.capacity() > 2 * out.size() + 64) out.shrink_to_fit();  // an estimate that overshot
  return result;
}

template <class S, class X>
DecodeStatus decode_map(S& source, std::map<std::string, X>& out, Context context) {
  if (auto r = open(source, Shape::object, "a map"); !r) return r;
  out.clear();
  DecodeStatus body;
  for (;;) {
    auto key = source.next_key();
    if (!key) {
      body = std::unexpected(key.error());
      break;
    }
    if (!*key) break;
    if (body = source.begin_member(); !body) break;
    X element{};
    if (body = decode_as(source, element, context); !body) break;
    // If the source yields the same key twice, the later value replaces the earlier one; unlike
    // records, maps do not report a duplicate here.
    out.insert_or_assign(std::move(**key), std::move(element));
  }
  return close(source, std::move(body), source.end_object());
}

// ---- Records ------------------------------------------------------------------------------------

template <class S, class T, std::size_t I>
DecodeStatus decode_field(S& source, T& out) {
  const auto& f = std::get<I>(Record<T>::fields);
  return decode_as(source, out.*(f.member), context_of(f));
}

// Expands to one decode_field instantiation per field. The fields have different types, so a
// run-time index can reach them only through functions of one common signature.
template <class S, class T, std::size_t... I>
constexpr auto field_decoders(std::index_sequence<I...>) {
  return std::array<DecodeStatus (*)(S&, T&), sizeof...(I)>{&decode_field<S, T, I>...};
}

// Decodes field `index` of T: one call through a table built at compile time.
template <class S, class T>
DecodeStatus decode_field_at(S& source, T& out, std::size_t index) {
  // `index` must be below field_count<T>, as the lookup is unchecked; record_members() handles
  // unknown names before calling.
  static constexpr auto decoders = field_decoders<S, T>(std::make_index_sequence<field_count<T>>{});
  return decoders[index](source, out);
}

// Reads members until the object ends and marks each field found in `seen`, which must have one
// entry per field and start all false. Absent fields are not judged here; decode_record_object()
// does that afterwards.
template <class S, class T>
DecodeStatus record_members(S& source, T& out, std::span<bool> seen) {
  static constexpr auto names = field_names<T>();
  std::size_t next = 0;
  for (;;) {
    // A source offering next_key_view() is asked for a view of the key in place of the string that
    // next_key() yields. The lambda is needed because the two calls return different types.
    auto key = [&] {
      if constexpr (requires { source.next_key_view(); }) return source.next_key_view();
      else return source.next_key();
    }();
    if (!key) return std::unexpected(key.error());
    if (!*key) return {};
    // With next_key() this views the string inside `key`, so `key` has to live as long as `name`
    // is used.
    const std::string_view name = **key;
    // Keys mostly come in declaration order: the field after the last one read is tried first.
    std::size_t index = next;
    // With fields a, b, c and keys a, c, b: a matches at once, c misses the guess of 1 and is
    // found at 2, then the guess is 3, past the end, so b is found by the scan from 0.
    if (index >= names.size() || names[index] != name) {
      index = 0;
      while (index < names.size() && names[index] != name) ++index;
    }
    if (index == names.size()) {
      if constexpr (Record<T>::unknown_keys == UnknownKeys::reject) {
        return std::unexpected(DecodeError{messages::unknown_field(name, names)});
      }
      // The value must be consumed even though it is dropped, or the next key read would start in
      // the middle of this member. `next` stays as it was, so an unknown key between two known
      // ones does not spoil the guess.
      if (auto r = source.begin_member(); !r) return r;
      if (auto r = source.skip_value(); !r) return r;
      continue;
    }
    // Checked before the value is read, so a repeated key never overwrites the field decoded
    // first.
    if (seen[index]) return std::unexpected(DecodeError{messages::duplicate_field(names[index])});
    seen[index] = true;
    next = index + 1;
    if (auto r = source.begin_member(); !r) return r;
    if (auto r = decode_field_at(source, out, index); !r) return r;
  }
}

template <class F, class T>
DecodeStatus absent_member(const F& f, T& out) {
  // Tested before the optional case, so a defaulted optional keeps its member initializer, while
  // an ordinary optional is reset to none even if its initializer holds a value.
  if (has_flag(f.flags, defaulted)) return {};
  if constexpr (is_optional_v<std::remove_cvref_t<decltype(out.*(f.member))>>) {
    (out.*(f.member)).reset();
    return {};
  } else {
    return std::unexpected(DecodeError{messages::missing_field(f.name)});
  }
}

// Visits the fields in declaration order, skips those already seen and stops at the first failure.
// With several required fields missing, the message therefore names the first one declared,
// whatever the key order in the input.
template <class T, std::size_t... I>
DecodeStatus absent_members([[maybe_unused]] T& out, [[maybe_unused]] std::span<const bool> seen, std::index_sequence<I...>) {
  DecodeStatus result;
  (void)((seen[I] || (result = absent_member(std::get<I>(Record<T>::fields), out)).has_value()) && ...);
  return result;
}

// Reads the object form only. decode_record() uses it after checking the shape, and
// read_struct_payload() calls it directly because a variant's payload may not take the array form.
template <class S, class T>
DecodeStatus decode_record_object(S& source, T& out) {
  if (auto r = source.begin_object(); !r) return r;
  std::array<bool, field_count<T>> seen{};
  DecodeStatus body = record_members(source, out, seen);
  // Runs only after a clean read of the members; otherwise a broken member could be masked by a
  // missing-field message about keys not yet reached.
  if (body) body = absent_members(out, seen, std::make_index_sequence<field_count<T>>{});
  return close(source, std::move(body), source.end_object());
}

// `ended` is shared by the calls for one array: once the source reports the end, it is not asked
// for another element, and the remaining fields are settled by their flags alone.
template <std::size_t I, class S, class T>
DecodeStatus record_element(S& source, T& out, bool& ended) {
  const auto& f = std::get<I>(Record<T>::fields);
  if (!ended) {
    auto more = source.next_element();
    if (!more) return std::unexpected(more.error());
    ended = !*more;
  }
  if (!ended) return decode_as(source, out.*(f.member), context_of(f));
  if (has_flag(f.flags, defaulted)) return {};
  return std::unexpected(
      DecodeError{messages::invalid_length(I, messages::struct_length(Record<T>::name, array_field_count<T>))});
}

// The fold over && runs from left to right and stops at the first failure, so fields take elements
// by position and none is read after an error.
template <class S, class T, std::size_t... I>
DecodeStatus record_elements([[maybe_unused]] S& source, [[maybe_unused]] T& out, std::index_sequence<I...>) {
  DecodeStatus result;
  [[maybe_unused]] bool ended = false;
  (void)((result = record_element<I>(source, out, ended)).has_value() && ...);
  return result;
}

template <class S, class T>
DecodeStatus decode_record(S& source, T& out) {
  static_assert(record_is_well_formed<T>(), "two fields of a record share a wire name");
  static_assert(!has_flattened_member<T>(), "a record with a flattened member is written only");
  auto shape = source.peek();
  if (!shape) return std::unexpected(shape.error());
  if (*shape == Shape::object) return decode_record_object(source, out);
  if (*shape != Shape::array) return refuse(source, "struct " + std::string(Record<T>::name));
  if (auto r = source.begin_array(); !r) return r;
  // Only fields before the first keyed one are visited, so keyed fields keep the values `out` came
  // with. Surplus elements are not read here but left to end_array().
  DecodeStatus body = record_elements(source, out, std::make_index_sequence<array_field_count<T>>{});
  return close(source, std::move(body), source.end_array());
}

// ---- Enumerations -------------------------------------------------------------------------------

template <class S, class E>
DecodeStatus decode_enum(S& source, E& out) {
  static constexpr auto names = variant_names<E>();
  auto tag = read_variant(source, names);
  if (!tag) return std::unexpected(tag.error());
  // The payload step is needed even for a bare text tag, as it finishes the variant. `out` is
  // assigned only once this has succeeded.
  if (auto r = read_unit_payload(source, tag->tag); !r) return r;
  out = Enum<E>::variants[tag->index].value;
  return {};
}

// ---- Dispatch -----------------------------------------------------------------------------------

template <class S, class T>
DecodeStatus decode_as(S& source, T& out, Context context) {
  // Comes first so that a hand-written codec wins over a record or enumeration description of the
  // same type. Codec<T>::decode() takes a Source&, so decoding below this point goes through the
  // virtual interface, and `context` is not passed on.
  if constexpr (HandDecoded<T>) {
    auto r = Codec<T>::decode(source);
    if (!r) return std::unexpected(std::move(r.error()));
    out = std::move(*r);
    return {};
  } else if constexpr (RecordType<T>) {
    return decode_record(source, out);
  } else if constexpr (EnumType<T>) {
    return decode_enum(source, out);
  } else if constexpr (std::is_same_v<T, std::string>) {
    // The order of the scalar branches matters: bool is also an integral type, so it must be
    // matched before is_integral_v or it would be decoded as a number.
    return decode_string(source, out, "a string");
  } else if constexpr (std::is_same_v<T, bool>) {
    return decode_bool(source, out);
  } else if constexpr (std::is_integral_v<T>) {
    return decode_integer(source, out, context);
  } else if constexpr (std::is_same_v<T, double>) {
    return decode_double(source, out);
  } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
    return decode_path(source, out);
  } else if constexpr (std::is_same_v<T, Value>) {
    return decode_free(source, out);
  } else if constexpr (is_optional_v<T>) {
    auto null = take_null(source);
    if (!null) return std::unexpected(null.error());
    if (*null) {
      out.reset();
      return {};
    }
    // emplace() starts from a fresh inner value, so nothing from an earlier content or initializer
    // of the optional shows through. The context is passed on, so an optional as_usize field still
    // reports "usize".
    return decode_as(source, out.emplace(), context);
  } else if constexpr (is_vector_v<T> && !std::is_same_v<T, std::vector<bool>>) {
    // Clearing first means decoded elements replace a member's default contents instead of being
    // appended to them.
    out.clear();
    return decode_vector(source, out, context);
  } else if constexpr (is_vector_v<T>) {
    out.clear();
    return decode_elements<typename T::value_type>(source, context,
                                                   [&](auto&& element) { out.push_back(std::move(element)); });
  } else if constexpr (std::is_same_v<T, std::set<std::string>>) {
    out.clear();
    return decode_elements<std::string>(source, context, [&](std::string&& element) { out.insert(std::move(element)); });
  } else if constexpr (is_map_v<T>) {
    return decode_map(source, out, context);
  } else {
    static_assert(dependent_false<T>, "no JSON decoder for this type: describe it with Record, Enum or Codec");
  }
}

}  // namespace corv::json::detail

namespace corv::json {

// Hand-written codecs come back into the generic decoders here. It starts with an empty context,
// so integers decoded this way are named by their width, never "usize".
template <class T>
DecodeStatus decode(Source& source, T& out) {
  return detail::decode_as(source, out, {});
}

template <class R>
DecodeStatus read_struct_payload(Source& source, const EnumTag& tag, R& out) {
  // A bare text tag has no payload to read, so it is refused before begin_member().
  if (!tag.has_payload) return source.fail(messages::invalid_type("unit variant", "struct variant"));
  if (auto r = source.begin_member(); !r) return r;
  auto shape = source.peek();
  if (!shape) return std::unexpected(shape.error());
  if (*shape != Shape::object) return detail::refuse(source, "struct variant");
  // On success the object is closed but the enumeration around it is still open; end_enum() must
  // follow to finish it.
  if (auto r = detail::decode_record_object(source, out); !r) return r;
  return source.end_enum(tag);
}

template <class T>
std::expected<T, DecodeError> from_value(const Value& value) {
  // Value-initialising `out` puts the member initializers in place, and defaulted fields that stay
  // absent keep them.
  T out{};
  auto run = [&out](Source& source) { return decode(source, out); };
  if (auto r = detail::decode_value(value, run); !r) return std::unexpected(std::move(r.error()));
  return out;
}

template <class T>
std::expected<T, DecodeError> from_slice(std::string_view text) {
  T out{};
  // Using TextSource itself, not a Source reference, selects the direct calls and the
  // take_number() and take_string() shortcuts in the decoders above.
  detail::TextSource source(text);
  if (auto r = detail::decode_as(source, out, {}); !r) return std::unexpected(std::move(r.error()));
  // Decoding stops right after the value, so this call is what rejects further text behind it. It
  // comes last so that a failure inside the value is reported first.
  if (auto r = source.finish(); !r) return std::unexpected(std::move(r.error()));
  return out;
}

}  // namespace corv::json
