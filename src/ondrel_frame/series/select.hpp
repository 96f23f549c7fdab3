#pragma once
// Row-selection kernels shared by the column types. Internal to the series
// module: included by its sources only.
#include <algorithm>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ondrel_frame/series/buffer.hpp"
#include "ondrel_frame/series/series.hpp"
#include "voveve_zida/fault.hpp"

namespace ondrel_frame::series::select {

std::size_t count_true(MaskView m) noexcept;
bool any_true(MaskView m) noexcept;
Mask negate(MaskView m);
// "Some([true, false])" or "None".
void append_mask_debug(std::string& out, const std::optional<Mask>& m);

[[noreturn]] void index_fault(std::size_t len, std::size_t index);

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

// Rows p with mask[p] set and p below the data length, in order. Mask entries
// past the data are ignored; rows past a shorter mask are not selected.
template <class T>
std::vector<T> filter(std::span<const T> data, MaskView mask) {
  const std::size_t m = std::min(mask.size(), data.size());
  const std::uint8_t* f = mask.data();
  std::size_t last = m;  // one past the last selected row
  while (last > 0 && f[last - 1] == 0) --last;
  if (last == 0) return {};
  const std::size_t count = count_true(mask.first(last));
  std::vector<T> out = buffer::zeroed<T>(count);
  T* o = out.data();
  const T* d = data.data();
  // Branch-free compaction: every write before the last selected row lands
  // inside the output, since fewer than `count` rows precede it.
  std::size_t j = 0;
  for (std::size_t p = 0; p + 1 < last; ++p) {
    o[j] = d[p];
    j += f[p] != 0;
  }
  o[j] = d[last - 1];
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
  for (std::size_t k = 0; k < indices.size(); ++k) {
    const std::size_t i = indices[k];
    if (i >= n) index_fault(n, i);
    o[k] = d[i];
  }
  return out;
}

// Rows whose null flag is clear (rows past a shorter mask count as not null).
template <class T>
std::vector<T> keep_valid(std::span<const T> data, MaskView null_flags) {
  const std::size_t n = data.size();
  const std::size_t m = std::min(null_flags.size(), n);
  const std::uint8_t* f = null_flags.data();
  const std::size_t count = n - count_true(null_flags.first(m));
  std::vector<T> out = buffer::zeroed<T>(count);
  if (count == 0) return out;
  T* o = out.data();
  const T* d = data.data();
  // Branch-free as in filter(): stop before the last kept row so that every
  // speculative write lands inside the output.
  std::size_t last = n;
  while (last > 0 && last <= m && f[last - 1] != 0) --last;
  std::size_t j = 0;
  for (std::size_t p = 0; p + 1 < last; ++p) {
    o[j] = d[p];
    j += (p >= m || f[p] == 0);
  }
  o[j] = d[last - 1];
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
