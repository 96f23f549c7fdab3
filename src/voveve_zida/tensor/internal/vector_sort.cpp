#include "voveve_zida/tensor/internal/vector_sort.hpp"

#include <algorithm>

#include <hwy/contrib/sort/vqsort.h>
#include <hwy/targets.h>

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
void sort_keys(K* a, std::size_t n) {
  if (n < 2) return;
  // Below SSE4.1 the library may find no vector target to dispatch to, and
  // would abort: the plain sort serves there.
  if (!base::cpu::has_sse41()) {
    std::sort(a, a + n);
    return;
  }
  sorter()(a, n, hwy::SortAscending());
}

}  // namespace

void sort(double* a, std::size_t n) { sort_keys(a, n); }
void sort(float* a, std::size_t n) { sort_keys(a, n); }
void sort(std::int64_t* a, std::size_t n) { sort_keys(a, n); }
void sort(std::int32_t* a, std::size_t n) { sort_keys(a, n); }

bool force_path(Path p) noexcept {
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

}  // namespace voveve_zida::tensor::vector_sort
