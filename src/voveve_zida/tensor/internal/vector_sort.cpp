#include "voveve_zida/tensor/internal/vector_sort.hpp"

#include <algorithm>
#include <atomic>
#include <bit>

#include <immintrin.h>

#include <hwy/contrib/sort/vqsort.h>
#include <hwy/targets.h>

#include "base/cancel.hpp"
#include "base/cpu.hpp"

namespace voveve_zida::tensor::vector_sort {
namespace {

// The sorter owns a scratch buffer sized at construction: one per thread
// saves an allocation per call (sort_axis sorts many short lanes).
const hwy::Sorter& sorter() {
  thread_local const hwy::Sorter s;
  return s;
}

template <class K>
void sort_piece(K* a, std::size_t n) {
  if (n < 2) return;
  // Below SSE4.1 the library may find no vector target to dispatch to, and
  // would abort: the plain sort serves there.
  if (!base::cpu::has_sse41()) {
    std::sort(a, a + n);
    return;
  }
  sorter()(a, n, hwy::SortAscending());
}

// The library sorts a run in one call that cannot be stopped, so a long run
// is first split, quicksort-fashion, into pieces of at most this many keys
// (a fraction of a second each), with the host asked between steps. Runs up
// to this length go straight to the library.
constexpr std::size_t kSortPiece = std::size_t{1} << 24;
// Keys between two questions to the host within one partitioning pass.
constexpr std::size_t kPartitionChunk = std::size_t{1} << 20;

// The median of 63 keys spread evenly over the run: sorted and reversed runs
// split in halves, and a random one nearly so.
template <class K>
K sample_pivot(const K* a, std::size_t n) {
  constexpr std::size_t kSample = 63;
  K sample[kSample];
  for (std::size_t i = 0; i < kSample; ++i) sample[i] = a[i * (n - 1) / (kSample - 1)];
  std::nth_element(sample, sample + kSample / 2, sample + kSample);
  return sample[kSample / 2];
}

// Moves the keys for which goes_left holds to the front, keeping no order,
// and returns their count. The swap runs without a branch on the key, which
// mispredicts on every other random key.
template <class K, class Left>
std::size_t partition(K* a, std::size_t n, Left goes_left) {
  std::size_t j = 0;
  for (std::size_t i0 = 0; i0 < n; i0 += kPartitionChunk) {
    base::check_cancel();
    const std::size_t i1 = std::min(n, i0 + kPartitionChunk);
    for (std::size_t i = i0; i < i1; ++i) {
      const K x = a[i];
      a[i] = a[j];
      a[j] = x;
      j += goes_left(x) ? 1 : 0;
    }
  }
  return j;
}

// Sorts ascending: keys below a pivot, equal to it (in place already) and
// above it are split apart until every part fits a piece. Keys that compare
// equal are interchangeable here (no NaN; the zeros' signs are restored by
// the caller), so the result is the library's sort of the whole run.
template <class K>
void sort_keys(K* a, std::size_t n) {
  // Past this many splits (only on adversarial runs) the rest is sorted whole.
  int splits_left = 2 * std::bit_width(n);
  while (n > kSortPiece && splits_left-- > 0) {
    const K pivot = sample_pivot(a, n);
    const std::size_t below = partition(a, n, [pivot](K x) { return x < pivot; });
    const std::size_t equal = partition(a + below, n - below, [pivot](K x) { return !(pivot < x); });
    K* above = a + below + equal;
    const std::size_t n_above = n - below - equal;
    // The smaller part first, by recursion; the larger one by the loop.
    if (below < n_above) {
      sort_keys(a, below);
      a = above;
      n = n_above;
    } else {
      sort_keys(above, n_above);
      n = below;
    }
  }
  base::check_cancel();
  sort_piece(a, n);
}

}  // namespace

void sort(double* a, std::size_t n) { sort_keys(a, n); }
void sort(float* a, std::size_t n) { sort_keys(a, n); }
void sort(std::int64_t* a, std::size_t n) {
  if (n >= kThroughDoublesMin && through_doubles()) {
    const std::size_t done = to_doubles(a, n, a);
    if (done == n) {
      sort_as_doubles(a, n);
      return;
    }
    from_doubles(a, done);
  }
  sort_ints(a, n);
}
void sort(std::int32_t* a, std::size_t n) { sort_keys(a, n); }

// ---- 64-bit integers through doubles ----

namespace {
// The library's answer costs a few processor queries, which trap to the
// hypervisor on virtual machines: tens of microseconds a sort. Kept here and
// dropped whenever force_path changes the targets (-1: not asked yet).
std::atomic<int> wide_targets{-1};
}  // namespace

bool through_doubles() noexcept {
  int wide = wide_targets.load(std::memory_order_relaxed);
  if (wide < 0) {
    wide = base::cpu::has_sse41() && (hwy::SupportedTargets() & (HWY_AVX3 | HWY_AVX3_DL)) != 0;
    wide_targets.store(wide, std::memory_order_relaxed);
  }
  return wide != 0;
}

namespace {
constexpr std::int64_t kExactMax = std::int64_t{1} << 53;
using DoubleAlias [[gnu::may_alias]] = double;
using IntAlias [[gnu::may_alias]] = std::int64_t;
}  // namespace

[[gnu::target("avx512f,avx512dq")]] std::size_t to_doubles(const std::int64_t* src, std::size_t n,
                                                            std::int64_t* dst) noexcept {
  const IntAlias* from = src;
  IntAlias* to = dst;
  const __m512i offset = _mm512_set1_epi64(kExactMax);
  const __m512i span = _mm512_set1_epi64(2 * kExactMax);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m512i v = _mm512_loadu_si512(from + i);
    // x + 2^53 as an unsigned number lies in [0, 2^54] exactly when |x| <= 2^53,
    // and the addition cannot wrap into that range from outside it.
    if (_mm512_cmpgt_epu64_mask(_mm512_add_epi64(v, offset), span) != 0) break;
    _mm512_storeu_si512(to + i, _mm512_castpd_si512(_mm512_cvtepi64_pd(v)));
  }
  for (; i < n; ++i) {
    const std::int64_t x = from[i];
    if (x < -kExactMax || x > kExactMax) return i;
    to[i] = std::bit_cast<std::int64_t>(static_cast<double>(x));
  }
  return n;
}

