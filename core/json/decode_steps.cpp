/*
 * Decoding steps for paths, free values and enumerations, each pulling from a Source and returning
 * a result or a DecodeError. Errors that come from the Source are passed on unchanged, while those
 * found here go through fail(), which adds the position. An enumeration is read in a fixed order:
 * read_variant() opens it, the payload is read if there is one, and end_enum() closes it.
 */
#include "core/json/codec.h"

namespace corv::json {
namespace detail {

// A NUL would end the path at the operating system: the file opened, the folder compared and the
// extension checked would all be a prefix of what was sent. Every path argument is refused here.
DecodeStatus decode_path(Source& source, std::filesystem::path& out) {
  auto found = source.next_scalar();
  if (!found) return std::unexpected(std::move(found.error()));
  if (found->kind != Scalar::Kind::string) return source.fail(messages::invalid_type(messages::describe(*found), "path string"));
  if (found->text.find('\0') != std::string::npos) {
    return source.fail(messages::invalid_value(messages::describe(*found), "a path without NUL characters"));
  }
  out = std::filesystem::path(std::move(found->text));
  return {};
}

// A floating number is a wrong type, an integer a wrong value: 5.0 gives "invalid type: floating
// point `5.0`", 300 gives "invalid value: integer `300`".
std::string found_number_message(const Number& n, std::string_view expected) {
  Scalar found;
  switch (n.kind) {
    case Number::Kind::unsigned_integer: found.kind = Scalar::Kind::unsigned_integer, found.u = n.u; break;
    case Number::Kind::negative_integer: found.kind = Scalar::Kind::negative_integer, found.i = n.i; break;
    case Number::Kind::floating: found.kind = Scalar::Kind::floating, found.f = n.f; break;
  }
  if (n.kind == Number::Kind::floating) return messages::invalid_type(messages::describe(found), expected);
  return messages::invalid_value(messages::describe(found), expected);
}

DecodeStatus decode_free(Source& source, Value& out) {
  auto value = source.read_value();
  if (!value) return std::unexpected(std::move(value.error()));
  // Assigned only on success, so out keeps its old content after a failure.
  out = std::move(*value);
  return {};
}

}  // namespace detail

// Returns the index of the name in names, so the caller's variants must be in the same order. The
// enumeration is still open afterwards.
std::expected<VariantTag, DecodeError> read_variant(Source& source, std::span<const std::string_view> names) {
  auto tag = source.begin_enum();
  if (!tag) return std::unexpected(std::move(tag.error()));
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == tag->name) return VariantTag{i, std::move(*tag)};
  }
  return source.fail(messages::unknown_variant(tag->name, names));
}

DecodeStatus read_unit_payload(Source& source, const EnumTag& tag) {
  // A variant without data may also come as an object whose member is null; any other payload
  // fails. end_enum() is due in both forms.
  if (tag.has_payload) {
    if (auto r = source.begin_member(); !r) return r;
    auto found = source.next_scalar();
    if (!found) return std::unexpected(std::move(found.error()));
    if (found->kind != Scalar::Kind::null) {
      return source.fail(messages::invalid_type(messages::describe(*found), "unit"));
    }
  }
  return source.end_enum(tag);
}

}  // namespace corv::json
