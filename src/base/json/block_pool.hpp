#pragma once
// The small blocks a JSON tree is made of (the members of objects, and the
// holders of its texts, lists and objects) come from a pool that keeps the
// blocks of a freed tree for the next one. Through the C allocator alone,
// freeing a large tree hands most of its memory back to the kernel, and the
// next tree of the same size pays a page fault for every page of it again:
// a program that reads a document over and over would spend more time
// faulting than parsing.
//
// Each thread takes blocks from, and returns them to, lists of its own, one for
// each block size; an empty list refills with up to a batch from a shared
// store, or, when the store has none of its size, with all the blocks of a new
// slab; a list that a freed block takes past two batches gives one back to the
// store (a thread that only frees what another parsed would otherwise keep
// every block it ever freed), and a thread that ends hands its lists to that
// store. Blocks are carved from slabs of 64 KiB, which the C allocator serves
// from its heap, and slabs are never given back: of each block size the pool
// holds as many blocks as the trees alive at one time ever needed, plus what
// the threads' lists hold. A list holds at most two batches, except after it
// took a new slab: then it holds the rest of that slab (up to 4,091 blocks of
// 16 bytes) until the thread takes those blocks or, freeing others, gives the
// surplus back a batch at a time.
//
// Under AddressSanitizer, with either compiler, there is no pool: every
// block is an allocation of its own, so that a use after free inside a tree
// is still reported.

#include <cstddef>
#include <memory>
#include <new>
#include <utility>

#if defined(__SANITIZE_ADDRESS__)
#define VELMORA_BLOCK_POOL_ON 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELMORA_BLOCK_POOL_ON 0
#endif
#endif
#ifndef VELMORA_BLOCK_POOL_ON
#define VELMORA_BLOCK_POOL_ON 1
#endif

namespace velmora::base::block_pool {

inline constexpr std::size_t kLargestBlock = 128;
// Whether blocks come from slabs; false in AddressSanitizer builds.
inline constexpr bool kPooled = VELMORA_BLOCK_POOL_ON != 0;

// A block of at least `bytes` (at most kLargestBlock), aligned for any
// object of that size.
void* take(std::size_t bytes);
// Gives back a block taken for the same `bytes`.
void give(void* block, std::size_t bytes) noexcept;

// How many slabs the pool has taken from the C allocator so far (always 0
// without the pool).
std::size_t slabs_made();

// A standard allocator that serves one object at a time from the pool (as
// node-based containers ask) and anything else from the usual heap.
template <typename T>
struct Allocator {
  using value_type = T;

  Allocator() noexcept = default;
  template <typename U>
  Allocator(const Allocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if constexpr (sizeof(T) <= kLargestBlock && alignof(T) <= alignof(std::max_align_t))
      if (n == 1) return static_cast<T*>(take(sizeof(T)));
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if constexpr (sizeof(T) <= kLargestBlock && alignof(T) <= alignof(std::max_align_t))
      if (n == 1) return give(p, sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }

  template <typename U>
  friend bool operator==(const Allocator&, const Allocator<U>&) noexcept {
    return true;
  }
};

// One object of type T built in a pool block, and its end.
template <typename T, typename... Args>
T* make(Args&&... args) {
  static_assert(sizeof(T) <= kLargestBlock);
  void* block = take(sizeof(T));
  try {
    return ::new (block) T(std::forward<Args>(args)...);
  } catch (...) {
    give(block, sizeof(T));
    throw;
  }
}

template <typename T>
void destroy(T* object) noexcept {
  object->~T();
  give(object, sizeof(T));
}

}  // namespace velmora::base::block_pool
