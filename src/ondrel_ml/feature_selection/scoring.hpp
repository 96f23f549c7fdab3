#pragma once
// Univariate scores of every column of x [n, p] against class labels y [n]:
// the chi-squared statistic of the column's class totals and the one-way
// ANOVA F statistic. Statistics only, no p-values.
#include <span>
#include <vector>

#include "voveve_zida/tensor/tensor.hpp"

namespace ondrel_ml::feature_selection::scoring {

using voveve_zida::Tensor;

// The distinct values, ascending, duplicates dropped by exact equality; each
// NaN stays a value of its own, after the numbers.
std::vector<double> unique_sorted(std::span<const double> values);

// A column whose class totals are all 0 scores 0. InvalidParameter
// {"x", "chi2 requires non-negative feature values"} for a negative cell.
std::vector<double> chi2(const Tensor<double>& x, const Tensor<double>& y);

// A column without spread inside its classes (a perfect separation) or with
// as many classes as rows scores 0, not infinity. InvalidParameter
// {"y", "f_classif requires at least 2 classes"} for fewer than two classes.
std::vector<double> f_classif(const Tensor<double>& x, const Tensor<double>& y);

}  // namespace ondrel_ml::feature_selection::scoring

namespace ondrel_ml::feature_selection {
using scoring::chi2;
using scoring::f_classif;
}  // namespace ondrel_ml::feature_selection
