// det_range_summary and det_id_summary: detections of a range in one aggregate row, and per
// transmitter id.

#include <string>

#include "core/records_db/records_db.h"
#include "core/records_query/query_scope.h"
#include "core/records_query/query_work.h"
#include "core/records_query/records_queries.h"
#include "core/records_query/time_arithmetic.h"

namespace corv::query {
namespace {

using records_db::quote_identifier;
using records_query::begin_query_work;
using records_query::record_timing;
using records_query::timing_payload;
using records_query_runtime::RecordsQueryFamily;

const std::string kTime = quote_identifier(records_db::kDeviceTimeColumn);
const std::string kFullId = quote_identifier("Full ID");
const std::string kDet = quote_identifier(records_db::kDetTable);

void add_range(json::Value& payload, std::int64_t start, std::int64_t end) {
  payload["range_start_micros"] = start;
  payload["range_end_micros"] = end;
  // det_range_summary does not check its bounds, and a plain signed subtraction of two far-apart
  // values would overflow.
  payload["span_micros"] = time_arithmetic::saturating_difference(start, end);
}

// ---- det_range_summary ----

void emit_range_summary(const RecordsQueryContext& context, Clock::time_point started, std::string_view source,
                        const payloads::DetRangeSummaryArgs& args, const payloads::DetRangeSummaryResult& answer,
                        const char* skipped, const double* lock_plan_query) {
  if (!context.instrumentation_enabled()) return;
  json::Value payload = timing_payload(source, started);
  if (skipped) payload["skipped"] = skipped;
  // Points to three doubles in the order lock wait, plan, query, or is null when no query ran. In
  // that case the keys are left out, not written as zero.
  if (lock_plan_query) {
    payload["lock_wait_ms"] = lock_plan_query[0];
    payload["plan_ms"] = lock_plan_query[1];
    payload["query_ms"] = lock_plan_query[2];
    // A range without detections gives an explicit null, so it cannot be mistaken for a time of 0.
    payload["min_micros"] = answer.min_micros ? json::Value(*answer.min_micros) : json::Value(nullptr);
    payload["max_micros"] = answer.max_micros ? json::Value(*answer.max_micros) : json::Value(nullptr);
  }
  add_range(payload, args.start_micros, args.end_micros);
  payload["count"] = answer.count;
  record_timing(context, "det_range_summary", std::move(payload));
}

// Answers with one aggregate row over the range. The request is checked for being current after
// planning and again after the row is read, so an outdated request ends in an error and not in an
// answer.
std::expected<payloads::DetRangeSummaryResult, RecordsQueryError> read_det_range_summary(
    const RecordsQueryContext& context, const records_db::RecordsDb& database,
    const payloads::DetRangeSummaryArgs& args, Clock::time_point started) {
  payloads::DetRangeSummaryResult answer;
  // Without DET records the answer is a count of 0 with no times, given before any connection is
  // taken.
  if (!database.has_det_records()) {
    emit_range_summary(context, started, "duckdb", args, answer, "no_det", nullptr);
    return answer;
  }
  constexpr auto family = RecordsQueryFamily::det_range_summary;
  auto work = begin_query_work(context, database, family, "det_range_summary");
  if (!work) return std::unexpected(work.error());
  // The range is half-open: a detection exactly at end_micros is left out, so adjoining ranges
  // never count it twice. With no GROUP BY, the statement yields one row even when nothing
  // matches, with count 0 and NULL for both times.
  const std::string sql = "SELECT count(*) AS c, min(epoch_us(" + kTime + ")) AS min_t, max(epoch_us(" + kTime +
                          ")) AS max_t FROM " + kDet + " WHERE " + kTime + " >= make_timestamp(?) AND " + kTime +
                          " < make_timestamp(?)";
  const auto t_plan = Clock::now();
  auto prepared = work->connection().prepare(sql);
  if (!prepared) return std::unexpected(RecordsQueryError::failed("det_range_summary duckdb plan: " + prepared.error().message));
  const double plan_ms = records_query_context::elapsed_ms(t_plan);
  if (auto current = ensure_request_current(context, family, work->token); !current) return std::unexpected(current.error());
  // query_ms runs from here through binding, execution, reading the row and the last check, and
  // leaves planning out.
  const auto t_query = Clock::now();
  auto fail = [](const std::string& text) { return std::unexpected(RecordsQueryError::failed("det_range_summary duckdb: " + text)); };
  if (auto b = records_query::bind_time_bound(*prepared, 1, args.start_micros); !b) return fail(b.error().message);
  if (auto b = records_query::bind_time_bound(*prepared, 2, args.end_micros); !b) return fail(b.error().message);
  auto result = prepared->execute();
  if (!result) return fail(result.error().message);
  auto chunk = result->next_chunk();
  // An aggregate without groups has a row to give, so an absent one is treated as a failure and
  // not as an empty range.
  if (!chunk || chunk->size() == 0) return fail("no row");
  // DuckDB counts are signed; the floor of 0 keeps a negative value from turning into a huge
  // unsigned one.
  answer.count = static_cast<std::uint64_t>(std::max<std::int64_t>(chunk->column(0).values<std::int64_t>()[0], 0));
  // min is NULL when no detection matched, and the optional then stays empty.
  if (chunk->column(1).is_valid(0)) answer.min_micros = chunk->column(1).values<std::int64_t>()[0];
  if (chunk->column(2).is_valid(0)) answer.max_micros = chunk->column(2).values<std::int64_t>()[0];
  if (auto current = ensure_request_current(context, family, work->token); !current) return std::unexpected(current.error());
  // Taken from work before release(), so the timing record below needs nothing more from it.
  const double figures[3] = {work->lock_wait_ms, plan_ms, records_query_context::elapsed_ms(t_query)};
  work->release();
  emit_range_summary(context, started, "duckdb", args, answer, nullptr, figures);
  return answer;
}

// ---- det_id_summary ----

struct IdSummaryFigures {
  double lock_wait_ms = 0;
  double plan_ms = 0;
  // Covers binding, execution and the collection of all rows, as the result is read chunk by
  // chunk.
  double query_collect_ms = 0;
};

void emit_id_summary(const RecordsQueryContext& context, Clock::time_point started, std::string_view source,
                     const payloads::DetIdSummaryArgs& args, const RecordsDetectionFilter& filter,
                     const payloads::DetIdSummaryResult& answer, const char* skipped,
                     const IdSummaryFigures* figures) {
  if (!context.instrumentation_enabled()) return;
  json::Value payload = timing_payload(source, started);
  if (skipped) payload["skipped"] = skipped;
  if (figures) {
    payload["lock_wait_ms"] = figures->lock_wait_ms;
    payload["plan_ms"] = figures->plan_ms;
    payload["query_collect_ms"] = figures->query_collect_ms;
  }
  add_range(payload, args.range_start_micros, args.range_end_micros);
  payload["filter"] = filter.to_json_value();
  payload["rows"] = answer.rows.size();
  payload["total_count"] = answer.total_count;
  record_timing(context, "det_id_summary", std::move(payload));
}

// Only the two range bounds are placeholders, bound as 1 and 2, so det_filter must be finished SQL
// without any of its own. receiver_c is 1 when at least one detection in the group passes the
// built-in test. Equal counts are ordered by id, which keeps the order stable: A with 5, B with 9
// and C with 5 come out as B, A, C.
std::string id_summary_sql(const std::string& det_filter) {
  const std::string builtin = query_scope::receiver_builtin_transmitter_expr(query_scope::det_transmitter_id_sql());
  return "SELECT " + kFullId + " AS full_id, count(*) AS c, max(CASE WHEN " + builtin +
         " THEN 1 ELSE 0 END) AS receiver_c FROM " + kDet + " WHERE " + kTime + " >= make_timestamp(?) AND " + kTime +
         " < make_timestamp(?) AND " + kFullId + " IS NOT NULL AND " + query_scope::det_transmitter_id_sql() + " != '' AND " + det_filter +
         " GROUP BY " + kFullId + " ORDER BY c DESC, full_id ASC";
}

// Collects one row per Full ID and their total. The answer comes in with its range already set, so
// the early return below still reports it.
std::expected<payloads::DetIdSummaryResult, RecordsQueryError> read_det_id_summary(
    const RecordsQueryContext& context, const records_db::RecordsDb& database, const payloads::DetIdSummaryArgs& args,
    const RecordsDetectionFilter& filter, payloads::DetIdSummaryResult answer, Clock::time_point started) {
  const bool has_det = database.has_det_records();
  // Each of these cases can only give an empty answer, so no connection is taken. An absent id
  // list does not count as an empty one: only a list that is present with no entries skips the
  // query.
  if (!has_det || (!filter.include_received_detections && !filter.include_self_transmissions) ||
      (filter.specific_ids && filter.specific_ids->empty())) {
    // Missing DET records take precedence as the reported reason when the filter excludes
    // everything too.
    emit_id_summary(context, started, "duckdb", args, filter, answer, has_det ? "filter_excludes_all" : "no_det",
                    nullptr);
    return answer;
  }
  constexpr auto family = RecordsQueryFamily::det_id_summary;
  auto work = begin_query_work(context, database, family, "det_id_summary");
  if (!work) return std::unexpected(work.error());
  // Built with the same leased connection that prepares the statement below. Its time falls before
  // t_plan, so plan_ms does not include it.
  auto det_filter = query_scope::det_filter_sql(work->connection(), filter, "det_id_summary");
  if (!det_filter) return std::unexpected(det_filter.error());
  if (auto current = ensure_request_current(context, family, work->token); !current) return std::unexpected(current.error());
  // Sets the first field only; the other two stay 0 until they are measured.
  IdSummaryFigures figures{work->lock_wait_ms};
  const auto t_plan = Clock::now();
  auto prepared = work->connection().prepare(id_summary_sql(*det_filter));
  if (!prepared) return std::unexpected(RecordsQueryError::failed("det_id_summary duckdb plan: " + prepared.error().message));
  figures.plan_ms = records_query_context::elapsed_ms(t_plan);
  if (auto current = ensure_request_current(context, family, work->token); !current) return std::unexpected(current.error());
  const auto t_query = Clock::now();
  auto query_fail = [](const std::string& text) { return std::unexpected(RecordsQueryError::failed("det_id_summary duckdb query: " + text)); };
  if (auto b = records_query::bind_time_bound(*prepared, 1, args.range_start_micros); !b) return query_fail(b.error().message);
  if (auto b = records_query::bind_time_bound(*prepared, 2, args.range_end_micros); !b) return query_fail(b.error().message);
  auto result = prepared->execute();
  if (!result) return query_fail(result.error().message);
  while (auto chunk = result->next_chunk()) {
    const auto ids = chunk->column(0);
    const auto counts = chunk->column(1).values<std::int64_t>();
    // The CASE yields 1 or 0 as a 32-bit INTEGER, while count(*) is a 64-bit BIGINT, hence the two
    // element types.
    const auto builtin = chunk->column(2).values<std::int32_t>();
    for (idx_t row = 0; row < chunk->size(); ++row) {
      // Checked on every row, as there may be many ids; on an error the rows collected so far are
      // dropped with the answer.
      if (auto current = ensure_request_current(context, family, work->token); !current) return std::unexpected(current.error());
      const auto count = static_cast<std::uint64_t>(std::max<std::int64_t>(counts[row], 0));
      answer.rows.push_back({std::string(ids.text(row)), count, builtin[row] > 0});
      // The statement has no LIMIT, so the total covers every matching id: rows of 9, 5 and 5 give
      // 19.
      answer.total_count += count;
    }
  }
  // Needed after the loop as well, because a result without rows never reaches the check inside
  // it.
  if (auto current = ensure_request_current(context, family, work->token); !current) return std::unexpected(current.error());
  figures.query_collect_ms = records_query_context::elapsed_ms(t_query);
  work->release();
  emit_id_summary(context, started, "duckdb", args, filter, answer, nullptr, &figures);
  return answer;
}

}  // namespace

// Takes the range as given. An end at or before the start is no error here: no time can satisfy
// both bounds, so the count is 0. A context without a database also gets an empty answer, recorded
// with the source "none".
std::expected<payloads::DetRangeSummaryResult, RecordsQueryError> det_range_summary(
    const RecordsQueryContext& context, const payloads::DetRangeSummaryArgs& args) {
  const auto started = Clock::now();
  if (!context.database()) {
    payloads::DetRangeSummaryResult empty;
    emit_range_summary(context, started, "none", args, empty, nullptr, nullptr);
    return empty;
  }
  return read_det_range_summary(context, *context.database(), args, started);
}

std::expected<payloads::DetIdSummaryResult, RecordsQueryError> det_id_summary(const RecordsQueryContext& context,
                                                                              const payloads::DetIdSummaryArgs& args,
                                                                              const RecordsDetectionFilter& filter) {
  const auto started = Clock::now();
  // Comes before the database test, so a bad range is an error even when there is no database.
  // Equal bounds are refused too: 100 and 100 give "(100 >= 100)".
  if (args.range_end_micros <= args.range_start_micros) {
    return std::unexpected(RecordsQueryError::invalid_args(
        "det_id_summary: range_end must exceed range_start (" + std::to_string(args.range_start_micros) + " >= " +
        std::to_string(args.range_end_micros) + ")"));
  }
  // The range is filled in once up front, so the answer without a database, the skipped one and
  // the full one all carry it.
  payloads::DetIdSummaryResult empty;
  empty.range_start_micros = args.range_start_micros;
  empty.range_end_micros = args.range_end_micros;
  if (!context.database()) {
    emit_id_summary(context, started, "none", args, filter, empty, nullptr, nullptr);
    return empty;
  }
  return read_det_id_summary(context, *context.database(), args, filter, std::move(empty), started);
}

}  // namespace corv::query
