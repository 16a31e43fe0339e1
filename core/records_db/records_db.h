#pragma once

// The records database of a project: an embedded DuckDB database holding the parsed receiver-log
// records (one table per record type), the provenance rows of the loaded project files, the one-row
// build table and the two detection roll-ups.
//
// `RecordsDb` is a shared handle on one such database: copies refer to the same database, which
// closes when the last copy and the last connection lease are gone. A handle owns one main
// connection under a mutex, a pool of idle read-only connections (used only by handles opened
// read-only on a file) and the cached `RecordsDbMetadata`. Every connection of a handle is made from
// its one engine instance; a file is never opened twice by this process.
//
// Threads: every member function may be called from any thread. The main connection is used by one
// holder at a time (`lock_connection`, shared leases); the lock is not re-entrant, so a thread that
// holds it must not ask for it again. Pooled leases run in parallel, one connection each.
//
// Lock poisoning: a holder of the main connection's lock, the read pool's lock or the metadata's
// write lock that leaves by an exception marks that lock poisoned for good. Later lockers of the
// main connection or the pool get an error; readers of poisoned metadata abort (a broken invariant).
//
// Every failure is a `RecordsDbError` whose message is the step's text followed, where the step
// names it, by the engine's own error text.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/duckdb/db.h"

namespace corv::records_db {

// ---- Errors ----

namespace error_code {
inline constexpr std::string_view missing_records_db = "missing_records_db";
inline constexpr std::string_view records_build_id_missing = "records_build_id_missing";
inline constexpr std::string_view records_build_id_duplicate = "records_build_id_duplicate";
inline constexpr std::string_view records_build_id_mismatch = "records_build_id_mismatch";
inline constexpr std::string_view records_metadata_unreadable = "records_metadata_unreadable";
inline constexpr std::string_view records_provenance_mismatch = "records_provenance_mismatch";
// Every other failure: directories, configuration, open, schema, statements, poisoned locks.
inline constexpr std::string_view records_db_open_failed = "records_db_open_failed";
}  // namespace error_code

struct RecordsDbError {
  std::string code;     // one of `error_code`
  std::string message;  // the display text; the code is not part of it

  bool operator==(const RecordsDbError&) const = default;
};

template <class T>
using Expected = std::expected<T, RecordsDbError>;

// ---- Schema ----

// Column types of the record tables; the numbers are the stored type codes.
enum class ColumnType : std::uint8_t { text = 0, timestamp = 1, real = 2, uinteger = 3, ubigint = 4 };

// "TEXT", "TIMESTAMP", "REAL", "UINTEGER", "UBIGINT".
std::string_view sql_type(ColumnType type);

struct RecordColumn {
  std::string_view name;  // the receiver-log header text, blanks and brackets included
  ColumnType type;
};

struct RecordTableDescriptor {
  std::string_view name;  // the record type name, which is also the table name
  std::span<const RecordColumn> columns;
};

inline constexpr std::string_view kRecordsBuildTable = "_records_build";
inline constexpr std::string_view kProjectFileTable = "_project_file";
inline constexpr std::string_view kDetTable = "DET";
inline constexpr std::string_view kDetHourRollupTable = "_det_hour_receiver_transmitter_rollup";
inline constexpr std::string_view kDetDayRollupTable = "_det_day_receiver_transmitter_rollup";
inline constexpr std::string_view kDeviceTimeColumn = "Device Time (UTC)";
// The two provenance columns leading every record table.
inline constexpr std::string_view kProjectFileIdColumn = "_project_file_id";
inline constexpr std::string_view kFileRecordOffsetColumn = "_file_record_offset";

// The nine record tables (DET, CFG_TRANSMITTER, EVENT, EVENT_FAULT, EVENT_INIT, EVENT_OFFLOAD, DIAG,
// DIAG_FAST, DIAG_NEXTRAK) in creation order. The descriptors live for the whole program.
std::span<const RecordTableDescriptor> record_table_descriptors();

// The descriptor whose name equals `record_type` exactly (case-sensitive); none for any other name.
const RecordTableDescriptor* record_table_descriptor(std::string_view record_type);

// `identifier` in double quotes, every double quote inside doubled. Every table and record column
// name in SQL goes through it.
std::string quote_identifier(std::string_view identifier);

// `count` statement parameters for an IN list: "?, ?, ?"; empty for none.
std::string placeholders(std::size_t count);

// SQL that strips the program's white space (U+0009…U+000D, U+0020, U+0085 and the Unicode space,
// line and paragraph separators, as the reader trims cells) from both ends of a text expression;
// NULL stays NULL. Every receiver serial and transmitter id read back in SQL goes through it.
std::string white_space_trim_sql(std::string_view text_expression);
// The trimmed "Serial Number" and "Full ID" of a `DET` row, the columns qualified by `alias` when
// one is given.
std::string det_receiver_serial_sql(std::string_view alias = {});
std::string det_transmitter_id_sql(std::string_view alias = {});

// DDL texts. With `replace`: "DROP TABLE IF EXISTS {t}; CREATE TABLE {t} (...)"; without it:
// "CREATE TABLE IF NOT EXISTS {t} (...)", {t} being the quoted table name.
std::string record_table_ddl(const RecordTableDescriptor& descriptor, bool replace);
std::string records_build_ddl(bool replace);
std::string project_file_ddl(bool replace);
std::string det_hour_rollup_ddl(bool replace);
std::string det_day_rollup_ddl(bool replace);

// (Re)creates all thirteen tables empty, in creation order; stops at the first failure.
Expected<void> create_schema(duckdb::Connection& connection);

// ---- Build row ----

// One component's identity as the build row records it: {"type":...,"version":...}.
struct BuildIdentity {
  std::string type;
  std::string version;

