#pragma once

// A thin RAII layer over DuckDB's C API: databases, connections, prepared statements, results read
// chunk by chunk, appenders, and the bridges to the Arrow C data interface.
//
// Every fallible call returns std::expected<T, Error>; the message of an Error is the engine's own
// text, unchanged, so callers can put their context in front of it. All handle types are move-only
// and release what they own on destruction.
//
// Lifetimes: a Connection keeps its database open, so a Database may be destroyed while connections
// made from it still work; the file is released when the Database and all its connections are gone.
// A Prepared, Result or Appender must not outlive the Connection that made it, nor a DataChunk the
// Result it came from. Vector views are valid until their chunk is reset or destroyed.
//
// Threads: a Connection and everything made from it are used by one thread at a time. The only
// exception is the InterruptHandle, which may be used from any thread at any time.

#include <duckdb.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

struct ArrowSchema;
struct ArrowArray;

namespace corv::duckdb {

struct Error {
  std::string code;     // one of the constants in `error_code`
  std::string message;  // the engine's text, or ours where the engine gives none
};

template <class T>
using Expected = std::expected<T, Error>;

namespace error_code {
inline constexpr std::string_view config = "duckdb_config";              // a configuration option refused
inline constexpr std::string_view open = "duckdb_open";                  // the database could not be opened
inline constexpr std::string_view already_open = "duckdb_already_open";  // file already open in this process
inline constexpr std::string_view connect = "duckdb_connect";
inline constexpr std::string_view prepare = "duckdb_prepare";          // parsing, binding names, planning
inline constexpr std::string_view bind = "duckdb_bind";                // a parameter value refused
inline constexpr std::string_view execute = "duckdb_execute";          // a statement failed while running
inline constexpr std::string_view interrupted = "duckdb_interrupted";  // stopped by an interrupt
inline constexpr std::string_view appender = "duckdb_appender";        // an appender could not be made
inline constexpr std::string_view append = "duckdb_append";            // append, flush or close failed
inline constexpr std::string_view arrow = "duckdb_arrow";              // an Arrow conversion failed
}  // namespace error_code

// Wraps `identifier` in double quotes and doubles every double quote inside it, so any text can name
// a table or column. Values never go into SQL text: they are bound parameters.
std::string quote_identifier(std::string_view identifier);

namespace detail {
struct Instance;
struct InterruptTarget;
[[noreturn]] void vector_type_mismatch(duckdb_type actual, std::string_view wanted);

// clang-format off
// The column type whose values are stored as T.
template <class T>
constexpr duckdb_type vector_type_of() {
  if constexpr (std::is_same_v<T, bool>) return DUCKDB_TYPE_BOOLEAN;
  else if constexpr (std::is_same_v<T, int8_t>) return DUCKDB_TYPE_TINYINT;
  else if constexpr (std::is_same_v<T, int16_t>) return DUCKDB_TYPE_SMALLINT;
  else if constexpr (std::is_same_v<T, int32_t>) return DUCKDB_TYPE_INTEGER;
  else if constexpr (std::is_same_v<T, int64_t>) return DUCKDB_TYPE_BIGINT;
  else if constexpr (std::is_same_v<T, uint8_t>) return DUCKDB_TYPE_UTINYINT;
  else if constexpr (std::is_same_v<T, uint16_t>) return DUCKDB_TYPE_USMALLINT;
  else if constexpr (std::is_same_v<T, uint32_t>) return DUCKDB_TYPE_UINTEGER;
  else if constexpr (std::is_same_v<T, uint64_t>) return DUCKDB_TYPE_UBIGINT;
  else if constexpr (std::is_same_v<T, float>) return DUCKDB_TYPE_FLOAT;
  else if constexpr (std::is_same_v<T, double>) return DUCKDB_TYPE_DOUBLE;
  else static_assert(sizeof(T) == 0, "no fixed-width column type stores this C++ type");
}
// clang-format on
}  // namespace detail

// Options applied when a database is opened ("threads", "memory_limit", "access_mode", ...). Unknown
// names and refused values make Database::open fail with code `config` or `open`.
class Config {
 public:
  // Sets `name` to `value`; a later value for the same name replaces the earlier one.
  Config& set(std::string name, std::string value);
  const std::vector<std::pair<std::string, std::string>>& options() const { return options_; }

