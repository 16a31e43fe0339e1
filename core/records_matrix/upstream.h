#pragma once

// Pieces shared with the records queries that the matrix queries stand on: the transmitter scope
// argument, the receiver event records, the scope table and its predicates, the detection-kind
// filters, the roll-up choice and the bucket-start expression, the request checks and the receiver
// event counts.
//
// They live here until the records-query module that owns them lands; the matrix code reaches them
// only through this header, so moving them is a change of includes.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/duckdb/db.h"
#include "core/json/codec.h"
#include "core/records_query_context/records_query_context.h"

namespace corv::records_matrix::upstream {

using records_query_context::RecordsQueryContext;
using records_query_context::RecordsQueryError;
using records_query_runtime::RecordsQueryFamily;
using records_query_runtime::RecordsQueryToken;

// ---- Argument and answer records ----

struct TransmitterIdCriteriaArgs {
  std::vector<std::string> specific_ids;
};

// The transmitter filter of a request: every detected transmitter, or the listed ids.
struct TransmitterIdScopeArgs {
  std::optional<TransmitterIdCriteriaArgs> criteria;  // none: all_detected
};

// The listed ids of a criteria scope; none for an absent scope or all_detected.
std::optional<std::vector<std::string>> criteria_ids(const std::optional<TransmitterIdScopeArgs>& scope);

// One receiver event.
struct EventMarker {
  std::string event_type;
  std::int64_t time_micros = 0;
  std::optional<std::string> serial;
  std::optional<std::string> detail;
  std::optional<std::string> source;

  bool operator==(const EventMarker&) const = default;
};

// One receiver-event table's number of events in a range.
struct EventCount {
  std::string event_type;
  std::uint64_t count = 0;

  bool operator==(const EventCount&) const = default;
};

// ---- Request checks ----

// "{command}: end must exceed start ({start} >= {end})".
std::expected<void, RecordsQueryError> validate_time_range(std::int64_t start, std::int64_t end,
                                                           std::string_view command);
// "{command}: bucket_width_micros must be positive ({width})".
std::expected<void, RecordsQueryError> validate_bucket_width(std::int64_t width, std::string_view command);
// "{command}: bucket_width_micros produces {count} buckets; maximum is 4096".
std::expected<void, RecordsQueryError> validate_bucket_count(std::int64_t start, std::int64_t end,
                                                             std::int64_t width, std::string_view command);
inline constexpr std::uint64_t kMaxBuckets = 4096;
// ⌈(end − start) / width⌉ without overflow; 0 when width < 1 or start ≥ end.
std::uint64_t bucket_count(std::int64_t start, std::int64_t end, std::int64_t width);

// The ranked-summary page size: 80 when absent, then clamped into [1, 1000].
std::uint32_t ranked_summary_limit(std::optional<std::uint32_t> limit);

// ---- Transmitter scope table and predicates ----

enum class TransmitterScopeKind { all_detected, empty, specific_ids };

inline constexpr std::string_view kScopeTable = "_corvantiline_scope_transmitter_ids";

// Fills (or reuses) the connection's scope table for `ids`; none → all detected.
duckdb::Expected<TransmitterScopeKind> ensure_scope_transmitter_ids(duckdb::Connection& connection,
                                                                    const std::optional<std::vector<std::string>>& ids);
// "TRUE", "FALSE" or the EXISTS test against the scope table over `id_expression`.
std::string transmitter_scope_predicate(TransmitterScopeKind kind, std::string_view id_expression);
std::string received_self_filter(bool include_received, bool include_self, std::string_view self_expression);
// The detection-kind filter of DET rows over the unqualified "Detection Type".
std::string det_detection_kind_filter(bool include_received, bool include_self);
// The same over a qualified column expression ("d.\"Detection Type\"").
std::string det_detection_kind_filter_on(bool include_received, bool include_self, std::string_view column);
// The detection-kind filter of roll-up rows over `is_self_transmission`.
std::string rollup_detection_kind_filter(bool include_received, bool include_self);
std::string receiver_builtin_transmitter_expr(std::string_view id_expression);
// "max(CASE WHEN {builtin test} THEN 1 ELSE 0 END)".
std::string receiver_builtin_flag_sql(std::string_view id_expression);

// ---- Roll-up choice ----

enum class DetRollupChoice { daily, hourly, raw };

inline constexpr std::int64_t kHourMicros = 3'600'000'000;
inline constexpr std::int64_t kDayMicros = 86'400'000'000;

std::string_view rollup_source_label(DetRollupChoice choice);  // "daily_rollup", "hourly_rollup", "duckdb"
std::string_view rollup_table(DetRollupChoice choice);           // the table name, unquoted
std::string_view rollup_time_column(DetRollupChoice choice);     // day_start_micros / hour_start_micros

std::expected<bool, RecordsQueryError> daily_rollup_exists(duckdb::Connection& connection);
std::expected<bool, RecordsQueryError> hourly_rollup_exists(duckdb::Connection& connection);
std::expected<DetRollupChoice, RecordsQueryError> choose_bucket_rollup(duckdb::Connection& connection,
                                                                      std::int64_t start, std::int64_t end,
                                                                      std::int64_t width, std::int64_t origin);
std::expected<DetRollupChoice, RecordsQueryError> choose_range_rollup(duckdb::Connection& connection,
                                                                     std::int64_t start, std::int64_t end);
std::expected<std::optional<std::string>, RecordsQueryError> validate_hour_buckets(duckdb::Connection& connection,
                                                                                 std::int64_t start,
                                                                                 std::int64_t end,
                                                                                 std::int64_t width,
                                                                                 std::int64_t origin);
std::expected<std::optional<std::string>, RecordsQueryError> validate_hour_range(duckdb::Connection& connection,
                                                                               std::int64_t start, std::int64_t end);
// "CAST(floor(CAST(({time} - ({origin})) AS DOUBLE) / {width}) AS BIGINT) * {width} + ({origin})".
std::string bucket_start_sql(std::string_view time_expression, std::int64_t origin, std::int64_t width);

// ---- Receiver events ----

// Events per receiver-event table in [start, end), in the order EVENT, EVENT_INIT, EVENT_FAULT,
// EVENT_OFFLOAD, tables without events left out.
std::expected<std::vector<EventCount>, RecordsQueryError> query_event_counts(duckdb::Connection& connection,
                                                                            std::int64_t start, std::int64_t end,
                                                                            const RecordsQueryContext& context,
                                                                            RecordsQueryFamily family,
                                                                            RecordsQueryToken token);

}  // namespace corv::records_matrix::upstream