  bool operator==(const BuildIdentity&) const = default;
};

inline constexpr std::string_view kInitialRecordsBuildId = "records-build-initial";
// The placeholders of the initial build row: version "unknown".
BuildIdentity initial_parser_identity();
BuildIdentity initial_ingestion_engine_identity();

// The compact JSON text of an identity, keys "type" then "version", no blanks. Fails (with a
// description) only for text that is not UTF-8.
std::expected<std::string, std::string> identity_json(const BuildIdentity& identity);

// Replaces the one `_records_build` row: DELETE, then INSERT of the four values, without an
// enclosing transaction (a failed INSERT leaves the table empty). The caller holds the connection.
Expected<void> write_build_row(duckdb::Connection& connection, std::string_view records_build_id,
                               std::string_view built_at, const BuildIdentity& parser_identity,
                               const BuildIdentity& ingestion_engine_identity);

// ---- Cached facts ----

struct TimeExtent {
  // Minimum and maximum DET "Device Time (UTC)" in microseconds since the Unix epoch; both absent
  // when no DET row has a time.
  std::optional<std::int64_t> min_micros;
  std::optional<std::int64_t> max_micros;

  bool operator==(const TimeExtent&) const = default;
};

struct RecordsDbMetadata {
  std::string records_build_id;
  // Sum of `_project_file.record_count`; when that is 0, the rows of the nine record tables.
  std::uint64_t record_count = 0;
  std::uint64_t estimated_memory_bytes = 0;
  bool has_det_records = false;
  TimeExtent time_extent;
  // Distinct non-blank `_project_file.receiver_serial` values, untrimmed, ascending.
  std::vector<std::string> known_receiver_serials;

  bool operator==(const RecordsDbMetadata&) const = default;
};

// Reads the build row and checks the provenance of every record row (exactly one build row;
// canonical, unique paths and ids; no orphan records; per-file counts equal to the typed rows) and
// reads the facts. The caller holds the connection exclusively.
Expected<RecordsDbMetadata> load_metadata(duckdb::Connection& connection);

// ---- Receipts ----

// One loaded project file: its project-relative key and its record count.
struct RecordsProjectFileReceipt {
  std::string path;
  std::uint64_t record_count = 0;

