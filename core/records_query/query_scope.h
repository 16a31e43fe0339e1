#pragma once

// The two ways detection queries narrow detections: by transmitter (every detected transmitter, or
// the ids a request lists) and by kind (received detections, self-transmissions of a receiver's own
// built-in transmitter, or both). SQL texts are built from fixed templates, quoted identifiers and
// the caller's SQL expressions; requested ids never enter SQL text, they reach a per-connection
// temporary table as bound parameters.
//
// Scope tables: `_corvantiline_scope_transmitter_ids` (the last id list written on a connection) and
// `_corvantiline_scope_transmitter_ids_state` (its hash and length, written last). They live as long
// as the connection, so a pooled connection reuses them; a predicate that names them is valid only on
// the connection whose table was prepared, while the caller holds its lease.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/duckdb/db.h"
#include "core/records_db/records_db.h"
#include "core/records_query/query_payloads.h"
#include "core/records_query_context/records_query_context.h"

namespace corv::query_scope {

using records_query_context::RecordsDetectionFilter;
using records_query_context::RecordsQueryError;

inline constexpr std::string_view kScopeIdsTable = "_corvantiline_scope_transmitter_ids";
inline constexpr std::string_view kScopeStateTable = "_corvantiline_scope_transmitter_ids_state";

enum class TransmitterScopeState {
  all_detected,  // no id list
  empty,         // an id list without ids
  listed,        // the id table holds exactly the requested ids
};

// SipHash-1-3 with a zero key over the id count (u64 little-endian), then each id's bytes and a
// 0xFF byte, in list order.
std::uint64_t scope_hash(std::span<const std::string> ids);

// Makes the connection's id table hold `ids` (rewritten only when the stored hash or count differs).
// No list: all_detected; an empty list: empty; neither runs a statement.
duckdb::Expected<TransmitterScopeState> ensure_scope_transmitter_ids(duckdb::Connection& connection,
                                                                     const std::optional<std::vector<std::string>>& ids);

// "TRUE", "FALSE", or an EXISTS test of `id_expression` against the id table.
std::string transmitter_scope_predicate(TransmitterScopeState state, std::string_view id_expression);

// The received/self rule for a self-transmission expression E: "TRUE", "NOT (E)", "(E)" or "FALSE".
std::string received_self_filter(bool include_received, bool include_self, std::string_view self_expression);
// E: whether the detection-type column text ends in "_SELF" (exact, never NULL).
std::string self_expression(std::string_view detection_type_column);
std::string self_transmission_filter(bool include_received, bool include_self,
                                     std::string_view detection_type_column);
// Over the roll-up column `is_self_transmission`.
std::string rollup_received_self_filter(bool include_received, bool include_self);

// The detection-kind predicate over `DET` rows (unqualified "Detection Type") and over roll-up rows;
// an absent flag counts as true.
std::string det_detection_kind_filter(std::optional<bool> include_received, std::optional<bool> include_self);
std::string rollup_detection_kind_filter(std::optional<bool> include_received, std::optional<bool> include_self);

// "(scope) AND (kind)" over `DET` (the unqualified columns "Full ID" and "Detection Type"), after
// preparing the scope table on `connection`. Failure: Internal "{label} scope table: {error}".
std::expected<std::string, RecordsQueryError> det_filter_sql(duckdb::Connection& connection,
                                                             const RecordsDetectionFilter& filter,
                                                             std::string_view label);

// Whether the transmitter id `id_expression` (trimmed by the caller) is a receiver's built-in
// transmitter: a configured transmitter id or the id of a self-transmission. Never NULL; blank is
// false.
std::string receiver_builtin_transmitter_expr(std::string_view id_expression);
// The statement behind that test: one column `value`, the receivers' own transmitter ids (trimmed,
// none blank; repeats possible).
std::string receiver_builtin_transmitter_values_sql();

// The detection filter of a request: the normalised specific ids, and the flags (absent: true).
RecordsDetectionFilter records_filter_from_args(std::optional<bool> include_received_detections,
                                                std::optional<bool> include_self_transmissions,
                                                const std::optional<payloads::TransmitterIdScopeArgs>& scope);

// The one trim of serials and ids in SQL, shared with the roll-ups and the matrix.
using records_db::det_receiver_serial_sql;
using records_db::det_transmitter_id_sql;
using records_db::white_space_trim_sql;

}  // namespace corv::query_scope