namespace corv::json {

template <>
struct Record<records_matrix::upstream::TransmitterIdCriteriaArgs> {
  using T = records_matrix::upstream::TransmitterIdCriteriaArgs;
  static constexpr std::string_view name = "TransmitterIdCriteriaArgs";
  static constexpr auto unknown_keys = UnknownKeys::skip;
  static constexpr auto fields = std::tuple{field("specific_ids", &T::specific_ids, defaulted)};
};

template <>
struct Codec<records_matrix::upstream::TransmitterIdScopeArgs> {
  using T = records_matrix::upstream::TransmitterIdScopeArgs;
  static std::expected<T, DecodeError> decode(Source& source) {
    static constexpr std::array<std::string_view, 2> names = {"all_detected", "criteria"};
    auto variant = read_variant(source, names);
    if (!variant) return std::unexpected(variant.error());
    T scope;
    if (variant->index == 0) {
      if (auto r = read_unit_payload(source, variant->tag); !r) return std::unexpected(r.error());
      return scope;
    }
    records_matrix::upstream::TransmitterIdCriteriaArgs criteria;
    if (auto r = read_struct_payload(source, variant->tag, criteria); !r) return std::unexpected(r.error());
    scope.criteria = std::move(criteria);
    return scope;
  }
  static void encode(Sink& sink, const T& scope) {
    if (!scope.criteria) return sink.string("all_detected");
    sink.begin_object();
    sink.key("criteria");
    json::encode(sink, *scope.criteria);
    sink.end_object();
  }
};

template <>
struct Record<records_matrix::upstream::EventMarker> {
  using T = records_matrix::upstream::EventMarker;
  static constexpr std::string_view name = "EventMarker";
  static constexpr auto unknown_keys = UnknownKeys::skip;
  static constexpr auto fields =
      std::tuple{field("event_type", &T::event_type), field("time_micros", &T::time_micros),
                 field("serial", &T::serial), field("detail", &T::detail), field("source", &T::source)};
};

template <>
struct Record<records_matrix::upstream::EventCount> {
  using T = records_matrix::upstream::EventCount;
  static constexpr std::string_view name = "EventCount";
  static constexpr auto unknown_keys = UnknownKeys::skip;
  static constexpr auto fields = std::tuple{field("event_type", &T::event_type), field("count", &T::count)};
};

}  // namespace corv::json
