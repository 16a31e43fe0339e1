/*
 * Checks how a records database lends its connections to readers. A read-only handle opens pooled
 * connections that work side by side and stay idle for reuse after their return, while an
 * in-memory handle lends its one main connection, so its users wait for each other. Interrupt
 * handles tell connections apart: equal handles mean the same connection. Callbacks set with
 * on_return must finish before the connection can be used again, which the tests check with a
 * small registry of running queries. The last tests cover a main connection poisoned by an
 * exception and a lease that has been moved from.
 */
#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/records_db/tests/support.h"

namespace corv::records_db {
namespace {

using testing::error_of;
using testing::exec;
using testing::ok;
using testing::scalar;
using testing::TempDir;

// A database file with two loaded files, opened read-only.
class ReadOnlyHandle : public ::testing::Test {
 protected:
  // Stores one file row and one DET row, the counts of 1 expected below. The inner block closes
  // the writable handle before the file is opened read-only.
  void SetUp() override {
    {
      auto db = ok(RecordsDb::open_read_write(path_));
      exec(db, {testing::file_row(1, "a.csv", "'R1'", "1"), testing::det_row(1, 0, "NULL")});
      ok(db.checkpoint());
    }
    db_ = ok(RecordsDb::open_read_only(path_));
  }

  TempDir dir_;
  // Built from dir_, so it has to be declared after it. db_ comes last and is therefore destroyed
  // first, closing the database before the directory object goes.
  std::filesystem::path path_ = dir_ / "records.duckdb";
  std::optional<RecordsDb> db_;
};

// The statements registered as running, as a query runtime keeps them for cancels.
class InterruptRegistry {
 public:
  void add(duckdb::InterruptHandle handle) {
    std::lock_guard lock(mutex_);
    handles_.push_back(handle);
  }
  void remove(const duckdb::InterruptHandle& handle) {
    std::lock_guard lock(mutex_);
    std::erase(handles_, handle);
  }
  bool contains(const duckdb::InterruptHandle& handle) const {
    std::lock_guard lock(mutex_);
    return std::ranges::find(handles_, handle) != handles_.end();
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return handles_.size();
  }

