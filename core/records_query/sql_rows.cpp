/*
 * Carries values into prepared statements and cells back out of result chunks. A caller passes SQL
 * and a list of Param to run, which prepares, binds by position and executes, handing back the
 * first error it meets. The rows are then walked chunk by chunk, and the cell readers turn each
 * column value into a plain integer, count or text.
 */
#include "core/records_query/sql_rows.h"

#include <duckdb.h>

#include "core/records_query/time_arithmetic.h"

namespace corv::records_query::sql {
namespace {

duckdb::Expected<void> bind_one(duckdb::Prepared& statement, idx_t index, const Param& p) {
  switch (p.kind) {
    case Param::Kind::i64: return statement.bind_int64(index, p.i);
    // A range bound is bound as an integer too, but goes through the engine's timestamp limits
    // first.
    case Param::Kind::timestamp: return statement.bind_int64(index, time_arithmetic::engine_timestamp_bound(p.i));
    case Param::Kind::text: return statement.bind_text(index, p.text);
    case Param::Kind::u64: return statement.bind_uint64(index, p.u);
    case Param::Kind::null: return statement.bind_null(index);
  }
  return {};
}

template <class Range>
duckdb::Expected<void> bind_range(duckdb::Prepared& statement, const Range& params) {
  // DuckDB numbers parameters from 1, and the list's order decides which placeholder each value
  // fills.
  idx_t index = 1;
  for (const Param& p : params) {
    if (auto bound = bind_one(statement, index++, p); !bound) return bound;
  }
  return {};
}

}  // namespace

duckdb::Expected<void> bind_all(duckdb::Prepared& statement, std::initializer_list<Param> params) {
  return bind_range(statement, params);
}
duckdb::Expected<void> bind_all(duckdb::Prepared& statement, const std::vector<Param>& params) {
  return bind_range(statement, params);
}

duckdb::Expected<duckdb::Result> run(duckdb::Connection& connection, std::string_view sql,
                                     const std::vector<Param>& params) {
  auto statement = connection.prepare(sql);
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = bind_all(*statement, params); !bound) return std::unexpected(bound.error());
  return statement->execute();
}

std::int64_t int_at(const duckdb::Vector& column, idx_t row) {
  if (!column.is_valid(row)) return 0;
  switch (column.type()) {
    case DUCKDB_TYPE_TINYINT: return column.values<int8_t>()[row];
    case DUCKDB_TYPE_SMALLINT: return column.values<int16_t>()[row];
    case DUCKDB_TYPE_INTEGER: return column.values<int32_t>()[row];
    case DUCKDB_TYPE_BIGINT: return column.values<int64_t>()[row];
    case DUCKDB_TYPE_UTINYINT: return column.values<uint8_t>()[row];
    case DUCKDB_TYPE_USMALLINT: return column.values<uint16_t>()[row];
    case DUCKDB_TYPE_UINTEGER: return column.values<uint32_t>()[row];
    case DUCKDB_TYPE_UBIGINT: {
      const std::uint64_t v = column.values<uint64_t>()[row];
      // Values above INT64_MAX are capped, since a plain cast would turn them negative.
      return v > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(v);
    }
    case DUCKDB_TYPE_BOOLEAN: return column.values<bool>()[row] ? 1 : 0;
    default: break;
  }
  // Any other column type ends here. No return follows, so this call must not come back.
  duckdb::detail::vector_type_mismatch(column.type(), "an integer type");
}

std::uint64_t count_at(const duckdb::Vector& column, idx_t row) {
  // Read directly so that counts above INT64_MAX keep their value, which int_at would cap. A NULL
  // goes on to int_at and becomes 0.
  if (column.is_valid(row) && column.type() == DUCKDB_TYPE_UBIGINT) return column.values<uint64_t>()[row];
  const std::int64_t v = int_at(column, row);
  return v < 0 ? 0 : static_cast<std::uint64_t>(v);
}

std::optional<std::string> text_at(const duckdb::Vector& column, idx_t row) {
  if (!column.is_valid(row)) return std::nullopt;
  return std::string(column.text(row));
}

Columns::Columns(const duckdb::DataChunk& chunk) {
  columns_.reserve(chunk.column_count());
  for (idx_t i = 0; i < chunk.column_count(); ++i) columns_.push_back(chunk.column(i));
}

void for_each_row(duckdb::Result& result, const std::function<bool(const Columns&, idx_t)>& row) {
  while (auto chunk = result.next_chunk()) {
    // The views belong to this chunk, so the callback must not keep a reference to them after it
    // returns.
    const Columns columns(*chunk);
    for (idx_t i = 0; i < chunk->size(); ++i) {
      if (!row(columns, i)) return;
    }
  }
}

}  // namespace corv::records_query::sql
