// density_histogram: detections per time bucket, from the daily or hourly roll-up when the grid
// allows, else from the raw DET rows.

#include <algorithm>
#include <string>

#include "core/records_db/records_db.h"
#include "core/records_query/query_scope.h"
#include "core/records_query/query_work.h"
#include "core/records_query/records_queries.h"
#include "core/records_query/time_arithmetic.h"
#include "core/records_query/time_buckets.h"

namespace corv::query {
namespace {

using map_query::DetRollupChoice;
using records_db::quote_identifier;
using records_query::begin_query_work;
using records_query::QueryWork;
using records_query::record_timing;
using records_query::timing_payload;
using records_query_runtime::RecordsQueryFamily;

constexpr auto kFamily = RecordsQueryFamily::density_histogram;

// Holds args and filter by reference, so it must not outlive the density_histogram call that
// builds it. The width is the effective one, which may differ from args.bucket_width_micros, and
// the origin is 0 when the caller gave none; build SQL from these two, not from args.
struct HistogramQuery {
  const payloads::DensityHistogramArgs& args;
  const RecordsDetectionFilter& filter;
  std::int64_t width;
  std::int64_t origin;
  Clock::time_point started;
};

struct Figures {
  double lock_wait_ms = 0;
  double plan_ms = 0;
  double query_collect_ms = 0;
};

// The optional parts tell the paths apart: skipped is set when the filter or the data rules out
// any result before a query, and figures is null when no statement ran.
void emit(const RecordsQueryContext& context, const HistogramQuery& q, std::string_view source,
          const payloads::DensityHistogramResult& answer, const char* skipped, const Figures* figures,
          std::optional<std::optional<std::string_view>> fallback_reason) {
  if (!context.instrumentation_enabled()) return;
  json::Value payload = timing_payload(source, q.started);
  if (skipped) payload["skipped"] = skipped;
  if (figures) {
    payload["lock_wait_ms"] = figures->lock_wait_ms;
    payload["plan_ms"] = figures->plan_ms;
    payload["query_collect_ms"] = figures->query_collect_ms;
  }
  // Three states are kept apart. Outer empty: the key is absent, because the raw scan was not
  // used. Outer set with inner empty: the key is null, a raw scan for which no reason was
  // returned. Both set: the key holds the reason's text.
  if (fallback_reason) {
    payload["hour_rollup_fallback_reason"] =
        *fallback_reason ? json::Value(std::string(**fallback_reason)) : json::Value(nullptr);
  }
  payload["range_start_micros"] = q.args.range_start_micros;
  payload["range_end_micros"] = q.args.range_end_micros;
  payload["span_micros"] = time_arithmetic::saturating_difference(q.args.range_start_micros, q.args.range_end_micros);
  // The requested and the effective width are both recorded, so a width changed by
  // effective_bucket_width shows up in the timing record.
  payload["requested_bucket_width_micros"] = q.args.bucket_width_micros;
  payload["bucket_width_micros"] = q.width;
  payload["bucket_origin_micros"] = q.origin;
  payload["filter"] = q.filter.to_json_value();
  payload["buckets"] = answer.buckets.size();
  record_timing(context, "density_histogram", std::move(payload));
}

// Adds up detection counts already stored per roll-up row instead of counting detections. The
// choice must not be raw, and the answer comes in with its range and width filled and only gains
// buckets.
std::expected<payloads::DensityHistogramResult, RecordsQueryError> read_rollup(
    const RecordsQueryContext& context, QueryWork& work, const HistogramQuery& q, DetRollupChoice choice,
    payloads::DensityHistogramResult answer) {
  Figures figures{work.lock_wait_ms};
  const auto t_plan = Clock::now();
  // Has to run before the statement is built, because the transmitter predicate is written from
  // the state returned here, and on the same connection that then runs the statement. It falls
  // after t_plan, so its time counts as planning.
  auto state = query_scope::ensure_scope_transmitter_ids(work.connection(), q.filter.specific_ids);
  if (!state) {
    return std::unexpected(RecordsQueryError::failed("density_histogram rollup scope table: " + state.error().message));
  }
  const std::string column(map_query::rollup_time_column(choice));
  // DuckDB widens an integer sum to HUGEINT, while the loop below reads the column as 64-bit
  // integers, so the cast back to BIGINT is needed. Because of GROUP BY, a bucket without roll-up
  // rows is missing from the answer, not present with 0.
  const std::string sql =
      "SELECT " + map_query::bucket_start_sql(column, q.origin, q.width) +
      " AS bucket_start, CAST(COALESCE(sum(detection_count), 0) AS BIGINT) AS c FROM " +
      quote_identifier(map_query::rollup_table(choice)) + " WHERE " + column + " >= ? AND " + column + " < ? AND " +
      query_scope::transmitter_scope_predicate(*state, "transmitter_full_id") + " AND " +
      query_scope::rollup_received_self_filter(q.filter.include_received_detections,
                                               q.filter.include_self_transmissions) +
      " GROUP BY bucket_start ORDER BY bucket_start";
  auto prepared = work.connection().prepare(sql);
  if (!prepared) return std::unexpected(RecordsQueryError::failed("density_histogram rollup plan: " + prepared.error().message));
  figures.plan_ms = records_query_context::elapsed_ms(t_plan);
  const auto t_query = Clock::now();
  auto fail = [](const std::string& text) { return std::unexpected(RecordsQueryError::failed("density_histogram rollup query: " + text)); };
  // The roll-up time column is compared as a plain integer of microseconds, so the bounds are
  // bound as int64 and not through make_timestamp as in read_raw.
  if (auto b = prepared->bind_int64(1, q.args.range_start_micros); !b) return fail(b.error().message);
  if (auto b = prepared->bind_int64(2, q.args.range_end_micros); !b) return fail(b.error().message);
  auto result = prepared->execute();
  if (!result) return fail(result.error().message);
  while (auto chunk = result->next_chunk()) {
    const auto starts = chunk->column(0).values<std::int64_t>();
    const auto counts = chunk->column(1).values<std::int64_t>();
    for (idx_t row = 0; row < chunk->size(); ++row) {
      // The clamp matters because of the unsigned cast: a sum of -1 would otherwise turn into
      // 18446744073709551615.
      answer.buckets.push_back({starts[row], static_cast<std::uint64_t>(std::max<std::int64_t>(counts[row], 0))});
    }
  }
  figures.query_collect_ms = records_query_context::elapsed_ms(t_query);
  work.release();
  emit(context, q, map_query::source_label(choice), answer, nullptr, &figures, std::nullopt);
  return answer;
}

// Counts DET rows one by one, the path for grids that no roll-up serves. The reason does not
// affect the result; it is only passed on to the timing record.
std::expected<payloads::DensityHistogramResult, RecordsQueryError> read_raw(
    const RecordsQueryContext& context, QueryWork& work, const HistogramQuery& q, const std::string& det_filter,
    std::optional<std::string_view> reason, payloads::DensityHistogramResult answer) {
  Figures figures{work.lock_wait_ms};
  const std::string time = quote_identifier(records_db::kDeviceTimeColumn);
  // The range test compares the bare time column with timestamps, and epoch_us is applied only for
  // the bucket arithmetic, which works in integer microseconds. The filter text joins the same
  // WHERE, so it must be a complete condition.
  const std::string sql = "SELECT " + map_query::bucket_start_sql("epoch_us(" + time + ")", q.origin, q.width) +
                          " AS bucket_start, count(*) AS c FROM " + quote_identifier(records_db::kDetTable) +
                          " WHERE " + time + " >= make_timestamp(?) AND " + time + " < make_timestamp(?) AND " +
                          det_filter + " GROUP BY bucket_start ORDER BY bucket_start";
  const auto t_plan = Clock::now();
  auto prepared = work.connection().prepare(sql);
  if (!prepared) return std::unexpected(RecordsQueryError::failed("density_histogram duckdb plan: " + prepared.error().message));
  figures.plan_ms = records_query_context::elapsed_ms(t_plan);
  // A request overtaken while planning stops here, before the scan is started.
  if (auto current = ensure_request_current(context, kFamily, work.token); !current) return std::unexpected(current.error());
  const auto t_query = Clock::now();
  auto fail = [](const std::string& text) { return std::unexpected(RecordsQueryError::failed("density_histogram duckdb query: " + text)); };
  if (auto b = records_query::bind_time_bound(*prepared, 1, q.args.range_start_micros); !b) return fail(b.error().message);
  if (auto b = records_query::bind_time_bound(*prepared, 2, q.args.range_end_micros); !b) return fail(b.error().message);
  auto result = prepared->execute();
  if (!result) return fail(result.error().message);
  while (auto chunk = result->next_chunk()) {
    const auto starts = chunk->column(0).values<std::int64_t>();
    const auto counts = chunk->column(1).values<std::int64_t>();
    for (idx_t row = 0; row < chunk->size(); ++row) {
      if (auto current = ensure_request_current(context, kFamily, work.token); !current) return std::unexpected(current.error());
      answer.buckets.push_back({starts[row], static_cast<std::uint64_t>(std::max<std::int64_t>(counts[row], 0))});
    }
  }
  // Also catches an overtaken request whose result had no rows, where the check inside the loop
  // never ran.
  if (auto current = ensure_request_current(context, kFamily, work.token); !current) return std::unexpected(current.error());
  figures.query_collect_ms = records_query_context::elapsed_ms(t_query);
  work.release();
  // Wrapping the reason sets the outer optional even when the reason itself is empty, so emit
  // writes the key as null instead of leaving it out.
  emit(context, q, "duckdb", answer, nullptr, &figures, std::optional<std::optional<std::string_view>>(reason));
  return answer;
}

// Goes from cheap to costly: first the cases that need no query, then a roll-up, and the raw rows
// last. The empty answer passed in is either returned as it is or moved into the one reader that
// runs.
std::expected<payloads::DensityHistogramResult, RecordsQueryError> read_density_histogram(
    const RecordsQueryContext& context, const records_db::RecordsDb& database, const HistogramQuery& q,
    payloads::DensityHistogramResult empty) {
  const bool has_det = database.has_det_records();
  // Each of these makes an empty answer certain, so no query work is begun. An id list that is
  // present but empty selects nothing, whereas an absent list does not stop the query. If there
  // are no DET records, "no_det" is reported even when the filter would exclude all as well.
  if (!has_det || (!q.filter.include_received_detections && !q.filter.include_self_transmissions) ||
      (q.filter.specific_ids && q.filter.specific_ids->empty())) {
    emit(context, q, "duckdb", empty, has_det ? "filter_excludes_all" : "no_det", nullptr, std::nullopt);
    return empty;
  }
  auto work = begin_query_work(context, database, kFamily, "density_histogram");
  if (!work) return std::unexpected(work.error());
  // Built before the path is chosen although only read_raw uses the text, so a filter that cannot
  // be built fails the request on the roll-up path too.
  auto det_filter = query_scope::det_filter_sql(work->connection(), q.filter, "density_histogram");
  if (!det_filter) return std::unexpected(det_filter.error());
  if (auto current = ensure_request_current(context, kFamily, work->token); !current) return std::unexpected(current.error());
  const auto start = q.args.range_start_micros;
  const auto end = q.args.range_end_micros;
  auto choice = map_query::choose_bucket_rollup(database, work->connection(), start, end, q.width, q.origin);
  if (!choice) return std::unexpected(choice.error());
  if (*choice != DetRollupChoice::raw) return read_rollup(context, *work, q, *choice, std::move(empty));
  // Asked only once raw is settled. An error here ends the request, while a returned reason is
  // merely recorded and the raw scan goes ahead.
  auto reason = map_query::validate_hour_buckets(database, work->connection(), start, end, q.width, q.origin);
  if (!reason) return std::unexpected(reason.error());
  return read_raw(context, *work, q, *det_filter, *reason, std::move(empty));
}

}  // namespace

// Widens a request that would give far more than 4096 buckets and narrows one that exceeds the
// range. For a span of 1,000,000, a request of 100 becomes 1,000,000 / 4096 = 244, and a request
// of 5,000,000 becomes 1,000,000. Zero or negative requests end up at 1 or more, so the bucket
// arithmetic never gets a zero width.
std::int64_t effective_bucket_width(std::int64_t range_start, std::int64_t range_end, std::int64_t requested) {
  // Widened to 128 bits before subtracting, since the difference of two i64 bounds can overflow an
  // i64. A reversed range counts as span 0, which gives width 1.
  const time_arithmetic::Int128 span = range_end > range_start ? static_cast<time_arithmetic::Int128>(range_end) - range_start : 0;
  const time_arithmetic::Int128 wanted = std::max<time_arithmetic::Int128>({requested, span / 4096, 1});
  const time_arithmetic::Int128 width = std::min<time_arithmetic::Int128>(std::max<time_arithmetic::Int128>(span, 1), wanted);
  // At most 2^64 - 1 only when the wanted width is; saturate what an i64 answer cannot carry.
  return width > std::numeric_limits<std::int64_t>::max() ? std::numeric_limits<std::int64_t>::max()
                                                          : static_cast<std::int64_t>(width);
}

std::expected<payloads::DensityHistogramResult, RecordsQueryError> density_histogram(
    const RecordsQueryContext& context, const payloads::DensityHistogramArgs& args,
    const RecordsDetectionFilter& filter) {
  const auto started = Clock::now();
  if (args.range_end_micros <= args.range_start_micros) {
    return std::unexpected(RecordsQueryError::invalid_args(
        "density_histogram: range_end must exceed range_start (" + std::to_string(args.range_start_micros) + " >= " +
        std::to_string(args.range_end_micros) + ")"));
  }
  const HistogramQuery q{args, filter,
                         effective_bucket_width(args.range_start_micros, args.range_end_micros, args.bucket_width_micros),
                         args.bucket_origin_micros.value_or(0), started};
  // Carries the range and the effective width, so a caller can lay out the time axis even when no
  // buckets come back. The readers fill this same object.
  payloads::DensityHistogramResult empty;
  empty.range_start_micros = args.range_start_micros;
  empty.range_end_micros = args.range_end_micros;
  empty.bucket_width_micros = q.width;
  if (!context.database()) {
    emit(context, q, "none", empty, nullptr, nullptr, std::nullopt);
    return empty;
  }
  return read_density_histogram(context, *context.database(), q, std::move(empty));
}

}  // namespace corv::query
