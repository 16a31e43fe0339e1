#pragma once

// A mutex that remembers a holder which left its critical section by an exception, so that every
// later holder can refuse to work on state that may be half updated. The mark is never cleared.

#include <atomic>
#include <exception>
#include <mutex>

namespace corv::platform {

class PoisoningMutex {
 public:
  // Holds the mutex until destroyed; poisons it when destroyed during stack unwinding.
  class Guard {
   public:
    Guard(Guard&& other) noexcept = default;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (lock_.owns_lock() && std::uncaught_exceptions() > uncaught_at_start_) {
        owner_->poisoned_.store(true, std::memory_order_release);
      }
    }
    // True when an earlier holder left by an exception.
    bool poisoned() const { return owner_->poisoned_.load(std::memory_order_acquire); }

   private:
    friend class PoisoningMutex;
    explicit Guard(PoisoningMutex& owner)
        : owner_(&owner), lock_(owner.mutex_), uncaught_at_start_(std::uncaught_exceptions()) {}

    PoisoningMutex* owner_;
    std::unique_lock<std::mutex> lock_;
    int uncaught_at_start_;
  };

  // Blocks until the mutex is free. The caller checks `poisoned()` on the guard.
  Guard lock() { return Guard(*this); }
  bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
};

}  // namespace corv::platform
