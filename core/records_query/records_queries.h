#pragma once

// The records queries the Records tab asks of the open project's records database: time extent,
// detection range and id summaries, event markers (and the event counts the summaries of the matrix
// reuse), receiver diagnostics, detection window and density histogram.
//
// Query functions (`query::*`) take the context the records gate built, the parsed arguments and,
// where the command has one, the detection filter. Each validates the request, answers the
// command's empty answer at once when the context holds no records database (recording its timing
// event with source "none"), or runs its executor. Executors draw their family's token, lease one
// read connection, register its interrupt, check the token between statements and record their
// timing event. Every failure is a `RecordsQueryError` (InvalidArgs, Blocked or Internal).

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/records_query/query_payloads.h"
#include "core/records_query_context/records_query_context.h"

namespace corv::query {

using records_query_context::RecordsDetectionFilter;
using records_query_context::RecordsQueryContext;
using records_query_context::RecordsQueryError;
using Clock = std::chrono::steady_clock;

// Rows one det_window answer carries at most; `total_in_window` still counts them all.
inline constexpr std::uint64_t kDetWindowRowCap = 100'000;
inline constexpr std::uint64_t kEventMarkerCap = 10'000;

// Superseded "{family}: superseded by a newer request" unless the token is the family's newest.
std::expected<void, RecordsQueryError> ensure_request_current(const RecordsQueryContext& context,
                                                              records_query_runtime::RecordsQueryFamily family,
                                                              records_query_runtime::RecordsQueryToken token);

// Window bounds around a cursor: [cursor - floor(w/2), cursor + (w - floor(w/2))), saturating.
struct WindowBounds {
  std::int64_t start;
  std::int64_t end;
};
WindowBounds det_window_bounds(std::int64_t cursor_micros, std::int64_t window_micros);

// min(max(span, 1), max(requested, span div 4096, 1)), the span taken exactly (up to 2^64 - 1).
std::int64_t effective_bucket_width(std::int64_t range_start, std::int64_t range_end, std::int64_t requested);

payloads::DatasetTimeExtentResult dataset_time_extent(const RecordsQueryContext& context);
std::expected<payloads::DetRangeSummaryResult, RecordsQueryError> det_range_summary(
    const RecordsQueryContext& context, const payloads::DetRangeSummaryArgs& args);
std::expected<payloads::DetIdSummaryResult, RecordsQueryError> det_id_summary(const RecordsQueryContext& context,
                                                                              const payloads::DetIdSummaryArgs& args,
                                                                              const RecordsDetectionFilter& filter);
std::expected<payloads::EventMarkersResult, RecordsQueryError> event_markers(const RecordsQueryContext& context,
                                                                             const payloads::EventMarkersArgs& args);
std::expected<payloads::ReceiverDiagnosticsResult, RecordsQueryError> receiver_diagnostics(
    const RecordsQueryContext& context, const payloads::ReceiverDiagnosticsArgs& args);
std::expected<payloads::DensityHistogramResult, RecordsQueryError> density_histogram(
    const RecordsQueryContext& context, const payloads::DensityHistogramArgs& args,
    const RecordsDetectionFilter& filter);
// `include_metadata` true needs the context's metadata resolution; its failure is Internal
// "expanded metadata resolution: ..." before anything else runs.
std::expected<payloads::DetWindowResult, RecordsQueryError> det_window(RecordsQueryContext& context,
                                                                       const payloads::DetWindowArgs& args,
                                                                       const RecordsDetectionFilter& filter);

}  // namespace corv::query

namespace corv::records_read_duckdb {

struct EventCount {
  std::string event_type;  // the event table's name
  std::uint64_t count = 0;
  bool operator==(const EventCount&) const = default;
};

// The events per event table in [start, end), tables without events left out, in the order EVENT,
// EVENT_INIT, EVENT_FAULT, EVENT_OFFLOAD; on the caller's connection, under its family and token.
// Failure: Internal "records matrix duckdb: ..." or the caller's superseded error.
std::expected<std::vector<EventCount>, records_query_context::RecordsQueryError> query_event_counts(
    duckdb::Connection& connection, std::int64_t range_start_micros, std::int64_t range_end_micros,
    const records_query_context::RecordsQueryContext& context, records_query_runtime::RecordsQueryFamily family,
    records_query_runtime::RecordsQueryToken token);

// The text of the marker statement (parameters: start, end, row limit).
std::string event_markers_sql();

}  // namespace corv::records_read_duckdb
