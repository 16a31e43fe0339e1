/*
 * Turns the outcome of each matrix or map query into one JSON event and hands it to the query
 * context. An emitter builds a head with source and elapsed time, adds figures from the timing
 * struct and the answer it refers to, then moves the object into record_core_query_timing, which
 * adds the common members and records it. Nothing is stored here between calls. The elapsed time
 * is read when the head is built, so an emitter must be called after the work it measures.
 */
#include "core/records_matrix/telemetry.h"
#include "core/records_matrix/wide_int.h"

#include <cmath>
#include <limits>

namespace corv::records_matrix::telemetry {

using json::Value;
using records_query_context::elapsed_ms;

// JSON has no notation for NaN or infinity, so those become null. Only finiteness is tested, which
// is why the map emitter can also pass a distance in metres.
Value ms_value(double ms) { return std::isfinite(ms) ? Value(ms) : Value(nullptr); }

Value optional_text(const std::optional<std::string>& text) { return text ? Value(*text) : Value(nullptr); }

std::int64_t span_micros(std::int64_t start, std::int64_t end) {
  // The operands are widened before the subtraction because the difference of two 64-bit values
  // can need 65 bits, and signed overflow is undefined. With start at the 64-bit minimum and end
  // at the maximum the span is 2^64 - 1, which the next test clamps to the maximum; swapping the
  // two clamps to the minimum.
  const Int128 span = static_cast<Int128>(end) - start;
  if (span > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
  if (span < std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(span);
}

namespace {

// The members every emitter starts with: the source label and the elapsed time since the start.
Value payload_head(std::string_view source, Instant started_at) {
  Value payload = Value::object();
  payload["source"] = std::string(source);
  // The clock is read here, so the cost of filling in the rest of the payload is not part of
  // total_ms.
  payload["total_ms"] = ms_value(elapsed_ms(started_at));
  return payload;
}

// The head of a kind that also says why the hourly roll-up was not used.
Value payload_head(std::string_view source, const std::optional<std::string>& reason, Instant started_at) {
  // The two-argument call selects the overload above, so both kinds of event share the same first
  // members. The reason member is written even when there is none, as null.
  Value payload = payload_head(source, started_at);
  payload["hour_rollup_fallback_reason"] = optional_text(reason);
  return payload;
}

// "{prefix}start_micros", "{prefix}end_micros" and their span.
void put_range(Value& payload, std::string_view prefix, std::int64_t start, std::int64_t end) {
  // The prefix applies to the two ends only: "range_" gives range_start_micros and
  // range_end_micros, an empty prefix gives start_micros and end_micros. The span is written as
  // span_micros in both cases, so a second range in the same payload would replace the first one's
  // span.
  payload[std::string(prefix) + "start_micros"] = start;
  payload[std::string(prefix) + "end_micros"] = end;
  payload["span_micros"] = span_micros(start, end);
}

}  // namespace

// Takes the payload by value so that emitters can move theirs in. It does not ask whether
// instrumentation is on; the emitters do that before they build anything, and a new caller should
// do the same.
void record_core_query_timing(const RecordsQueryContext& context, std::string_view command, Value payload) {
  // The common members are written after the emitter's own, so an emitter member with one of these
  // names would be overwritten.
  payload["command"] = std::string(command);
  const auto status = context.load_status();
  payload["loaded"] = status.loaded;
  payload["file_count"] = status.file_count;
  // A missing count is written as null, which keeps it distinct from a count of zero.
  payload["record_count"] = status.record_count ? Value(*status.record_count) : Value(nullptr);
  payload["backend_dataset_memory_bytes"] = status.estimated_memory_bytes;
  payload["data_revision"] = context.state_generation();
  context.record_instrumentation(kTarget, "core_query_timing", std::move(payload));
}

void record_range_summary_timing(const RecordsQueryContext& context, std::string_view command,
                                 const RangeSummaryTiming& timing) {
  // Returning before the payload is built keeps a query free of the string and JSON work when
  // instrumentation is off.
  if (!context.instrumentation_enabled()) return;
  // The timing struct holds the answer by reference, so the caller's result must stay alive, and
  // must not have been moved from, until the emitter returns.
  const auto& answer = timing.answer;
  Value payload = payload_head(timing.source, timing.hour_rollup_fallback_reason, timing.started_at);
  put_range(payload, "range_", answer.range_start_micros, answer.range_end_micros);
  payload["total_detections"] = answer.total_detections;
  payload["distinct_transmitter_ids"] = answer.distinct_transmitter_ids;
  payload["distinct_receiver_serials"] = answer.distinct_receiver_serials;
  // This is the number of entries in event_counts, not the sum of their counts.
  payload["event_count_rows"] = answer.event_counts.size();
  record_core_query_timing(context, command, std::move(payload));
}

void record_detail_matrix_rows_timing(const RecordsQueryContext& context, std::string_view command,
                                      const DetailMatrixRowsTiming& timing) {
  if (!context.instrumentation_enabled()) return;
  const auto& answer = timing.answer;
  Value payload = payload_head(timing.source, timing.started_at);
  payload["perspective"] = std::string(perspective_text(answer.perspective));
  payload["row_count"] = answer.row_count;
  // Taken from the rows actually held by the answer, while row_count is the figure the answer
  // states; rows_truncated goes with the two.
  payload["rows_returned"] = answer.rows.size();
  payload["rows_truncated"] = answer.rows_truncated;
  record_core_query_timing(context, command, std::move(payload));
}

void record_records_map_timing(const RecordsQueryContext& context, std::string_view command,
                               const RecordsMapTiming& timing) {
  if (!context.instrumentation_enabled()) return;
  const auto& answer = timing.answer;
  // Unlike the other kinds, the map carries its source and fallback reason in the answer itself,
  // so only the start and the phase times come from the timing struct.
  Value payload = payload_head(answer.aggregation_source, answer.hour_rollup_fallback_reason, timing.started_at);
  put_range(payload, "range_", answer.range_start_micros, answer.range_end_micros);
  payload["neighbor_distance_meters"] = ms_value(answer.neighbor_distance_meters);
  payload["metadata_ms"] = ms_value(timing.metadata_ms);
  payload["scope_ms"] = ms_value(timing.scope_ms);
  payload["aggregate_ms"] = ms_value(timing.aggregate_ms);
  payload["stations"] = answer.stations.size();
  payload["synctag_links"] = answer.synctag_links.size();
  payload["animal_receivers"] = answer.animal_receivers.size();
  payload["synctag_links_truncated"] = answer.synctag_links_truncated;
  payload["animal_receivers_truncated"] = answer.animal_receivers_truncated;
  payload["total_rows"] = answer.total_rows;
  payload["mapped_rows"] = answer.mapped_rows;
  record_core_query_timing(context, command, std::move(payload));
}

void record_bin_detail_timing(const RecordsQueryContext& context, std::string_view command,
                              const BinDetailTiming& timing) {
  if (!context.instrumentation_enabled()) return;
  const auto& answer = timing.answer;
  Value payload = payload_head(timing.source, timing.started_at);
  payload["perspective"] = std::string(perspective_text(answer.perspective));
  payload["row_id"] = answer.row_id;
  // The empty prefix gives plain start_micros and end_micros, since this range is a single bin and
  // not the range of a whole request.
  put_range(payload, "", answer.start_micros, answer.end_micros);
  payload["detection_count"] = answer.detection_count;
  payload["distinct_opposite_count"] = answer.distinct_opposite_count;
  payload["top_entities"] = answer.top_entities.size();
  payload["events"] = answer.events.size();
  payload["events_truncated"] = answer.events_truncated;
  record_core_query_timing(context, command, std::move(payload));
}

void record_ranked_summary_timing(const RecordsQueryContext& context, std::string_view command,
                                  const RankedSummaryTiming& timing) {
  if (!context.instrumentation_enabled()) return;
  const auto& answer = timing.answer;
  Value payload = payload_head(timing.source, timing.hour_rollup_fallback_reason, timing.started_at);
  payload["mode"] = std::string(mode_text(answer.mode));
  // The limit and offset come from the timing struct because they describe the request; the row
  // figures below come from the answer.
  payload["limit"] = timing.limit;
  payload["offset"] = timing.offset;
  payload["rows_returned"] = answer.rows.size();
  payload["row_count"] = answer.row_count;
  payload["total_count"] = answer.total_count;
  record_core_query_timing(context, command, std::move(payload));
}

void record_detail_matrix_timing(const RecordsQueryContext& context, std::string_view command,
                                 const DetailMatrixTiming& timing) {
  if (!context.instrumentation_enabled()) return;
  const auto& answer = timing.answer;
  // The cell source also serves as the general "source" member, so this event carries the same
  // text under "source" and "cell_source", with the row source beside them.
  Value payload = payload_head(timing.cell_source, timing.hour_rollup_fallback_reason, timing.started_at);
  payload["row_source"] = std::string(timing.row_source);
  payload["cell_source"] = std::string(timing.cell_source);
  put_range(payload, "range_", answer.range_start_micros, answer.range_end_micros);
  payload["bucket_width_micros"] = answer.bucket_width_micros;
  payload["bucket_origin_micros"] = answer.bucket_origin_micros;
  payload["bucket_count"] = timing.bucket_count;
  payload["grid_work_cells"] = timing.grid_work_cells;
  // The phase times start at 0 in the struct, so a phase the caller leaves unset is reported as 0
  // and not as null.
  payload["scope_ms"] = ms_value(timing.scope_ms);
  payload["bounded_rows_ms"] = ms_value(timing.bounded_rows_ms);
  payload["row_index_ms"] = ms_value(timing.row_index_ms);
  payload["aggregates_ms"] = ms_value(timing.aggregates_ms);
  payload["cell_map_ms"] = ms_value(timing.cell_map_ms);
  payload["perspective"] = std::string(perspective_text(answer.perspective));
  payload["metric"] = std::string(metric_text(answer.metric));
  payload["row_count"] = answer.row_count;
  payload["rows_returned"] = answer.rows.size();
  payload["rows_truncated"] = answer.rows_truncated;
  payload["cell_count"] = answer.cell_count;
  payload["cells_truncated"] = answer.cells_truncated;
  record_core_query_timing(context, command, std::move(payload));
}

}  // namespace corv::records_matrix::telemetry
