#pragma once
// Stopping a long call from outside (Ctrl-C). Libraries call check_cancel() at
// coarse points of their long loops (per tree, per boosting round, per block
// of solver iterations, per batch of rows), never per element; the host
// installs the test behind it. A cancelled call throws Cancelled, which
// unwinds through the library's ordinary error path like any other failure.
#include <cstddef>
#include <cstdint>
#include <exception>

namespace base {

class Cancelled : public std::exception {
 public:
  const char* what() const noexcept override { return "the call was interrupted"; }
};

// The host's test: true when the running call should stop. It is called on
// whichever thread reaches a check and must itself decide whether that thread
// can answer (a worker thread simply answers false).
using CancelHook = bool (*)() noexcept;

// Installs the test (nullptr: no call is ever cancelled, the default).
void set_cancel_hook(CancelHook hook) noexcept;

namespace detail {
extern CancelHook cancel_hook;
[[noreturn]] void throw_cancelled();
}  // namespace detail

// True when the host asks the running call to stop, for code that must not
// throw at the place of the test (a callback of a C library); the caller then
// throws Cancelled itself. The host answers true once per request.
inline bool cancel_requested() noexcept { return detail::cancel_hook && detail::cancel_hook(); }

// Throws Cancelled when the host asks the running call to stop. Cheap enough
// to call every few microseconds of work: one load and, with a host, one call.
inline void check_cancel() {
  if (cancel_requested()) detail::throw_cancelled();
}

// For loops whose steps are tiny (a row, a pair): counts the work done and
// checks once per `stride` units, so the test stays off the per-element path.
class CancelCounter {
 public:
  explicit CancelCounter(std::uint64_t stride = std::uint64_t{1} << 16) noexcept : stride_(stride) {}
  void add(std::uint64_t work = 1) {
    done_ += work;
    if (done_ >= stride_) {
      done_ = 0;
      check_cancel();
    }
  }

 private:
  std::uint64_t stride_;
  std::uint64_t done_ = 0;
};

// Runs f(i0, i1) over [0, n) in consecutive runs of `run` items, asking the
// host between runs: one pass over tens of millions of items (a copy, a
// scaling, a reduction) takes a good part of a second on a busy machine. The
// runs follow each other, so the order of the work is that of one loop.
template <class F>
void in_runs(std::size_t n, std::size_t run, F&& f) {
  for (std::size_t i0 = 0; i0 < n; i0 += run) {
    if (i0 != 0) check_cancel();
    f(i0, n - i0 < run ? n : i0 + run);
  }
}

}  // namespace base
