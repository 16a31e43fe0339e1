/*
 * Opens connections on a shared database instance, and through them runs SQL, prepares statements,
 * creates appenders and converts Arrow data. SQL text and names pass c_text() before they reach
 * the engine. On failure the engine's text is put into an Error before the object holding it is
 * destroyed; on success the raw handle moves into a wrapper that owns it. A Connection shares its
 * Instance with the Database and its InterruptTarget with the interrupt handles. Closing clears
 * the target, disconnects and then lets go of the instance, and that order matters.
 */
#include <mutex>

#include "fcsv/arrow_abi.h"
#include "core/duckdb/db.h"
#include "core/duckdb/internal.h"

namespace corv::duckdb {
namespace detail {

// The connection an InterruptHandle reaches; cleared under the mutex before the connection closes,
// so an interrupt never touches a closed connection.
struct InterruptTarget {
  // Held for the whole duckdb_interrupt() call, not just the null test, so close() waits for a
  // running interrupt before it disconnects.
  std::mutex mutex;
  duckdb_connection connection = nullptr;
};

// An interrupt overrides the code the caller passes, so a stopped statement reports `interrupted`
// whether it came through execute() or query(). Call this before the result is destroyed, since
// the text is read from it.
Error result_error(duckdb_result& result, std::string_view code) {
  const bool interrupted = duckdb_result_error_type(&result) == DUCKDB_ERROR_INTERRUPT;
  return make_error(interrupted ? error_code::interrupted : code,
                    engine_text(duckdb_result_error(&result), "the statement failed"));
}

// The C API takes text up to the first NUL, so "a", NUL, "b" would silently be read as "a"; such
// text is refused instead. The returned copy also supplies the terminator that a string_view may
// lack.
Expected<std::string> c_text(std::string_view text, std::string_view code, std::string_view what) {
  if (text.find('\0') != std::string_view::npos) {
    return std::unexpected(make_error(code, std::string(what) + " contains a NUL byte"));
  }
  return std::string(text);
}

// Takes ownership of `data` and destroys it whether or not it holds an error. The message is put
// into the Error first, because it belongs to `data`. An empty return means the conversion
// succeeded.
std::optional<Error> take_error_data(duckdb_error_data data, std::string_view code) {
  std::optional<Error> error;
  if (data != nullptr && duckdb_error_data_has_error(data)) {
    error = make_error(code, engine_text(duckdb_error_data_message(data), "the conversion failed"));
  }
  duckdb_destroy_error_data(&data);
  return error;
}

namespace {

// Frees the extracted statements on every way out of execute(), including the early returns after
// a failed statement.
struct Extracted {
  duckdb_extracted_statements statements = nullptr;
  ~Extracted() { duckdb_destroy_extracted(&statements); }
};

Expected<void> run_prepared(duckdb_prepared_statement statement) {
  duckdb_result result;
  const bool failed = duckdb_execute_prepared(statement, &result) == DuckDBError;
  std::optional<Error> error;
  // The Error must be built before the result is destroyed below, which happens after success and
  // failure alike.
  if (failed) error = result_error(result, error_code::execute);
  duckdb_destroy_result(&result);
  if (error) return std::unexpected(std::move(*error));
  return {};
}

Expected<void> run_extracted(duckdb_connection connection, duckdb_extracted_statements statements,
                             idx_t index) {
  duckdb_prepared_statement statement = nullptr;
  Expected<void> outcome;
  // A failed prepare still leaves a statement object that carries the error text, so both branches
  // end at the same duckdb_destroy_prepare().
  if (duckdb_prepare_extracted_statement(connection, statements, index, &statement) == DuckDBError) {
    outcome = std::unexpected(
        make_error(error_code::prepare, engine_text(duckdb_prepare_error(statement), "could not prepare")));
  } else {
    outcome = run_prepared(statement);
  }
  duckdb_destroy_prepare(&statement);
  return outcome;
}

}  // namespace
}  // namespace detail

void InterruptHandle::interrupt() const {
  // A handle taken from a moved-from Connection has no target.
  if (!target_) return;
  std::lock_guard lock(target_->mutex);
  if (target_->connection != nullptr) duckdb_interrupt(target_->connection);
}

InterruptHandle::InterruptHandle(std::shared_ptr<detail::InterruptTarget> target)
    : target_(std::move(target)) {}

Expected<Connection> Connection::connect(Database& database) {
  if (!database.instance_) {
    return std::unexpected(detail::make_error(error_code::connect, "the database is closed"));
  }
  duckdb_connection connection = nullptr;
  if (duckdb_connect(database.instance_->database, &connection) == DuckDBError) {
    return std::unexpected(detail::make_error(error_code::connect, "could not connect to the database"));
  }
  // The connection gets its own reference to the instance, which keeps the database open after the
  // Database object is gone.
  return Connection(database.instance_, connection);
}

Connection::Connection(std::shared_ptr<detail::Instance> instance, duckdb_connection connection)
    : instance_(std::move(instance)),
      connection_(connection),
      interrupt_(std::make_shared<detail::InterruptTarget>()) {
  interrupt_->connection = connection_;
}

// The interrupt target moves along unchanged. It holds the engine's connection handle, not the
// address of this object, so handles given out earlier still reach the same connection.
Connection::Connection(Connection&& other) noexcept
    : instance_(std::move(other.instance_)),
      connection_(std::exchange(other.connection_, nullptr)),
      interrupt_(std::move(other.interrupt_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    // Disconnects the old connection before its members are replaced; handles to it then find a
    // null target and do nothing.
    close();
    instance_ = std::move(other.instance_);
    connection_ = std::exchange(other.connection_, nullptr);
    interrupt_ = std::move(other.interrupt_);
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() noexcept {
  if (interrupt_) {
    // The inner scope releases the lock before interrupt_.reset(), which may destroy the mutex.
    // Once the lock is free, later interrupts see null, so the disconnect can follow without it.
    std::lock_guard lock(interrupt_->mutex);
    interrupt_->connection = nullptr;
  }
  if (connection_ != nullptr) duckdb_disconnect(&connection_);
  interrupt_.reset();
  // Comes after the disconnect because dropping the last reference closes the database. On a
  // moved-from Connection the members are already null, and close() has no effect.
  instance_.reset();
}

Expected<void> Connection::execute(std::string_view sql) {
  auto text = detail::c_text(sql, error_code::prepare, "SQL text");
  if (!text) return std::unexpected(text.error());
  detail::Extracted extracted;
  const idx_t count = duckdb_extract_statements(connection_, text->c_str(), &extracted.statements);
  // A count of zero means either that parsing failed or that the text holds no statements; only
  // the error pointer tells them apart.
  if (count == 0) {
    if (const char* error = duckdb_extract_statements_error(extracted.statements); error != nullptr) {
      return std::unexpected(detail::make_error(error_code::prepare, error));
    }
    return {};
  }
  for (idx_t i = 0; i < count; ++i) {
    // Each statement is prepared only after the previous one has run, so in "CREATE TABLE t (i
    // INTEGER); INSERT INTO t VALUES (1)" the insert can find the new table.
    if (auto ran = detail::run_extracted(connection_, extracted.statements, i); !ran) return ran;
  }
  return {};
}

Expected<Result> Connection::query(std::string_view sql) {
  auto text = detail::c_text(sql, error_code::prepare, "SQL text");
  if (!text) return std::unexpected(text.error());
  // Kept on the heap so that the Result can take over the struct without copying it. On failure
  // its contents are destroyed by hand, as the unique_ptr frees only the struct.
  auto result = std::make_unique<duckdb_result>();
  if (duckdb_query(connection_, text->c_str(), result.get()) == DuckDBError) {
    // A query that fails before it runs (syntax, unknown names) reports as a failed execution too;
    // the engine's text tells which.
    auto error = detail::result_error(*result, error_code::execute);
    duckdb_destroy_result(result.get());
    return std::unexpected(std::move(error));
  }
  return Result(std::move(result));
}

Expected<Prepared> Connection::prepare(std::string_view sql) {
  auto text = detail::c_text(sql, error_code::prepare, "SQL text");
  if (!text) return std::unexpected(text.error());
  duckdb_prepared_statement statement = nullptr;
  if (duckdb_prepare(connection_, text->c_str(), &statement) == DuckDBError) {
    auto error = detail::make_error(
        error_code::prepare, detail::engine_text(duckdb_prepare_error(statement), "could not prepare"));
    // Needed although the prepare failed: the statement object exists to carry the error, and no
    // Prepared will own it.
    duckdb_destroy_prepare(&statement);
    return std::unexpected(std::move(error));
  }
  return Prepared(statement);
}

Expected<Appender> Connection::appender(std::string_view table, std::string_view schema) {
  auto c_table = detail::c_text(table, error_code::appender, "table name");
  if (!c_table) return std::unexpected(c_table.error());
  auto c_schema = detail::c_text(schema, error_code::appender, "schema name");
  if (!c_schema) return std::unexpected(c_schema.error());
  duckdb_appender appender = nullptr;
  if (duckdb_appender_create(connection_, c_schema->c_str(), c_table->c_str(), &appender) == DuckDBError) {
    auto error = detail::make_error(
        error_code::appender,
        detail::engine_text(duckdb_appender_error(appender), "could not create the appender"));
    // As with a failed prepare, the appender holds the error text and has to be destroyed here,
    // after the text was read.
    duckdb_appender_destroy(&appender);
    return std::unexpected(std::move(error));
  }
  return Appender(appender);
}

Expected<ArrowImport> Connection::import_arrow_schema(ArrowSchema& schema) {
  duckdb_arrow_converted_schema converted = nullptr;
  if (auto error = detail::take_error_data(duckdb_schema_from_arrow(connection_, &schema, &converted),
                                           error_code::arrow)) {
    duckdb_destroy_arrow_converted_schema(&converted);
    return std::unexpected(std::move(*error));
  }
  return ArrowImport(converted);
}

Expected<DataChunk> Connection::chunk_from_arrow(const ArrowImport& schema, ArrowArray& batch) {
  duckdb_data_chunk chunk = nullptr;
  if (auto error = detail::take_error_data(
          duckdb_data_chunk_from_arrow(connection_, &batch, schema.schema_, &chunk), error_code::arrow)) {
    duckdb_destroy_data_chunk(&chunk);
    // In the Arrow C data interface a null release marks a structure as already released or moved
    // from, so the test prevents a second release. The chunk is destroyed first because it may
    // refer to the batch's buffers.
    if (batch.release != nullptr) batch.release(&batch);
    return std::unexpected(std::move(*error));
  }
  return DataChunk(chunk);
}

void Connection::interrupt() const { interrupt_handle().interrupt(); }

InterruptHandle Connection::interrupt_handle() const { return InterruptHandle(interrupt_); }

}  // namespace corv::duckdb
