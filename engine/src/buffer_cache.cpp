#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <limits>
#include <list>
#include <map>
#include <mutex>
#include <thread>

#include "creation_kernels.h"
#include "internal.h"

namespace ostrel::engine {

// Every op result is a fresh buffer. Fresh memory from the kernel costs a page
// fault per 4 KB page on first touch, which for large activations costs more
// than the op itself. Freed blocks therefore go back to a free list keyed by
// their (bucketed) capacity and are handed out again for a request of a
// fitting size. Blocks from 256 KB up are mappings of their own, so a fresh
// one is known to read as zeros and a zero-filled array need not write it
// (its pages stay unallocated until used); from 2 MB up they are mapped
// 2 MB-aligned and advised for transparent huge pages so that even a first
// touch costs one fault per 2 MB.
//
// Capacities: multiples of 64 bytes up to 4 KB, then steps of an eighth of the
// size's power of two, so a block wastes at most 12.5% and neighbouring
// request sizes share a bucket (mapped capacities stay page multiples).
// A request takes the newest free block whose capacity is at most a quarter
// above its own. The free blocks are bounded in total (min(2 GiB, a quarter of
// physical memory)); over the bound the least recently freed go first. Once
// nothing has been allocated or freed for a while (the service is idle), a
// background thread trims the free blocks to a small bound, so the process
// returns close to its loaded size between requests.
//
// A service may also have memory written ahead of need at start-up (the
// reserve): fresh mapped blocks are then carved from it, so its first
// request does not wait for the system to supply and clear pages. What is
// left of it goes back at the first idle trim after it was drawn from.
namespace {

constexpr size_t kAlign = 64;
constexpr size_t kSmall = 4096;
constexpr size_t kMapped = size_t{256} << 10;
constexpr size_t kHuge = size_t{2} << 20;

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer finds use-after-free only on memory it sees freed.
constexpr bool kCaching = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kCaching = false;
#else
constexpr bool kCaching = true;
#endif
#else
constexpr bool kCaching = true;
#endif

[[noreturn]] void throw_alloc_failure(size_t nbytes) {
  throw std::runtime_error("[malloc] Unable to allocate " + std::to_string(nbytes) + " bytes.");
}

size_t round_to(size_t n, size_t step) { return (n + step - 1) / step * step; }

size_t floor_pow2(size_t n) { return size_t{1} << (63 - __builtin_clzll(n)); }

// Raw blocks: large ones are their own mapping (2 MB-aligned from 2 MB up),
// the rest come from the heap. The capacity decides which, so a block is
// always released the way it was obtained. Mapped capacities are page
// multiples (capacity_for steps by at least 32 KB there).
bool is_mapped(size_t cap) { return kCaching && cap >= kMapped; }

void* raw_alloc(size_t cap) {
  if (!is_mapped(cap)) {
    return std::aligned_alloc(kAlign, cap);
  }
  if (cap < kHuge) {
    void* m = ::mmap(nullptr, cap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return m == MAP_FAILED ? nullptr : m;
  }
  // Over-map by 2 MB and trim to an aligned window.
  size_t span = cap + kHuge;
  void* m = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) {
    return nullptr;
  }
  auto base = reinterpret_cast<uintptr_t>(m);
  uintptr_t start = (base + kHuge - 1) & ~(uintptr_t{kHuge} - 1);
  if (start > base) {
    ::munmap(m, start - base);
  }
  size_t tail = (base + span) - (start + cap);
  if (tail > 0) {
    ::munmap(reinterpret_cast<void*>(start + cap), tail);
  }
  void* p = reinterpret_cast<void*>(start);
#ifdef MADV_HUGEPAGE
  // Refused where huge pages are off; the mapping then simply uses 4 KB pages.
  ::madvise(p, cap, MADV_HUGEPAGE);
#endif
  return p;
}

void raw_free(void* p, size_t cap) {
  if (is_mapped(cap)) {
    ::munmap(p, cap);
  } else {
    std::free(p);
  }
}

// Enough to keep a long request's largest intermediates warm, small enough
// that an idle service does not sit on much freed memory.
size_t default_limit() {
  size_t limit = size_t{2} << 30;
  long pages = ::sysconf(_SC_PHYS_PAGES);
  long page = ::sysconf(_SC_PAGE_SIZE);
  if (pages > 0 && page > 0) {
    limit = std::min(limit, static_cast<size_t>(pages) * static_cast<size_t>(page) / 4);
  }
  return kCaching ? limit : 0;
}

constexpr size_t kDefaultIdleLimit = size_t{64} << 20;
constexpr std::chrono::milliseconds kDefaultIdleDelay{1000};

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Small blocks (a decoding step's activations) also have per-thread free
// lists: a thread takes and gives back its own without the lock, the shared
// lists or the heap. They are few and small (kLocalPerBucket blocks of each
// capacity up to kSmall, at most 1 MiB a thread), counted in cached_bytes(),
// emptied by clear() and set_limit() on the calling thread and when the
// thread ends, and used only while the bound is large enough that they
// cannot matter to it.
constexpr size_t kLocalBuckets = kSmall / kAlign;
constexpr int kLocalPerBucket = 4;
constexpr size_t kLocalMinLimit = size_t{64} << 20;

std::atomic<size_t> g_local_bytes{0};
std::atomic<size_t> g_local_limit{0};  // the bound, readable without the lock

struct LocalBlocks {
  void* blocks[kLocalBuckets][kLocalPerBucket];
  int count[kLocalBuckets] = {};

  static size_t bucket(size_t cap) { return cap / kAlign - 1; }

  void* take(size_t cap) {
    const size_t b = bucket(cap);
    if (count[b] == 0) {
      return nullptr;
    }
    g_local_bytes.fetch_sub(cap, std::memory_order_relaxed);
    return blocks[b][--count[b]];
  }
  bool give(void* p, size_t cap) {
    const size_t b = bucket(cap);
    if (count[b] == kLocalPerBucket) {
      return false;
    }
    blocks[b][count[b]++] = p;
    g_local_bytes.fetch_add(cap, std::memory_order_relaxed);
    return true;
  }
  void flush() {
    for (size_t b = 0; b < kLocalBuckets; ++b) {
      const size_t cap = (b + 1) * kAlign;
      for (; count[b] > 0; --count[b]) {
        raw_free(blocks[b][count[b] - 1], cap);
        g_local_bytes.fetch_sub(cap, std::memory_order_relaxed);
      }
    }
  }
  ~LocalBlocks() { flush(); }
};

thread_local LocalBlocks t_local;

bool local_eligible(size_t cap) {
  return kCaching && cap <= kSmall && g_local_limit.load(std::memory_order_relaxed) >= kLocalMinLimit;
}

class BufferCache {
 public:
  BufferCache() { g_local_limit.store(limit_, std::memory_order_relaxed); }

  // `zeroed` tells whether the block reads as zeros: fresh from the system,
  // or carved from the reserve, whose bytes are the zeros it was written
  // with until carved. Zero-filled blocks (a model's key/value caches) take
  // the reserve too; beyond it their pages are only taken as written.
  void* allocate(size_t nbytes, size_t& cap, bool& zeroed) {
    zeroed = false;
    last_use_.store(now_ns(), std::memory_order_relaxed);
    cap = buffer_cache::capacity_for(nbytes);
    if (local_eligible(cap)) {
      if (void* p = t_local.take(cap)) {
        return p;
      }
    }
    // A reused block may be larger; `cap` becomes its own capacity.
    if (void* p = take(cap)) {
      return p;
    }
    if (is_mapped(cap)) {
      if (void* p = carve(cap)) {
        zeroed = true;
        return p;
      }
    }
    void* p = raw_alloc(cap);
    if (p == nullptr) {
      // Memory held for reuse may be what is missing.
      clear();
      p = raw_alloc(cap);
    }
    if (p == nullptr) {
      throw_alloc_failure(nbytes);
    }
    zeroed = is_mapped(cap);
    return p;
  }

  // Runs in deleters, often while an exception unwinds, so it never throws:
  // a block the cache cannot record goes straight back to the system.
  void release(void* p, size_t cap) noexcept {
    last_use_.store(now_ns(), std::memory_order_relaxed);
    if (local_eligible(cap) && t_local.give(p, cap)) {
      return;
    }
    Lru evicted;
    bool kept = false;
    bool wake = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (cap <= limit_) {
        evict_to(limit_ - cap, evicted);
        kept = insert(p, cap);
      }
      // A trimmer already counting down wakes by itself at its deadline and
      // sees this use there: waking it at every release would cost a system
      // call and a switch to its thread each time.
      const bool over = over_idle_bound();
      wake = over && parked_;
      if (over) {
        start_trimmer();
      }
    }
    if (wake) {
      idle_cv_.notify_one();
    }
    if (!kept) {
      raw_free(p, cap);
    }
    free_all(evicted);
  }

  size_t idle_limit() {
    std::lock_guard<std::mutex> lock(mu_);
    return idle_limit_;
  }

  void set_idle(size_t bytes, std::chrono::milliseconds delay) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      idle_limit_ = bytes;
      idle_delay_ = delay;
    }
    idle_cv_.notify_one();
  }