 private:
  std::vector<std::pair<std::string, std::string>> options_;
};

class Database {
 public:
  // Opens (creating when absent) the database file at `path`, or a private in-memory database for
  // "" and ":memory:". A file that this process already has open, through a Database or a live
  // Connection, is refused with code `already_open`: two engine instances on one file lose writes.
  static Expected<Database> open(std::string_view path, const Config& config = {});

  Database(Database&&) noexcept;
  Database& operator=(Database&&) noexcept;
  ~Database();

  duckdb_database native() const;

 private:
  explicit Database(std::shared_ptr<detail::Instance> instance);
  std::shared_ptr<detail::Instance> instance_;
  friend class Connection;
};

// Stops the statement running on one connection at the moment of the call; with nothing running it
// does nothing. Copies refer to the same connection and compare equal. Safe from any thread, and
// safe after the connection is closed (it then does nothing).
class InterruptHandle {
 public:
  void interrupt() const;
  friend bool operator==(const InterruptHandle&, const InterruptHandle&) = default;

 private:
  explicit InterruptHandle(std::shared_ptr<detail::InterruptTarget> target);
  std::shared_ptr<detail::InterruptTarget> target_;
  friend class Connection;
};

class DataChunk;
class Prepared;
class Result;
class Appender;
class ArrowImport;

class Connection {
 public:
  static Expected<Connection> connect(Database& database);

  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  // Runs every statement of `sql` in order, one at a time, discarding their results. Stops at the
  // first failure; the statements before it have taken effect. A text without statements succeeds.
  Expected<void> execute(std::string_view sql);

  // Runs `sql` (one statement, or several of which the last gives the result) and materializes it.
  // A failure at any stage, parsing included, has code `execute` (or `interrupted`).
  Expected<Result> query(std::string_view sql);

  // Prepares one statement with positional parameters ("?" or "$1", "$2", ...).
  Expected<Prepared> prepare(std::string_view sql);

  // An appender on `table` in `schema`; names are given as they are, unquoted.
  Expected<Appender> appender(std::string_view table, std::string_view schema = "main");

  // Reads an Arrow schema (a struct of columns) once for the batches that follow it; `schema` stays
  // the caller's. The structures are those of the Arrow C data interface ("fcsv/arrow_abi.h").
  Expected<ArrowImport> import_arrow_schema(ArrowSchema& schema);
  // Turns one Arrow record batch of the imported schema, of any number of rows, into a chunk that
  // reads the batch's buffers in place. The batch is taken over in every case: the chunk releases
  // it when destroyed, or it is released here on failure; the caller never releases it.
  Expected<DataChunk> chunk_from_arrow(const ArrowImport& schema, ArrowArray& batch);

  void interrupt() const;
  InterruptHandle interrupt_handle() const;

  duckdb_connection native() const { return connection_; }

 private:
  Connection(std::shared_ptr<detail::Instance> instance, duckdb_connection connection);
  void close() noexcept;

  std::shared_ptr<detail::Instance> instance_;  // outlives connection_
  duckdb_connection connection_ = nullptr;
  std::shared_ptr<detail::InterruptTarget> interrupt_;
};

// A view of one column of a DataChunk. Reads check the column type once per call of values() or
// timestamps() and per text(); a wrong type is a programming error and aborts.
class Vector {
 public:
  duckdb_type type() const { return type_; }
  // Rows in the chunk when the view was taken.
  idx_t size() const { return size_; }

  bool is_valid(idx_t row) const {
    return validity_ == nullptr || ((validity_[row / 64] >> (row % 64)) & 1) != 0;
  }
  // True when no row is null.
  bool all_valid() const { return validity_ == nullptr; }

