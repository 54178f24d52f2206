/*
 * Replaces the global operator new and delete so that each block is taken from malloc with its
 * size stored in a header in front of it. `held` counts the live bytes and `peak` the most held
 * since the last reset; both are atomics, so allocations on several threads keep them consistent.
 */
#include "allocation_meter.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace velmora::testing {
namespace {

std::atomic<std::size_t> held{0};
std::atomic<std::size_t> peak{0};

// Each block carries its size in front of what the caller gets.
constexpr std::size_t kHeader = alignof(std::max_align_t);

void* take(std::size_t size) {
  auto* block = static_cast<unsigned char*>(std::malloc(size + kHeader));
  if (block == nullptr) return nullptr;
  *reinterpret_cast<std::size_t*>(block) = size;
  // Example: with 100 held and a 20-byte request, now is 120 and peak rises to 120 if it was
  // lower.
  const std::size_t now = held.fetch_add(size) + size;
  // On failure compare_exchange_weak reloads `seen`, so the loop ends once peak is at least `now`
  // or the store succeeds.
  for (std::size_t seen = peak.load(); now > seen && !peak.compare_exchange_weak(seen, now);) {
  }
  // kHeader is alignof(std::max_align_t), so the pointer given out keeps malloc's alignment.
  return block + kHeader;
}

void give_back(void* pointer) {
  if (pointer == nullptr) return;
  auto* block = static_cast<unsigned char*>(pointer) - kHeader;
  held.fetch_sub(*reinterpret_cast<std::size_t*>(block));
  std::free(block);
}

}  // namespace

std::size_t bytes_allocated_now() { return held.load(); }
// Later peaks then measure growth from what is held at this point.
void reset_allocation_peak() { peak.store(held.load()); }
std::size_t allocation_peak() { return peak.load(); }

}  // namespace velmora::testing

void* operator new(std::size_t size) {
  if (void* pointer = velmora::testing::take(size)) return pointer;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return velmora::testing::take(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return velmora::testing::take(size); }
void operator delete(void* pointer) noexcept { velmora::testing::give_back(pointer); }
void operator delete[](void* pointer) noexcept { velmora::testing::give_back(pointer); }
// The size argument is not used; the header's stored size is subtracted instead.
void operator delete(void* pointer, std::size_t) noexcept { velmora::testing::give_back(pointer); }
void operator delete[](void* pointer, std::size_t) noexcept { velmora::testing::give_back(pointer); }
void operator delete(void* pointer, const std::nothrow_t&) noexcept { velmora::testing::give_back(pointer); }
void operator delete[](void* pointer, const std::nothrow_t&) noexcept { velmora::testing::give_back(pointer); }
