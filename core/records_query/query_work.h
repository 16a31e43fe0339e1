#pragma once

// The opening steps every records query executor shares, and the timing payload they all fill.
//
// `begin_query_work` draws the family's token, leases a read connection under `label`, registers
// the connection's interrupt under the family (the registration ends when the lease is returned,
// before the connection reaches another holder) and checks the token. Dropping the returned work
// returns the lease on every path.

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string_view>

#include "core/json/value.h"
#include "core/records_db/records_db.h"
#include "core/records_query_context/records_query_context.h"

namespace corv::records_query {

using records_query_context::RecordsQueryContext;
using records_query_context::RecordsQueryError;
using records_query_runtime::RecordsQueryFamily;
using records_query_runtime::RecordsQueryToken;
using Clock = std::chrono::steady_clock;

struct QueryWork {
  std::optional<records_db::RecordsConnectionLease> lease;
  RecordsQueryToken token;
  double lock_wait_ms;

  duckdb::Connection& connection() { return lease->connection(); }
  // Returns the lease (ending its interrupt registration) before the caller's timing event.
  void release() { lease.reset(); }
};

std::expected<QueryWork, RecordsQueryError> begin_query_work(const RecordsQueryContext& context,
                                                             const records_db::RecordsDb& database,
                                                             RecordsQueryFamily family, std::string_view label);

// A payload that starts with "source" and "total_ms" since `started`.
json::Value timing_payload(std::string_view source, Clock::time_point started);
// Adds "command" and the load-status fields of the context, then records the event with target
// "records.query" and name "core_query_timing". Callers build the payload only when
// `context.instrumentation_enabled()`.
void record_timing(const RecordsQueryContext& context, std::string_view command, json::Value payload);

// A bound parameter of a device-time bound, clamped into the engine's timestamp range.
duckdb::Expected<void> bind_time_bound(duckdb::Prepared& prepared, idx_t index, std::int64_t micros);

namespace testing {
// Called by every executor right after it drew its token (the fault build parks a query here).
using TokenDrawnHook = std::function<void(const RecordsQueryContext&, RecordsQueryFamily, RecordsQueryToken)>;
void set_token_drawn_hook(TokenDrawnHook hook);
}  // namespace testing

}  // namespace corv::records_query