  // The values of a fixed-width column (bool, signed and unsigned integers, float, double); the
  // value of a null row is unspecified.
  template <class T>
  std::span<const T> values() const {
    expect_type(detail::vector_type_of<T>(), "fixed-width type of the requested C++ type");
    return {static_cast<const T*>(data_), size_};
  }
  // Microseconds since the Unix epoch of a TIMESTAMP or TIMESTAMP WITH TIME ZONE column.
  std::span<const int64_t> timestamps() const;
  // The bytes of one VARCHAR or BLOB row; valid as long as the chunk.
  std::string_view text(idx_t row) const {
    if (type_ != DUCKDB_TYPE_VARCHAR && type_ != DUCKDB_TYPE_BLOB) {
      detail::vector_type_mismatch(type_, "VARCHAR or BLOB");
    }
    const auto& s = static_cast<const duckdb_string_t*>(data_)[row];
    const uint32_t length = s.value.inlined.length;
    return length <= sizeof s.value.inlined.inlined ? std::string_view(s.value.inlined.inlined, length)
                                                    : std::string_view(s.value.pointer.ptr, length);
  }

  // Writing, for chunks that are filled before they are appended. Spans cover DataChunk::capacity()
  // rows; the chunk's set_size() says how many of them count.
  template <class T>
  std::span<T> mutable_values() {
    expect_type(detail::vector_type_of<T>(), "fixed-width type of the requested C++ type");
    return {static_cast<T*>(data_), capacity()};
  }
  std::span<int64_t> mutable_timestamps();
  // Copies `bytes` into the chunk as the VARCHAR or BLOB value of `row`.
  void set_text(idx_t row, std::string_view bytes);
  void set_null(idx_t row);

 private:
  Vector(duckdb_vector vector, idx_t size);
  static idx_t capacity();
  void expect_type(duckdb_type wanted, std::string_view name) const {
    if (type_ != wanted) detail::vector_type_mismatch(type_, name);
  }

  duckdb_vector vector_;
  duckdb_type type_;
  void* data_;
  uint64_t* validity_;
  idx_t size_;
  friend class DataChunk;
};

class DataChunk {
 public:
  DataChunk(DataChunk&&) noexcept;
  DataChunk& operator=(DataChunk&&) noexcept;
  ~DataChunk();

  // Rows a chunk holds at most (the engine's vector size, 2048).
  static idx_t capacity();
  // An empty chunk whose columns have the given types (types without parameters: integers, floats,
  // BOOLEAN, VARCHAR, BLOB, TIMESTAMP, ...). Needs no connection, so a chunk can be filled on one
  // thread and handed to an appender on another.
  static DataChunk create(std::span<const duckdb_type> types);

  idx_t size() const;
  // Precondition: rows <= capacity().
  void set_size(idx_t rows);
  idx_t column_count() const;
  Vector column(idx_t index) const;
  // Empties the chunk for refilling: size 0, every row valid, text released.
  void reset();

  duckdb_data_chunk native() const { return chunk_; }

 private:
  explicit DataChunk(duckdb_data_chunk chunk) : chunk_(chunk) {}
  duckdb_data_chunk chunk_ = nullptr;
  friend class Result;
  friend class Appender;
  friend class Connection;
};

class Result {
 public:
  Result(Result&&) noexcept;
  Result& operator=(Result&&) noexcept;
  ~Result();

  idx_t column_count() const;
  // Valid as long as the result.
  std::string_view column_name(idx_t column) const;
  duckdb_type column_type(idx_t column) const;
  // Rows of the (materialized) result, whether or not chunks were fetched.
  idx_t row_count() const;
  // Rows inserted, updated or deleted by the statement; 0 for other statements.
  idx_t rows_changed() const;

  // The next chunk of rows, in order; nothing once all rows were handed out.
  std::optional<DataChunk> next_chunk();

  // The Arrow schema of the result's columns; the caller releases `out`.
  Expected<void> arrow_schema(ArrowSchema& out) const;
  // One chunk of this result as an Arrow record batch (struct array); the caller releases `out`.
  Expected<void> to_arrow(const DataChunk& chunk, ArrowArray& out) const;

