/*
 * Loads rows into one DuckDB table and owns converted Arrow schemas. Appends, end_row() and
 * flush() go through run(), which refuses a closed appender, makes the engine call and hands its
 * state to checked(), where a failure becomes an Error. Appender and ArrowImport each own one
 * engine handle: a move leaves the source with null, and destruction or move assignment destroys
 * the handle held until then.
 */
#include <vector>

#include "core/duckdb/db.h"
#include "core/duckdb/internal.h"

namespace corv::duckdb {

// The source is left null and marked closed, so a later append on it gets the closed error instead
// of reaching the engine.
Appender::Appender(Appender&& other) noexcept
    : appender_(std::exchange(other.appender_, nullptr)), closed_(std::exchange(other.closed_, true)) {}
Appender& Appender::operator=(Appender&& other) noexcept {
  if (this != &other) {
    // The handle held so far is destroyed before it is overwritten, or it would leak. Without the
    // self-assignment test, a self-move would destroy the appender still in use.
    duckdb_appender_destroy(&appender_);
    appender_ = std::exchange(other.appender_, nullptr);
    closed_ = std::exchange(other.closed_, true);
  }
  return *this;
}
Appender::~Appender() { duckdb_appender_destroy(&appender_); }

// The error text is read from the appender itself, so the handle must still exist here, even after
// a failed close().
Expected<void> Appender::checked(duckdb_state state) const {
  if (state == DuckDBSuccess) return {};
  return std::unexpected(detail::make_error(
      error_code::append, detail::engine_text(duckdb_appender_error(appender_), "the append failed")));
}

Expected<void> Appender::open_or_error() const {
  if (closed_ || appender_ == nullptr) {
    return std::unexpected(detail::make_error(error_code::append, "the appender is closed"));
  }
  return {};
}

idx_t Appender::column_count() const { return duckdb_appender_column_count(appender_); }

Expected<void> Appender::append_null() {
  return run([&] { return duckdb_append_null(appender_); });
}
Expected<void> Appender::append_bool(bool value) {
  return run([&] { return duckdb_append_bool(appender_, value); });
}
Expected<void> Appender::append_int32(int32_t value) {
  return run([&] { return duckdb_append_int32(appender_, value); });
}
Expected<void> Appender::append_int64(int64_t value) {
  return run([&] { return duckdb_append_int64(appender_, value); });
}
Expected<void> Appender::append_uint32(uint32_t value) {
  return run([&] { return duckdb_append_uint32(appender_, value); });
}
Expected<void> Appender::append_uint64(uint64_t value) {
  return run([&] { return duckdb_append_uint64(appender_, value); });
}
Expected<void> Appender::append_float(float value) {
  return run([&] { return duckdb_append_float(appender_, value); });
}
Expected<void> Appender::append_double(double value) {
  return run([&] { return duckdb_append_double(appender_, value); });
}
Expected<void> Appender::append_text(std::string_view value) {
  // The length goes along with the pointer because a string_view need not end in a NUL.
  return run([&] { return duckdb_append_varchar_length(appender_, value.data(), value.size()); });
}
Expected<void> Appender::append_blob(std::span<const std::byte> value) {
  return run([&] { return duckdb_append_blob(appender_, value.data(), value.size()); });
}
Expected<void> Appender::append_timestamp_micros(int64_t micros) {
  // The count is passed on unscaled: 1000000 stands for 1970-01-01 00:00:01.
  return run([&] { return duckdb_append_timestamp(appender_, duckdb_timestamp{micros}); });
}
Expected<void> Appender::end_row() {
  return run([&] { return duckdb_appender_end_row(appender_); });
}

DataChunk Appender::make_chunk() const {
  std::vector<duckdb_logical_type> types(column_count());
  for (idx_t i = 0; i < types.size(); ++i) types[i] = duckdb_appender_column_type(appender_, i);
  DataChunk chunk(duckdb_create_data_chunk(types.data(), types.size()));
  // The logical types belong to this method, not to the chunk made from them, so each is destroyed
  // once the chunk exists.
  for (auto& type : types) duckdb_destroy_logical_type(&type);
  return chunk;
}

Expected<void> Appender::append(const DataChunk& chunk) {
  return run([&] { return duckdb_append_data_chunk(appender_, chunk.native()); });
}

Expected<void> Appender::flush() {
  return run([&] { return duckdb_appender_flush(appender_); });
}
Expected<void> Appender::close() {
  if (auto open = open_or_error(); !open) return open;
  // Set before the engine call, so the appender counts as closed even when closing fails. The
  // handle itself stays until destruction, which lets checked() still read the error.
  closed_ = true;
  return checked(duckdb_appender_close(appender_));
}

ArrowImport::ArrowImport(ArrowImport&& other) noexcept : schema_(std::exchange(other.schema_, nullptr)) {}
ArrowImport& ArrowImport::operator=(ArrowImport&& other) noexcept {
  if (this != &other) {
    duckdb_destroy_arrow_converted_schema(&schema_);
    schema_ = std::exchange(other.schema_, nullptr);
  }
  return *this;
}
ArrowImport::~ArrowImport() { duckdb_destroy_arrow_converted_schema(&schema_); }

}  // namespace corv::duckdb
