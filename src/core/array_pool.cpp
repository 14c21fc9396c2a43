#include "core/array_pool.hpp"

#include <cstdint>
#include <cstdlib>

namespace vexil::core {

namespace {

// Every block starts with a header recording its usable size; the caller's pointer follows it, 64-byte
// aligned.
constexpr std::size_t kHeader = 64;

struct Header {
  std::size_t size;  // usable bytes after the header
};

// Set once a thread's pool is gone: blocks freed after that (by objects destroyed later at exit) go
// straight back to the C library. (A trivially destructible thread-local is safe to read then.)
thread_local bool t_pool_gone = false;

// The freed blocks kept by one thread. Freed (for good) when the thread ends.
class Pool {
 public:
  ~Pool() {
    for (std::size_t i = 0; i < count_; ++i) std::free(blocks_[i]);
    t_pool_gone = true;
  }
  // A kept block of at least `bytes` and at most twice that, or nullptr.
  void* take(std::size_t bytes) {
    for (std::size_t i = 0; i < count_; ++i) {
      const std::size_t size = static_cast<Header*>(blocks_[i])->size;
      if (size >= bytes && size <= 2 * bytes) {
        void* b = blocks_[i];
        blocks_[i] = blocks_[--count_];
        kept_ -= size;
        return b;
      }
    }
    return nullptr;
  }
  // Keeps a block if there is room (evicting the largest kept blocks for it); false if not kept.
  bool keep(void* block) {
    const std::size_t size = static_cast<Header*>(block)->size;
    if (size > kPoolBlockBytes) return false;
    while (count_ > 0 && (count_ == kSlots || kept_ + size > kPoolBytes)) {
      std::size_t largest = 0;
      for (std::size_t i = 1; i < count_; ++i)
        if (static_cast<Header*>(blocks_[i])->size > static_cast<Header*>(blocks_[largest])->size) largest = i;
      kept_ -= static_cast<Header*>(blocks_[largest])->size;
      std::free(blocks_[largest]);
      blocks_[largest] = blocks_[--count_];
    }
    blocks_[count_++] = block;
    kept_ += size;
    return true;
  }

 private:
  static constexpr std::size_t kSlots = 16;
  void* blocks_[kSlots] = {};
  std::size_t count_ = 0, kept_ = 0;
};

Pool& pool() {
  thread_local Pool p;
  return p;
}

// Blocks of 1 to 4 KiB (scratch of a few hundred doubles: a query's indices, an interpolant's knots),
// kept per thread by size class (1, 2 and 4 KiB, rounded up); requests between 4 and 8 KiB go to the pool
// above as 8 KiB blocks. From the C library, such a block costs a heap walk that first merges every small
// chunk freed since, on each call.
constexpr std::size_t kSmallMin = std::size_t{1} << 10;
constexpr std::size_t kSmallClasses = 3;  // 1, 2, 4 KiB
constexpr std::size_t kSmallMax = kSmallMin << (kSmallClasses - 1);
constexpr std::size_t kSmallSlots = 8;

class SmallBlocks {
 public:
  ~SmallBlocks() {
    for (std::size_t c = 0; c < kSmallClasses; ++c)
      for (std::size_t i = 0; i < count_[c]; ++i) std::free(blocks_[c][i]);
    t_pool_gone = true;
  }
  void* take(std::size_t c) { return count_[c] > 0 ? blocks_[c][--count_[c]] : nullptr; }
  bool keep(std::size_t c, void* block) {
    if (count_[c] == kSmallSlots) return false;
    blocks_[c][count_[c]++] = block;
    return true;
  }

 private:
  void* blocks_[kSmallClasses][kSmallSlots] = {};
  std::size_t count_[kSmallClasses] = {};
};

SmallBlocks& small_blocks() {
  thread_local SmallBlocks s;
  return s;
}

// The class of a small request (bytes in [kSmallMin, kSmallMax]).
std::size_t small_class(std::size_t bytes) {
  std::size_t c = 0;
  while ((kSmallMin << c) < bytes) ++c;
  return c;
}

}  // namespace

void* pool_allocate(std::size_t bytes) {
  if (bytes > kSmallMax && bytes < kPoolMinBytes) bytes = kPoolMinBytes;
  if (bytes >= kPoolMinBytes && bytes <= kPoolBlockBytes && !t_pool_gone) {
    if (void* b = pool().take(bytes)) return static_cast<char*>(b) + kHeader;
  }
  if (bytes >= kSmallMin && bytes <= kSmallMax && !t_pool_gone) {
    const std::size_t c = small_class(bytes);
    if (void* b = small_blocks().take(c)) return static_cast<char*>(b) + kHeader;
    const std::size_t size = kSmallMin << c;
    void* b = std::aligned_alloc(kHeader, kHeader + size);
    if (b == nullptr) throw std::bad_alloc();
    static_cast<Header*>(b)->size = size;
    return static_cast<char*>(b) + kHeader;
  }
  // Pages are 4 KiB: a block rounded up to them loses nothing and fits more later requests.
  const std::size_t size = bytes >= kPoolMinBytes ? (bytes + 4095) / 4096 * 4096 : bytes;
  void* b = std::aligned_alloc(kHeader, (kHeader + size + kHeader - 1) / kHeader * kHeader);
  if (b == nullptr) throw std::bad_alloc();
  static_cast<Header*>(b)->size = size;
  return static_cast<char*>(b) + kHeader;
}

void pool_free(void* p) noexcept {
  if (p == nullptr) return;
  void* b = static_cast<char*>(p) - kHeader;
  const std::size_t size = static_cast<Header*>(b)->size;
  if (size >= kPoolMinBytes && !t_pool_gone && pool().keep(b)) return;
  if (size >= kSmallMin && size <= kSmallMax && !t_pool_gone && (size & (size - 1)) == 0 &&
      small_blocks().keep(small_class(size), b))
    return;
  std::free(b);
}

}  // namespace vexil::core
