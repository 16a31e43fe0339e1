#pragma once

// The "core_query_timing" events of the matrix and map queries (target "records.query"): one
// emitter per query kind. Each asks the context whether instrumentation is on before it builds
// anything, writes the kind's own members and then the six common ones (command, the load status
// captured with the context, data_revision), and hands the object to the context. Emitters never
// fail and never change an answer.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/json/value.h"
#include "core/records_matrix/matrix_payloads.h"
#include "core/records_query_context/records_query_context.h"

namespace corv::records_matrix::telemetry {

using records_query_context::RecordsQueryContext;
using Instant = std::chrono::steady_clock::time_point;

inline constexpr std::string_view kTarget = "records.query";

// A non-finite number as null, any other as itself.
json::Value ms_value(double ms);
// The six common members, added to `payload`, then the event recorded as "core_query_timing".
void record_core_query_timing(const RecordsQueryContext& context, std::string_view command, json::Value payload);
// `text` as a string, or null.
json::Value optional_text(const std::optional<std::string>& text);

struct RangeSummaryTiming {
  std::string_view source;
  std::optional<std::string> hour_rollup_fallback_reason;
  Instant started_at;
  const RangeSummaryResult& answer;
};
void record_range_summary_timing(const RecordsQueryContext& context, std::string_view command,
                                 const RangeSummaryTiming& timing);

struct DetailMatrixRowsTiming {
  std::string_view source;
  Instant started_at;
  const DetailMatrixRowsResult& answer;
};
void record_detail_matrix_rows_timing(const RecordsQueryContext& context, std::string_view command,
                                      const DetailMatrixRowsTiming& timing);

struct RecordsMapTiming {
  const RecordsMapResult& answer;
  Instant started_at;
  double metadata_ms = 0;
  double scope_ms = 0;
  double aggregate_ms = 0;
};
void record_records_map_timing(const RecordsQueryContext& context, std::string_view command,
                               const RecordsMapTiming& timing);

struct BinDetailTiming {
  std::string_view source;
  Instant started_at;
  const BinDetailResult& answer;
};
void record_bin_detail_timing(const RecordsQueryContext& context, std::string_view command,
                              const BinDetailTiming& timing);

struct RankedSummaryTiming {
  std::string_view source;
  std::optional<std::string> hour_rollup_fallback_reason;
  Instant started_at;
  const RankedSummaryResult& answer;
  std::int64_t limit = 0;
  std::int64_t offset = 0;
};
void record_ranked_summary_timing(const RecordsQueryContext& context, std::string_view command,
                                  const RankedSummaryTiming& timing);

struct DetailMatrixTiming {
  std::string_view row_source;
  std::string_view cell_source;
  std::optional<std::string> hour_rollup_fallback_reason;
  std::uint64_t bucket_count = 0;
  std::uint64_t grid_work_cells = 0;
  double scope_ms = 0;
  double bounded_rows_ms = 0;
  double row_index_ms = 0;
  double aggregates_ms = 0;
  double cell_map_ms = 0;
  Instant started_at;
  const DetailMatrixResult& answer;
};
void record_detail_matrix_timing(const RecordsQueryContext& context, std::string_view command,
                                 const DetailMatrixTiming& timing);

// end − start as a signed 64-bit difference, saturating (answers are checked end ≥ start).
std::int64_t span_micros(std::int64_t start, std::int64_t end);

}  // namespace corv::records_matrix::telemetry
