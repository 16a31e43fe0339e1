/*
 * Translates a transmitter scope and a channel reference between JSON and their C++ forms.
 * Decoding consumes the source in order and returns the first error to the caller; encoding writes
 * the same shapes that decoding accepts.
 */
#include "desktop/wrapper_kinds.h"

#include <charconv>

namespace corv::json {

std::expected<desktop::TransmitterScope, DecodeError> Codec<desktop::TransmitterScope>::decode(Source& source) {
  // The order matters: index 0 is tested below as the variant without criteria.
  static constexpr std::array<std::string_view, 2> names = {"all_detected", "criteria"};
  auto tag = read_variant(source, names);
  if (!tag) return std::unexpected(tag.error());
  desktop::TransmitterScope scope;
  if (tag->index == 0) {
    if (auto r = read_unit_payload(source, tag->tag); !r) return std::unexpected(r.error());
    return scope;
  }
  desktop::ScopeCriteria criteria;
  if (auto r = read_struct_payload(source, tag->tag, criteria); !r) return std::unexpected(r.error());
  // Even an empty list fills the optional, so criteria without ids stay distinct from all
  // detected.
  scope.specific_ids = std::move(criteria.specific_ids);
  return scope;
}

void Codec<desktop::TransmitterScope>::encode(Sink& sink, const desktop::TransmitterScope& value) {
  if (!value.specific_ids) return sink.string("all_detected");
  sink.begin_object();
  sink.key("criteria");
  sink.begin_object();
  sink.key("specific_ids");
  sink.begin_array();
  for (const auto& id : *value.specific_ids) sink.string(id);
  sink.end_array();
  sink.end_object();
  sink.end_object();
}

std::expected<desktop::ChannelRef, DecodeError> Codec<desktop::ChannelRef>::decode(Source& source) {
  auto found = source.next_scalar();
  if (!found) return std::unexpected(found.error());
  if (found->kind == Scalar::Kind::string && found->text.starts_with(desktop::kChannelPrefixText)) {
    std::string_view digits = std::string_view(found->text).substr(desktop::kChannelPrefixText.size());
    desktop::ChannelRef ref;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), ref.id);
    // The number must fill the rest of the text and fit 64 bits: "__CHANNEL__:7" gives 7, but with
    // "__CHANNEL__:7x" parsing stops before the x and the text is refused below.
    if (ec == std::errc() && end == digits.data() + digits.size() && !digits.empty()) return ref;
  }
  if (found->kind == Scalar::Kind::string) {
    return source.fail("invalid value: string \"" + found->text + "\", expected a channel reference");
  }
  return source.fail("invalid type: expected a channel reference");
}

void Codec<desktop::ChannelRef>::encode(Sink& sink, const desktop::ChannelRef& value) {
  sink.string(std::string(desktop::kChannelPrefixText) + std::to_string(value.id));
}

}  // namespace corv::json
