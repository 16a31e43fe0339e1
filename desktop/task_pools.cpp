#include "desktop/task_pools.h"

#include <algorithm>
#include <atomic>
#include <exception>

namespace corv::desktop {
namespace {

constexpr std::size_t kBlockingBound = 64;

std::string panic_text(std::uint64_t number, std::exception_ptr error) {
  const std::string prefix = "task " + std::to_string(number);
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return prefix + " panicked with message \"" + e.what() + "\"";
  } catch (...) {
    return prefix + " panicked";
  }
}

}  // namespace

std::uint64_t next_task_number() {
  static std::atomic<std::uint64_t> counter{1};
  return counter.fetch_add(1);
}

TaskPool::TaskPool(std::size_t min_threads, std::size_t max_threads) : max_threads_(std::max(min_threads, max_threads)) {
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < min_threads; ++i) threads_.emplace_back([this](std::stop_token stop) { run(stop); });
}

TaskPool::~TaskPool() {
  std::vector<std::jthread> threads;
  {
    std::lock_guard lock(mutex_);
    threads = std::move(threads_);
  }
  for (auto& thread : threads) thread.request_stop();
  ready_.notify_all();
  threads.clear();
}

std::size_t TaskPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

void TaskPool::submit(std::function<void()> task, std::function<void(std::string)> on_panic) {
  std::lock_guard lock(mutex_);
  queue_.push_back({next_task_number(), std::move(task), std::move(on_panic)});
  if (idle_ < queue_.size() && threads_.size() < max_threads_) {
    threads_.emplace_back([this](std::stop_token stop) { run(stop); });
  }
  ready_.notify_one();
}

void TaskPool::run(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (true) {
    ++idle_;
    ready_.wait(lock, stop, [this] { return !queue_.empty(); });
    --idle_;
    if (queue_.empty()) return;  // stopped with nothing left to run
    Job job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      job.task();
    } catch (...) {
      if (job.on_panic) job.on_panic(panic_text(job.number, std::current_exception()));
    }
    lock.lock();
  }
}

TaskPools::TaskPools()
    : workers(std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 8),
              std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 8)),
      blocking(0, kBlockingBound) {}

}  // namespace corv::desktop