  bool operator==(const RecordsProjectFileReceipt&) const = default;
};

// The `_project_file` rows as receipts, ordered by path.
Expected<std::vector<RecordsProjectFileReceipt>> read_project_file_receipts(duckdb::Connection& connection);

// `[RecordsProjectFileReceipt { path: "a.csv", record_count: 3 }, ...]`, the form messages show.
std::string debug_form(std::span<const RecordsProjectFileReceipt> receipts);

// ---- Connections ----

enum class AccessMode { read_only, read_write };

// An engine instance on one file with its first connection. Further connections to the same file
// are made from `database`.
struct DatabaseConnection {
  duckdb::Database database;
  duckdb::Connection connection;
};

// The engine memory limit of a records database opened for writing (a Dataset being built): the
// engine spills to disk past it, so a build's memory does not grow with its records.
inline constexpr std::string_view kWritableMemoryLimit = "1GiB";

// The one way a records database file is opened: creates the missing parent directories (for
// read-only opens too), sets "access_mode" and, for writing, "memory_limit" (`kWritableMemoryLimit`),
// opens and connects.
Expected<DatabaseConnection> open_duckdb_connection(const std::filesystem::path& path, AccessMode mode);

// Idle read-only connections a handle keeps: min(processors, 4), 4 when the count is unknown.
std::size_t idle_read_connection_limit(std::optional<unsigned> processors);
// The processors this process may run on, when known.
std::optional<unsigned> available_processors();

namespace detail {
struct Shared;
struct MainLock;
}  // namespace detail

class RecordsDb;

// The main connection held under its lock. Move-only; the lock is released on destruction.
class ConnectionGuard {
 public:
  ConnectionGuard(ConnectionGuard&&) noexcept;
  ConnectionGuard& operator=(ConnectionGuard&&) noexcept;
  ~ConnectionGuard();

  duckdb::Connection& connection() const;

  // A further connection on the same engine instance, for writers that the holder runs in parallel
  // beside its own use of the main connection (the ingest's appending workers). The lock stands for
  // every write of those connections: the holder closes them before it releases the guard.
  duckdb::Expected<duckdb::Connection> connect_writer() const;

 private:
  ConnectionGuard(std::shared_ptr<detail::Shared> shared, std::unique_ptr<detail::MainLock> lock);
  std::shared_ptr<detail::Shared> shared_;  // outlives lock_
  std::unique_ptr<detail::MainLock> lock_;
  friend class RecordsDb;
};

// A connection lent to one query: either the main connection under its lock (in-memory and
// read-write handles) or a pooled read-only connection of its own (read-only file handles). The lease
// keeps the database open; dropping it returns the connection. Move-only.
class RecordsConnectionLease {
 public:
  RecordsConnectionLease(RecordsConnectionLease&&) noexcept;
  RecordsConnectionLease& operator=(RecordsConnectionLease&&) noexcept;
  ~RecordsConnectionLease();

  // The leased connection. A lease without one (moved from) is a fatal internal error.
  duckdb::Connection& connection();
  bool pooled() const { return shared_ != nullptr && !main_; }

  // Registers `end` to run when the lease is returned, before the connection can reach any other
  // holder (before the main lock is released or the connection goes back to the pool). An interrupt
  // registration of the leased connection is ended this way, so a later cancel can never stop a
  // statement of the connection's next holder. Steps run in the order they were added and must not
  // throw.
  void on_return(std::function<void()> end);

 private:
  RecordsConnectionLease(std::shared_ptr<detail::Shared> shared, std::optional<ConnectionGuard> main,
                         std::optional<duckdb::Connection> pooled);
  void give_back() noexcept;

