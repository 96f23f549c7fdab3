#pragma once
// What the workbook readers hold as a sheet's cells arrive, asked of the
// memory budget before each block is allocated, and what a range and the
// table it becomes will take, asked before either is laid out.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/memory.hpp"

namespace ondrel_io::excel::internal {

// Room in `v` for `more` elements beyond those it holds. The capacity at
// least doubles, and the budget is asked for the new block first, named
// "<format>: <count> <what>" ("xlsx: 4194304 worksheet cells").
template <class T>
void reserve_more(std::vector<T>& v, std::size_t more, const char* format, const char* what) {
  if (v.capacity() - v.size() >= more) return;
  const std::size_t next = std::max({v.size() + more, v.capacity() * 2, std::size_t{16}});
  base::require_memory(base::bytes_for(next, sizeof(T)),
                       std::string(format) + ": " + std::to_string(next) + " " + what);
  v.reserve(next);
}

// A table made from a range holds an 8-byte value and a null flag per cell
// and a copy of the cells' texts. While one of its columns is typed, every
// row of that column also has its text's end and view and its converted
// value, and the column's texts are gathered once more in a buffer that may
// double as it grows.
inline constexpr std::uint64_t kTableBytesPerCell = 9;
inline constexpr std::uint64_t kTypingBytesPerRow = 48;

constexpr std::uint64_t table_bytes(std::uint64_t rows, std::uint64_t cols, std::uint64_t text_bytes) noexcept {
  return base::bytes_plus(base::bytes_for(base::bytes_for(rows, cols), kTableBytesPerCell),
                          base::bytes_plus(base::bytes_for(rows, kTypingBytesPerRow), base::bytes_for(text_bytes, 3)));
}

}  // namespace ondrel_io::excel::internal
