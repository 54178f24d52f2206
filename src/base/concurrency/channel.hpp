#pragma once
// A channel with one sending and one receiving side, bounded in bytes: the
// sender waits while the items it has queued would exceed the bound (one item
// is always let through into an empty queue), so a fast producer is held back
// to the receiver's pace instead of growing the queue. The receiver can wait
// with a deadline and tells an item, a time-out and a disconnection (sender
// gone, every item taken) apart. A receiver that goes away releases a waiting
// sender at once.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace velmora::base {

// What an item costs in the queue's bound unless the channel is told better.
template <typename T>
std::size_t channel_item_bytes(const T&) {
  return sizeof(T);
}

template <typename T>
struct ChannelState {
  using Cost = std::size_t (*)(const T&);
  ChannelState(std::size_t limit, Cost cost) : byte_limit(limit), item_cost(cost) {}

  std::mutex mutex;
  std::condition_variable ready;  // an item arrived or the sender went away
  std::condition_variable room;   // an item was taken or the receiver went away
  std::deque<T> items;
  const std::size_t byte_limit;
  const Cost item_cost;
  std::size_t queued_bytes = 0;
  std::size_t peak_bytes = 0;  // the most ever queued at once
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
  // Waits while the item does not fit beside those queued. False when the
  // receiving side is gone (the item is dropped).
  bool send(T item) {
    const std::size_t cost = state_->item_cost(item);
    std::unique_lock lock(state_->mutex);
    state_->room.wait(lock, [&] {
      return !state_->receiver_alive || state_->items.empty() || state_->queued_bytes + cost <= state_->byte_limit;
    });
    if (!state_->receiver_alive) return false;
    state_->items.push_back(std::move(item));
    state_->queued_bytes += cost;
    if (state_->queued_bytes > state_->peak_bytes) state_->peak_bytes = state_->queued_bytes;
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
    state_->queued_bytes = 0;
    state_->room.notify_all();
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

  // The most bytes that were ever queued at once.
  std::size_t peak_queued_bytes() {
    std::lock_guard lock(state_->mutex);
    return state_->peak_bytes;
  }

 private:
  Received take(std::unique_lock<std::mutex>&) {
    if (!state_->items.empty()) {
      T item = std::move(state_->items.front());
      state_->items.pop_front();
      state_->queued_bytes -= state_->item_cost(item);
      state_->room.notify_all();
      return {Outcome::item, std::move(item)};
    }
    return {state_->sender_alive ? Outcome::timeout : Outcome::disconnected, std::nullopt};
  }
  std::shared_ptr<ChannelState<T>> state_;
};

// A channel that queues at most `byte_limit` bytes as `cost` counts them.
template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t byte_limit = std::numeric_limits<std::size_t>::max(),
                                               typename ChannelState<T>::Cost cost = &channel_item_bytes<T>) {
  auto state = std::make_shared<ChannelState<T>>(byte_limit, cost);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace velmora::base
