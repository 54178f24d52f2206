#pragma once
// A value behind a mutex that remembers a failure: when code holding the
// lock leaves by an exception, the value may be half-changed, so the lock
// counts as broken from then on and every later `lock()` refuses.

#include <exception>
#include <mutex>
#include <string_view>
#include <utility>

#include "core/result.hpp"

namespace velmora::base {

inline constexpr std::string_view kPoisonedLock = "poisoned lock: another task failed inside";

template <typename T>
class Guarded {
 public:
  class Lock {
   public:
    Lock(Lock&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), exceptions_(other.exceptions_) {}
    Lock& operator=(Lock&&) = delete;
    ~Lock() {
      if (!owner_) return;
      if (std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
      owner_->mutex_.unlock();
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class Guarded;
    explicit Lock(Guarded* owner) : owner_(owner), exceptions_(std::uncaught_exceptions()) {}
    Guarded* owner_;
    int exceptions_;
  };

  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}

  // The held lock, or kPoisonedLock (with the mutex released again).
  Result<Lock> lock() {
    mutex_.lock();
    if (poisoned_) {
      mutex_.unlock();
      return fail(std::string(kPoisonedLock));
    }
    return Lock(this);
  }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
  T value_{};
};

}  // namespace velmora::base