  // Keeps the cache usable in a forked child (whose trimmer does not exist).
  void before_fork() { mu_.lock(); }
  void after_fork_parent() { mu_.unlock(); }
  void after_fork_child() {
    trimmer_started_ = false;
    trimmer_retry_ns_ = 0;
    parked_ = false;
    mu_.unlock();
  }

  size_t cached_bytes() {
    std::lock_guard<std::mutex> lock(mu_);
    return held_ + reserve_left_ + g_local_bytes.load(std::memory_order_relaxed);
  }

  void prefault(size_t bytes) {
    Block old;
    void* p = nullptr;
    if (kCaching && bytes > 0) {
      bytes = round_to(bytes, kHuge);
      p = raw_alloc(bytes);
      if (p == nullptr) {
        throw_alloc_failure(bytes);
      }
      // Written, not read: a read would only map the shared zero page.
      fill_zeros(p, bytes);
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      old = drop_reserve();
      reserve_ = static_cast<char*>(p);
      reserve_left_ = p != nullptr ? bytes : 0;
      reserve_drawn_ = false;
    }
    release_block(old);
  }

  size_t limit() {
    std::lock_guard<std::mutex> lock(mu_);
    return limit_;
  }

  void set_limit(size_t bytes) {
    t_local.flush();
    Lru evicted;
    {
      std::lock_guard<std::mutex> lock(mu_);
      limit_ = kCaching ? bytes : 0;
      g_local_limit.store(limit_, std::memory_order_relaxed);
      evict_to(limit_, evicted);
    }
    free_all(evicted);
  }

