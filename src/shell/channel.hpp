#pragma once
// An unbounded channel with one sending and one receiving side. Sending
// never blocks; the receiver can wait with a deadline and tells an item, a
// time-out and a disconnection (sender gone, every item taken) apart.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace velmora::shell {

template <typename T>
struct ChannelState {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> items;
  bool sender_alive = true;
  bool receiver_alive = true;
};

template <typename T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<ChannelState<T>> state) : state_(std::move(state)) {}
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&&) noexcept = default;
  ~Sender() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->sender_alive = false;
    state_->ready.notify_all();
  }
  // False when the receiving side is gone (the item is dropped).
  bool send(T item) {
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver_alive) return false;
    state_->items.push_back(std::move(item));
    state_->ready.notify_all();
    return true;
  }

 private:
  std::shared_ptr<ChannelState<T>> state_;
};

template <typename T>
class Receiver {
 public:
  enum class Outcome { item, timeout, disconnected };
  struct Received {
    Outcome outcome;
    std::optional<T> item;
  };

  explicit Receiver(std::shared_ptr<ChannelState<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept = default;
  ~Receiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    state_->items.clear();
  }

  // Waits until `deadline` at the latest. An item already queued is taken
  // even when the deadline has passed.
  Received receive_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(state_->mutex);
    state_->ready.wait_until(lock, deadline, [&] { return !state_->items.empty() || !state_->sender_alive; });
    return take(lock);
  }

  // Waits without a time limit; none once the sender is gone and drained.
  std::optional<T> receive() {
    std::unique_lock lock(state_->mutex);
    state_->ready.wait(lock, [&] { return !state_->items.empty() || !state_->sender_alive; });
    return take(lock).item;
  }

 private:
  Received take(std::unique_lock<std::mutex>&) {
    if (!state_->items.empty()) {
      T item = std::move(state_->items.front());
      state_->items.pop_front();
      return {Outcome::item, std::move(item)};
    }
    return {state_->sender_alive ? Outcome::timeout : Outcome::disconnected, std::nullopt};
  }
  std::shared_ptr<ChannelState<T>> state_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto state = std::make_shared<ChannelState<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace velmora::shell
