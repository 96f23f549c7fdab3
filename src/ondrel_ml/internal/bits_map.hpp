#pragma once
// An open-addressing map from the bit patterns of doubles to small indices:
// the exact-value cache in front of the tolerant label lookups, so that a
// label seen before costs one probe. NaN patterns are never stored (a NaN
// never matches a label), and one of them marks an empty slot.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace ondrel_ml::internal {

class BitsMap {
 public:
  static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};  // a NaN pattern

  explicit BitsMap(std::size_t expected = 16) {
    std::size_t cap = 16;
    while (cap < expected * 2) cap <<= 1;
    keys_.assign(cap, kEmpty);
    values_.resize(cap);
    shift_ = 64 - std::countr_zero(cap);
  }

  // The index stored for v, or nullptr.
  const std::size_t* find(double v) const noexcept {
    const std::uint64_t k = std::bit_cast<std::uint64_t>(v);
    if (k == kEmpty) return nullptr;
    for (std::size_t i = slot(k);; i = (i + 1) & (keys_.size() - 1)) {
      if (keys_[i] == k) return &values_[i];
      if (keys_[i] == kEmpty) return nullptr;
    }
  }

  // Stores index for v (v must not be NaN); an existing entry is kept.
  void insert(double v, std::size_t index) {
    if ((size_ + 1) * 2 > keys_.size()) grow();
    place(std::bit_cast<std::uint64_t>(v), index);
  }

 private:
  // Fibonacci hashing: the top bits of the product depend on every bit of
  // the pattern (labels that are small integers differ only in high bits).
  std::size_t slot(std::uint64_t k) const noexcept {
    return static_cast<std::size_t>((k * 0x9E3779B97F4A7C15ull) >> shift_);
  }
  void place(std::uint64_t k, std::size_t index) {
    for (std::size_t i = slot(k);; i = (i + 1) & (keys_.size() - 1)) {
      if (keys_[i] == k) return;
      if (keys_[i] == kEmpty) {
        keys_[i] = k;
        values_[i] = index;
        ++size_;
        return;
      }
    }
  }
  void grow() {
    std::vector<std::uint64_t> keys(keys_.size() * 2, kEmpty);
    std::vector<std::size_t> values(keys.size());
    keys.swap(keys_);
    values.swap(values_);
    shift_ = 64 - std::countr_zero(keys_.size());
    size_ = 0;
    for (std::size_t i = 0; i < keys.size(); ++i)
      if (keys[i] != kEmpty) place(keys[i], values[i]);
  }

  std::vector<std::uint64_t> keys_;
  std::vector<std::size_t> values_;
  std::size_t size_ = 0;
  int shift_ = 60;
};

}  // namespace ondrel_ml::internal