 private:
  explicit Result(std::unique_ptr<duckdb_result> result);
  std::unique_ptr<duckdb_result> result_;
  friend class Connection;
  friend class Prepared;
};

// Parameters are numbered from 1 in the order of the statement. A failed bind leaves the earlier
// bindings in place; parameters keep their values across execute() calls until bound again.
class Prepared {
 public:
  Prepared(Prepared&&) noexcept;
  Prepared& operator=(Prepared&&) noexcept;
  ~Prepared();

  idx_t parameter_count() const;

  Expected<void> bind_null(idx_t index);
  Expected<void> bind_bool(idx_t index, bool value);
  Expected<void> bind_int32(idx_t index, int32_t value);
  Expected<void> bind_int64(idx_t index, int64_t value);
  Expected<void> bind_uint32(idx_t index, uint32_t value);
  Expected<void> bind_uint64(idx_t index, uint64_t value);
  Expected<void> bind_double(idx_t index, double value);
  // UTF-8 text; invalid UTF-8 is refused.
  Expected<void> bind_text(idx_t index, std::string_view value);
  Expected<void> bind_blob(idx_t index, std::span<const std::byte> value);
  // Microseconds since the Unix epoch, as a TIMESTAMP.
  Expected<void> bind_timestamp_micros(idx_t index, int64_t micros);
  Expected<void> clear_bindings();

  // Runs the statement with the current bindings and materializes its result.
  Expected<Result> execute();

 private:
  explicit Prepared(duckdb_prepared_statement statement) : statement_(statement) {}
  Expected<void> checked_bind(idx_t index, duckdb_state state);
  duckdb_prepared_statement statement_ = nullptr;
  friend class Connection;
};

// Bulk loading into one table, row by row or chunk by chunk (the forms may be mixed between rows).
// Rows are buffered and reach the table when flushed: by flush(), close(), when the buffer fills,
// and on destruction (whose errors are lost: call close() to see them).
class Appender {
 public:
  Appender(Appender&&) noexcept;
  Appender& operator=(Appender&&) noexcept;
  ~Appender();

  idx_t column_count() const;

  // Row form: one value per column in table order, then end_row(). A value of another type than its
  // column is converted as a cast would; a value that does not convert fails.
  Expected<void> append_null();
  Expected<void> append_bool(bool value);
  Expected<void> append_int32(int32_t value);
  Expected<void> append_int64(int64_t value);
  Expected<void> append_uint32(uint32_t value);
  Expected<void> append_uint64(uint64_t value);
  Expected<void> append_float(float value);
  Expected<void> append_double(double value);
  Expected<void> append_text(std::string_view value);
  Expected<void> append_blob(std::span<const std::byte> value);
  Expected<void> append_timestamp_micros(int64_t micros);
  Expected<void> end_row();

  // Chunk form: an empty chunk with the table's column types, to fill and hand to append(). The
  // chunk may be reset and reused after append() returns.
  DataChunk make_chunk() const;
  Expected<void> append(const DataChunk& chunk);

  Expected<void> flush();
  // Flushes and closes, whether or not the flush succeeds; afterwards every call fails.
  Expected<void> close();

 private:
  explicit Appender(duckdb_appender appender) : appender_(appender) {}
  Expected<void> checked(duckdb_state state) const;
  Expected<void> open_or_error() const;
  // Runs `call` (an engine call returning duckdb_state) unless the appender is closed.
  template <class Call>
  Expected<void> run(Call call) {
    if (auto open = open_or_error(); !open) return open;
    return checked(call());
  }
  duckdb_appender appender_ = nullptr;
  // The engine itself keeps accepting values after a close, which would then never be written.
  bool closed_ = false;
  friend class Connection;
};

// An Arrow schema read by a connection, reused for every batch of that schema.
class ArrowImport {
 public:
  ArrowImport(ArrowImport&&) noexcept;
  ArrowImport& operator=(ArrowImport&&) noexcept;
  ~ArrowImport();

 private:
  explicit ArrowImport(duckdb_arrow_converted_schema schema) : schema_(schema) {}
  duckdb_arrow_converted_schema schema_ = nullptr;
  friend class Connection;
};

}  // namespace corv::duckdb
