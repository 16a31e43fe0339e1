// dataset_time_extent from the records database's cached facts (no statement), and the token check
// every executor calls between its steps.

#include "core/records_query/query_work.h"
#include "core/records_query/records_queries.h"

namespace corv::query {

// Gives executors the context's superseded error unchanged, so a stale token ends a request with
// the same message wherever the check is made.
std::expected<void, RecordsQueryError> ensure_request_current(const RecordsQueryContext& context,
                                                              records_query_runtime::RecordsQueryFamily family,
                                                              records_query_runtime::RecordsQueryToken token) {
  return context.ensure_current(family, token);
}

// Succeeds without a database too: the answer then keeps its default bounds and the read time
// stays 0.
payloads::DatasetTimeExtentResult dataset_time_extent(const RecordsQueryContext& context) {
  const auto started = Clock::now();
  payloads::DatasetTimeExtentResult answer;
  double read_ms = 0;
  if (context.database()) {
    const auto t_read = Clock::now();
    const auto extent = context.database()->time_extent();
    read_ms = records_query_context::elapsed_ms(t_read);
    answer.min_micros = extent.min_micros;
    answer.max_micros = extent.max_micros;
  }
  if (context.instrumentation_enabled()) {
    // The source "none" tells a request without a database from a metadata read that took almost
    // no time.
    json::Value payload = records_query::timing_payload(context.database() ? "metadata" : "none", started);
    payload["metadata_read_ms"] = read_ms;
    // An absent bound is written as null, so the key is present either way and an empty optional
    // is not dereferenced.
    payload["min_micros"] = answer.min_micros ? json::Value(*answer.min_micros) : json::Value(nullptr);
    payload["max_micros"] = answer.max_micros ? json::Value(*answer.max_micros) : json::Value(nullptr);
    records_query::record_timing(context, "dataset_time_extent", std::move(payload));
  }
  return answer;
}

}  // namespace corv::query