  std::shared_ptr<detail::Shared> shared_;
  std::optional<ConnectionGuard> main_;
  std::optional<duckdb::Connection> pooled_;
  std::vector<std::function<void()>> on_return_;
  friend class RecordsDb;
};

// ---- The handle ----

class RecordsDb {
 public:
  // A new file (or an existing one, emptied): schema, initial build row, facts. No read pool.
  static Expected<RecordsDb> open_read_write(const std::filesystem::path& path);
  // The file as it is, read-only, its facts loaded and checked; leases are pooled connections.
  static Expected<RecordsDb> open_read_only(const std::filesystem::path& path);
  // Turns a fresh connection into a handle: schema, initial build row, facts. The connection is
  // dropped on failure.
  static Expected<RecordsDb> initialize(DatabaseConnection opened);

  // Verified opens. Each releases what it opened when a check fails.
  // - for_build: "records database missing: {path}" (`missing_records_db`) when the file's metadata
  //   cannot be read; then open_read_only and the build id.
  // - verified: open_read_only, then build id, record count, project-file receipts.
  // - existing_verified: for_build, then record count and project-file receipts.
  static Expected<RecordsDb> open_read_only_for_build(const std::filesystem::path& path,
                                                      std::string_view expected_build_id);
  static Expected<RecordsDb> open_read_only_verified(const std::filesystem::path& path,
                                                     std::string_view expected_build_id,
                                                     std::uint64_t expected_record_count,
                                                     std::span<const RecordsProjectFileReceipt> expected_receipts);
  static Expected<RecordsDb> open_existing_read_only_verified(
      const std::filesystem::path& path, std::string_view expected_build_id, std::uint64_t expected_record_count,
      std::span<const RecordsProjectFileReceipt> expected_receipts);

  // Process-wide number of the underlying database handle (1, 2, ...); copies share it.
  std::uint64_t instance_number() const;
  // The file a read-only handle lends pooled connections on; none for in-memory and read-write.
  const std::optional<std::filesystem::path>& read_pool_path() const;

  // The main connection under its lock, waiting while another holder has it. Poisoned: "{context}:
  // duckdb lock poisoned".
  Expected<ConnectionGuard> lock_connection(std::string_view context) const;

  // A connection for one query (`context` is its name). In-memory and read-write handles lend the
  // main connection under its lock; read-only handles lend the most recently returned idle pooled
  // connection or a new one. Poisoned pool: "{context}: duckdb read pool lock poisoned".
  Expected<RecordsConnectionLease> lease_read_connection(std::string_view context) const;
  // Idle pooled connections right now (for observation; may change at once).
  std::size_t idle_read_connections() const;

  // Writes the build row on the main connection and reloads the facts; a failure leaves the cached
  // facts as they were, even when the table was already rewritten.
  Expected<void> write_build_metadata(std::string_view records_build_id, std::string_view built_at,
                                      const BuildIdentity& parser_identity,
                                      const BuildIdentity& ingestion_engine_identity) const;
  // "CHECKPOINT" on the main connection.
  Expected<void> checkpoint() const;
  // Replaces the cached facts with freshly loaded ones (the ingest's refresh). Poisoned metadata
  // lock: "{context}: lock poisoned". Never call while holding the main connection's lock.
  Expected<void> store_metadata(RecordsDbMetadata metadata, std::string_view context) const;

  // Checks against the cached facts, or (receipts) against the `_project_file` rows read under the
  // main connection's lock; both lists are compared sorted by path.
  Expected<void> verify_records_build_id(std::string_view expected) const;
  Expected<void> verify_record_count(std::uint64_t expected) const;
  Expected<void> verify_project_file_receipts(std::span<const RecordsProjectFileReceipt> expected) const;

  // Copies of the cached facts.
  RecordsDbMetadata metadata() const;
  std::string records_build_id() const;
  std::uint64_t record_count() const;
  std::uint64_t estimated_memory_bytes() const;
  TimeExtent time_extent() const;
  bool has_det_records() const;
  std::vector<std::string> known_receiver_serials() const;

 private:
  explicit RecordsDb(std::shared_ptr<detail::Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<detail::Shared> shared_;
};

// A private in-memory database with the schema and the initial build row. Failure: "duckdb open: ".
Expected<RecordsDb> open_in_memory();

}  // namespace corv::records_db
