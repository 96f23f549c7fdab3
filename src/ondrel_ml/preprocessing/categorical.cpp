/*
 * Learns the distinct rounded values of each input column and replaces a cell by something derived
 * from its value's position in that list: the position itself, an indicator, binary digits or a
 * smoothed target mean. Each fit goes through learn, and each transform goes through indices,
 * which checks the input and builds one Lookup per column. Positions link the two halves, so
 * category lists, block widths and encodings must come from the same fit. The fits store their
 * members only after all computing is done, so an error or a cancel leaves an earlier fit in
 * place.
 */
#include "ondrel_ml/preprocessing/categorical.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "base/cancel.hpp"
#include "base/memory.hpp"
#include "base/sort.hpp"
#include "ondrel_ml/error.hpp"
#include "ondrel_ml/internal/checks.hpp"
#include "voveve_zida/tensor/buffer.hpp"

namespace ondrel_ml::preprocessing::categorical {

namespace {

// Halves go up, toward positive infinity: 2.5 becomes 3 and -2.5 becomes -2, where std::round
// would give -3. Fit and transform must share this rounding, or a learned value would not be found
// again.
double rounded(double v) noexcept { return std::floor(v + 0.5); }

// Rounded values are whole numbers, so two finite ones within 1e-9 of each
// other are equal: the tolerance test is an exact comparison, and a sorted
// search finds the first (the only) match. Non-finite values match nothing.
// A column whose finite categories span few integers is looked up in a table
// indexed by r - lo instead, with the same results.
constexpr double kTableSpan = 1 << 20;

// Finds a value's position in one ascending category list. It keeps a pointer to the list, which
// must outlive it unchanged. For the list {3, 5, 9}, lo is 3 and the table has 7 entries, with 1,
// 2 and 3 at offsets 0, 2 and 6; a cell of 5.2 rounds to 5, reads 2 at offset 2 and gives position
// 1, while a cell of 4 reads 0 and is unknown.
struct Lookup {
  const std::vector<double>* cats = nullptr;
  double lo = 0.0, hi = -1.0;
  std::vector<std::uint32_t> table;  // position + 1, 0 for no category

  explicit Lookup(const std::vector<double>& c) : cats(&c) {
    // Infinities and NaN stand only at the ends of an ascending list, so the first and last finite
    // entries enclose an unbroken finite run.
    const auto first = std::find_if(c.begin(), c.end(), [](double v) { return std::isfinite(v); });
    if (first == c.end()) return;
    const auto last = std::find_if(c.rbegin(), c.rend(), [](double v) { return std::isfinite(v); });
    // Returning here leaves the table empty, which sends lookups to the binary search. The size
    // limit keeps position + 1 within 32 bits.
    if (*last - *first >= kTableSpan || c.size() >= 0xFFFFFFFFu) return;
    lo = *first;
    hi = *last;
    table.assign(static_cast<std::size_t>(hi - lo) + 1, 0);
    for (std::size_t k = static_cast<std::size_t>(first - c.begin()); k < c.size() && std::isfinite(c[k]); ++k)
      table[static_cast<std::size_t>(c[k] - lo)] = static_cast<std::uint32_t>(k + 1);
  }

