/*
 * Wraps the engine's C handles for prepared statements, results, data chunks and vectors in C++
 * types. A statement is bound and executed into a Result, the Result hands out chunks one at a
 * time, and a chunk hands out Vectors that point into its memory. Statements, results and chunks
 * own their handles and leave the source empty when moved, so each handle is destroyed once; a
 * Vector owns nothing and must not outlive its chunk. Refused binds, failed executions and failed
 * Arrow conversions come back as Error values, whereas using a vector as the wrong type ends the
 * process.
 */
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/duckdb/db.h"
#include "core/duckdb/internal.h"

namespace corv::duckdb {
namespace detail {

// Stops the process because the typed accessors cast raw memory: going on after a mismatch would
// reinterpret bytes of another width or layout.
void vector_type_mismatch(duckdb_type actual, std::string_view wanted) {
  // The precision form %.*s is needed because a string_view need not end in a NUL.
  std::fprintf(stderr, "corv::duckdb: vector of type id %d read or written as %.*s\n",
               static_cast<int>(actual), static_cast<int>(wanted.size()), wanted.data());
  std::abort();
}

namespace {

// The column type comes back as a handle the caller owns, so it is destroyed once its plain id has
// been read.
duckdb_type vector_type(duckdb_vector vector) {
  duckdb_logical_type type = duckdb_vector_get_column_type(vector);
  const duckdb_type id = duckdb_get_type_id(type);
  duckdb_destroy_logical_type(&type);
  return id;
}

// Frees the options on every path out of the Arrow conversions, including the early return on an
// error.
struct ArrowOptions {
  duckdb_arrow_options options = nullptr;
  ~ArrowOptions() { duckdb_destroy_arrow_options(&options); }
};

// Owns a list of type handles, so those created so far are freed however the enclosing function
// ends.
struct LogicalTypes {
  std::vector<duckdb_logical_type> types;
  ~LogicalTypes() {
    for (auto& type : types) duckdb_destroy_logical_type(&type);
  }
};

}  // namespace
}  // namespace detail

// Vector

Vector::Vector(duckdb_vector vector, idx_t size)
    : vector_(vector),
      type_(detail::vector_type(vector)),
      data_(duckdb_vector_get_data(vector)),
      validity_(duckdb_vector_get_validity(vector)),
      size_(size) {}

idx_t Vector::capacity() { return DataChunk::capacity(); }

// Both timestamp types store a 64-bit count of microseconds, so one accessor serves them. The
// second, millisecond and nanosecond types have ids of their own and are refused. The span covers
// the row count the vector was created with; a later set_size on the chunk does not change it.
std::span<const int64_t> Vector::timestamps() const {
  if (type_ != DUCKDB_TYPE_TIMESTAMP && type_ != DUCKDB_TYPE_TIMESTAMP_TZ) {
    detail::vector_type_mismatch(type_, "TIMESTAMP");
  }
  return {static_cast<const int64_t*>(data_), size_};
}

// Spans the full capacity rather than the current size, because a chunk is filled first and given
// its row count afterwards.
std::span<int64_t> Vector::mutable_timestamps() {
  if (type_ != DUCKDB_TYPE_TIMESTAMP && type_ != DUCKDB_TYPE_TIMESTAMP_TZ) {
    detail::vector_type_mismatch(type_, "TIMESTAMP");
  }
  return {static_cast<int64_t*>(data_), capacity()};
}

void Vector::set_text(idx_t row, std::string_view bytes) {
  if (type_ != DUCKDB_TYPE_VARCHAR && type_ != DUCKDB_TYPE_BLOB)
    detail::vector_type_mismatch(type_, "VARCHAR or BLOB");
  // The length is passed explicitly, so zero bytes inside a BLOB do not end the value.
  duckdb_vector_assign_string_element_len(vector_, row, bytes.data(), bytes.size());
}

// Clears the row's bit in the validity mask, where a set bit means valid. Row 70, for example, is
// bit 6 of word 1. The row is not range-checked.
void Vector::set_null(idx_t row) {
  // The engine keeps no mask while all rows are valid. The mask must be created before the first
  // null is written, and its pointer fetched again because the one cached at construction is null.
  if (validity_ == nullptr) {
    duckdb_vector_ensure_validity_writable(vector_);
    validity_ = duckdb_vector_get_validity(vector_);
  }
  validity_[row / 64] &= ~(uint64_t{1} << (row % 64));
}

// DataChunk

DataChunk::DataChunk(DataChunk&& other) noexcept : chunk_(std::exchange(other.chunk_, nullptr)) {}
// The old chunk is destroyed before the new handle is taken, or it would leak. The self check
// keeps an assignment to itself from destroying the chunk it is about to keep.
DataChunk& DataChunk::operator=(DataChunk&& other) noexcept {
  if (this != &other) {
    duckdb_destroy_data_chunk(&chunk_);
    chunk_ = std::exchange(other.chunk_, nullptr);
  }
  return *this;
}
// A moved-from chunk holds a null handle, which the engine's destroy call accepts.
DataChunk::~DataChunk() { duckdb_destroy_data_chunk(&chunk_); }

idx_t DataChunk::capacity() { return duckdb_vector_size(); }
// The logical types are needed only while the chunk is being created, so the local list frees them
// on return.
DataChunk DataChunk::create(std::span<const duckdb_type> types) {
  detail::LogicalTypes logical;
  logical.types.reserve(types.size());
  for (const duckdb_type type : types) logical.types.push_back(duckdb_create_logical_type(type));
  return DataChunk(duckdb_create_data_chunk(logical.types.data(), logical.types.size()));
}
idx_t DataChunk::size() const { return duckdb_data_chunk_get_size(chunk_); }
void DataChunk::set_size(idx_t rows) { duckdb_data_chunk_set_size(chunk_, rows); }
idx_t DataChunk::column_count() const { return duckdb_data_chunk_get_column_count(chunk_); }
// The vector records the chunk's size at this moment, so take it again after set_size when the
// read accessors should see the new rows.
Vector DataChunk::column(idx_t index) const {
  return Vector(duckdb_data_chunk_get_vector(chunk_, index), size());
}
void DataChunk::reset() { duckdb_data_chunk_reset(chunk_); }

// Result

Result::Result(std::unique_ptr<duckdb_result> result) : result_(std::move(result)) {}
Result::Result(Result&&) noexcept = default;
Result& Result::operator=(Result&& other) noexcept {
  if (this != &other) {
    // The unique_ptr frees only the struct; what the engine allocated behind it has to be released
    // first by the engine's own call.
    if (result_) duckdb_destroy_result(result_.get());
    result_ = std::move(other.result_);
  }
  return *this;
}
Result::~Result() {
  if (result_) duckdb_destroy_result(result_.get());
}

idx_t Result::column_count() const { return duckdb_column_count(result_.get()); }
// The view points into memory owned by the result and is valid only as long as the result. A
// column the engine has no name for gives an empty view.
std::string_view Result::column_name(idx_t column) const {
  const char* name = duckdb_column_name(result_.get(), column);
  return name != nullptr ? std::string_view(name) : std::string_view();
}
duckdb_type Result::column_type(idx_t column) const { return duckdb_column_type(result_.get(), column); }
idx_t Result::row_count() const { return duckdb_row_count(result_.get()); }
idx_t Result::rows_changed() const { return duckdb_rows_changed(result_.get()); }

// Each call moves the result forward, so a chunk is delivered once and belongs to the caller from
// then on.
std::optional<DataChunk> Result::next_chunk() {
  duckdb_data_chunk chunk = duckdb_fetch_chunk(*result_);
  if (chunk == nullptr) return std::nullopt;
  return DataChunk(chunk);
}

Expected<void> Result::arrow_schema(ArrowSchema& out) const {
  detail::ArrowOptions options{duckdb_result_get_arrow_options(result_.get())};
  detail::LogicalTypes types;
  std::vector<const char*> names;
  for (idx_t i = 0; i < column_count(); ++i) {
    types.types.push_back(duckdb_column_logical_type(result_.get(), i));
    // The names stay owned by the result, unlike the logical types, which are handles of our own
    // to destroy.
    names.push_back(duckdb_column_name(result_.get(), i));
  }
  auto error = detail::take_error_data(
      duckdb_to_arrow_schema(options.options, types.types.data(), names.data(), names.size(), &out),
      error_code::arrow);
  if (error) return std::unexpected(std::move(*error));
  return {};
}

Expected<void> Result::to_arrow(const DataChunk& chunk, ArrowArray& out) const {
  detail::ArrowOptions options{duckdb_result_get_arrow_options(result_.get())};
  auto error = detail::take_error_data(duckdb_data_chunk_to_arrow(options.options, chunk.native(), &out),
                                       error_code::arrow);
  if (error) return std::unexpected(std::move(*error));
  return {};
}

// Prepared

Prepared::Prepared(Prepared&& other) noexcept : statement_(std::exchange(other.statement_, nullptr)) {}
Prepared& Prepared::operator=(Prepared&& other) noexcept {
  if (this != &other) {
    duckdb_destroy_prepare(&statement_);
    statement_ = std::exchange(other.statement_, nullptr);
  }
  return *this;
}
Prepared::~Prepared() { duckdb_destroy_prepare(&statement_); }

idx_t Prepared::parameter_count() const { return duckdb_nparams(statement_); }

// Turns the state of a bind that has already been made into a value or an error. Positions start
// at 1: binding 3 on a statement with two parameters gives "could not bind parameter 3: the
// statement has 2 parameter(s)".
Expected<void> Prepared::checked_bind(idx_t index, duckdb_state state) {
  if (state == DuckDBSuccess) return {};
  // The engine gives no text for most refused binds.
  std::string message = "could not bind parameter " + std::to_string(index);
  if (index == 0 || index > parameter_count()) {
    message += ": the statement has " + std::to_string(parameter_count()) + " parameter(s)";
  }
  return std::unexpected(detail::make_error(error_code::bind, std::move(message)));
}

Expected<void> Prepared::bind_null(idx_t index) {
  return checked_bind(index, duckdb_bind_null(statement_, index));
}
Expected<void> Prepared::bind_bool(idx_t index, bool value) {
  return checked_bind(index, duckdb_bind_boolean(statement_, index, value));
}
Expected<void> Prepared::bind_int32(idx_t index, int32_t value) {
  return checked_bind(index, duckdb_bind_int32(statement_, index, value));
}
Expected<void> Prepared::bind_int64(idx_t index, int64_t value) {
  return checked_bind(index, duckdb_bind_int64(statement_, index, value));
}
Expected<void> Prepared::bind_uint32(idx_t index, uint32_t value) {
  return checked_bind(index, duckdb_bind_uint32(statement_, index, value));
}
Expected<void> Prepared::bind_uint64(idx_t index, uint64_t value) {
  return checked_bind(index, duckdb_bind_uint64(statement_, index, value));
}
Expected<void> Prepared::bind_double(idx_t index, double value) {
  return checked_bind(index, duckdb_bind_double(statement_, index, value));
}
Expected<void> Prepared::bind_text(idx_t index, std::string_view value) {
  return checked_bind(index, duckdb_bind_varchar_length(statement_, index, value.data(), value.size()));
}
Expected<void> Prepared::bind_blob(idx_t index, std::span<const std::byte> value) {
  return checked_bind(index, duckdb_bind_blob(statement_, index, value.data(), value.size()));
}
Expected<void> Prepared::bind_timestamp_micros(idx_t index, int64_t micros) {
  return checked_bind(index, duckdb_bind_timestamp(statement_, index, duckdb_timestamp{micros}));
}

Expected<void> Prepared::clear_bindings() {
  if (duckdb_clear_bindings(statement_) == DuckDBError) {
    return std::unexpected(detail::make_error(error_code::bind, "could not clear the bindings"));
  }
  return {};
}

Expected<Result> Prepared::execute() {
  auto result = std::make_unique<duckdb_result>();
  if (duckdb_execute_prepared(statement_, result.get()) == DuckDBError) {
    auto error = detail::result_error(*result, error_code::execute);
    // A failed execution still leaves an allocated result that holds the error text, so it is
    // destroyed only after result_error has read it.
    duckdb_destroy_result(result.get());
    return std::unexpected(std::move(error));
  }
  return Result(std::move(result));
}

}  // namespace corv::duckdb
