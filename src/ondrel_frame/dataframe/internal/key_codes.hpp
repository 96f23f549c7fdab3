#pragma once
// Reduction of key columns to dense integer codes. Grouping, joining and
// pivoting compare keys by their cell texts; rather than format every cell,
// each column is hashed on a representation whose equality is exactly that of
// its texts: integers by value, floats by bit pattern with every NaN made one
// (so 0 and -0 stay apart, as "0" and "-0" do), strings by their bytes. Only a
// pair of differently typed columns on the two sides of a join falls back to
// the texts themselves, formatted once per cell. A null is its own key: it
// equals another null and nothing else, not the text "null" and not a 0.
// Several key columns form a tuple, compared column by column.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "ondrel_frame/dataframe/internal/key_index.hpp"
#include "ondrel_frame/series/series.hpp"

namespace ondrel_frame::dataframe::keys {

using ColumnRefs = std::span<const series::AnySeries* const>;

// One code per row; equal codes exactly for equal key tuples. Codes are
// numbered 0 .. count-1 in order of first appearance.
struct Factorized {
  std::vector<std::uint32_t> codes;
  std::uint32_t count = 0;
};

// Codes of the tuples of `columns` (all of length `nrows`). With no column
// every row has code 0 (one group, when there are rows). When `per_column` is
// given it receives the codes of every column on its own.
Factorized factorize(ColumnRefs columns, std::size_t nrows,
                     std::vector<Factorized>* per_column = nullptr);

// Codes shared by two frames: `right` numbers the right tuples in order of
// first appearance; `left` gives each left row the code of the equal right
// tuple, or kNoCode when the right side has no such tuple.
struct JointCodes {
  std::vector<std::uint32_t> left;
  std::vector<std::uint32_t> right;
  std::uint32_t count = 0;
};

// `left` and `right` hold the same number of key columns, paired by position.
JointCodes factorize_joint(ColumnRefs left, std::size_t left_rows, ColumnRefs right,
                           std::size_t right_rows);

// The first row of every code (count entries).
std::vector<std::size_t> first_rows(const std::vector<std::uint32_t>& codes, std::uint32_t count);

// Row positions grouped by code, rows ascending within each code: the rows of
// code c are rows[offsets[c] .. offsets[c+1]). Codes equal to kNoCode are left out.
struct RowsByCode {
  std::vector<std::size_t> offsets;
  std::vector<std::size_t> rows;
};
RowsByCode rows_by_code(const std::vector<std::uint32_t>& codes, std::uint32_t count);

// Refuses frames whose rows could not all be told apart by 32-bit codes.
void check_row_limit(std::size_t nrows);

// Throws base::MemoryLimit when `count` items of `item_bytes` each exceed the
// process's memory budget: a result that large (a join that multiplies
// rows, a pivot of two wide keys) would otherwise be committed page by page
// until the process is killed, instead of failing as an allocation.
void check_fits_memory(std::uint64_t count, std::uint64_t item_bytes);

}  // namespace ondrel_frame::dataframe::keys