  void clear() {
    t_local.flush();
    Lru evicted;
    Block reserve;
    {
      std::lock_guard<std::mutex> lock(mu_);
      evict_to(0, evicted);
      reserve = drop_reserve();
    }
    free_all(evicted);
    release_block(reserve);
  }

 private:
  struct Block {
    void* p = nullptr;
    size_t cap = 0;
  };
  struct Entry;
  using Lru = std::list<Entry>;
  using BySize = std::multimap<size_t, Lru::iterator>;
  struct Entry {
    Block block;
    BySize::iterator by_size;
  };

  // The next `cap` bytes of the reserve, or nothing when it has run short.
  // Mapped capacities are page multiples, so each piece is unmapped alone.
  void* carve(size_t cap) {
    std::lock_guard<std::mutex> lock(mu_);
    if (reserve_left_ < cap) {
      return nullptr;
    }
    void* p = reserve_;
    reserve_ += cap;
    reserve_left_ -= cap;
    reserve_drawn_ = true;
    return p;
  }

  // Called with mu_ held: the unused reserve, for release_block outside it.
  Block drop_reserve() noexcept {
    Block b{reserve_, reserve_left_};
    reserve_ = nullptr;
    reserve_left_ = 0;
    return b;
  }

  static void release_block(const Block& b) noexcept {
    if (b.cap > 0) {
      ::munmap(b.p, b.cap);
    }
  }

