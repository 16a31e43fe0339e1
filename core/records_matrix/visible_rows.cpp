// The detail matrix's visible rows, the process-wide cache of the unrestricted transmitter rows,
// and the visible-row filter of the cells statement.

#include <functional>
#include <stdexcept>

#include "core/platform/poisoning_mutex.h"

#include "core/records_matrix/matrix_queries.h"
#include "core/records_matrix/metadata_matrix_plan.h"
#include "core/records_query/sql_rows.h"

namespace corv::records_matrix {

namespace sql = records_query::sql;
namespace {

using records_db::quote_identifier;

RecordsQueryError db_error(const duckdb::Error& error) { return records_query_context::duckdb_error(error); }

// The unrestricted transmitter_id rows of one records database instance; only the last is held.
struct TransmitterRowsCache {
  platform::PoisoningMutex mutex;
  // None until the first store. An empty optional equals no instance number, so the first lookup
  // is a miss.
  std::optional<std::uint64_t> instance;
  std::vector<std::string> rows;
};

TransmitterRowsCache& transmitter_rows_cache() {
  static TransmitterRowsCache cache;
  return cache;
}

// Holds an empty function until set_before_transmitter_rows_store installs one, which is why the
// caller tests it before the call.
std::function<void()>& before_store_hook() {
  static std::function<void()> hook;
  return hook;
}

RecordsQueryError cache_poisoned() { return RecordsQueryError::failed("matrix transmitter rows cache lock poisoned"); }

// The cached rows of `db`, none on a miss.
std::expected<std::optional<std::vector<std::string>>, RecordsQueryError> cached_transmitter_rows(
    const records_db::RecordsDb& db) {
  auto& cache = transmitter_rows_cache();
  const auto guard = cache.mutex.lock();
  if (guard.poisoned()) return std::unexpected(cache_poisoned());
  // Rows read from another database instance count as a miss. With rows held for instance 4, a
  // request on instance 5 finds none, reads its own list and replaces the held one, so instance 4
  // misses next time.
  if (cache.instance != db.instance_number()) return std::nullopt;
  // Copied while the guard is held, so a later store cannot change the list the caller works on.
  return cache.rows;
}

std::expected<void, RecordsQueryError> store_transmitter_rows(const records_db::RecordsDb& db,
                                                              const std::vector<std::string>& rows) {
  // Runs before the lock is taken, so a hook may lock the cache itself, as
  // poison_transmitter_rows_cache does; the poisoned check below then applies to what the hook
  // left behind.
  if (before_store_hook()) before_store_hook()();
  auto& cache = transmitter_rows_cache();
  const auto guard = cache.mutex.lock();
  if (guard.poisoned()) return std::unexpected(cache_poisoned());
  // Both fields change under one lock; a reader let in between would take the old rows for those
  // of the new instance.
  cache.instance = db.instance_number();
  cache.rows = rows;
  return {};
}

// Lists each transmitter id once, from the daily roll-up if it exists, else the hourly one, else
// the raw DET table. No time range is involved, so the grain of the roll-up does not matter. The
// source used is recorded in row_scope_source; row_count is left for resolve_visible_rows to fill.
std::expected<MatrixVisibleRows, RecordsQueryError> read_transmitter_rows(const records_db::RecordsDb& db,
                                                                          const QueryTicket& ticket) {
  auto lease = lease_for(db, ticket);
  if (!lease) return std::unexpected(lease.error());
  auto& connection = lease->connection();
  MatrixVisibleRows rows;
  std::string statement;
  auto daily = map_query::daily_rollup_exists(db, connection);
  if (!daily) return std::unexpected(daily.error());
  std::optional<map_query::DetRollupChoice> choice;
  if (*daily) {
    choice = map_query::DetRollupChoice::daily;
  } else {
    auto hourly = map_query::hourly_rollup_exists(db, connection);
    if (!hourly) return std::unexpected(hourly.error());
    if (*hourly) choice = map_query::DetRollupChoice::hourly;
  }
  if (choice) {
    statement = "WITH transmitter_rows AS ( SELECT transmitter_full_id AS row_id FROM " +
                quote_identifier(map_query::rollup_table(*choice)) +
                " GROUP BY row_id ) SELECT row_id FROM transmitter_rows ORDER BY row_id";
    rows.row_scope_source = std::string(map_query::source_label(*choice));
  } else {
    const std::string id = quote_identifier("Full ID");
    const std::string trimmed = query_scope::det_transmitter_id_sql();
    // Grouping is on the derived id, not the stored column, so stored values that yield the same
    // id come out as one row. Rows with a NULL or blank id are dropped, matching the predicate
    // visible_row_scope builds for all detected transmitters.
    statement = "WITH transmitter_rows AS ( SELECT " + trimmed + " AS row_id FROM " + quote_identifier("DET") +
                " WHERE " + id + " IS NOT NULL AND " + trimmed +
                " != '' GROUP BY row_id ) SELECT row_id FROM transmitter_rows ORDER BY row_id";
    rows.row_scope_source = "duckdb";
  }
  auto result = sql::run(connection, statement, {});
  if (!result) return std::unexpected(db_error(result.error()));
  bool stale = false;
  sql::for_each_row(*result, [&](const sql::Columns& chunk, idx_t row) {
    rows.rows.emplace_back(chunk.column(0).text(row));
    // Checked on every row, so a long read stops soon after its request ceases to be current.
    stale = !ticket.ensure_current();
    return !stale;
  });
  // The partial list is dropped here. The caller returns on this error before it stores anything,
  // so a cut-off list never enters the cache.
  if (stale) return std::unexpected(ticket.ensure_current().error());
  return rows;
}

}  // namespace

// Picks the row list by perspective. Receiver serials come from the database object, transmitters
// from the request's scope, the cache or a read, and the remaining perspectives from the metadata
// resolution. Only the unrestricted transmitter list is cached, since the cache key is the
// database instance alone and knows nothing of a scope.
std::expected<MatrixVisibleRows, RecordsQueryError> resolve_visible_rows(const records_db::RecordsDb& db,
                                                                         MatrixPerspective perspective,
                                                                         const ScopeIds& scope_ids,
                                                                         const QueryTicket& ticket) {
  MatrixVisibleRows visible;
  if (perspective == MatrixPerspective::receiver_serial) {
    visible.rows = db.known_receiver_serials();
    visible.row_scope_source = "metadata";
  } else if (perspective == MatrixPerspective::transmitter_id && scope_ids) {
    // A scope that is present but lists nothing also lands here and gives zero rows; it does not
    // fall through to all transmitters.
    visible.rows = *scope_ids;
    visible.row_scope_source = "transmitter_scope";
  } else if (perspective == MatrixPerspective::transmitter_id) {
    auto cached = cached_transmitter_rows(db);
    if (!cached) return std::unexpected(cached.error());
    if (*cached) {
      visible.rows = std::move(**cached);
      visible.row_scope_source = "cache";
    } else {
      // The cache lock is not held during the read, so two requests that miss together both read,
      // and the later store replaces the earlier one.
      auto read = read_transmitter_rows(db, ticket);
      if (!read) return std::unexpected(read.error());
      if (auto stored = store_transmitter_rows(db, read->rows); !stored) return std::unexpected(stored.error());
      visible = std::move(*read);
    }
  } else {
    if (auto current = ticket.ensure_current(); !current) return std::unexpected(current.error());
    auto resolution = ticket.context.metadata_resolution();
    if (!resolution) return std::unexpected(resolution.error());
    visible.rows = metadata_matrix_plan::metadata_perspective_rows(**resolution, perspective, scope_ids);
    // Asked again because the request may have ceased to be current while the rows were being
    // worked out.
    if (auto current = ticket.ensure_current(); !current) return std::unexpected(current.error());
    visible.row_scope_source = "metadata_plan";
  }
  visible.row_count = visible.rows.size();
  return visible;
}

// Builds the SQL condition that keeps a cells statement to the visible rows. Transmitter
// perspectives need no row table; the others load the list into a temporary table on this
// connection and reuse it while the list stays the same. The returned condition must therefore run
// on the same connection, as other connections cannot see its temporary tables.
std::expected<MatrixRowScope, RecordsQueryError> visible_row_scope(duckdb::Connection& connection,
                                                                   MatrixPerspective perspective,
                                                                   query_scope::TransmitterScopeState scope_kind,
                                                                   const std::vector<std::string>& visible_rows,
                                                                   const std::string& row_expression) {
  if (visible_rows.empty()) return MatrixRowScope{"FALSE", "empty", false};
  if (perspective == MatrixPerspective::transmitter_id) {
    switch (scope_kind) {
      case query_scope::TransmitterScopeState::all_detected:
        return MatrixRowScope{row_expression + " IS NOT NULL AND " + row_expression + " != ''", "all_transmitters",
                              false};
      case query_scope::TransmitterScopeState::empty: return MatrixRowScope{"FALSE", "empty", false};
      // Adds no restriction of its own, so the listed ids have to be enforced by the statement's
      // transmitter scope.
      case query_scope::TransmitterScopeState::listed: return MatrixRowScope{"TRUE", "transmitter_scope", false};
    }
  }
  const std::string table = quote_identifier(kVisibleRowsTable);
  const std::string state = quote_identifier(std::string(kVisibleRowsTable) + "_state");
  const std::uint64_t digest = query_scope::scope_hash(visible_rows);
  bool current = false;
  // The connection's tables are made when its first read of the stored list fails (they are not
  // there yet); every later request only reads it.
  if (auto stored = sql::run(connection, "SELECT row_hash, row_count FROM " + state + " LIMIT 1", {})) {
    sql::for_each_row(*stored, [&](const sql::Columns& chunk, idx_t row) {
      // Hash and row count must both match for the loaded table to be reused. Freshly made tables
      // hold no state row, so current stays false and the list is loaded.
      current = sql::count_at(chunk.column(0), row) == digest &&
                sql::count_at(chunk.column(1), row) == visible_rows.size();
      return false;
    });
  } else if (auto made = connection.execute("CREATE TEMPORARY TABLE IF NOT EXISTS " + table +
                                            " (row_id VARCHAR); CREATE TEMPORARY TABLE IF NOT EXISTS " + state +
                                            " (row_hash UBIGINT, row_count UBIGINT);");
             !made) {
    return std::unexpected(db_error(made.error()));
  }
  if (!current) {
    if (auto cleared = connection.execute("DELETE FROM " + table + "; DELETE FROM " + state + ";"); !cleared) {
      return std::unexpected(db_error(cleared.error()));
    }
    auto insert = connection.prepare("INSERT INTO " + table + " (row_id) VALUES (?)");
    if (!insert) return std::unexpected(db_error(insert.error()));
    // Duplicate ids in the list do not matter: the table has no key, and IN only tests membership.
    for (const auto& row : visible_rows) {
      if (auto bound = insert->bind_text(1, row); !bound) return std::unexpected(db_error(bound.error()));
      if (auto done = insert->execute(); !done) return std::unexpected(db_error(done.error()));
    }
    // Written last. If an insert above fails, the state table is still empty, so the next request
    // finds no match and loads the list afresh instead of reusing a partial one.
    if (auto done = sql::run(connection, "INSERT INTO " + state + " (row_hash, row_count) VALUES (?, ?)",
                             {sql::Param::uint64(digest), sql::Param::uint64(visible_rows.size())});
        !done) {
      return std::unexpected(db_error(done.error()));
    }
  }
  // A semi join written as IN: DuckDB plans the correlated EXISTS form of the same filter with a
  // costlier join (a whole-Dataset daily grid took half as long again as without any filter).
  return MatrixRowScope{row_expression + " IN (SELECT row_id FROM " + table + ")", "visible_rows", true};
}

namespace testing {

void set_before_transmitter_rows_store(std::function<void()> hook) { before_store_hook() = std::move(hook); }

void poison_transmitter_rows_cache() {
  try {
    const auto guard = transmitter_rows_cache().mutex.lock();
    // Thrown while the guard is alive, so the guard is destroyed during unwinding; the catch below
    // keeps the exception from the caller.
    throw std::runtime_error("a holder failed");
  } catch (const std::runtime_error&) {
  }
}

}  // namespace testing

}  // namespace corv::records_matrix
