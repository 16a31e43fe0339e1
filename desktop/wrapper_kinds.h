#pragma once

// The argument kinds of the command wrappers that are not plain JSON types: enumeration spellings,
// the transmitter scope, the progress-channel reference, the shell's sync-apply request and the
// front-end instrumentation event. Each decodes with the JSON mapping's own refusal texts.

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/codec.h"

namespace corv::desktop {

inline constexpr std::array<std::string_view, 6> kMatrixPerspectives = {
    "receiver_serial", "receiver_station", "transmitter_id", "transmitter_serial", "transmitter_station",
    "transmitter_animal"};
inline constexpr std::array<std::string_view, 4> kMatrixMetrics = {
    "detection_count", "detection_rate_per_hour", "distinct_transmitter_id_count", "distinct_receiver_serial_count"};
inline constexpr std::array<std::string_view, 3> kRankedSummaryModes = {"transmitter_id", "receiver_serial", "events"};
inline constexpr std::array<std::string_view, 2> kRecordsMapModes = {"synctag_performance", "animal_detections"};

// An enumeration value held as its spelling: a text, or a one-member object whose value is null.
template <const auto& Names>
struct Spelling {
  std::string name;
};

// The transmitter scope: all detected (no criteria) or criteria with its ids as sent.
struct TransmitterScope {
  std::optional<std::vector<std::string>> specific_ids;
};
struct ScopeCriteria {
  std::vector<std::string> specific_ids;
};

// "__CHANNEL__:N" as the page places a channel in its arguments.
inline constexpr std::string_view kChannelPrefixText = "__CHANNEL__:";
struct ChannelRef {
  std::uint64_t id = 0;
};

// The apply request as the shell reads it: the project root is required here.
struct ShellSyncApplyArgs {
  std::string files_review_id;
  std::optional<std::set<std::string>> cleanup_paths;
  std::optional<std::string> cleanup_confirmation_id;
  std::string expected_project_root;
};

struct FrontendInstrumentationEvent {
  std::string target;
  std::string name;
  json::Value payload;
};

}  // namespace corv::desktop

namespace corv::json {

template <const auto& Names>
struct Codec<desktop::Spelling<Names>> {
  static std::expected<desktop::Spelling<Names>, DecodeError> decode(Source& source) {
    auto tag = read_variant(source, std::span<const std::string_view>(Names));
    if (!tag) return std::unexpected(tag.error());
    if (auto unit = read_unit_payload(source, tag->tag); !unit) return std::unexpected(unit.error());
    return desktop::Spelling<Names>{std::string(Names[tag->index])};
  }
  static void encode(Sink& sink, const desktop::Spelling<Names>& value) { sink.string(value.name); }
};

template <>
struct Record<desktop::ScopeCriteria> {
  static constexpr std::string_view name = "Criteria";
  static constexpr auto unknown_keys = UnknownKeys::skip;
  static constexpr auto fields = std::tuple{field("specific_ids", &desktop::ScopeCriteria::specific_ids, defaulted)};
};

template <>
struct Codec<desktop::TransmitterScope> {
  static std::expected<desktop::TransmitterScope, DecodeError> decode(Source& source);
  static void encode(Sink& sink, const desktop::TransmitterScope& value);
};

template <>
struct Codec<desktop::ChannelRef> {
  static std::expected<desktop::ChannelRef, DecodeError> decode(Source& source);
  static void encode(Sink& sink, const desktop::ChannelRef& value);
};

template <>
struct Record<desktop::ShellSyncApplyArgs> {
  using T = desktop::ShellSyncApplyArgs;
  static constexpr std::string_view name = "ProjectSyncApplyArgs";
  static constexpr auto unknown_keys = UnknownKeys::reject;
  static constexpr auto fields = std::tuple{field("files_review_id", &T::files_review_id),
                                            field("cleanup_paths", &T::cleanup_paths),
                                            field("cleanup_confirmation_id", &T::cleanup_confirmation_id),
                                            field("expected_project_root", &T::expected_project_root)};
};

template <>
struct Record<desktop::FrontendInstrumentationEvent> {
  using T = desktop::FrontendInstrumentationEvent;
  static constexpr std::string_view name = "FrontendInstrumentationEvent";
  static constexpr auto unknown_keys = UnknownKeys::skip;
  static constexpr auto fields =
      std::tuple{field("target", &T::target), field("name", &T::name), field("payload", &T::payload, defaulted)};
};

}  // namespace corv::json
