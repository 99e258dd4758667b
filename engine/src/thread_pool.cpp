#include "thread_pool.h"

#include <pthread.h>
#include <sched.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace ostrel::engine {

namespace {

thread_local bool t_in_piece = false;

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#else
  std::this_thread::yield();
#endif
}

// How long an idle worker looks for new work before it sleeps, and how long
// a caller spins for its last pieces before it sleeps. Ops of a model's
// forward pass follow each other within microseconds, so a short spin saves
// the wake-up; sleeping soon after leaves an idle core, onto which the
// scheduler moves a thread of ours that lost its core to another program.
constexpr auto kWorkerSpin = std::chrono::microseconds(50);
constexpr auto kCallerSpin = std::chrono::microseconds(20);
// What a worker reads ahead of an op at most: the start of its lane, within
// what its own cache holds beside the op's other data.
constexpr int64_t kAheadBytes = int64_t{512} << 10;

// Spins until pred() holds or `budget` has passed; true when it held.
template <typename Pred>
bool spin_for(std::chrono::microseconds budget, Pred pred) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 1;; ++i) {
    if (pred()) {
      return true;
    }
    cpu_relax();
    if ((i & 63) == 0 && std::chrono::steady_clock::now() - start > budget) {
      return pred();
    }
  }
}

int parse_count(const char* s) {
  if (s == nullptr || *s == '\0') {
    return 0;
  }
  char* end = nullptr;
  long v = std::strtol(s, &end, 10);
  // OMP_NUM_THREADS may be a list ("8,4"): its first entry is the outer level.
  if (end == s || (*end != '\0' && *end != ',') || v < 1) {
    return 0;
  }
  return static_cast<int>(std::min<long>(v, 1024));
}

int default_size() {
  if (int n = parse_count(std::getenv("OSTREL_THREADS"))) {
    return n;
  }
  if (int n = parse_count(std::getenv("OMP_NUM_THREADS"))) {
    return n;
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) {
      return n;
    }
  }
  unsigned h = std::thread::hardware_concurrency();
  return h > 0 ? static_cast<int>(h) : 1;
}

}  // namespace

struct ThreadPool::Job {
  // Pieces are dealt out in contiguous runs, one lane per thread, so a thread
  // claims its own pieces from a counter no other thread touches, and a
  // region costs a handful of cache-line transfers rather than one per piece
  // (a transfer between cores takes a quarter of a microsecond on some
  // machines). A thread that has run out takes pieces from other lanes, so a
  // thread that is not running holds up nothing.
  static constexpr int kMaxLanes = 32;
  struct alignas(64) Lane {
    std::atomic<int64_t> next;
    int64_t end;
  };
  RangeFn fn = nullptr;
  const void* ctx = nullptr;
  int64_t n = 0;
  int64_t pieces = 0;
  int lanes = 1;
  std::atomic<bool> failed{false};
  std::mutex error_mu;
  std::exception_ptr error;
  Lane lane[kMaxLanes];

  static int lanes_of(int64_t pieces, int threads) {
    return static_cast<int>(std::min<int64_t>({pieces, threads, kMaxLanes}));
  }
  // Worker `self` starts in the lane after the caller's, and so on round.
  static int own_lane(int self, int lanes) { return (self + 1) % lanes; }

  void deal(int threads) {
    lanes = lanes_of(pieces, threads);
    for (int k = 0; k < lanes; ++k) {
      lane[k].next.store(pieces * k / lanes, std::memory_order_relaxed);
      lane[k].end = pieces * (k + 1) / lanes;
    }
  }

  // A piece not yet claimed, looking in lane `at` first and moving `at` to
  // where it found one; -1 once every piece is claimed.
  int64_t claim(int& at) {
    for (int k = 0; k < lanes; ++k) {
      Lane& l = lane[at];
      if (l.next.load(std::memory_order_relaxed) < l.end) {
        const int64_t p = l.next.fetch_add(1, std::memory_order_relaxed);
        if (p < l.end) {
          return p;
        }
      }
      at = at + 1 == lanes ? 0 : at + 1;
    }
    return -1;
  }

  void range(int64_t p, int64_t& b, int64_t& e) const {
    const int64_t q = n / pieces, r = n % pieces;
    b = p * q + std::min(p, r);
    e = b + q + (p < r ? 1 : 0);
  }
};

