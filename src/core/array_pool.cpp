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

}  // namespace

void* pool_allocate(std::size_t bytes) {
  if (bytes >= kPoolMinBytes && bytes <= kPoolBlockBytes && !t_pool_gone) {
    if (void* b = pool().take(bytes)) return static_cast<char*>(b) + kHeader;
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
  std::free(b);
}

}  // namespace vexil::core
