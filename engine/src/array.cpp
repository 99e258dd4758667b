#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <thread>

#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <vector>
#include <limits>
#include <list>
#include <map>
#include <mutex>
#include <new>

#include "internal.h"
#include "strided_plan.h"
#include "mlx/device.h"
#include "mlx/dtype.h"
#include "mlx/stream.h"

namespace ostrel::engine {

// ---- Buffer cache ----
//
// Every op result is a fresh buffer. Fresh memory from the kernel costs a page
// fault per 4 KB page on first touch, which for large activations costs more
// than the op itself. Freed blocks therefore go back to a free list keyed by
// their (bucketed) capacity and are handed out again for a request of a
// fitting size. Large blocks are mapped 2 MB-aligned and advised for
// transparent huge pages so that even a first touch costs one fault per 2 MB.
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
namespace {

constexpr size_t kAlign = 64;
constexpr size_t kSmall = 4096;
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

// Raw blocks: large ones are their own 2 MB-aligned mapping, the rest come
// from the heap. The capacity decides which, so a block is always released the
// way it was obtained.
bool is_mapped(size_t cap) { return kCaching && cap >= kHuge; }

void* raw_alloc(size_t cap) {
  if (!is_mapped(cap)) {
    return std::aligned_alloc(kAlign, cap);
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

class BufferCache {
 public:
  void* allocate(size_t nbytes, size_t& cap) {
    last_use_.store(now_ns(), std::memory_order_relaxed);
    cap = buffer_cache::capacity_for(nbytes);
    // A reused block may be larger; `cap` becomes its own capacity.
    if (void* p = take(cap)) {
      return p;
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
    return p;
  }

  void release(void* p, size_t cap) {
    last_use_.store(now_ns(), std::memory_order_relaxed);
    std::vector<Block> evicted;
    bool wake = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (cap > limit_) {
        evicted.push_back({p, cap});
      } else {
        evict_to(limit_ - cap, evicted);
        insert(p, cap);
      }
      wake = held_ > idle_limit_;
      if (wake && !trimmer_started_) {
        trimmer_started_ = true;
        std::thread([this] { trim_when_idle(); }).detach();
      }
    }
    if (wake) {
      idle_cv_.notify_one();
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
    mu_.unlock();
  }

  size_t cached_bytes() {
    std::lock_guard<std::mutex> lock(mu_);
    return held_;
  }

  size_t limit() {
    std::lock_guard<std::mutex> lock(mu_);
    return limit_;
  }

  void set_limit(size_t bytes) {
    std::vector<Block> evicted;
    {
      std::lock_guard<std::mutex> lock(mu_);
      limit_ = kCaching ? bytes : 0;
      evict_to(limit_, evicted);
    }
    free_all(evicted);
  }

  void clear() {
    std::vector<Block> evicted;
    {
      std::lock_guard<std::mutex> lock(mu_);
      evict_to(0, evicted);
    }
    free_all(evicted);
  }

 private:
  struct Block {
    void* p;
    size_t cap;
  };
  struct Entry;
  using Lru = std::list<Entry>;
  using BySize = std::multimap<size_t, Lru::iterator>;
  struct Entry {
    Block block;
    BySize::iterator by_size;
  };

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

  void insert(void* p, size_t cap) {
    lru_.push_back({{p, cap}, {}});
    auto node = std::prev(lru_.end());
    node->by_size = by_size_.emplace(cap, node);
    held_ += cap;
  }

  void evict_to(size_t target, std::vector<Block>& out) {
    while (held_ > target && !lru_.empty()) {
      Entry& e = lru_.front();
      held_ -= e.block.cap;
      out.push_back(e.block);
      by_size_.erase(e.by_size);
      lru_.pop_front();
    }
  }

  static void free_all(const std::vector<Block>& blocks) {
    for (const Block& b : blocks) {
      raw_free(b.p, b.cap);
    }
  }

  // The trimmer: sleeps while the free blocks are within the idle bound,
  // else until the cache has gone unused for the idle delay, then trims.
  void trim_when_idle() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (held_ <= idle_limit_) {
        idle_cv_.wait(lock);
        continue;
      }
      const auto delay = idle_delay_;
      const int64_t quiet = now_ns() - last_use_.load(std::memory_order_relaxed);
      const int64_t want = std::chrono::duration_cast<std::chrono::nanoseconds>(delay).count();
      if (quiet < want) {
        idle_cv_.wait_for(lock, std::chrono::nanoseconds(want - quiet));
        continue;
      }
      std::vector<Block> evicted;
      evict_to(idle_limit_, evicted);
      lock.unlock();
      free_all(evicted);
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
size_t idle_limit() { return cache().idle_limit(); }
void set_idle(size_t bytes, std::chrono::milliseconds delay) { cache().set_idle(bytes, delay); }

}  // namespace buffer_cache

std::shared_ptr<Storage> Storage::allocate(size_t nbytes) {
  auto s = std::make_shared<Storage>();
  s->nbytes = nbytes;
  if (nbytes == 0) {
    return s;
  }
  size_t cap = 0;
  void* p = cache().allocate(nbytes, cap);
  // Should the control block fail to allocate, the deleter still runs.
  s->owner = std::shared_ptr<void>(p, [cap](void* q) { cache().release(q, cap); });
  s->data = p;
  return s;
}

std::shared_ptr<Storage> Storage::wrap(void* data, size_t nbytes, std::shared_ptr<void> owner) {
  auto s = std::make_shared<Storage>();
  s->data = data;
  s->nbytes = nbytes;
  s->owner = std::move(owner);
  return s;
}

Strides row_strides(const Shape& shape) {
  Strides st(shape.size(), 1);
  for (int i = static_cast<int>(shape.size()) - 2; i >= 0; --i) {
    st[i] = st[i + 1] * std::max<int64_t>(shape[i + 1], 1);
  }
  return st;
}

size_t shape_size(const Shape& shape, const char* op) {
  size_t n = 1;
  for (auto d : shape) {
    if (d < 0) {
      throw std::invalid_argument(msg(op, "Negative dimension in shape ", shape_str(shape), "."));
    }
    if (d != 0 && n > std::numeric_limits<size_t>::max() / 16 / static_cast<size_t>(d)) {
      throw std::invalid_argument(msg(op, "Shape ", shape_str(shape), " is too large."));
    }
    n *= static_cast<size_t>(d);
  }
  return n;
}

int normalize_axis(int axis, int ndim, const char* op) {
  const int a = axis < 0 ? axis + ndim : axis;
  if (a < 0 || a >= ndim) {
    throw std::invalid_argument(msg(op, "Invalid axis ", axis, " for array with ", ndim, " dimensions."));
  }
  return a;
}

std::string shape_str(const Shape& shape) {
  std::ostringstream os;
  os << "(";
  for (size_t i = 0; i < shape.size(); ++i) {
    os << (i ? "," : "") << shape[i];
  }
  os << ")";
  return os.str();
}

array empty(const Shape& shape, Dtype dtype) {
  size_t n = shape_size(shape);
  return ArrayAccess::make(Storage::allocate(n * dtype.size), shape, row_strides(shape), 0, dtype);
}

array view(const array& a, Shape shape, Strides strides, int64_t offset) {
  return ArrayAccess::make(ArrayAccess::storage(a), std::move(shape), std::move(strides),
                           ArrayAccess::offset(a) + offset, a.dtype());
}

// ---- element conversion ----

uint16_t float_to_half_bits(float f) {
  uint32_t x;
  std::memcpy(&x, &f, 4);
  uint32_t sign = (x >> 16) & 0x8000u;
  uint32_t absx = x & 0x7fffffffu;
  if (absx >= 0x7f800000u) {  // inf or NaN
    return static_cast<uint16_t>(sign | 0x7c00u | (absx > 0x7f800000u ? 0x200u : 0u));
  }
  if (absx >= 0x477ff000u) {  // rounds to >= 65520: overflow to inf
    return static_cast<uint16_t>(sign | 0x7c00u);
  }
  if (absx < 0x38800000u) {  // subnormal half (or zero)
    float af;
    std::memcpy(&af, &absx, 4);
    // Scale so the half subnormal unit (2^-24) becomes 1, round to nearest even.
    float scaled = af * 16777216.0f;
    uint32_t m = static_cast<uint32_t>(std::nearbyint(scaled));
    return static_cast<uint16_t>(sign | m);
  }
  uint32_t mant = absx & 0x7fffffu;
  uint32_t exp = (absx >> 23) - 112;  // rebias 127 -> 15
  uint32_t h = (exp << 10) | (mant >> 13);
  uint32_t rest = mant & 0x1fffu;
  if (rest > 0x1000u || (rest == 0x1000u && (h & 1u))) {
    ++h;
  }
  return static_cast<uint16_t>(sign | h);
}

float half_bits_to_float(uint16_t h) {
  uint32_t sign = (static_cast<uint32_t>(h) & 0x8000u) << 16;
  uint32_t exp = (h >> 10) & 0x1fu;
  uint32_t mant = h & 0x3ffu;
  uint32_t out;
  if (exp == 0) {
    if (mant == 0) {
      out = sign;
    } else {
      float f = static_cast<float>(mant) / 16777216.0f;
      std::memcpy(&out, &f, 4);
      out |= sign;
    }
  } else if (exp == 31) {
    out = sign | 0x7f800000u | (mant << 13);
  } else {
    out = sign | ((exp + 112) << 23) | (mant << 13);
  }
  float f;
  std::memcpy(&f, &out, 4);
  return f;
}

namespace {

using mlx::core::bfloat16_t;
using mlx::core::complex64_t;
using mlx::core::float16_t;

template <typename D, typename S>
inline D cast_one(S v) {
  if constexpr (std::is_same_v<S, complex64_t>) {
    if constexpr (std::is_same_v<D, complex64_t>) {
      return v;
    } else {
      return cast_one<D>(v.real());
    }
  } else if constexpr (std::is_same_v<D, complex64_t>) {
    return complex64_t(static_cast<float>(v), 0.0f);
  } else if constexpr (std::is_same_v<D, bool>) {
    return static_cast<float>(v) != 0.0f;
  } else if constexpr (std::is_same_v<D, float16_t> || std::is_same_v<D, bfloat16_t>) {
    return D(static_cast<float>(v));
  } else if constexpr (std::is_same_v<S, float16_t> || std::is_same_v<S, bfloat16_t>) {
    return static_cast<D>(static_cast<float>(v));
  } else {
    return static_cast<D>(v);
  }
}

}  // namespace

void convert(const void* src, Dtype src_dtype, void* dst, Dtype dst_dtype, size_t n) {
  if (src_dtype == dst_dtype) {
    const char* s = static_cast<const char*>(src);
    char* d = static_cast<char*>(dst);
    parallel_for(static_cast<int64_t>(n * src_dtype.size), 1 << 20,
                 [&](int64_t b, int64_t e) { std::memcpy(d + b, s + b, static_cast<size_t>(e - b)); });
    return;
  }
  visit_dtype(src_dtype, [&](auto s) {
    using S = decltype(s);
    visit_dtype(dst_dtype, [&](auto d) {
      using D = decltype(d);
      const S* sp = static_cast<const S*>(src);
      D* dp = static_cast<D*>(dst);
      parallel_for(static_cast<int64_t>(n), 1 << 16, [&](int64_t b, int64_t e) {
        for (int64_t i = b; i < e; ++i) {
          dp[i] = cast_one<D>(sp[i]);
        }
      });
    });
  });
}

namespace {

// A copy problem as the planner leaves it (size-1 axes dropped, mergeable
// neighbours merged), so the kernels below see as few, as long, axes as
// possible.
struct CopyPlan {
  std::vector<int64_t> shape;
  std::vector<int64_t> sst;  // source strides, elements
  std::vector<int64_t> dst;  // destination strides, elements
};

CopyPlan plan_copy(const Shape& shape, const Strides& sst, const Strides& dst) {
  const StridedPlan<2> sp = make_plan<2>(shape, {&sst, &dst});
  CopyPlan p;
  for (size_t d = 0; d < sp.outer_shape.size(); ++d) {
    p.shape.push_back(sp.outer_shape[d]);
    p.sst.push_back(sp.outer_strides[d][0]);
    p.dst.push_back(sp.outer_strides[d][1]);
  }
  // No axis left at all: a single element.
  if (!(p.shape.empty() && sp.inner == 1)) {
    p.shape.push_back(sp.inner);
    p.sst.push_back(sp.inner_stride[0]);
    p.dst.push_back(sp.inner_stride[1]);
  }
  return p;
}

// Walks the multi-index of `nd` outer axes, keeping the element offsets of
// both sides; starts at linear index `start`.
struct Odometer {
  const CopyPlan& p;
  int nd;
  std::vector<int64_t> idx;
  int64_t so = 0;
  int64_t dof = 0;
  Odometer(const CopyPlan& plan, int n, int64_t start) : p(plan), nd(n), idx(n, 0) {
    for (int d = nd - 1; d >= 0; --d) {
      idx[d] = start % p.shape[d];
      start /= p.shape[d];
      so += idx[d] * p.sst[d];
      dof += idx[d] * p.dst[d];
    }
  }
  void next() {
    for (int d = nd - 1; d >= 0; --d) {
      ++idx[d];
      so += p.sst[d];
      dof += p.dst[d];
      if (idx[d] < p.shape[d]) {
        return;
      }
      so -= idx[d] * p.sst[d];
      dof -= idx[d] * p.dst[d];
      idx[d] = 0;
    }
  }
};

template <typename D, typename S>
inline void row_kernel(const S* s, int64_t ss, D* d, int64_t ds, int64_t n) {
  if (ss == 1 && ds == 1) {
    if constexpr (std::is_same_v<D, S>) {
      std::memcpy(d, s, static_cast<size_t>(n) * sizeof(S));
    } else {
      for (int64_t j = 0; j < n; ++j) {
        d[j] = cast_one<D>(s[j]);
      }
    }
  } else if (ds == 1) {
    for (int64_t j = 0; j < n; ++j) {
      d[j] = cast_one<D>(s[j * ss]);
    }
  } else {
    for (int64_t j = 0; j < n; ++j) {
      d[j * ds] = cast_one<D>(s[j * ss]);
    }
  }
}

// Rows along the last planned axis; parallel over rows, and over pieces of
// each row when there are only a few long ones.
template <typename D, typename S>
void copy_rows(const CopyPlan& p, const S* src, D* dst) {
  int nd = static_cast<int>(p.shape.size());
  int64_t inner = p.shape[nd - 1];
  int64_t ss = p.sst[nd - 1];
  int64_t ds = p.dst[nd - 1];
  int64_t rows = 1;
  for (int d = 0; d < nd - 1; ++d) {
    rows *= p.shape[d];
  }
  const int64_t nt = num_threads();
  int64_t pieces = 1;
  if (rows < 4 * nt && inner >= (1 << 15)) {
    pieces = std::min((inner + (1 << 14) - 1) >> 14, (4 * nt + rows - 1) / rows);
  }
  const int64_t plen = (inner + pieces - 1) / pieces;
  const int64_t grain = std::max<int64_t>(1, 16384 / std::max<int64_t>(plen, 1));
  parallel_for(rows * pieces, grain, [&](int64_t b, int64_t e) {
    int64_t r = b / pieces;
    Odometer od(p, nd - 1, r);
    for (int64_t w = b; w < e; ++w) {
      for (; r < w / pieces; ++r) {
        od.next();
      }
      int64_t j0 = (w % pieces) * plen;
      int64_t n = std::min(inner, j0 + plen) - j0;
      if (n > 0) {
        row_kernel<D, S>(src + od.so + j0 * ss, ss, dst + od.dof + j0 * ds, ds, n);
      }
    }
  });
}

// The destination runs along the last axis while the source runs along axis
// `ax`: move square tiles through a small buffer, so every cache line on
// either side is read or written whole at once (large power-of-two strides
// would otherwise make the lines of one tile evict each other).
template <typename D, typename S>
void copy_tiled(const CopyPlan& p, int ax, const S* src, D* dst) {
  constexpr int64_t T = std::clamp<int64_t>(64 / std::min(sizeof(S), sizeof(D)), 16, 64);
  int nd = static_cast<int>(p.shape.size());
  // Outer axes: all but `ax` and the last one.
  CopyPlan outer;
  for (int d = 0; d < nd - 1; ++d) {
    if (d != ax) {
      outer.shape.push_back(p.shape[d]);
      outer.sst.push_back(p.sst[d]);
      outer.dst.push_back(p.dst[d]);
    }
  }
  int ond = static_cast<int>(outer.shape.size());
  int64_t nouter = 1;
  for (auto v : outer.shape) {
    nouter *= v;
  }
  const int64_t P = p.shape[ax], L = p.shape[nd - 1];
  const int64_t sl = p.sst[nd - 1];  // the source's stride along `ax` is 1
  const int64_t dp = p.dst[ax];      // the destination's stride along the last axis is 1
  const int64_t ptiles = (P + T - 1) / T;
  parallel_for(nouter * ptiles, std::max<int64_t>(1, 8192 / (T * std::max<int64_t>(L, 1))), [&](int64_t b, int64_t e) {
    alignas(64) S buf[T * T];
    int64_t o = b / ptiles;
    Odometer od(outer, ond, o);
    for (int64_t w = b; w < e; ++w) {
      int64_t oi = w / ptiles;
      while (o < oi) {
        od.next();
        ++o;
      }
      const int64_t i0 = (w % ptiles) * T;
      const int64_t ti = std::min(P - i0, T);
      const S* sb = src + od.so + i0;
      D* db = dst + od.dof + i0 * dp;
      for (int64_t j0 = 0; j0 < L; j0 += T) {
        const int64_t tj = std::min(L - j0, T);
        for (int64_t jj = 0; jj < tj; ++jj) {
          const S* s = sb + (j0 + jj) * sl;
          for (int64_t ii = 0; ii < ti; ++ii) {
            buf[jj * T + ii] = s[ii];
          }
        }
        for (int64_t ii = 0; ii < ti; ++ii) {
          D* d = db + ii * dp + j0;
          for (int64_t jj = 0; jj < tj; ++jj) {
            d[jj] = cast_one<D>(buf[jj * T + ii]);
          }
        }
      }
    }
  });
}

template <typename D, typename S>
void copy_planned(const CopyPlan& p, const S* src, D* dst) {
  int nd = static_cast<int>(p.shape.size());
  if (nd == 0) {
    dst[0] = cast_one<D>(src[0]);
    return;
  }
  if (p.sst[nd - 1] != 1 && p.dst[nd - 1] == 1 && p.shape[nd - 1] >= 4) {
    for (int d = nd - 2; d >= 0; --d) {
      if (p.sst[d] == 1 && p.shape[d] >= 4) {
        copy_tiled<D, S>(p, d, src, dst);
        return;
      }
    }
  }
  copy_rows<D, S>(p, src, dst);
}

}  // namespace

void copy_to_strided(const array& src, void* dst, const Strides& dst_strides, Dtype dst_dtype) {
  if (src.size() == 0) {
    return;
  }
  CopyPlan p = plan_copy(src.shape(), src.strides(), dst_strides);
  const void* s = src.data<void>();
  if (src.dtype() == dst_dtype) {
    // Same type: move raw bytes of the right width.
    auto run = [&](auto tag) {
      using B = decltype(tag);
      copy_planned<B, B>(p, static_cast<const B*>(s), static_cast<B*>(dst));
    };
    switch (dst_dtype.size) {
      case 1: run(uint8_t{}); break;
      case 2: run(uint16_t{}); break;
      case 4: run(uint32_t{}); break;
      case 8: run(uint64_t{}); break;
      default: throw std::runtime_error(msg("copy", "Unsupported element size."));
    }
    return;
  }
  visit_dtype(src.dtype(), [&](auto sv) {
    using S = decltype(sv);
    visit_dtype(dst_dtype, [&](auto dv) {
      using D = decltype(dv);
      copy_planned<D, S>(p, static_cast<const S*>(s), static_cast<D*>(dst));
    });
  });
}

void copy_to(const array& src, void* dst, Dtype dst_dtype) {
  if (src.size() == 0) {
    return;
  }
  if (src.flags().row_contiguous) {
    convert(src.data<void>(), src.dtype(), dst, dst_dtype, src.size());
    return;
  }
  copy_to_strided(src, dst, row_strides(src.shape()), dst_dtype);
}

array contiguous(const array& a) {
  if (a.flags().row_contiguous) {
    return a;
  }
  array out = empty(a.shape(), a.dtype());
  copy_to(a, out.data<void>(), a.dtype());
  return out;
}

array contiguous_as(const array& a, Dtype dtype) {
  if (a.flags().row_contiguous && a.dtype() == dtype) {
    return a;
  }
  array out = empty(a.shape(), dtype);
  copy_to(a, out.data<void>(), dtype);
  return out;
}

float* thread_scratch(int64_t floats, int slot) {
  thread_local std::vector<float> bufs[2];
  std::vector<float>& buf = bufs[slot & 1];
  if (buf.size() < static_cast<size_t>(floats)) {
    buf.assign(static_cast<size_t>(floats), 0.0f);
  }
  return buf.data();
}

}  // namespace ostrel::engine

namespace mlx::core {

using ostrel::engine::msg;
using ostrel::engine::Storage;

float16_t::float16_t(float f) : bits(ostrel::engine::float_to_half_bits(f)) {}
float16_t::operator float() const { return ostrel::engine::half_bits_to_float(bits); }

array::array(std::initializer_list<float> data)
    : shape_{static_cast<ShapeElem>(data.size())}, dtype_(float32) {
  strides_ = row_strides(shape_);
  size_ = data.size();
  std::vector<float> tmp(data);
  init_from(tmp.data(), float32, size_);
}

array::array(std::initializer_list<int> data, Dtype dtype)
    : shape_{static_cast<ShapeElem>(data.size())}, dtype_(dtype) {
  strides_ = row_strides(shape_);
  size_ = data.size();
  std::vector<int> tmp(data);
  init_from(tmp.data(), int32, size_);
}

array::array(std::shared_ptr<Storage> storage, Shape shape, Strides strides, int64_t offset, Dtype dtype)
    : storage_(std::move(storage)),
      shape_(std::move(shape)),
      strides_(std::move(strides)),
      offset_(offset),
      dtype_(dtype) {
  size_ = ostrel::engine::shape_size(shape_);
  // Row- (column-) contiguous when every non-trivial axis has the row-major
  // (column-major) stride.
  const int nd = static_cast<int>(shape_.size());
  bool row = true, col = true;
  int64_t expect = 1;
  for (int i = nd - 1; i >= 0 && row; --i) {
    if (shape_[i] != 1) {
      row = strides_[i] == expect;
      expect *= shape_[i];
    }
  }
  expect = 1;
  for (int i = 0; i < nd && col; ++i) {
    if (shape_[i] != 1) {
      col = strides_[i] == expect;
      expect *= shape_[i];
    }
  }
  if (size_ == 0) {
    row = col = true;
  }
  flags_ = Flags{row || col, row, col};
}

void array::init_from(const void* src, Dtype src_dtype, size_t count) {
  storage_ = Storage::allocate(count * dtype_.size);
  offset_ = 0;
  flags_ = Flags{true, true, shape_.size() <= 1};
  if (strides_.size() != shape_.size()) {
    strides_ = row_strides(shape_);
  }
  if (count > 0) {
    ostrel::engine::convert(src, src_dtype, storage_->data, dtype_, count);
  }
}

void* array::raw_data() const {
  return static_cast<char*>(storage_->data) + offset_ * static_cast<int64_t>(dtype_.size);
}

int array::shape(int dim) const {
  int nd = static_cast<int>(shape_.size());
  int d = dim < 0 ? dim + nd : dim;
  if (d < 0 || d >= nd) {
    throw std::invalid_argument(msg("shape", "Axis ", dim, " is out of bounds for array with ", nd, " dimensions."));
  }
  return shape_[d];
}

int64_t array::strides(int dim) const {
  int nd = static_cast<int>(shape_.size());
  int d = dim < 0 ? dim + nd : dim;
  if (d < 0 || d >= nd) {
    throw std::invalid_argument(msg("strides", "Axis ", dim, " is out of bounds for array with ", nd, " dimensions."));
  }
  return strides_[d];
}

size_t array::checked_size(const Shape& shape) { return ostrel::engine::shape_size(shape); }
Strides array::row_strides(const Shape& shape) { return ostrel::engine::row_strides(shape); }

namespace detail {

double item_as_double(const array& a) {
  if (a.dtype() == complex64) {
    return a.data<complex64_t>()[0].real();
  }
  float f;
  if (a.dtype() == int64) {
    return static_cast<double>(a.data<int64_t>()[0]);
  }
  if (a.dtype() == uint32) {
    return static_cast<double>(a.data<uint32_t>()[0]);
  }
  if (a.dtype() == int32) {
    return static_cast<double>(a.data<int32_t>()[0]);
  }
  ostrel::engine::convert(a.data<void>(), a.dtype(), &f, float32, 1);
  return f;
}

complex64_t item_as_complex(const array& a) {
  complex64_t c;
  ostrel::engine::convert(a.data<void>(), a.dtype(), &c, complex64, 1);
  return c;
}

}  // namespace detail

// ---- dtype ----

std::ostream& operator<<(std::ostream& os, const Dtype& t) { return os << ostrel::engine::dtype_name(t); }

}  // namespace mlx::core

namespace ostrel::engine {

const char* dtype_name(Dtype t) {
  switch (t.val) {
    case Dtype::Val::bool_: return "bool";
    case Dtype::Val::uint8: return "uint8";
    case Dtype::Val::uint32: return "uint32";
    case Dtype::Val::int32: return "int32";
    case Dtype::Val::int64: return "int64";
    case Dtype::Val::float16: return "float16";
    case Dtype::Val::bfloat16: return "bfloat16";
    case Dtype::Val::float32: return "float32";
    case Dtype::Val::complex64: return "complex64";
  }
  return "unknown";
}

}  // namespace ostrel::engine

namespace mlx::core {

Dtype::Kind kindof(const Dtype& t) {
  switch (t.val) {
    case Dtype::Val::bool_: return Dtype::Kind::b;
    case Dtype::Val::uint8:
    case Dtype::Val::uint32: return Dtype::Kind::u;
    case Dtype::Val::int32:
    case Dtype::Val::int64: return Dtype::Kind::i;
    case Dtype::Val::float16:
    case Dtype::Val::bfloat16:
    case Dtype::Val::float32: return Dtype::Kind::f;
    case Dtype::Val::complex64: return Dtype::Kind::c;
  }
  return Dtype::Kind::V;
}

bool issubdtype(const Dtype& a, const Dtype& b) { return a == b; }

bool issubdtype(const Dtype& a, const Dtype::Category& c) {
  auto k = kindof(a);
  switch (c) {
    case Dtype::Category::complexfloating: return k == Dtype::Kind::c;
    case Dtype::Category::floating: return k == Dtype::Kind::f;
    case Dtype::Category::inexact: return k == Dtype::Kind::f || k == Dtype::Kind::c;
    case Dtype::Category::signedinteger: return k == Dtype::Kind::i;
    case Dtype::Category::unsignedinteger: return k == Dtype::Kind::u;
    case Dtype::Category::integer: return k == Dtype::Kind::i || k == Dtype::Kind::u;
    case Dtype::Category::number: return k != Dtype::Kind::b;
    case Dtype::Category::generic: return true;
  }
  return false;
}

Dtype promote_types(const Dtype& a, const Dtype& b) {
  if (a == b) {
    return a;
  }
  if (a == bool_) {
    return b;
  }
  if (b == bool_) {
    return a;
  }
  if (a == complex64 || b == complex64) {
    return complex64;
  }
  auto ka = kindof(a);
  auto kb = kindof(b);
  if (ka == Dtype::Kind::f && kb == Dtype::Kind::f) {
    return float32;  // float16 with bfloat16, or either with float32
  }
  if (ka == Dtype::Kind::f) {
    return a;
  }
  if (kb == Dtype::Kind::f) {
    return b;
  }
  // Both integers.
  if (ka == kb) {
    return a.size >= b.size ? a : b;
  }
  const Dtype& u = ka == Dtype::Kind::u ? a : b;
  const Dtype& i = ka == Dtype::Kind::u ? b : a;
  if (i.size > u.size) {
    return i;
  }
  return int64;  // uint32 with int32 (and anything wider) gives int64
}

// ---- devices and streams: everything is the CPU ----

namespace {
Device& current_device() {
  static Device d(Device::cpu, 0);
  return d;
}
}  // namespace

const Device& default_device() { return current_device(); }
void set_default_device(const Device& d) { current_device() = d; }
Stream default_stream(Device d) { return Stream(0, d); }
Stream new_stream(Device d) { return Stream(0, d); }

}  // namespace mlx::core
