#pragma once

// The task runtime of the shell: a fixed pool of workers for the command wrappers and the commands
// that never wait for the project operation lock, and a blocking pool that grows on demand up to a
// bound for queries, lock-taking commands and long jobs. A task that throws ends at its boundary with
// the text "task N panicked with message \"...\"" handed to its failure handler.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corv::desktop {

class TaskPool {
 public:
  // `min_threads` start now; more start while tasks wait and every thread is busy, up to `max_threads`.
  TaskPool(std::size_t min_threads, std::size_t max_threads);
  ~TaskPool();  // finishes the queued tasks, then joins
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Runs `task`; should it throw, `on_panic` receives the panic text instead.
  void submit(std::function<void()> task, std::function<void(std::string)> on_panic);

  std::size_t thread_count() const;

 private:
  struct Job {
    std::uint64_t number;
    std::function<void()> task;
    std::function<void(std::string)> on_panic;
  };
  void run(std::stop_token stop);

  const std::size_t max_threads_;
  mutable std::mutex mutex_;
  std::condition_variable_any ready_;
  std::deque<Job> queue_;
  std::size_t idle_ = 0;
  std::vector<std::jthread> threads_;
};

// The number a task carries in its panic text; counts up across all pools from 1.
std::uint64_t next_task_number();

struct TaskPools {
  TaskPool workers;
  TaskPool blocking;
  TaskPools();
};

}  // namespace corv::desktop