  // Called with mu_ held: whether an idle trim has anything to do.
  bool over_idle_bound() const { return held_ > idle_limit_ || (reserve_drawn_ && reserve_left_ > 0); }

  void* take(size_t& cap) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = by_size_.lower_bound(cap);
    if (it == by_size_.end() || it->first > cap + cap / 4) {
      return nullptr;
    }
    // The newest of the equal capacities: most likely still in cache.
    auto last = by_size_.upper_bound(it->first);
    --last;
    void* p = last->second->block.p;
    cap = last->first;
    held_ -= cap;
    lru_.erase(last->second);
    by_size_.erase(last);
    return p;
  }

  // False when there is no memory left to record the block.
  bool insert(void* p, size_t cap) noexcept {
    try {
      lru_.push_back({{p, cap}, {}});
    } catch (...) {
      return false;
    }
    auto node = std::prev(lru_.end());
    try {
      node->by_size = by_size_.emplace(cap, node);
    } catch (...) {
      lru_.pop_back();
      return false;
    }
    held_ += cap;
    return true;
  }

  // Moves the least recently freed entries to `out` until at most `target`
  // bytes are held; moving list nodes allocates nothing.
  void evict_to(size_t target, Lru& out) noexcept {
    while (held_ > target && !lru_.empty()) {
      held_ -= lru_.front().block.cap;
      by_size_.erase(lru_.front().by_size);
      out.splice(out.end(), lru_, lru_.begin());
    }
  }

  static void free_all(const Lru& entries) noexcept {
    for (const Entry& e : entries) {
      raw_free(e.block.p, e.block.cap);
    }
  }

  // Called with mu_ held. Without memory or threads to spare the cache runs
  // untrimmed, and a later release tries again after the idle delay.
  void start_trimmer() noexcept {
    const int64_t now = now_ns();
    if (trimmer_started_ || now < trimmer_retry_ns_) {
      return;
    }
    try {
      std::thread([this] { trim_when_idle(); }).detach();
      trimmer_started_ = true;
    } catch (...) {
      trimmer_retry_ns_ = now + std::chrono::duration_cast<std::chrono::nanoseconds>(idle_delay_).count();
    }
  }

  // The trimmer: sleeps while the free blocks are within the idle bound,
  // else until the cache has gone unused for the idle delay, then trims.
  void trim_when_idle() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (!over_idle_bound()) {
        parked_ = true;
        idle_cv_.wait(lock);
        parked_ = false;
        continue;
      }
      const auto delay = idle_delay_;
      const int64_t quiet = now_ns() - last_use_.load(std::memory_order_relaxed);
      const int64_t want = std::chrono::duration_cast<std::chrono::nanoseconds>(delay).count();
      if (quiet < want) {
        idle_cv_.wait_for(lock, std::chrono::nanoseconds(want - quiet));
        continue;
      }
      Lru evicted;
      evict_to(idle_limit_, evicted);
      const Block reserve = reserve_drawn_ ? drop_reserve() : Block{};
      lock.unlock();
      free_all(evicted);
      release_block(reserve);
      // Small blocks went back to the heap; hand its free pages back too.
      ::malloc_trim(0);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable idle_cv_;
  Lru lru_;  // oldest freed first
  BySize by_size_;
  size_t held_ = 0;
  size_t limit_ = default_limit();
  size_t idle_limit_ = kDefaultIdleLimit;
  std::chrono::milliseconds idle_delay_ = kDefaultIdleDelay;
  bool trimmer_started_ = false;
  int64_t trimmer_retry_ns_ = 0;
  bool parked_ = false;  // the trimmer waits with no deadline
  char* reserve_ = nullptr;
  size_t reserve_left_ = 0;
  bool reserve_drawn_ = false;
  std::atomic<int64_t> last_use_{0};
};

