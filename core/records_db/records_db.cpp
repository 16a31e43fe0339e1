// Opening records databases, the shared handle, its main-connection lock and its read pool.

#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "core/records_db/records_db.h"
#include "core/records_db/shared_state.h"

namespace corv::records_db {
namespace {

using detail::coded_error;
using detail::plain_error;

// `fetch_add` returns the value before the increment, so the first handle gets 1. A number is
// taken only once the metadata has loaded, so a failed open uses none up.
std::atomic<std::uint64_t> next_instance_number{1};

[[noreturn]] void fatal(std::string_view message) {
  // A `string_view` need not end in a null byte, so its length is passed as the precision.
  std::fprintf(stderr, "records database: %.*s\n", static_cast<int>(message.size()), message.data());
  std::abort();
}

Expected<void> create_parent_directories(const std::filesystem::path& path) {
  const auto parent = path.parent_path();
  // A bare file name such as "a.db" has no parent and needs no directory. A directory that already
  // exists is not an error either.
  if (parent.empty()) return {};
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) {
    return std::unexpected(plain_error("duckdb create database directory " + parent.string() + ": " + ec.message()));
  }
  return {};
}

Expected<RecordsDb> failed(RecordsDbError error) { return std::unexpected(std::move(error)); }

}  // namespace

std::optional<unsigned> available_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask counts the processors this process is allowed to use, so one confined to 2
  // of 16 gets 2. If the call fails, the machine-wide count is used; that one reports 0 when
  // unknown, which becomes an absent value.
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  const unsigned hardware = std::thread::hardware_concurrency();
  if (hardware > 0) return hardware;
  return std::nullopt;
}

std::size_t idle_read_connection_limit(std::optional<unsigned> processors) {
  return processors ? std::min<std::size_t>(*processors, 4) : 4;
}

Expected<DatabaseConnection> open_duckdb_connection(const std::filesystem::path& path, AccessMode mode) {
  // Runs before the engine opens the file, so a missing directory is reported as such and not as a
  // failed open.
  if (auto created = create_parent_directories(path); !created) return std::unexpected(created.error());
  duckdb::Config config;
  config.set("access_mode", mode == AccessMode::read_only ? "READ_ONLY" : "READ_WRITE");
  // A writable records database is where a Dataset is built: the ingest and the detection roll-ups,
  // whose aggregates hold a hash table over every distinct detection. Left at the engine's default
  // (most of the machine's memory) those grow with the records until the system kills the process;
  // under a fixed limit the engine spills to "<name>.tmp" beside the file instead, with the same rows.
  if (mode == AccessMode::read_write) config.set("memory_limit", std::string(kWritableMemoryLimit));
  auto database = duckdb::Database::open(path.string(), config);
  if (!database) {
    // A rejected setting and a failed open both surface from `open`; the error code tells them
    // apart, and only the open label names the path.
    const std::string label =
        database.error().code == duckdb::error_code::config ? "duckdb configure access mode" : "duckdb open " + path.string();
    return std::unexpected(plain_error(label + ": " + database.error().message));
  }
  auto connection = duckdb::Connection::connect(*database);
  if (!connection) {
    return std::unexpected(plain_error("duckdb open " + path.string() + ": " + connection.error().message));
  }
  // The connection is declared after the database in `DatabaseConnection`, so it is destroyed
  // first when the pair goes out of scope.
  return DatabaseConnection{std::move(*database), std::move(*connection)};
}

Expected<RecordsDb> open_in_memory() {
  auto database = duckdb::Database::open(":memory:");
  if (!database) return failed(plain_error("duckdb open: " + database.error().message));
  auto connection = duckdb::Connection::connect(*database);
  if (!connection) return failed(plain_error("duckdb open: " + connection.error().message));
  // No access mode or memory limit is set here. `initialize` gives the handle no pool path, so its
  // leases use the main connection; a second engine opened on ":memory:" would see a different,
  // empty database.
  return RecordsDb::initialize({std::move(*database), std::move(*connection)});
}

// ---- Handle ----

Expected<RecordsDb> RecordsDb::initialize(DatabaseConnection opened) {
  // The order matters: the build row needs its table, and `load_metadata` requires exactly one
  // build row. `kInitialRecordsBuildId` also fills the `built_at` value until a real build row is
  // written.
  if (auto schema = create_schema(opened.connection); !schema) return failed(schema.error());
  if (auto row = write_build_row(opened.connection, kInitialRecordsBuildId, kInitialRecordsBuildId,
                                 initial_parser_identity(), initial_ingestion_engine_identity());
      !row) {
    return failed(row.error());
  }
  auto metadata = load_metadata(opened.connection);
  if (!metadata) return failed(metadata.error());
  return RecordsDb(std::make_shared<detail::Shared>(next_instance_number.fetch_add(1), std::nullopt,
                                                    std::move(opened), std::move(*metadata)));
}

