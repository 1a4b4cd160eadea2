// Multi-producer channel between threads. Unbounded for the program's own commands;
// bounded (drop when full) wherever an outsider decides how much arrives.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace tovmira {

template <typename T>
class Channel {
 public:
  // capacity 0 means unbounded.
  explicit Channel(std::size_t capacity = 0) : capacity_(capacity) {}

  // Returns false when the channel is full (bounded) or closed; the value is dropped.
  bool send(T value) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || (capacity_ != 0 && q_.size() >= capacity_)) return false;
      q_.push_back(std::move(value));
    }
    cv_.notify_one();
    return true;
  }

  // Ignores the capacity: for the rare values that must not be lost (a bounded channel's
  // control events). False only when closed.
  bool force_send(T value) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      q_.push_back(std::move(value));
    }
    cv_.notify_one();
    return true;
  }

  std::optional<T> try_recv() {
    std::lock_guard lock(mu_);
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    return v;
  }

  // Waits at most `timeout`; none on time-out or when closed and drained.
  template <typename Rep, typename Period>
  std::optional<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return !q_.empty() || closed_; });
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    return v;
  }

  // Waits at most `timeout` until a value is waiting; false on time-out or when closed and drained.
  template <typename Rep, typename Period>
  bool wait_for(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return !q_.empty() || closed_; });
    return !q_.empty();
  }

  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return q_.size();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> q_;
  std::size_t capacity_;
  bool closed_ = false;
};

template <typename T>
using ChannelPtr = std::shared_ptr<Channel<T>>;

template <typename T>
ChannelPtr<T> make_channel(std::size_t capacity = 0) {
  return std::make_shared<Channel<T>>(capacity);
}

}  // namespace tovmira