// Never destroyed: arrays in other static objects may die after it.
BufferCache& cache() {
  static BufferCache* c = [] {
    auto* bc = new BufferCache();
    pthread_atfork([] { cache().before_fork(); }, [] { cache().after_fork_parent(); },
                   [] { cache().after_fork_child(); });
    return bc;
  }();
  return *c;
}

}  // namespace

namespace buffer_cache {

size_t capacity_for(size_t nbytes) {
  if (nbytes > std::numeric_limits<size_t>::max() / 2) {
    throw_alloc_failure(nbytes);
  }
  if (nbytes <= kSmall) {
    return round_to(std::max<size_t>(nbytes, 1), kAlign);
  }
  return round_to(nbytes, floor_pow2(nbytes) / 8);
}

size_t cached_bytes() { return cache().cached_bytes(); }
size_t limit() { return cache().limit(); }
void set_limit(size_t bytes) { cache().set_limit(bytes); }
void clear() { cache().clear(); }
void prefault(size_t bytes) { cache().prefault(bytes); }
size_t idle_limit() { return cache().idle_limit(); }
void set_idle(size_t bytes, std::chrono::milliseconds delay) { cache().set_idle(bytes, delay); }

}  // namespace buffer_cache

namespace {

std::shared_ptr<Storage> allocate_storage(size_t nbytes, bool& zeroed) {
  auto s = std::make_shared<Storage>();
  s->nbytes = nbytes;
  zeroed = true;
  if (nbytes == 0) {
    return s;
  }
  size_t cap = 0;
  void* p = cache().allocate(nbytes, cap, zeroed);
  // Should the control block fail to allocate, the deleter still runs.
  s->owner = std::shared_ptr<void>(p, [cap](void* q) { cache().release(q, cap); });
  s->data = p;
  return s;
}

}  // namespace

std::shared_ptr<Storage> Storage::allocate(size_t nbytes) {
  bool zeroed = false;
  return allocate_storage(nbytes, zeroed);
}

std::shared_ptr<Storage> Storage::allocate_zeroed(size_t nbytes) {
  bool zeroed = false;
  std::shared_ptr<Storage> s = allocate_storage(nbytes, zeroed);
  if (!zeroed) {
    fill_zeros(s->data, nbytes);
  }
  return s;
}

std::vector<std::shared_ptr<Storage>> pack_small(const std::vector<size_t>& sizes) {
  std::vector<std::shared_ptr<Storage>> out(sizes.size());
  std::vector<size_t> offsets(sizes.size(), SIZE_MAX);
  size_t total = 0;
  for (size_t i = 0; i < sizes.size(); ++i) {
    if (sizes[i] > 0 && sizes[i] < kHuge) {
      offsets[i] = total;
      total += (sizes[i] + kAlign - 1) / kAlign * kAlign;
    }
  }
  if (total < kHuge) {
    return out;
  }
  // A block of its own, outside the cache: it lives as long as its arrays.
  const size_t cap = is_mapped(total) ? round_to(total, 4096) : round_to(total, kAlign);
  void* block = raw_alloc(cap);
  if (block == nullptr) {
    return out;  // each goes where it would have gone alone
  }
  std::shared_ptr<void> owner(block, [cap](void* p) { raw_free(p, cap); });
  for (size_t i = 0; i < sizes.size(); ++i) {
    if (offsets[i] != SIZE_MAX) {
      out[i] = Storage::wrap(static_cast<char*>(block) + offsets[i], sizes[i], owner);
    }
  }
  return out;
}

std::shared_ptr<Storage> Storage::wrap(void* data, size_t nbytes, std::shared_ptr<void> owner) {
  auto s = std::make_shared<Storage>();
  s->data = data;
  s->nbytes = nbytes;
  s->owner = std::move(owner);
  return s;
}

}  // namespace ostrel::engine
