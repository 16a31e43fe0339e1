#pragma once

// Private to core/records_db: the state behind every copy of one `RecordsDb`, and locks that remember
// a holder leaving by an exception (poisoning).

#include <atomic>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "core/records_db/records_db.h"

namespace corv::records_db::detail {

// Set for good once a guard is destroyed during stack unwinding.
class PoisonFlag {
 public:
  bool is_set() const { return poisoned_.load(std::memory_order_acquire); }
  void set() { poisoned_.store(true, std::memory_order_release); }

 private:
  std::atomic<bool> poisoned_{false};
};

// Holds a lock of `Mutex` (unique or shared form) and poisons `flag` when it is released by unwinding.
template <class Lock>
class PoisoningLock {
 public:
  PoisoningLock(Lock lock, PoisonFlag& flag)
      : lock_(std::move(lock)), flag_(&flag), exceptions_(std::uncaught_exceptions()) {}
  PoisoningLock(PoisoningLock&&) noexcept = default;
  PoisoningLock& operator=(PoisoningLock&&) noexcept = default;
  ~PoisoningLock() {
    if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) flag_->set();
  }

 private:
  Lock lock_;
  PoisonFlag* flag_;
  int exceptions_;
};

struct MainLock {
  PoisoningLock<std::unique_lock<std::mutex>> lock;
  duckdb::Connection* connection;
};

struct Shared {
  Shared(std::uint64_t instance, std::optional<std::filesystem::path> pool_path, DatabaseConnection opened,
         RecordsDbMetadata initial)
      : instance_number(instance),
        read_pool_path(std::move(pool_path)),
        database(std::move(opened.database)),
        main_connection(std::move(opened.connection)),
        metadata(std::move(initial)) {}

  const std::uint64_t instance_number;
  const std::optional<std::filesystem::path> read_pool_path;
  // The engine instance; pooled connections are made from it.
  duckdb::Database database;

  std::mutex main_mutex;
  PoisonFlag main_poisoned;
  duckdb::Connection main_connection;

  std::mutex pool_mutex;
  PoisonFlag pool_poisoned;
  std::vector<duckdb::Connection> idle;  // most recently returned last
  std::size_t idle_limit = 4;

  mutable std::shared_mutex metadata_mutex;
  PoisonFlag metadata_poisoned;
  RecordsDbMetadata metadata;
};

inline RecordsDbError plain_error(std::string message) {
  return RecordsDbError{std::string(error_code::records_db_open_failed), std::move(message)};
}

inline RecordsDbError coded_error(std::string_view code, std::string message) {
  return RecordsDbError{std::string(code), std::move(message)};
}

}  // namespace corv::records_db::detail
