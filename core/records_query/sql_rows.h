#pragma once

// Small helpers of the matrix queries for running statements and reading their rows.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/duckdb/db.h"

namespace corv::records_query::sql {

// A parameter value of a prepared statement: a signed integer, a range bound in microseconds
// (clamped into the engine's timestamp range, so a request at the 64-bit limits reads every
// detection instead of failing the conversion), a text, an unsigned integer or NULL.
struct Param {
  enum class Kind { i64, timestamp, text, u64, null } kind;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  std::string text;

  static Param int64(std::int64_t v) { return {Kind::i64, v, 0, {}}; }
  static Param micros(std::int64_t v) { return {Kind::timestamp, v, 0, {}}; }
  static Param string(std::string v) { return {Kind::text, 0, 0, std::move(v)}; }
  static Param uint64(std::uint64_t v) { return {Kind::u64, 0, v, {}}; }
  static Param none() { return {Kind::null, 0, 0, {}}; }
};

duckdb::Expected<void> bind_all(duckdb::Prepared& statement, std::initializer_list<Param> params);
duckdb::Expected<void> bind_all(duckdb::Prepared& statement, const std::vector<Param>& params);

// Prepares, binds and runs one statement.
duckdb::Expected<duckdb::Result> run(duckdb::Connection& connection, std::string_view sql,
                                     const std::vector<Param>& params);

// Reading one cell of any integer column (BIGINT, INTEGER, HUGEINT, UBIGINT, ...); NULL reads as 0.
std::int64_t int_at(const duckdb::Vector& column, idx_t row);
// Non-negative count: negative values read as 0.
std::uint64_t count_at(const duckdb::Vector& column, idx_t row);
// A text cell; none for NULL.
std::optional<std::string> text_at(const duckdb::Vector& column, idx_t row);

// The column views of one chunk, taken once per chunk.
class Columns {
 public:
  explicit Columns(const duckdb::DataChunk& chunk);
  const duckdb::Vector& column(idx_t index) const { return columns_[index]; }

 private:
  std::vector<duckdb::Vector> columns_;
};

// Calls `row` for every row of the result, in order, with the chunk's columns and the row index;
// stops early when `row` answers false.
void for_each_row(duckdb::Result& result, const std::function<bool(const Columns&, idx_t)>& row);

}  // namespace corv::records_query::sql