  std::size_t operator()(double v) const noexcept {
    const double r = rounded(v);
    if (!std::isfinite(r)) return kUnknown;
    if (!table.empty()) {
      // Must come before the conversion to an offset, which would otherwise fall outside the
      // table.
      if (r < lo || r > hi) return kUnknown;
      const std::uint32_t k = table[static_cast<std::size_t>(r - lo)];
      return k == 0 ? kUnknown : k - 1;
    }
    // A leading -infinity compares below r, while +infinity and NaN at the end compare false, so
    // the list stays correctly partitioned even with such entries.
    const auto it = std::partition_point(cats->begin(), cats->end(), [&](double c) { return c < r; });
    return it != cats->end() && *it == r ? static_cast<std::size_t>(it - cats->begin()) : kUnknown;
  }
};

// The categories of every column. One row-wise pass finds each column's
// range of finite rounded values; a narrow range is filled through a
// presence table, a wide one by sorted insertion.
Categories learn(const Tensor<double>& x) {
  internal::require_samples(x);
  const std::size_t n = x.shape()[0], p = x.shape()[1];
  const double* in = x.raw();
  // A column without a finite value keeps lo above hi, and the tests below then give it neither a
  // table nor an insertion pass.
  std::vector<double> lo(p, std::numeric_limits<double>::infinity()), hi(p, -std::numeric_limits<double>::infinity());
  std::vector<std::vector<double>> apart(p);
  base::CancelCounter cancel;
  for (std::size_t i = 0; i < n; ++i) {
    cancel.add(p + 1);
    for (std::size_t j = 0; j < p; ++j) {
      const double r = rounded(in[i * p + j]);
      if (!std::isfinite(r)) {
        apart[j].push_back(r);
        continue;
      }
      lo[j] = r < lo[j] ? r : lo[j];
      hi[j] = r > hi[j] ? r : hi[j];
    }
  }
  // presence tables of the narrow columns, filled in one more row-wise pass
  std::vector<std::vector<unsigned char>> seen(p);
  // The span limit caps one column's table at 2^20 one-byte entries.
  for (std::size_t j = 0; j < p; ++j)
    if (lo[j] <= hi[j] && hi[j] - lo[j] < kTableSpan) seen[j].assign(static_cast<std::size_t>(hi[j] - lo[j]) + 1, 0);
  for (std::size_t i = 0; i < n; ++i) {
    cancel.add(p + 1);
    for (std::size_t j = 0; j < p; ++j) {
      if (seen[j].empty()) continue;
      const double r = rounded(in[i * p + j]);
      if (std::isfinite(r)) seen[j][static_cast<std::size_t>(r - lo[j])] = 1;
    }
  }
  Categories out(p);
  for (std::size_t j = 0; j < p; ++j) {
    std::vector<double> finite;
    if (!seen[j].empty()) {
      for (std::size_t t = 0; t < seen[j].size(); ++t)
        if (seen[j][t]) finite.push_back(lo[j] + static_cast<double>(t));
    } else if (lo[j] <= hi[j]) {
      // Values are kept sorted and distinct as they arrive, so memory follows the number of
      // distinct values and not the span: a column of 0 and 1e12 keeps two entries.
      for (std::size_t i = 0; i < n; ++i) {
        cancel.add(finite.size() + 1);  // an insertion may move every value kept so far
        const double r = rounded(in[i * p + j]);
        if (!std::isfinite(r)) continue;
        const auto it = std::lower_bound(finite.begin(), finite.end(), r);
        if (it == finite.end() || *it != r) finite.insert(it, r);
      }
    }
    if (apart[j].empty()) {
      out[j] = std::move(finite);
      continue;
    }
    // Only a column with NaN or infinite cells needs this sort, as its finite values are ascending
    // already. The cells 2, NaN, 1, NaN end as {1, 2, NaN, NaN}.
    finite.insert(finite.end(), apart[j].begin(), apart[j].end());
    out[j].reserve(finite.size());
    for (std::size_t t : base::sort::stable_order(finite, true)) out[j].push_back(finite[t]);
  }
  return out;
}

// The checks of every transform, then the category index of every cell [n, p].
std::vector<std::size_t> indices(const Categories* cats, const Tensor<double>& x) {
  // An unfitted encoder passes a null cats, so this check precedes the first dereference. The
  // width check then ensures that look[j] exists for every column of x.
  internal::require_fitted(cats != nullptr);
  internal::require_samples(x);
  internal::require_width(x, cats->size());
  const std::size_t n = x.shape()[0], p = x.shape()[1];
  std::vector<Lookup> look;
  look.reserve(p);
  for (const auto& c : *cats) look.emplace_back(c);
  std::vector<std::size_t> out(n * p);
  const double* in = x.raw();
  base::CancelCounter cancel;
  for (std::size_t i = 0; i < n; ++i) {
    cancel.add(p + 1);
    for (std::size_t j = 0; j < p; ++j) out[i * p + j] = look[j](in[i * p + j]);
  }
  return out;
}

Tensor<double> make(std::vector<double> data, std::size_t n, std::size_t w) {
  return base::error::rewrap<MlError>([&] { return Tensor<double>::from_vec(std::move(data), {n, w}); });
}

// Block starts of the output columns: widths summed in column order.
std::vector<std::size_t> starts(const std::vector<std::size_t>& widths, std::size_t& total) {
  // Widths {3, 1, 2} give starts {0, 3, 4} and a total of 6.
  std::vector<std::size_t> out(widths.size());
  total = 0;
  for (std::size_t j = 0; j < widths.size(); ++j) {
    out[j] = total;
    total += widths[j];
  }
  return out;
}

}  // namespace

}  // namespace ondrel_ml::preprocessing::categorical

