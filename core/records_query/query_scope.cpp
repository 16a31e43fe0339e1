/*
 * Builds the SQL conditions that narrow detections by transmitter and by kind, and prepares the
 * temporary id table that the transmitter condition reads. det_filter_sql shows the full path: the
 * id table is prepared on the connection first, the resulting state selects a constant or an
 * EXISTS test, and the kind condition is joined to it with AND. Both kind filters, over detection
 * rows and over roll-up rows, go through received_self_filter and differ only in the expression
 * that marks a self-transmission. The built-in transmitter functions form a separate test that
 * does not use the id table.
 */
#include "core/records_query/query_scope.h"

#include <array>
#include <bit>

#include "core/records_db/records_db.h"
#include "core/records_query/content_hash.h"

namespace corv::query_scope {
namespace {

using records_db::quote_identifier;

// An empty optional means that no complete state is stored: there is no row, or one of its cells
// is NULL. An error comes back only when the statement fails to prepare or execute.
duckdb::Expected<std::optional<std::pair<std::uint64_t, std::uint64_t>>> read_scope_state(
    duckdb::Connection& connection) {
  auto prepared = connection.prepare("SELECT scope_hash, id_count FROM " + quote_identifier(kScopeStateTable) +
                                     " LIMIT 1");
  if (!prepared) return std::unexpected(prepared.error());
  auto result = prepared->execute();
  if (!result) return std::unexpected(result.error());
  auto chunk = result->next_chunk();
  if (!chunk || chunk->size() == 0) return std::nullopt;
  const auto hash = chunk->column(0);
  const auto count = chunk->column(1);
  // The raw value array has no meaning where a cell is NULL, so validity is tested before either
  // value is read.
  if (!hash.is_valid(0) || !count.is_valid(0)) return std::nullopt;
  return std::pair{hash.values<std::uint64_t>()[0], count.values<std::uint64_t>()[0]};
}

// The state row goes away together with the old ids and is inserted again only after the last new
// id. If an id insert fails midway, no state row describes the partial list, so the next call
// finds nothing to match and writes the list again.
duckdb::Expected<void> rewrite_scope_ids(duckdb::Connection& connection, std::span<const std::string> ids,
                                         std::uint64_t hash) {
  if (auto cleared = connection.execute("DELETE FROM " + quote_identifier(kScopeIdsTable) + "; DELETE FROM " +
                                        quote_identifier(kScopeStateTable) + ";");
      !cleared) {
    return cleared;
  }
  auto insert = connection.prepare("INSERT INTO " + quote_identifier(kScopeIdsTable) + " (transmitter_id) VALUES (?)");
  if (!insert) return std::unexpected(insert.error());
  // A repeated id gives repeated rows. That does no harm, because the EXISTS test only asks
  // whether a match is there.
  for (const std::string& id : ids) {
    if (auto bound = insert->bind_text(1, id); !bound) return bound;
    if (auto done = insert->execute(); !done) return std::unexpected(done.error());
  }
  auto state = connection.prepare("INSERT INTO " + quote_identifier(kScopeStateTable) +
                                  " (scope_hash, id_count) VALUES (?, ?)");
  if (!state) return std::unexpected(state.error());
  if (auto bound = state->bind_uint64(1, hash); !bound) return bound;
  if (auto bound = state->bind_uint64(2, ids.size()); !bound) return bound;
  if (auto done = state->execute(); !done) return std::unexpected(done.error());
  return {};
}

// COALESCE turns the NULL of a missing detection type into FALSE. Without it such a row would pass
// neither E nor NOT (E), and would vanish from the received-only and the self-only results alike.
// For example 'A_SELF' ends in '_SELF' and gives TRUE, while 'SELF' gives FALSE.
std::string self_expression_over(std::string_view column_sql) {
  return "COALESCE(right(" + std::string(column_sql) + ", 5) = '_SELF', FALSE)";
}

}  // namespace

// The order of the list is part of the hash, so the same ids in another order normally cause a
// rewrite. That costs time but does not change which rows match.
std::uint64_t scope_hash(std::span<const std::string> ids) {
  records_query::ContentHash hasher;
  hasher.count(ids.size());
  for (const std::string& id : ids) hasher.text(id);
  return hasher.finish();
}

// A null or empty list returns before the tables are touched, so an older list may remain in them;
// the predicate for those two states does not read the table.
duckdb::Expected<TransmitterScopeState> ensure_scope_transmitter_ids(
    duckdb::Connection& connection, const std::optional<std::vector<std::string>>& ids) {
  if (!ids) return TransmitterScopeState::all_detected;
  if (ids->empty()) return TransmitterScopeState::empty;
  // Both tables must exist before read_scope_state prepares its SELECT. IF NOT EXISTS lets a
  // reused connection keep its stored list, which is what makes the comparison below worthwhile.
  if (auto created = connection.execute("CREATE TEMPORARY TABLE IF NOT EXISTS " + quote_identifier(kScopeIdsTable) +
                                        " (transmitter_id VARCHAR); CREATE TEMPORARY TABLE IF NOT EXISTS " +
                                        quote_identifier(kScopeStateTable) + " (scope_hash UBIGINT, id_count UBIGINT);");
      !created) {
    return std::unexpected(created.error());
  }
  const std::uint64_t hash = scope_hash(*ids);
  // A failed read counts as a mismatch and falls through to the rewrite, so only a failed rewrite
  // is reported. The count is compared as well, so lists of different length never pass as equal
  // through a hash collision.
  if (auto stored = read_scope_state(connection); stored && *stored && (*stored)->first == hash &&
                                                   (*stored)->second == ids->size()) {
    return TransmitterScopeState::listed;
  }
  if (auto written = rewrite_scope_ids(connection, *ids, hash); !written) return std::unexpected(written.error());
  return TransmitterScopeState::listed;
}

// The id expression is placed inside the subquery. It must not be a bare column called
// transmitter_id, since that name would resolve to the scope table's own column and the table
// would be compared with itself. A NULL id matches no row, so EXISTS gives FALSE.
std::string transmitter_scope_predicate(TransmitterScopeState state, std::string_view id_expression) {
  switch (state) {
    case TransmitterScopeState::all_detected: return "TRUE";
    case TransmitterScopeState::empty: return "FALSE";
    case TransmitterScopeState::listed: break;
  }
  return "EXISTS (SELECT 1 FROM " + quote_identifier(kScopeIdsTable) +
         " scope_ids WHERE scope_ids.transmitter_id = " + std::string(id_expression) + ")";
}

// The expression must never be NULL, because NOT (NULL) is still NULL and would drop the row.
// Parentheses keep an expression with its own operators whole under NOT and next to other
// conditions.
std::string received_self_filter(bool include_received, bool include_self, std::string_view self_expression) {
  if (include_received && include_self) return "TRUE";
  if (include_received) return "NOT (" + std::string(self_expression) + ")";
  if (include_self) return "(" + std::string(self_expression) + ")";
  return "FALSE";
}

std::string self_expression(std::string_view detection_type_column) {
  return self_expression_over(detection_type_column);
}

std::string self_transmission_filter(bool include_received, bool include_self,
                                     std::string_view detection_type_column) {
  return received_self_filter(include_received, include_self, self_expression(detection_type_column));
}

// The roll-up column is used as it stands, without COALESCE, so a NULL flag would pass neither of
// the single-kind filters.
std::string rollup_received_self_filter(bool include_received, bool include_self) {
  return received_self_filter(include_received, include_self, "is_self_transmission");
}

// With include_received absent and include_self false the flags become (true, false), and the
// result is NOT (E) over the detection type.
std::string det_detection_kind_filter(std::optional<bool> include_received, std::optional<bool> include_self) {
  return self_transmission_filter(include_received.value_or(true), include_self.value_or(true),
                                  quote_identifier("Detection Type"));
}

std::string rollup_detection_kind_filter(std::optional<bool> include_received, std::optional<bool> include_self) {
  return rollup_received_self_filter(include_received.value_or(true), include_self.value_or(true));
}

std::expected<std::string, RecordsQueryError> det_filter_sql(duckdb::Connection& connection,
                                                             const RecordsDetectionFilter& filter,
                                                             std::string_view label) {
  auto state = ensure_scope_transmitter_ids(connection, filter.specific_ids);
  if (!state) {
    return std::unexpected(RecordsQueryError::failed(std::string(label) + " scope table: " + state.error().message));
  }
  const std::string scope = transmitter_scope_predicate(*state, det_transmitter_id_sql());
  const std::string kind = self_transmission_filter(filter.include_received_detections,
                                                    filter.include_self_transmissions, quote_identifier("Detection Type"));
  // Both halves are complete conditions even when nothing is narrowed: no id list and both flags
  // true give (TRUE) AND (TRUE). Callers can therefore insert the text without a special case.
  return "(" + scope + ") AND (" + kind + ")";
}

// Collects ids from three configuration columns and from the self-transmission rows of the
// detection table. NULLIF turns blank ids into NULL in every branch, and the outer WHERE removes
// them all at once.
std::string receiver_builtin_transmitter_values_sql() {
  std::string configured;
  for (std::string_view column : {"Transmitter Full ID", "Full Transmitter ID", "Full ID"}) {
    if (!configured.empty()) configured += " UNION ALL ";
    configured += "SELECT NULLIF(" + white_space_trim_sql(quote_identifier(column)) + ", '') AS value FROM " +
                  quote_identifier("CFG_TRANSMITTER");
  }
  // The alias qualifies the columns of this branch, so they keep referring to its own rows when
  // the statement is nested in a query over the same table.
  const std::string self_rows = "SELECT NULLIF(" + det_transmitter_id_sql("self_rows") + ", '') AS value FROM " +
                                quote_identifier(records_db::kDetTable) + " self_rows WHERE " +
                                self_expression_over("self_rows." + quote_identifier("Detection Type"));
  return "SELECT value FROM (" + configured + " UNION ALL " + self_rows + ") WHERE value IS NOT NULL";
}

// A blank id becomes NULL, its IN test cannot be true, and COALESCE settles the result as FALSE.
// An id that is NULL from the start takes the same path.
std::string receiver_builtin_transmitter_expr(std::string_view id_expression) {
  return "COALESCE(NULLIF(" + std::string(id_expression) + ", '') IN (" + receiver_builtin_transmitter_values_sql() +
         "), FALSE)";
}

RecordsDetectionFilter records_filter_from_args(std::optional<bool> include_received_detections,
                                                std::optional<bool> include_self_transmissions,
                                                const std::optional<payloads::TransmitterIdScopeArgs>& scope) {
  RecordsDetectionFilter filter;
  // Without a set, specific_ids stays unset and later means every detected transmitter. A set
  // without ids would stay a present but empty list, which matches nothing, so the two must not be
  // merged.
  if (auto ids = payloads::TransmitterIdScopeArgs::specific_id_set(scope)) {
    filter.specific_ids = std::vector<std::string>(ids->begin(), ids->end());
  }
  filter.include_received_detections = include_received_detections.value_or(true);
  filter.include_self_transmissions = include_self_transmissions.value_or(true);
  return filter;
}

}  // namespace corv::query_scope