 private:
  // Mutable so that the const lookups can take the lock too.
  mutable std::mutex mutex_;
  std::vector<duckdb::InterruptHandle> handles_;
};

// Leases `db`'s connection for a query that registers its interrupt until the lease is returned.
RecordsConnectionLease registered_lease(const RecordsDb& db, InterruptRegistry& registry) {
  auto lease = ok(db.lease_read_connection("receiver_diagnostics"));
  const auto handle = lease.connection().interrupt_handle();
  registry.add(handle);
  // The callback copies the handle but refers to the registry, so the registry must outlive the
  // lease; the tests declare it first for that reason.
  lease.on_return([&registry, handle] { registry.remove(handle); });
  return lease;
}

TEST_F(ReadOnlyHandle, PooledLeaseOpensAConnectionAndTheNextLeaseReusesIt) {
  EXPECT_EQ(db_->idle_read_connections(), 0u);
  std::optional<duckdb::InterruptHandle> first;
  {
    auto lease = ok(db_->lease_read_connection("det_window"));
    EXPECT_TRUE(lease.pooled());
    EXPECT_EQ(scalar(lease.connection(), "SELECT count(*) FROM \"DET\""), 1);
    first = lease.connection().interrupt_handle();
    // Locking the main connection while the lease is held does not block, and the handles differ:
    // a pooled lease has a connection of its own.
    EXPECT_NE(*first, ok(db_->lock_connection("test")).connection().interrupt_handle());
  }
  EXPECT_EQ(db_->idle_read_connections(), 1u);
  auto again = ok(db_->lease_read_connection("det_window"));
  EXPECT_EQ(again.connection().interrupt_handle(), *first);
  EXPECT_EQ(db_->idle_read_connections(), 0u);
}

TEST_F(ReadOnlyHandle, MostRecentlyReturnedConnectionIsLentFirst) {
  auto one = ok(db_->lease_read_connection("q"));
  auto two = ok(db_->lease_read_connection("q"));
  const auto second = two.connection().interrupt_handle();
  EXPECT_NE(one.connection().interrupt_handle(), second);
  { auto returned = std::move(one); }
  { auto returned = std::move(two); }
  // "two" was returned last and is lent first, so the pool works as a stack.
  EXPECT_EQ(ok(db_->lease_read_connection("q")).connection().interrupt_handle(), second);
}

TEST_F(ReadOnlyHandle, ReturnedConnectionsBeyondTheIdleLimitAreClosed) {
  std::vector<RecordsConnectionLease> leases;
  // Five leases are one more than the highest limit of four, so at least one connection has to be
  // closed when they are returned.
  for (int i = 0; i < 5; ++i) leases.push_back(ok(db_->lease_read_connection("q")));
  leases.clear();
  EXPECT_EQ(db_->idle_read_connections(), idle_read_connection_limit(available_processors()));
}

TEST(IdleLimit, IsTheProcessorCountCappedAtFour) {
  EXPECT_EQ(idle_read_connection_limit(8), 4u);
  EXPECT_EQ(idle_read_connection_limit(4), 4u);
  EXPECT_EQ(idle_read_connection_limit(2), 2u);
  EXPECT_EQ(idle_read_connection_limit(1), 1u);
  // An unknown processor count gets the full limit of four, not the lowest.
  EXPECT_EQ(idle_read_connection_limit(std::nullopt), 4u);
}

TEST_F(ReadOnlyHandle, PooledLeasesRunQueriesInParallel) {
  auto one = ok(db_->lease_read_connection("q"));
  auto two = ok(db_->lease_read_connection("q"));  // would deadlock if it waited for the first
  // Declared after both leases, so the thread is joined before the connection it uses is given
  // back.
  std::jthread other([&] { EXPECT_EQ(scalar(two.connection(), "SELECT count(*) FROM range(100000)"), 100000); });
  EXPECT_EQ(scalar(one.connection(), "SELECT count(*) FROM range(100000)"), 100000);
}

TEST_F(ReadOnlyHandle, LeaseKeepsTheDatabaseOpenAfterTheLastHandleIsGone) {
  auto lease = ok(db_->lease_read_connection("q"));
  // Drops the last handle. The lease alone now keeps the database open, which is why the writable
  // open below must fail until the lease is gone.
  db_.reset();
  EXPECT_EQ(scalar(lease.connection(), "SELECT count(*) FROM _project_file"), 1);
  EXPECT_EQ(error_of(RecordsDb::open_read_write(path_)).code, error_code::records_db_open_failed);
  { auto returned = std::move(lease); }
  ok(RecordsDb::open_read_write(path_));  // the file is free again
}

TEST_F(ReadOnlyHandle, RegistrationEndsBeforeThePooledConnectionIsReusable) {
  InterruptRegistry registry;
  std::optional<duckdb::InterruptHandle> handle;
  {
    auto lease = registered_lease(*db_, registry);
    handle = lease.connection().interrupt_handle();
    // Runs after the callback set in registered_lease, as the missing registration shows, and
    // before the connection goes back to the pool, so the idle count is still 0.
    lease.on_return([&] {
      // Still out of the pool while the registration ends.
      EXPECT_FALSE(registry.contains(*handle));
      EXPECT_EQ(db_->idle_read_connections(), 0u);
    });
  }
  auto next = ok(db_->lease_read_connection("det_window"));
  EXPECT_EQ(next.connection().interrupt_handle(), *handle);
  EXPECT_EQ(registry.size(), 0u);
}

TEST(SharedLease, RegistrationEndsBeforeTheMainConnectionIsReleased) {
  auto db = ok(open_in_memory());
  InterruptRegistry registry;
  std::atomic<bool> holder_acquired = false;
  std::optional<std::size_t> registered_when_acquired;
  // Declared outside the block that holds the lease. Inside it, the thread would be joined before
  // the lease ended, while waiting for that same lease.
  std::jthread next;
  {
    auto lease = registered_lease(db, registry);
    EXPECT_FALSE(lease.pooled());
    next = std::jthread([&] {
      // Set before the lock is requested, so the lease is still held when the thread heads for it.
      // The registry is read after the lock is won: a size of 0 shows that the callback ran before
      // the release.
      holder_acquired = true;
      auto guard = ok(db.lock_connection("checkpoint records database"));
      registered_when_acquired = registry.size();
    });
    while (!holder_acquired) std::this_thread::yield();
  }
  next.join();
  EXPECT_EQ(registered_when_acquired, 0u);
}

TEST(SharedLease, QueriesOnAWritableHandleTakeTurnsOnTheMainConnection) {
  auto db = ok(open_in_memory());
  std::atomic<bool> first_returned = false;
  std::jthread second;
  {
    auto lease = ok(db.lease_read_connection("det_window"));
    const auto main_handle = lease.connection().interrupt_handle();
    lease.on_return([&] { first_returned = true; });
    second = std::jthread([&db, &first_returned, main_handle] {
      auto other = ok(db.lease_read_connection("event_markers"));
      // The second lease is granted only after the first is released, and its callback runs before
      // that, so the flag must already be set.
      EXPECT_TRUE(first_returned);
      EXPECT_EQ(other.connection().interrupt_handle(), main_handle);
    });
  }
  second.join();
}

TEST(Handle, CopiesShareOneInstanceAndNewHandlesCountUp) {
  auto a = ok(open_in_memory());
  auto b = ok(open_in_memory());
  const RecordsDb copy = a;
  EXPECT_EQ(copy.instance_number(), a.instance_number());
  EXPECT_GT(b.instance_number(), a.instance_number());
  exec(a, {testing::file_row(1, "a.csv", "NULL", "0")});
  EXPECT_EQ(scalar(copy, "SELECT count(*) FROM _project_file"), 1);
  EXPECT_EQ(scalar(b, "SELECT count(*) FROM _project_file"), 0);
}

TEST(Poisoning, AHolderLeavingByAnExceptionPoisonsTheMainConnection) {
  auto db = ok(open_in_memory());
  try {
    auto guard = ok(db.lock_connection("ingest paths"));
    throw std::runtime_error("holder failed mid-update");
  } catch (const std::runtime_error&) {
  }
  // The calls run while the array is built. Each message starts with the operation that was tried,
  // so a caller can tell which one met the poisoned lock.
  const std::pair<std::string, Expected<void>> attempts[] = {
      {"write records build metadata: duckdb lock poisoned",
       db.write_build_metadata("b", "t", {"p", "1"}, {"e", "1"})},
      {"checkpoint records database: duckdb lock poisoned", db.checkpoint()},
      {"read project-file receipts: duckdb lock poisoned", db.verify_project_file_receipts({})},
  };
  for (const auto& [message, attempt] : attempts) {
    EXPECT_EQ(error_of(attempt), (RecordsDbError{"records_db_open_failed", message}));
  }
  EXPECT_EQ(error_of(db.lease_read_connection("receiver_diagnostics")).message,
            "receiver_diagnostics: duckdb lock poisoned");
  EXPECT_EQ(db.records_build_id(), "records-build-initial");  // the cached facts stay readable
}

TEST(Poisoning, AnOrdinaryReleaseDoesNotPoison) {
  auto db = ok(open_in_memory());
  { auto guard = ok(db.lock_connection("test")); }
  ok(db.checkpoint());
}

TEST(LeaseDeathTest, AMovedFromLeaseHasNoConnection) {
  auto db = ok(open_in_memory());
  auto lease = ok(db.lease_read_connection("q"));
  auto moved = std::move(lease);
  // GoogleTest runs the statement in a child process, so the expected abort does not end the test
  // run.
  EXPECT_DEATH(lease.connection(), "read-only records connection lease should hold a connection");
}

}  // namespace
}  // namespace corv::records_db