namespace ondrel_ml::preprocessing {

using categorical::kUnknown;
using voveve_zida::Tensor;

void ordinal_encoder::OrdinalEncoder::fit(const Tensor<double>& x) { categories_ = categorical::learn(x); }

Tensor<double> ordinal_encoder::OrdinalEncoder::transform(const Tensor<double>& x) const {
  const std::vector<std::size_t> idx = categorical::indices(categories_ ? &*categories_ : nullptr, x);
  std::vector<double> out(idx.size());
  for (std::size_t t = 0; t < idx.size(); ++t)
    out[t] = idx[t] == kUnknown ? unknown_value_ : static_cast<double>(idx[t]);
  return categorical::make(std::move(out), x.shape()[0], x.shape()[1]);
}

void onehot::OneHotEncoder::fit(const Tensor<double>& x) { categories_ = categorical::learn(x); }

Tensor<double> onehot::OneHotEncoder::transform(const Tensor<double>& x) const {
  const std::vector<std::size_t> idx = categorical::indices(categories_ ? &*categories_ : nullptr, x);
  const std::size_t n = x.shape()[0], p = x.shape()[1];
  std::vector<std::size_t> widths(p);
  // The width also counts categories learned from NaN or infinite cells, whose columns stay 0
  // because no cell matches them. With categories {1, 4, NaN}, a cell of 4 gives 0, 1, 0 and a NaN
  // cell gives 0, 0, 0.
  for (std::size_t j = 0; j < p; ++j) widths[j] = (*categories_)[j].size();
  std::size_t w = 0;
  const std::vector<std::size_t> start = categorical::starts(widths, w);
  // Row by row: each row is zeroed and its ones set while it is in cache,
  // so the output is written once instead of zero-filled whole first; huge
  // pages spare most of the page faults of a large output.
  const std::size_t cells =
      w != 0 && n > std::numeric_limits<std::size_t>::max() / w ? std::numeric_limits<std::size_t>::max() : n * w;
  // The count above is capped at the largest size_t, so a product that overflows cannot wrap round
  // to a small reservation.
  std::vector<double> out = voveve_zida::tensor::buffer::reserved<double>(cells);
  base::CancelCounter cancel;
  for (std::size_t i = 0; i < n; ++i) {
    cancel.add(w + p + 1);
    // The resize appends the row as zeros. The row pointer is taken afterwards, since growing a
    // vector may move its data.
    out.resize(out.size() + w);
    double* row = out.data() + i * w;
    for (std::size_t j = 0; j < p; ++j)
      if (idx[i * p + j] != kUnknown) row[start[j] + idx[i * p + j]] = 1.0;
  }
  return categorical::make(std::move(out), n, w);
}

void binary_encoder::BinaryEncoder::fit(const Tensor<double>& x) {
  categorical::Categories cats = categorical::learn(x);
  std::vector<std::uint64_t> bits(cats.size());
  for (std::size_t j = 0; j < cats.size(); ++j) {
    const std::uint64_t count = cats[j].size();
    // The highest index is count - 1: 5 categories need bit_width(4) = 3 columns, and 4 need
    // bit_width(3) = 2. The test for fewer than 2 also keeps count - 1 from wrapping at 0.
    bits[j] = count < 2 ? 1 : static_cast<std::uint64_t>(std::bit_width(count - 1));
  }
  categories_ = std::move(cats);
  n_bits_ = std::move(bits);
}

Tensor<double> binary_encoder::BinaryEncoder::transform(const Tensor<double>& x) const {
  const bool fitted = categories_ && n_bits_;
  // Has to run before n_bits_ is dereferenced below, because the fitted check sits inside indices.
  const std::vector<std::size_t> idx = categorical::indices(fitted ? &*categories_ : nullptr, x);
  const std::size_t n = x.shape()[0], p = x.shape()[1];
  std::vector<std::size_t> widths(n_bits_->begin(), n_bits_->end());
  std::size_t w = 0;
  const std::vector<std::size_t> start = categorical::starts(widths, w);
  base::require_memory(base::bytes_for(base::bytes_for(n, w), sizeof(double)),
                       "binary codes of " + std::to_string(n) + " rows x " + std::to_string(w) + " bits");
  std::vector<double> out(n * w, 0.0);
  base::CancelCounter cancel;
  for (std::size_t i = 0; i < n; ++i) {
    cancel.add(w + p + 1);
    for (std::size_t j = 0; j < p; ++j) {
      const std::size_t k = idx[i * p + j];
      if (k == kUnknown) continue;
      const std::size_t b = widths[j];
      double* block = out.data() + i * w + start[j];
      // Index 5 in a block of 3 reads bits 2, 1, 0 and writes 1, 0, 1. The test against 64 avoids
      // a shift by the full width of the index or more, which is undefined.
      for (std::size_t t = 0; t < b; ++t) {
        const std::size_t bit = b - 1 - t;
        block[t] = bit < 64 && ((k >> bit) & 1u) ? 1.0 : 0.0;
      }
    }
  }
  return categorical::make(std::move(out), n, w);
}

void target_encoder::TargetEncoder::fit_supervised(const Tensor<double>& x, const Tensor<double>& y) {
  internal::require_samples(x);
  const std::size_t n = x.shape()[0], p = x.shape()[1];
  internal::require_targets(y, n);
  // A single NaN or infinite target would spread through the sum into the global mean, and from
  // there into the encodings.
  internal::require_finite_targets(y);
  const double* t = y.raw();
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) sum += t[i];
  const double m = sum / static_cast<double>(n);
  categorical::Categories cats = categorical::learn(x);
  std::vector<std::vector<double>> enc(p);
  const double* in = x.raw();
  for (std::size_t j = 0; j < p; ++j) {
    const std::vector<double>& c = cats[j];
    std::vector<double> count(c.size(), 0.0), total(c.size(), 0.0);
    const categorical::Lookup find(c);
    base::check_cancel();
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t k = find(in[i * p + j]);
      if (k == kUnknown) continue;
      count[k] += 1.0;
      total[k] += t[i];
    }
    // Two targets 1 and 3 in a category, a global mean of 5 and a smoothing of 2 give (2 * 2 + 5 *
    // 2) / (2 + 2) = 3.5. A category learned from a NaN or infinite cell has count 0 and gets NaN,
    // which transform does not read because such cells are unknown.
    enc[j].resize(c.size());
    for (std::size_t k = 0; k < c.size(); ++k)
      enc[j][k] = ((total[k] / count[k]) * count[k] + m * smoothing_) / (count[k] + smoothing_);
  }
  global_mean_ = m;
  categories_ = std::move(cats);
  encodings_ = std::move(enc);
}

Tensor<double> target_encoder::TargetEncoder::transform(const Tensor<double>& x) const {
  // categories_ is not tested here although it is dereferenced next: fit_supervised sets all three
  // members together.
  const bool fitted = encodings_ && global_mean_;
  const std::vector<std::size_t> idx = categorical::indices(fitted ? &*categories_ : nullptr, x);
  const std::size_t n = x.shape()[0], p = x.shape()[1];
  std::vector<double> out(n * p);
  base::CancelCounter cancel;
  for (std::size_t i = 0; i < n; ++i) {
    cancel.add(p + 1);
    for (std::size_t j = 0; j < p; ++j) {
      const std::size_t k = idx[i * p + j];
      out[i * p + j] = k == kUnknown ? *global_mean_ : (*encodings_)[j][k];
    }
  }
  return categorical::make(std::move(out), n, p);
}

}  // namespace ondrel_ml::preprocessing