[[gnu::target("avx512f,avx512dq")]] void from_doubles(std::int64_t* a, std::size_t n) noexcept {
  IntAlias* k = a;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8)
    _mm512_storeu_si512(k + i, _mm512_cvttpd_epi64(_mm512_castsi512_pd(_mm512_loadu_si512(k + i))));
  for (; i < n; ++i) k[i] = static_cast<std::int64_t>(std::bit_cast<double>(k[i]));
}

void sort_as_doubles(std::int64_t* a, std::size_t n) {
  sort_keys(reinterpret_cast<DoubleAlias*>(a), n);
  from_doubles(a, n);
}

void sort_ints(std::int64_t* a, std::size_t n) { sort_keys(a, n); }

namespace {
bool set_targets(Path p) noexcept {
  hwy::SetSupportedTargetsForTest(0);
  std::int64_t want = 0;
  switch (p) {
    case Path::Auto: return true;
    case Path::Sse4: want = HWY_SSE4; break;
    case Path::Avx2: want = HWY_AVX2; break;
    case Path::Avx512: want = HWY_AVX3; break;
  }
  if ((hwy::SupportedTargets() & want) == 0) return false;
  hwy::SetSupportedTargetsForTest(want);
  return true;
}
}  // namespace

bool force_path(Path p) noexcept {
  const bool done = set_targets(p);
  wide_targets.store(-1, std::memory_order_relaxed);
  return done;
}

}  // namespace voveve_zida::tensor::vector_sort
