/*
 * Opens a records query and reports its timing once it is done. The token is drawn before the wait
 * for a connection and checked after it, so a request that lost its place while waiting ends
 * before it reads data. A process-wide test hook, guarded by a mutex, runs between the draw and
 * the wait.
 */
#include "core/records_query/query_work.h"

#include <memory>
#include <mutex>

#include "core/records_query/time_arithmetic.h"

namespace corv::records_query {
namespace {

std::mutex hook_mutex;
std::shared_ptr<const testing::TokenDrawnHook> token_drawn_hook;

// The pointer is copied under the lock and the hook called outside it. A hook that blocks
// therefore does not hold up other queries, and one that is replaced meanwhile stays alive until
// its call returns.
void token_drawn(const RecordsQueryContext& context, RecordsQueryFamily family, RecordsQueryToken token) {
  std::shared_ptr<const testing::TokenDrawnHook> hook;
  {
    std::lock_guard lock(hook_mutex);
    hook = token_drawn_hook;
  }
  if (hook && *hook) (*hook)(context, family, token);
}

}  // namespace

std::expected<QueryWork, RecordsQueryError> begin_query_work(const RecordsQueryContext& context,
                                                             const records_db::RecordsDb& database,
                                                             RecordsQueryFamily family, std::string_view label) {
  const RecordsQueryToken token = context.issue_token(family);
  token_drawn(context, family, token);
  const auto t_lock = Clock::now();
  auto lease = database.lease_read_connection(label);
  if (!lease) return std::unexpected(RecordsQueryError::failed(lease.error().message));
  context.register_lease_interrupt(family, *lease);
  // On failure the local lease is destroyed on return, so the connection goes back without a
  // QueryWork ever existing.
  if (auto current = context.ensure_current(family, token); !current) return std::unexpected(current.error());
  return QueryWork{std::move(*lease), token, records_query_context::elapsed_ms(t_lock)};
}

json::Value timing_payload(std::string_view source, Clock::time_point started) {
  json::Value payload = json::Value::object();
  payload["source"] = std::string(source);
  payload["total_ms"] = records_query_context::elapsed_ms(started);
  return payload;
}

void record_timing(const RecordsQueryContext& context, std::string_view command, json::Value payload) {
  const auto status = context.load_status();
  payload["command"] = std::string(command);
  payload["loaded"] = status.loaded;
  payload["file_count"] = status.file_count;
  // An unknown record count is written as null, which keeps it distinct from a count of zero.
  payload["record_count"] = status.record_count ? json::Value(*status.record_count) : json::Value(nullptr);
  payload["backend_dataset_memory_bytes"] = status.estimated_memory_bytes;
  payload["data_revision"] = status.data_revision;
  context.record_instrumentation("records.query", "core_query_timing", std::move(payload));
}

duckdb::Expected<void> bind_time_bound(duckdb::Prepared& prepared, idx_t index, std::int64_t micros) {
  return prepared.bind_int64(index, time_arithmetic::engine_timestamp_bound(micros));
}

namespace testing {
// An empty function clears the hook: the pointer is then set but its target is not callable, and
// token_drawn tests both.
void set_token_drawn_hook(TokenDrawnHook hook) {
  std::lock_guard lock(hook_mutex);
  token_drawn_hook = std::make_shared<const TokenDrawnHook>(std::move(hook));
}
}  // namespace testing

}  // namespace corv::records_query
