#include "base/json/block_pool.hpp"

#include <array>
#include <atomic>
#include <mutex>

namespace velmora::base::block_pool {

#if !VELMORA_BLOCK_POOL_ON
// Every block is its own allocation, so that a use after free is still
// caught; the pool's slabs would hide it.
void* take(std::size_t bytes) { return ::operator new(bytes); }
void give(void* block, std::size_t) noexcept { ::operator delete(block); }
std::size_t slabs_made() { return 0; }
#else
namespace {

// Blocks come in multiples of 16 bytes, which also keeps each aligned.
constexpr std::size_t kStep = 16;
constexpr std::size_t kClasses = kLargestBlock / kStep;
// Below the C allocator's threshold for mapping a request on its own, so a
// slab lies in the heap, where it also keeps the memory freed around it from
// being handed back.
constexpr std::size_t kSlabBytes = 64 * 1024 - 64;
// Blocks a thread moves from or to the shared store at once.
constexpr std::size_t kBatch = 256;
// A thread's list longer than this gives a batch back.
constexpr std::size_t kMostKept = 2 * kBatch;

struct Block {
  Block* next;
};

std::atomic<std::size_t> slab_count{0};

using Lists = std::array<Block*, kClasses>;
using Counts = std::array<std::size_t, kClasses>;

std::size_t class_of(std::size_t bytes) { return bytes == 0 ? 0 : (bytes - 1) / kStep; }

void push(Block*& head, void* block) noexcept {
  auto* b = static_cast<Block*>(block);
  b->next = head;
  head = b;
}

struct Shared {
  std::mutex mutex;
  Lists heads{};
};

// Never destroyed: a value freed while the program ends still gives its
// blocks back here.
Shared& shared() {
  static Shared* const store = new Shared;
  return *store;
}

// A thread's own lists; trivially destroyed, so they stay usable while the
// thread's other objects are destroyed after the farewell below.
struct Local {
  Lists heads{};
  Counts counts{};          // the length of each list
  bool registered = false;  // the farewell below will run
  bool ended = false;
};
thread_local Local local;

// Hands the thread's blocks to the shared store when the thread ends.
struct Farewell {
  ~Farewell() {
    Shared& store = shared();
    const std::lock_guard lock(store.mutex);
    for (std::size_t c = 0; c < kClasses; ++c) {
      while (Block* b = local.heads[c]) {
        local.heads[c] = b->next;
        push(store.heads[c], b);
      }
      local.counts[c] = 0;
    }
    local.ended = true;
  }
};
thread_local Farewell farewell;

// Makes sure the thread's blocks reach the shared store when it ends.
void register_farewell() {
  (void)&farewell;
  local.registered = true;
}

// Fills the thread's empty list of class `c` from the shared store, or
// from a new slab when the store has none of that size.
void refill(std::size_t c) {
  if (!local.registered) register_farewell();
  Shared& store = shared();
  {
    const std::lock_guard lock(store.mutex);
    for (std::size_t n = 0; n < kBatch && store.heads[c] != nullptr; ++n) {
      Block* b = store.heads[c];
      store.heads[c] = b->next;
      push(local.heads[c], b);
      ++local.counts[c];
    }
  }
  if (local.heads[c] != nullptr) return;
  const std::size_t size = (c + 1) * kStep;
  char* slab = static_cast<char*>(::operator new(kSlabBytes));
  slab_count.fetch_add(1, std::memory_order_relaxed);
  for (std::size_t offset = 0; offset + size <= kSlabBytes; offset += size) {
    push(local.heads[c], slab + offset);
    ++local.counts[c];
  }
}

// Moves one batch of the thread's list of class `c` to the shared store.
void give_back_batch(std::size_t c) noexcept {
  Shared& store = shared();
  const std::lock_guard lock(store.mutex);
  for (std::size_t n = 0; n < kBatch; ++n) {
    Block* b = local.heads[c];
    local.heads[c] = b->next;
    push(store.heads[c], b);
  }
  local.counts[c] -= kBatch;
}

}  // namespace

std::size_t slabs_made() { return slab_count.load(std::memory_order_relaxed); }

void* take(std::size_t bytes) {
  const std::size_t c = class_of(bytes);
  if (local.ended) {
    Shared& store = shared();
    const std::lock_guard lock(store.mutex);
    if (Block* b = store.heads[c]) {
      store.heads[c] = b->next;
      return b;
    }
    return ::operator new((c + 1) * kStep);
  }
  if (local.heads[c] == nullptr) refill(c);
  Block* b = local.heads[c];
  local.heads[c] = b->next;
  --local.counts[c];
  return b;
}

void give(void* block, std::size_t bytes) noexcept {
  const std::size_t c = class_of(bytes);
  if (local.ended) {
    Shared& store = shared();
    const std::lock_guard lock(store.mutex);
    push(store.heads[c], block);
    return;
  }
  if (!local.registered) register_farewell();
  push(local.heads[c], block);
  if (++local.counts[c] > kMostKept) give_back_batch(c);
}

#endif

}  // namespace velmora::base::block_pool
