#pragma once

// The declarative record codec: every record is described once, and generic code decodes it from a
// parsed value or from text, builds its value tree and writes its pretty or compact text.
//
// Describing a record (a default-constructible struct):
//
//   enum class ProjectOpenMode { normal, repair };
//   template <> struct corv::json::Enum<ProjectOpenMode> {
//     static constexpr std::array variants = {variant("normal", ProjectOpenMode::normal),
//                                             variant("repair", ProjectOpenMode::repair)};
//   };
//
//   struct ProjectOpenArgs { std::filesystem::path path; std::optional<ProjectOpenMode> mode; };
//   template <> struct corv::json::Record<ProjectOpenArgs> {
//     static constexpr std::string_view name = "Args";              // "struct Args" in messages
//     static constexpr auto unknown_keys = UnknownKeys::skip;        // or UnknownKeys::reject
//     static constexpr auto fields = std::tuple{field("path", &ProjectOpenArgs::path),
//                                               field("mode", &ProjectOpenArgs::mode)};
//   };
//
// Fields are listed in declaration order with their wire names. Presence rules:
//   - required: the default; the key must be present, and null is refused unless the type refuses it
//     anyway (an optional member is never required, see below);
//   - optional: a std::optional member; null or an absent key gives none. In the array form its
//     element must still be there;
//   - defaulted: field(..., defaulted); an absent key (or a missing element at the end of the array
//     form) leaves the member as a default-constructed record holds it, so the default is the
//     member's initializer. A present value, null included, goes through the member's decoder.
// Further flags, combined with |:
//   - omit_when_absent: an optional member that is none is left out of text and value trees instead
//     of being written as null;
//   - as_usize: an integer field named "usize" in messages;
//   - flatten: a nested record member whose own members are written into the enclosing object, as
//     if declared there (answers that merge one record into another). Writing only: a record with a
//     flattened member has no decoder.
//   - keyed: a defaulted field read from the object form only. The array form holds the fields
//     before the first keyed one (its length in messages counts those), and keyed fields keep their
//     defaults there; keyed fields come last. It lets a record gain keys while its array form stays.
//
// Field types: std::string ("a string"), bool ("a boolean"), std::uint8_t / uint16_t / uint32_t /
// uint64_t ("u8" … "u64"; with as_usize "usize"), std::int32_t / int64_t ("i32", "i64"), double
// ("f64"; integers are converted), std::filesystem::path ("path string"), std::optional<X>,
// std::vector<X> ("a sequence"), std::set<std::string> ("a sequence", written in byte order),
// std::map<std::string, X> ("a map", keys in byte order), described enumerations, nested records,
// Value (any JSON value, unchanged) and any type with a hand-written Codec<T>.
//
// Decoding (from_value, from_slice): an object is read in the order its keys come (byte order from
// a parsed value, document order from text); an array is read as the fields by position. Failure
// texts: "invalid type: ", "invalid value: ", "invalid length ", "missing field `x`",
// "unknown field `x`, expected …", "duplicate field `x`" (text only), "unknown variant `x`, expected
// …", with values described as in codec_io.h. The first problem ends the decode; nothing partial is
// returned. From text every failure ends in " at line L column C" (DecodeError::display).
//
// Writing: records are written in declaration order in text and with ascending keys in value trees;
// NaN and infinite floats become null; a path that is not UTF-8 fails the write with "path contains
// invalid UTF-8 characters" and nothing is produced.
//
// Hand-written codecs: specialise Codec<T> with
//   static std::expected<T, DecodeError> decode(Source& source);   // for decoding
//   static void encode(Sink& sink, const T& value);                // for writing
// and build on decode(), encode(), read_variant(), read_unit_payload() and read_struct_payload()
// below. For example, an enumeration whose variant `criteria` carries a record:
//
//   static std::expected<Scope, DecodeError> decode(Source& source) {
//     static constexpr std::array<std::string_view, 2> names = {"all_detected", "criteria"};
//     auto tag = read_variant(source, names);
//     if (!tag) return std::unexpected(tag.error());
//     Scope scope;
//     if (tag->index == 0) {
//       if (auto r = read_unit_payload(source, tag->tag); !r) return std::unexpected(r.error());
//     } else {
//       Criteria criteria;
//       if (auto r = read_struct_payload(source, tag->tag, criteria); !r) return std::unexpected(r.error());
//       scope.criteria = std::move(criteria);
//     }
//     return scope;
//   }

