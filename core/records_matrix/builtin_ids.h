#pragma once

// The receivers' own transmitter ids of a records database, read once per database instance.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/duckdb/db.h"
#include "core/records_db/records_db.h"
#include "core/records_query_context/records_query_context.h"

namespace corv::records_matrix {

using records_query_context::RecordsQueryError;

// The receivers' own transmitter ids (configured transmitters and self-transmission ids) of
// `database`, sorted, read on `connection` the first time that database is served and kept until
// another one is: an apply or a replacement serves a new database, whose ids are read again.
std::expected<std::shared_ptr<const std::vector<std::string>>, RecordsQueryError> builtin_transmitter_ids(
    const records_db::RecordsDb& database, duckdb::Connection& connection);

// Whether a non-empty `id` is one of `ids` (as read by builtin_transmitter_ids).
bool is_builtin_transmitter(const std::vector<std::string>& ids, std::string_view id);

}  // namespace corv::records_matrix
