#pragma once

// A bounded multi-producer, single-consumer channel: a mutex, two condition variables and a queue.
// Senders block while it is full, the receiver while it is empty. It closes towards the receiver when
// the last sender is gone and the queue is drained, and towards the senders when the receiver is
// gone. Messages of one sender arrive in the order they were sent.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace corv::records_db {

template <class T>
class BoundedChannel {
  struct State {
    explicit State(std::size_t capacity) : capacity(capacity < 1 ? 1 : capacity) {}
    std::mutex mutex;
    std::condition_variable not_full;
    std::condition_variable not_empty;
    std::deque<T> queue;
    const std::size_t capacity;
    std::size_t senders = 0;
    bool receiver_gone = false;
  };

 public:
  class Sender {
   public:
    Sender(const Sender& other) : state_(other.state_) { add(); }
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(const Sender&) = delete;
    Sender& operator=(Sender&&) = delete;
    ~Sender() { drop(); }

    // Waits while the channel is full; false (and `message` dropped) when the receiver is gone.
    bool send(T message) {
      std::unique_lock lock(state_->mutex);
      state_->not_full.wait(lock, [&] { return state_->receiver_gone || state_->queue.size() < state_->capacity; });
      if (state_->receiver_gone) return false;
      state_->queue.push_back(std::move(message));
      lock.unlock();
      state_->not_empty.notify_one();
      return true;
    }

    // Gives up this sending end now instead of at destruction.
    void drop() {
      if (!state_) return;
      {
        std::lock_guard lock(state_->mutex);
        --state_->senders;
      }
      state_->not_empty.notify_all();
      state_.reset();
    }

   private:
    friend class BoundedChannel;
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) { add(); }
    void add() {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) = delete;
    ~Receiver() { close(); }

    // The next message, waiting while the channel is empty; none once every sender is gone and the
    // queue is drained.
    std::optional<T> receive() {
      std::unique_lock lock(state_->mutex);
      state_->not_empty.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
      if (state_->queue.empty()) return std::nullopt;
      T message = std::move(state_->queue.front());
      state_->queue.pop_front();
      lock.unlock();
      state_->not_full.notify_one();
      return message;
    }

    // Refuses every later send and drops what is queued.
    void close() {
      if (!state_) return;
      std::deque<T> dropped;
      {
        std::lock_guard lock(state_->mutex);
        state_->receiver_gone = true;
        dropped.swap(state_->queue);
      }
      state_->not_full.notify_all();
    }

   private:
    friend class BoundedChannel;
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  // A channel holding at most `capacity` messages (at least 1), with its first sending end.
  static std::pair<Sender, Receiver> make(std::size_t capacity) {
    auto state = std::make_shared<State>(capacity);
    return {Sender(state), Receiver(state)};
  }
};

}  // namespace corv::records_db