#include <array>
#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include "core/json/codec_io.h"
#include "core/json/value.h"

namespace corv::json {

// Specialised once per record / enumeration / hand-written type (see above).
template <class T>
struct Record;
template <class E>
struct Enum;
template <class T>
struct Codec;

enum class UnknownKeys {
  reject,  // an unrecognised key fails with "unknown field"
  skip,    // an unrecognised key is dropped with its value (still checked for syntax in text)
};

enum class FieldFlags : unsigned { none = 0, defaulted = 1, omit_when_absent = 2, as_usize = 4, flatten = 8, keyed = 16 };

constexpr FieldFlags operator|(FieldFlags a, FieldFlags b) {
  return static_cast<FieldFlags>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}
constexpr bool has_flag(FieldFlags set, FieldFlags flag) {
  return (static_cast<unsigned>(set) & static_cast<unsigned>(flag)) != 0;
}

inline constexpr FieldFlags defaulted = FieldFlags::defaulted;
inline constexpr FieldFlags omit_when_absent = FieldFlags::omit_when_absent;
inline constexpr FieldFlags as_usize = FieldFlags::as_usize;
inline constexpr FieldFlags flatten = FieldFlags::flatten;
inline constexpr FieldFlags keyed = FieldFlags::keyed | FieldFlags::defaulted;

template <class T, class M>
struct Field {
  std::string_view name;
  M T::*member;
  FieldFlags flags;
};

template <class X>
inline constexpr bool is_optional_v = false;
template <class X>
inline constexpr bool is_optional_v<std::optional<X>> = true;

// One field of a record description; evaluated at compile time, so a misuse fails the build.
template <class T, class M>
consteval Field<T, M> field(std::string_view name, M T::*member, FieldFlags flags = FieldFlags::none) {
  if (name.empty()) throw "a field needs a wire name";
  if (has_flag(flags, omit_when_absent) && !is_optional_v<M>) throw "omit_when_absent needs a std::optional member";
  if (has_flag(flags, flatten) && !requires { Record<M>::fields; }) throw "flatten needs a described record member";
  return {name, member, flags};
}

template <class E>
struct Variant {
  std::string_view name;
  E value;
};

template <class E>
consteval Variant<E> variant(std::string_view name, E value) {
  return {name, value};
}

// ---- Entry points -------------------------------------------------------------------------------

// Decodes T from a parsed value; failures carry no position.
template <class T>
std::expected<T, DecodeError> from_value(const Value& value);

// Decodes T straight from a whole JSON document; only whitespace may follow the value. Failures
// carry the position where the reader stood; syntax failures use the texts of parse.h.
template <class T>
std::expected<T, DecodeError> from_slice(std::string_view text);

// The value tree of `value` (keys ascending at every level).
template <class T>
std::expected<Value, WriteError> to_value(const T& value);

// The pretty (two-space) / compact text of `value`; records in declaration order. No final newline.
template <class T>
std::expected<std::string, WriteError> pretty_json(const T& value);
template <class T>
std::expected<std::string, WriteError> compact_json(const T& value);

// ---- Building blocks for hand-written codecs ----------------------------------------------------

// Decodes the next value of `source` into `out` by the rules of T.
template <class T>
DecodeStatus decode(Source& source, T& out);

// Writes `value` to `sink` by the rules of T.
template <class T>
void encode(Sink& sink, const T& value);

struct VariantTag {
  std::size_t index;  // position of the named variant in `names`
  EnumTag tag;
};

// Reads an enumeration's tag (a text or a single-member object) and finds it among `names`;
// an unrecognised name fails with "unknown variant".
std::expected<VariantTag, DecodeError> read_variant(Source& source, std::span<const std::string_view> names);

// Finishes a variant without payload: a payload, if given, must be null ("unit").
DecodeStatus read_unit_payload(Source& source, const EnumTag& tag);

// Finishes a variant whose payload is the record R, read from an object only ("struct variant"; a
// bare text fails with "invalid type: unit variant, expected struct variant").
template <class R>
DecodeStatus read_struct_payload(Source& source, const EnumTag& tag, R& out);

}  // namespace corv::json

#include "core/json/codec_decode.h"
#include "core/json/codec_encode.h"
