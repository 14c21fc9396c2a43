// Large arrays recycled from call to call, thread by thread.
//
// A model of a smoothed marginal lives for one call of the binding and holds arrays of tens of kilobytes;
// its queries need scratch arrays of the same order. Freed, such blocks end at the top of the C library's
// heap, which gives them back to the kernel once they exceed its trim threshold, and the next call takes
// a page fault for every page it touches again: in a benchmark loop of summaries that was two fifths of
// the time. So the core keeps a few freed blocks per thread (at most kPoolBytes in all, none larger than
// kPoolBlockBytes) and hands them out again. Blocks move freely between threads (one freed on another thread
// joins that thread's pool); small arrays go straight to operator new.
//
// PoolAllocator also default-initialises its elements: resizing a pooled vector of doubles leaves the new
// elements unwritten, for arrays that are about to be filled anyway.
#pragma once

#include <cstddef>
#include <new>
#include <vector>

namespace vexil::core {

constexpr std::size_t kPoolBytes = std::size_t{8} << 20;       // kept per thread
constexpr std::size_t kPoolBlockBytes = std::size_t{4} << 20;  // largest block kept
constexpr std::size_t kPoolMinBytes = std::size_t{8} << 10;    // smaller arrays bypass the pool

// At least `bytes` bytes, aligned for any scalar type (64 bytes); std::bad_alloc when there is no memory.
void* pool_allocate(std::size_t bytes);
// A block from pool_allocate, given back (its size is recorded with it).
void pool_free(void* p) noexcept;

template <class T>
struct PoolAllocator {
  using value_type = T;
  PoolAllocator() noexcept = default;
  template <class U>
  PoolAllocator(const PoolAllocator<U>&) noexcept {}  // NOLINT: converting, as allocators must
  T* allocate(std::size_t n) { return static_cast<T*>(pool_allocate(n * sizeof(T))); }
  void deallocate(T* p, std::size_t) noexcept { pool_free(p); }
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;  // default-initialised: no zero-filling
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(static_cast<Args&&>(args)...);
  }
  template <class U>
  bool operator==(const PoolAllocator<U>&) const noexcept {
    return true;
  }
  template <class U>
  bool operator!=(const PoolAllocator<U>&) const noexcept {
    return false;
  }
};

// A vector of doubles in pooled memory.
using PooledVector = std::vector<double, PoolAllocator<double>>;

// Scratch space of n elements (uninitialised), in pooled memory, for the duration of a scope.
template <class T = double>
class Scratch {
 public:
  explicit Scratch(std::size_t n) : p_(static_cast<T*>(pool_allocate((n > 0 ? n : 1) * sizeof(T)))) {}
  ~Scratch() { pool_free(p_); }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  T* get() const noexcept { return p_; }

 private:
  T* p_;
};

}  // namespace vexil::core