Expected<RecordsDb> RecordsDb::open_read_write(const std::filesystem::path& path) {
  auto opened = open_duckdb_connection(path, AccessMode::read_write);
  if (!opened) return failed(opened.error());
  return initialize(std::move(*opened));
}

Expected<RecordsDb> RecordsDb::open_read_only(const std::filesystem::path& path) {
  auto opened = open_duckdb_connection(path, AccessMode::read_only);
  if (!opened) return failed(opened.error());
  // Nothing is created or rewritten on this path, so a file without a readable build row fails
  // here and the connection is dropped.
  auto metadata = load_metadata(opened->connection);
  if (!metadata) return failed(metadata.error());
  auto shared = std::make_shared<detail::Shared>(next_instance_number.fetch_add(1), path, std::move(*opened),
                                                 std::move(*metadata));
  // Set before the handle is returned, while no other thread can see the state, so the pool lock
  // is not needed.
  shared->idle_limit = idle_read_connection_limit(available_processors());
  return RecordsDb(std::move(shared));
}

std::uint64_t RecordsDb::instance_number() const { return shared_->instance_number; }

// The reference points into the shared state, so it is valid only while some handle, guard or
// lease keeps that state alive.
const std::optional<std::filesystem::path>& RecordsDb::read_pool_path() const { return shared_->read_pool_path; }

// ---- Main connection ----

ConnectionGuard::ConnectionGuard(std::shared_ptr<detail::Shared> shared, std::unique_ptr<detail::MainLock> lock)
    : shared_(std::move(shared)), lock_(std::move(lock)) {}
ConnectionGuard::ConnectionGuard(ConnectionGuard&&) noexcept = default;
// Defaulted here because the header only forward-declares `MainLock`, and `unique_ptr` needs the
// complete type to delete it.
ConnectionGuard::~ConnectionGuard() = default;

ConnectionGuard& ConnectionGuard::operator=(ConnectionGuard&& other) noexcept {
  // Without this test, a self-move would release the lock and leave the guard empty.
  if (this != &other) {
    lock_.reset();  // release ours before the state it lives in can go
    lock_ = std::move(other.lock_);
    shared_ = std::move(other.shared_);
  }
  return *this;
}

duckdb::Connection& ConnectionGuard::connection() const {
  // A moved-from guard no longer holds the mutex, so going on would use the main connection
  // without its lock; the process stops instead.
  if (!lock_) fatal("connection guard used after it was moved from");
  return *lock_->connection;
}

duckdb::Expected<duckdb::Connection> ConnectionGuard::connect_writer() const {
  if (!lock_) fatal("connection guard used after it was moved from");
  return duckdb::Connection::connect(shared_->database);
}

Expected<ConnectionGuard> RecordsDb::lock_connection(std::string_view context) const {
  std::unique_lock lock(shared_->main_mutex);
  // The flag is read only after the mutex is held, so a thread that was waiting when a holder
  // failed also sees the poisoning. Returning the error releases the mutex.
  if (shared_->main_poisoned.is_set()) {
    return std::unexpected(plain_error(std::string(context) + ": duckdb lock poisoned"));
  }
  // The lock and its poison flag travel together in `MainLock`, so whoever ends up owning the
  // guard releases the mutex and can mark it poisoned.
  auto held = std::make_unique<detail::MainLock>(
      detail::MainLock{{std::move(lock), shared_->main_poisoned}, &shared_->main_connection});
  return ConnectionGuard(shared_, std::move(held));
}

Expected<void> RecordsDb::checkpoint() const {
  // The guard is held until the statement is done. A thread that already has a guard or a
  // main-connection lease must drop it first, or it waits for itself.
  auto guard = lock_connection("checkpoint records database");
  if (!guard) return std::unexpected(guard.error());
  if (auto done = guard->connection().execute("CHECKPOINT"); !done) {
    return std::unexpected(plain_error("duckdb checkpoint: " + done.error().message));
  }
  return {};
}

// ---- Leases ----

RecordsConnectionLease::RecordsConnectionLease(std::shared_ptr<detail::Shared> shared,
                                               std::optional<ConnectionGuard> main,
                                               std::optional<duckdb::Connection> pooled)
    : shared_(std::move(shared)), main_(std::move(main)), pooled_(std::move(pooled)) {}