struct ThreadPool::State {
  // Posted jobs live in slots, so posting and joining take no lock. A job is
  // known by its ticket, unique for the pool's life. A worker joins a job by
  // writing its ticket in its own presence word and then finding the ticket
  // still posted; the caller, once every piece is claimed, withdraws the
  // ticket and waits for the presence words that hold it. Either the worker
  // sees the withdrawal or the caller sees the worker (both sides store, then
  // load, in one total order), so every piece has run when the caller
  // returns and nobody touches the job again. Callers that find every slot
  // taken run their op alone.
  static constexpr int kSlots = 16;
  struct alignas(64) Slot {
    std::atomic<uint64_t> ticket{0};  // the posted job's, 0 when none
    std::atomic<Job*> job{nullptr};
    std::atomic<uint32_t> owned{0};
    uint64_t seq = 0;  // touched by the owner only
  };
  struct alignas(64) Presence {
    std::atomic<uint64_t> in{0};  // ticket of the job this worker is in
  };
  Slot slots[kSlots];
  std::unique_ptr<Presence[]> presence;
  int n_presence = 0;
  alignas(64) std::atomic<uint32_t> posted{0};  // bumped to wake sleeping workers
  std::atomic<int> sleepers{0};
  alignas(64) std::atomic<uint32_t> finished{0};  // bumped when a worker leaves a job while a caller sleeps
  std::atomic<int> waiters{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;

  // Claims and runs pieces of `j`, from lane `at` on, until none is left.
  static void work(Job& j, int at) {
    const bool outer = t_in_piece;
    t_in_piece = true;
    for (;;) {
      const int64_t p = j.claim(at);
      if (p < 0) {
        break;
      }
      if (!j.failed.load(std::memory_order_relaxed)) {
        int64_t b, e;
        j.range(p, b, e);
        try {
          j.fn(j.ctx, b, e);
        } catch (...) {
          std::lock_guard<std::mutex> lock(j.error_mu);
          if (!j.error) {
            j.error = std::current_exception();
          }
          j.failed.store(true, std::memory_order_relaxed);
        }
      }
    }
    t_in_piece = outer;
  }

  // Runs pieces of every job posted since `seen` (the tickets this worker
  // has joined, per slot) as worker `self`; true when it joined any. A job
  // stays posted until its caller has finished, and is joined only once.
  bool help(int self, uint64_t (&seen)[kSlots]) {
    bool joined = false;
    Presence& me = presence[self];
    for (int i = 0; i < kSlots; ++i) {
      Slot& slot = slots[i];
      const uint64_t t = slot.ticket.load(std::memory_order_acquire);
      if (t == 0 || t == seen[i]) {
        continue;
      }
      seen[i] = t;
      me.in.store(t, std::memory_order_seq_cst);
      if (slot.ticket.load(std::memory_order_seq_cst) == t) {
        Job& j = *slot.job.load(std::memory_order_relaxed);
        work(j, Job::own_lane(self, j.lanes));
        joined = true;
      }
      me.in.store(0, std::memory_order_seq_cst);
      if (waiters.load(std::memory_order_seq_cst) > 0) {
        finished.fetch_add(1, std::memory_order_seq_cst);
        finished.notify_all();
      }
    }
    return joined;
  }

  bool pending(const uint64_t (&seen)[kSlots]) const {
    for (int i = 0; i < kSlots; ++i) {
      const uint64_t t = slots[i].ticket.load(std::memory_order_seq_cst);
      if (t != 0 && t != seen[i]) {
        return true;
      }
    }
    return false;
  }

  // Idle workers watch the slots themselves, so a post reaches them in one
  // cache-line transfer; `posted` only wakes the ones that went to sleep.
  void worker_loop(int self) {
    uint64_t seen[kSlots] = {};
    uint64_t ahead_seen = 0;
    for (;;) {
      if (stop.load(std::memory_order_acquire)) {
        return;
      }
      if (help(self, seen)) {
        continue;
      }
      auto ahead_new = [&] { return ahead_seq.load(std::memory_order_relaxed) != ahead_seen; };
      if (spin_for(kWorkerSpin,
                   [&] { return pending(seen) || ahead_new() || stop.load(std::memory_order_relaxed); })) {
        if (!pending(seen) && ahead_new()) {
          fetch_ahead(self, seen, ahead_seen);
        }
        continue;
      }
      sleepers.fetch_add(1, std::memory_order_seq_cst);
      const uint32_t p = posted.load(std::memory_order_seq_cst);
      if (!pending(seen) && !stop.load(std::memory_order_seq_cst)) {
        posted.wait(p, std::memory_order_seq_cst);
      }
      sleepers.fetch_sub(1, std::memory_order_relaxed);
    }
  }

  // The latest read-ahead; `ahead_seq` counts them, so a worker takes each
  // once (a copy, under a lock no caller waits on).
  std::mutex ahead_mu;
  ReadAhead ahead;
  alignas(64) std::atomic<uint64_t> ahead_seq{0};

  // Fetches the start of this worker's lane of the latest read-ahead, until
  // a job is posted.
  void fetch_ahead(int self, const uint64_t (&seen)[kSlots], uint64_t& ahead_seen) {
    ReadAhead r;
    {
      std::unique_lock<std::mutex> lock(ahead_mu, std::try_to_lock);
      if (!lock.owns_lock()) {
        return;
      }
      ahead_seen = ahead_seq.load(std::memory_order_relaxed);
      r = ahead;
    }
    if (r.lanes < 2) {
      return;
    }
    const int lane = Job::own_lane(self, r.lanes);
    int64_t total = 0;
    for (int s = 0; s < r.sets; ++s) {
      total += r.set[s].rows;
    }
    const int64_t lo = total * lane / r.lanes, hi = total * (lane + 1) / r.lanes;
    int64_t budget = kAheadBytes;
    int64_t first = 0;
    for (int s = 0; s < r.sets && budget > 0; first += r.set[s].rows, ++s) {
      const ReadAhead::Set& set = r.set[s];
      const int64_t b = std::max(lo, first) - first, e = std::min(hi, first + set.rows) - first;
      for (int a = 0; a < 3 && b < e; ++a) {
        if (set.base[a] == nullptr) {
          continue;
        }
        const char* p = static_cast<const char*>(set.base[a]) + b * set.row_bytes[a];
        const int64_t bytes = std::min((e - b) * set.row_bytes[a], budget);
        budget -= bytes;
        for (int64_t off = 0; off < bytes; off += 64) {
#if defined(__x86_64__) || defined(__i386__)
          _mm_prefetch(p + off, _MM_HINT_T0);
#else
          __builtin_prefetch(p + off);
#endif
          if ((off & 4095) == 4032 && pending(seen)) {
            return;
          }
        }
      }
    }
  }

  // Posts `j` in a free slot; returns the slot, or -1 when every slot is taken.
  int post(Job* j) {
    for (int i = 0; i < kSlots; ++i) {
      Slot& slot = slots[i];
      uint32_t free_word = 0;
      if (slot.owned.load(std::memory_order_relaxed) == 0 &&
          slot.owned.compare_exchange_strong(free_word, 1, std::memory_order_acquire)) {
        slot.job.store(j, std::memory_order_relaxed);
        slot.ticket.store(++slot.seq * kSlots + static_cast<uint64_t>(i) + 1, std::memory_order_seq_cst);
        if (sleepers.load(std::memory_order_seq_cst) > 0) {
          posted.fetch_add(1, std::memory_order_seq_cst);
          posted.notify_all();
        }
        return i;
      }
    }
    return -1;
  }

  // Withdraws the job of a slot whose pieces are all claimed and returns once
  // no worker is in it; the slot is then free.
  void join(int slot_index) {
    Slot& slot = slots[slot_index];
    const uint64_t t = slot.ticket.load(std::memory_order_relaxed);
    slot.ticket.store(0, std::memory_order_seq_cst);
    auto done = [&] {
      for (int w = 0; w < n_presence; ++w) {
        if (presence[w].in.load(std::memory_order_seq_cst) == t) {
          return false;
        }
      }
      return true;
    };
    if (!spin_for(kCallerSpin, done)) {
      waiters.fetch_add(1, std::memory_order_seq_cst);
      for (;;) {
        const uint32_t e = finished.load(std::memory_order_seq_cst);
        if (done()) {
          break;
        }
        finished.wait(e, std::memory_order_seq_cst);
      }
      waiters.fetch_sub(1, std::memory_order_relaxed);
    }
    slot.owned.store(0, std::memory_order_release);
  }

  // Starts workers until there are `count`; false when a start failed (no
  // thread or memory to be had), the pool then works with those it has.
  bool start_workers(int count) noexcept {
    try {
      if (n_presence < count) {
        presence = std::make_unique<Presence[]>(static_cast<size_t>(count));
        n_presence = count;
      }
      workers.reserve(static_cast<size_t>(count));
      while (static_cast<int>(workers.size()) < count) {
        const int self = static_cast<int>(workers.size());
        workers.emplace_back([this, self] { worker_loop(self); });
      }
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }

  void stop_workers() {
    stop.store(true, std::memory_order_release);
    posted.fetch_add(1, std::memory_order_seq_cst);
    posted.notify_all();
    for (auto& t : workers) {
      t.join();
    }
    workers.clear();
    stop.store(false, std::memory_order_release);
  }

};

ThreadPool::ThreadPool(int threads) : size_(std::max(1, threads)), state_(std::make_shared<State>()) {
  State& s = *state_;
  if (!s.start_workers(size_ - 1)) {
    // A start failed: the process is at its limit of threads or address
    // space, and the workers hold what was left. Half of them leave room for
    // the work itself and for threads started elsewhere.
    const int keep = static_cast<int>(s.workers.size()) / 2;
    s.stop_workers();
    s.start_workers(keep);
  }
  size_ = static_cast<int>(s.workers.size()) + 1;
}

ThreadPool::~ThreadPool() { state_->stop_workers(); }

bool ThreadPool::in_piece() { return t_in_piece; }

void ThreadPool::run(int64_t n, int64_t pieces, RangeFn fn, const void* ctx) {
  if (n <= 0) {
    return;
  }
  pieces = std::clamp<int64_t>(pieces, 1, n);
  if (pieces == 1 || size_ == 1 || t_in_piece) {
    fn(ctx, 0, n);
    return;
  }
  Job j;
  j.fn = fn;
  j.ctx = ctx;
  j.n = n;
  j.pieces = pieces;
  j.deal(size_);
  State& s = *state_;
  const int slot = s.post(&j);
  State::work(j, 0);
  if (slot >= 0) {
    s.join(slot);
  }
  if (j.error) {
    std::rethrow_exception(j.error);
  }
}

namespace {

std::atomic<ThreadPool*> g_pool{nullptr};
std::mutex* g_pool_mu = new std::mutex;
int g_child_size = 0;

// A forked child has none of the parent's workers: it builds a pool of its
// own on first use (the parent's is left alone; its memory simply stays).
void forget_pool_in_child() {
  ThreadPool* p = g_pool.load(std::memory_order_relaxed);
  g_child_size = p != nullptr ? p->size() : 0;
  g_pool.store(nullptr, std::memory_order_relaxed);
  g_pool_mu = new std::mutex;
}

}  // namespace

ThreadPool& ThreadPool::global() {
  ThreadPool* p = g_pool.load(std::memory_order_acquire);
  if (p != nullptr) {
    return *p;
  }
  std::lock_guard<std::mutex> lock(*g_pool_mu);
  p = g_pool.load(std::memory_order_acquire);
  if (p == nullptr) {
    static const bool registered = (pthread_atfork(nullptr, nullptr, forget_pool_in_child), true);
    (void)registered;
    // Never destroyed: arrays in static objects may still compute at exit.
    p = new ThreadPool(g_child_size > 0 ? g_child_size : default_size());
    g_pool.store(p, std::memory_order_release);
  }
  return *p;
}

int num_threads() { return ThreadPool::global().size(); }

void ThreadPool::read_ahead(const ReadAhead& r) {
  State& s = *state_;
  std::unique_lock<std::mutex> lock(s.ahead_mu, std::try_to_lock);
  if (lock.owns_lock()) {
    s.ahead = r;
    s.ahead_seq.fetch_add(1, std::memory_order_relaxed);
  }
}

void read_ahead_next(const ThreadPool::ReadAhead& done) {
  struct Sequence {
    std::unordered_map<const void*, ThreadPool::ReadAhead> next;
    const void* last = nullptr;
  };
  thread_local Sequence seq;
  const void* key = done.set[0].base[0];
  if (seq.last != nullptr) {
    if (seq.next.size() >= 4096) {
      seq.next.clear();
    }
    seq.next.insert_or_assign(seq.last, done);
  }
  seq.last = key;
  const auto it = seq.next.find(key);
  if (it != seq.next.end()) {
    ThreadPool::global().read_ahead(it->second);
  }
}

void read_ahead_next_rows(const void* base, int64_t row_bytes, int64_t rows, int64_t items, int64_t grain) {
  ThreadPool::ReadAhead done;
  done.sets = 1;
  done.lanes = ThreadPool::global().lanes_for(items, grain);
  done.set[0].rows = rows;
  done.set[0].base[0] = base;
  done.set[0].row_bytes[0] = row_bytes;
  read_ahead_next(done);
}

int ThreadPool::lanes_for(int64_t n, int64_t grain) const {
  const int64_t pieces = pieces_for(n, grain, size_);
  return pieces <= 1 || size_ <= 1 ? 1 : Job::lanes_of(pieces, size_);
}

}  // namespace ostrel::engine
