/*
 * Reads the receivers' own transmitter ids with one query and keeps the sorted list for the latest
 * database instance, so repeated lookups cost only a binary search. Callers share the list through
 * a pointer to const, which stays valid after the cache moves on.
 */
#include "core/records_matrix/builtin_ids.h"

#include <algorithm>
#include <mutex>
#include <optional>

#include "core/records_query/sql_rows.h"
#include "core/records_query/query_scope.h"

namespace corv::records_matrix {

namespace sql = records_query::sql;
namespace {

// The receivers' own transmitter ids of one records database instance; only the last is held.
struct BuiltinIdsCache {
  // Guards both fields below.
  std::mutex mutex;
  std::optional<std::uint64_t> instance;
  std::shared_ptr<const std::vector<std::string>> ids;
};

BuiltinIdsCache& builtin_ids_cache() {
  static BuiltinIdsCache cache;
  return cache;
}

}  // namespace

std::expected<std::shared_ptr<const std::vector<std::string>>, RecordsQueryError> builtin_transmitter_ids(
    const records_db::RecordsDb& database, duckdb::Connection& connection) {
  auto& cache = builtin_ids_cache();
  {
    // The lock is released before the query, so two callers that both miss each run it, and the
    // later one replaces the entry.
    std::lock_guard lock(cache.mutex);
    if (cache.instance == database.instance_number()) return cache.ids;
  }
  auto result = sql::run(connection,
                         "SELECT DISTINCT value FROM (" + query_scope::receiver_builtin_transmitter_values_sql() +
                             ") ORDER BY value",
                         {});
  if (!result) return std::unexpected(records_query_context::duckdb_error(result.error()));
  auto ids = std::make_shared<std::vector<std::string>>();
  sql::for_each_row(*result, [&](const sql::Columns& chunk, idx_t row) {
    ids->emplace_back(chunk.column(0).text(row));
    return true;
  });
  // Binary search needs the order of std::string comparison, whatever order the database sorted
  // in.
  std::sort(ids->begin(), ids->end());
  std::lock_guard lock(cache.mutex);
  cache.instance = database.instance_number();
  cache.ids = ids;
  return ids;
}

bool is_builtin_transmitter(const std::vector<std::string>& ids, std::string_view id) {
  return !id.empty() && std::binary_search(ids.begin(), ids.end(), id, std::less<>());
}

}  // namespace corv::records_matrix
