#pragma once
// Row-selection kernels shared by the column types. Internal to the series
// module: included by its sources only.
#include <algorithm>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "base/cancel.hpp"
#include "base/fault.hpp"
#include "ondrel_frame/series/internal/buffer.hpp"
#include "ondrel_frame/series/series.hpp"

namespace ondrel_frame::series::select {

std::size_t count_true(MaskView m) noexcept;
bool any_true(MaskView m) noexcept;
Mask negate(MaskView m);
// "Some([true, false])" or "None".
void append_mask_debug(std::string& out, const std::optional<Mask>& m);

[[noreturn]] void index_fault(std::size_t len, std::size_t index);

// Rows per Ctrl-C check in the gathers: a random gather of a large column
// misses the cache on every row and runs for seconds.
inline constexpr std::size_t kGatherBlock = std::size_t{1} << 16;

struct Range {
  std::size_t begin, end;
};
// Rows [offset, offset + length) cut to n rows; the sum saturates. An offset
// past the end selects nothing rather than failing: a slice is a view request
// and an empty answer is the sound one.
inline Range clip_range(std::size_t offset, std::size_t length, std::size_t n) noexcept {
  const std::size_t begin = std::min(offset, n);
  const std::size_t end = length > n - begin ? n : begin + length;
  return {begin, end};
}

namespace kernel {
// Copies the rows p < n whose flag test holds ((flags[p] != 0) == want_set)
// from src to dst in order, treating each row as `width` opaque bytes
// (1, 2, 4 or 8), and returns how many it copied. `cap` is that count,
// computed by the caller: no store reaches dst + cap * width.
std::size_t compact_scalar(std::size_t width, const void* src, const std::uint8_t* flags, std::size_t n,
                           bool want_set, void* dst, std::size_t cap);
// The vector form; call it only when have_avx2().
std::size_t compact_avx2(std::size_t width, const void* src, const std::uint8_t* flags, std::size_t n,
                         bool want_set, void* dst, std::size_t cap);
bool have_avx2() noexcept;
// Picks the vector form when the processor has it.
std::size_t compact(std::size_t width, const void* src, const std::uint8_t* flags, std::size_t n, bool want_set,
                    void* dst, std::size_t cap);

template <class T>
constexpr bool bytewise = std::is_trivially_copyable_v<T> &&
                          (sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);
}  // namespace kernel

// Rows p with mask[p] set and p below the data length, in order. Mask entries
// past the data are ignored; rows past a shorter mask are not selected.
template <class T>
std::vector<T> filter(std::span<const T> data, MaskView mask) {
  static_assert(kernel::bytewise<T>);
  const std::size_t m = std::min(mask.size(), data.size());
  const std::size_t count = count_true(mask.first(m));
  std::vector<T> out = buffer::zeroed<T>(count);
  if (count == 0) return out;
  kernel::compact(sizeof(T), data.data(), mask.data(), m, true, out.data(), count);
  return out;
}

// data[indices[k]] for every k; the first index at or past the end is an
// internal fault naming the length and that index.
template <class T>
std::vector<T> gather(std::span<const T> data, std::span<const std::size_t> indices) {
  const std::size_t n = data.size();
  std::vector<T> out = buffer::zeroed<T>(indices.size());
  T* o = out.data();
  const T* d = data.data();
  for (std::size_t block = 0; block < indices.size(); block += kGatherBlock) {
    if (block != 0) base::check_cancel();
    const std::size_t end = std::min(indices.size(), block + kGatherBlock);
    for (std::size_t k = block; k < end; ++k) {
      const std::size_t i = indices[k];
      if (i >= n) index_fault(n, i);
      o[k] = d[i];
    }
  }
  return out;
}

// Rows whose null flag is clear (rows past a shorter mask count as not null).
template <class T>
std::vector<T> keep_valid(std::span<const T> data, MaskView null_flags) {
  static_assert(kernel::bytewise<T>);
  const std::size_t n = data.size();
  const std::size_t m = std::min(null_flags.size(), n);
  const std::size_t head = m - count_true(null_flags.first(m));  // kept rows among the first m
  std::vector<T> out = buffer::zeroed<T>(head + (n - m));
  if (out.empty()) return out;
  if (head > 0) kernel::compact(sizeof(T), data.data(), null_flags.data(), m, false, out.data(), head);
  std::copy(data.begin() + static_cast<std::ptrdiff_t>(m), data.end(), out.begin() + static_cast<std::ptrdiff_t>(head));
  return out;
}

// Rows at the given positions; an absent position gives the zero value and a
// null flag. `flags` receives one null flag per result row.
template <class T>
std::vector<T> gather_optional(std::span<const T> data, const std::optional<Mask>& null_mask,
                               std::span<const OptionalIndex> indices, Mask& flags) {
  const std::size_t n = data.size();
  std::vector<T> out = buffer::zeroed<T>(indices.size());
  flags = buffer::zeroed<std::uint8_t>(indices.size());
  for (std::size_t k = 0; k < indices.size(); ++k) {
    if (k % kGatherBlock == kGatherBlock - 1) base::check_cancel();
    if (!indices[k]) {
      flags[k] = 1;
      continue;
    }
    const std::size_t i = *indices[k];
    if (i >= n) index_fault(n, i);
    out[k] = data[i];
    flags[k] = null_mask && i < null_mask->size() && (*null_mask)[i] != 0;
  }
  return out;
}

}  // namespace ondrel_frame::series::select