// A moved-from optional still counts as holding a value, so both are explicitly emptied. Otherwise
// the old lease's destructor would try to return a hollow connection through a `shared_` that is
// already null.
RecordsConnectionLease::RecordsConnectionLease(RecordsConnectionLease&& other) noexcept
    : shared_(std::move(other.shared_)),
      main_(std::exchange(other.main_, std::nullopt)),
      pooled_(std::exchange(other.pooled_, std::nullopt)),
      on_return_(std::move(other.on_return_)) {}

RecordsConnectionLease& RecordsConnectionLease::operator=(RecordsConnectionLease&& other) noexcept {
  if (this != &other) {
    // The connection held so far is returned first, with its own end steps and to its own
    // database, before the members are overwritten.
    give_back();
    shared_ = std::move(other.shared_);
    main_ = std::exchange(other.main_, std::nullopt);
    pooled_ = std::exchange(other.pooled_, std::nullopt);
    on_return_ = std::move(other.on_return_);
  }
  return *this;
}

RecordsConnectionLease::~RecordsConnectionLease() { give_back(); }

duckdb::Connection& RecordsConnectionLease::connection() {
  // A lease holds either the main guard or a pooled connection, never both, so the order of these
  // tests only picks the kind.
  if (main_) return main_->connection();
  if (!pooled_) fatal("read-only records connection lease should hold a connection");
  return *pooled_;
}

void RecordsConnectionLease::on_return(std::function<void()> end) { on_return_.push_back(std::move(end)); }

void RecordsConnectionLease::give_back() noexcept {
  // The end steps run while the connection is still exclusively held; only then is the main lock
  // released or the connection pooled. A step that throws ends the process, as this function is
  // `noexcept`. A second call finds nothing left to do.
  for (auto& end : on_return_) end();
  on_return_.clear();
  main_.reset();
  if (!pooled_) return;
  std::optional<duckdb::Connection> closing;
  {
    std::unique_lock lock(shared_->pool_mutex);
    // Only idle connections are capped, not leased ones. With a limit of 4 and six leases returned
    // to an empty pool, four connections are kept and two closed. After poisoning, none is kept.
    if (!shared_->pool_poisoned.is_set() && shared_->idle.size() < shared_->idle_limit) {
      shared_->idle.push_back(std::move(*pooled_));
    } else {
      closing = std::move(pooled_);
    }
    // Moving the connection out leaves the optional engaged, so it is cleared to keep a later call
    // from returning it twice.
    pooled_.reset();
  }
  closing.reset();  // closed outside the pool lock
}

Expected<RecordsConnectionLease> RecordsDb::lease_read_connection(std::string_view context) const {
  // Without a pool path, this waits for the main lock. A thread that already holds a guard or such
  // a lease must not ask for another.
  if (!shared_->read_pool_path) {
    auto guard = lock_connection(context);
    if (!guard) return std::unexpected(guard.error());
    return RecordsConnectionLease(shared_, std::move(*guard), std::nullopt);
  }
  std::optional<duckdb::Connection> idle;
  {
    std::unique_lock lock(shared_->pool_mutex);
    if (shared_->pool_poisoned.is_set()) {
      return std::unexpected(plain_error(std::string(context) + ": duckdb read pool lock poisoned"));
    }
    // Takes over the lock just acquired, so an exception while the pool is being changed marks it
    // poisoned. The scope ends before any connecting is done.
    detail::PoisoningLock<std::unique_lock<std::mutex>> held(std::move(lock), shared_->pool_poisoned);
    if (!shared_->idle.empty()) {
      idle = std::move(shared_->idle.back());
      shared_->idle.pop_back();
    }
  }
  // With no idle connection, a new one is made on the same engine instance, outside the pool lock,
  // so other threads can borrow and return meanwhile. Nothing here limits how many are out at
  // once.
  if (!idle) {
    auto connection = duckdb::Connection::connect(shared_->database);
    if (!connection) {
      return std::unexpected(
          plain_error("duckdb open " + shared_->read_pool_path->string() + ": " + connection.error().message));
    }
    idle = std::move(*connection);
  }
  return RecordsConnectionLease(shared_, std::nullopt, std::move(idle));
}

std::size_t RecordsDb::idle_read_connections() const {
  // Other threads grow and shrink the list, so even reading its size needs the lock. Handles
  // without a pool path always report 0, since their leases return nothing to it.
  std::lock_guard lock(shared_->pool_mutex);
  return shared_->idle.size();
}

}  // namespace corv::records_db
