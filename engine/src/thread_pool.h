#pragma once

// The one place the engine's threads come from. An op's work is cut into more
// pieces than there are threads; workers and the calling thread claim pieces
// one at a time, and the op is done when its pieces are done. Nobody waits at
// a barrier for a thread that is not running: a worker the machine has
// descheduled simply claims fewer pieces. Idle workers spin briefly, then
// sleep, so a machine doing other things gets its cores back.

#include <atomic>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

namespace ostrel::engine {

class ThreadPool {
 public:
  using RangeFn = void (*)(const void* ctx, int64_t begin, int64_t end);

  // `threads` counts the calling thread: threads - 1 workers are started.
  explicit ThreadPool(int threads);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  int size() const { return size_; }

  // The process's pool, sized by OSTREL_THREADS, else OMP_NUM_THREADS, else
  // the cores this process may run on.
  static ThreadPool& global();

  // Runs fn(begin, end) over [0, n) in `pieces` balanced pieces, on the
  // workers and the calling thread. Returns when all pieces have run and
  // rethrows the first exception a piece threw (pieces not yet started are
  // then skipped). Called from inside a piece, it runs fn(0, n) inline.
  void run(int64_t n, int64_t pieces, RangeFn fn, const void* ctx);

  template <typename F>
  void parallel_for(int64_t n, int64_t grain, F&& fn);

  // True while this thread runs a piece of any pool.
  static bool in_piece();

  // Memory the caller expects its next op to read: row-major arrays whose
  // rows, counted across the sets in order, are dealt to `lanes` lanes as
  // that op's pieces will be. Idle workers fetch the start of their own
  // lane's rows into their caches while the caller does other work; a
  // posted op stops them. A hint only: nothing waits for it, and an
  // address that is no longer mapped is simply not fetched.
  struct ReadAhead {
    static constexpr int kMaxSets = 8;
    struct Set {
      int64_t rows = 0;
      const void* base[3] = {};
      int64_t row_bytes[3] = {};
    };
    Set set[kMaxSets];
    int sets = 0;
    int lanes = 0;
  };
  void read_ahead(const ReadAhead& r);
  // The lanes an op of `n` items in pieces of at least `grain` is dealt to.
  int lanes_for(int64_t n, int64_t grain) const;

  struct Job;
  struct State;

 private:
  int size_;
  std::shared_ptr<State> state_;
};

// Pieces per thread: enough that a thread that stalls holds up only a small
// share of an op.
inline constexpr int64_t kPiecesPerThread = 4;

// Pieces for `n` items of at least `grain` each on a pool of `size` threads.
inline int64_t pieces_for(int64_t n, int64_t grain, int size) {
  grain = grain < 1 ? 1 : grain;
  const int64_t pieces = (n + grain - 1) / grain;
  const int64_t cap = kPiecesPerThread * size;
  return pieces < cap ? pieces : cap;
}

template <typename F>
void ThreadPool::parallel_for(int64_t n, int64_t grain, F&& fn) {
  if (n <= 0) {
    return;
  }
  const int64_t pieces = pieces_for(n, grain, size_);
  if (pieces <= 1 || size_ <= 1 || in_piece()) {
    fn(int64_t{0}, n);
    return;
  }
  using Fn = std::remove_reference_t<F>;
  run(n, pieces,
      [](const void* ctx, int64_t b, int64_t e) { (*static_cast<Fn*>(const_cast<void*>(ctx)))(b, e); },
      static_cast<const void*>(std::addressof(fn)));
}

// The pool's size: threads that may work on one op, the caller included.
int num_threads();

// Decoding runs the same one-row products in the same order every step, and
// the small ops between them leave memory idle. A product calls this with
// what it read (`done`, the set of its first weights naming it); the global
// pool's workers are then pointed at what the product that followed it on
// this thread last time read.
void read_ahead_next(const ThreadPool::ReadAhead& done);
// The same for a product that read `rows` rows of one array, over `items`
// items in pieces of at least `grain`.
void read_ahead_next_rows(const void* base, int64_t row_bytes, int64_t rows, int64_t items, int64_t grain);

// Runs fn(begin, end) over [0, n) in pieces of at least `grain` items on the
// global pool (inline when there is too little work or when called from
// inside a piece).
template <typename F>
void parallel_for(int64_t n, int64_t grain, F&& fn) {
  ThreadPool::global().parallel_for(n, grain, std::forward<F>(fn));
}

}  // namespace ostrel::engine
