// The model-selection functions of `ml`: the split, cross-validation, the
// folds, the two alpha searches and the pipeline search. Each builds one
// generator from its seed for the whole call.
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "dizidoda/ml.hpp"
#include "ondrel_ml/automl.hpp"
#include "ondrel_ml/model_selection.hpp"
#include "ondrel_ml/search.hpp"

namespace dizidoda::ml {

namespace {

namespace ms = ondrel_ml::model_selection;
using ondrel_ml::linear::LinearRegression;
using ondrel_ml::linear::Ridge;
using tensor::as_f64;
using tensor::PyTensor;
using tensor::wrap;

// The generator lives only for this call, so the same tensors, ratio and seed go into the same
// sequence of draws each time.
py::Ref train_test_split(const PyTensor& x, const PyTensor& y, double test_ratio, std::uint64_t seed) {
  ms::Rng rng(seed);
  // Converted in separate statements so that x is always handled before y; as arguments of one
  // call their order would be unspecified.
  const auto& xs = as_f64(x);
  const auto& ys = as_f64(y);
  ms::Split s = ms::train_test_split(xs, ys, test_ratio, rng);
  // The split is a local that is not used again, so its four tensors are moved into their wrappers
  // instead of being copied.
  return py::Dict()
      .set("x_train", wrap(std::move(s.x_train)))
      .set("x_test", wrap(std::move(s.x_test)))
      .set("y_train", wrap(std::move(s.y_train)))
      .set("y_test", wrap(std::move(s.y_test)))
      .release();
}

// Returns the scores fold by fold and leaves averaging to the caller. The model is a const,
// unfitted template, so no fold's fit can be stored in this object.
std::vector<double> cross_val_score(const PyTensor& x, const PyTensor& y, std::uint64_t n_folds, std::uint64_t seed) {
  const LinearRegression model;
  ms::Rng rng(seed);
  const auto& xs = as_f64(x);
  const auto& ys = as_f64(y);
  return ms::cross_val_score(model, xs, ys, n_folds, rng);
}

py::Ref kfold(std::uint64_t n_samples, std::uint64_t n_folds, std::uint64_t seed) {
  ms::Rng rng(seed);
  // The constructor takes the fold count first, the reverse of this function's own parameters.
  // Both are integers, so a mix-up would compile.
  const ms::KFold folds(n_folds, n_samples, rng);
  // Stands before the first Python object is made, so a request refused here has no half-built
  // lists to undo.
  ms::require_fold_lists(n_folds, n_samples);
  // Every list is a run of positions of the shuffled order, and every row
  // number appears in every fold. One int object per position, made in
  // position order, serves all the lists and keeps their reference counts
  // walking memory in order instead of at shuffled addresses.
  const std::vector<std::size_t>& order = folds.indices();
  // Indexed by position in the shuffled order, not by row number. With an order of 3, 0, 4, 1, 5,
  // 2, `ints[0]` holds the Python int 3.
  std::vector<py::Ref> ints(order.size());
  for (std::size_t i = 0; i < order.size(); ++i) ints[i] = py::to_py(order[i]);
  const std::size_t n = order.size();
  // Builds one list from two half-open runs of positions, `[from, to)` followed by `[from2, to2)`.
  // It captures by reference, so it must not outlive this call.
  auto positions = [&](std::size_t from, std::size_t to, std::size_t from2, std::size_t to2) {
    // Indexes past the first run continue in the second. For runs 0 to 2 and 4 to 6 the length is
    // 4: i = 1 reads `ints[1]`, and i = 2 reads `ints[4 + (2 - 2)]`. The inner lambda returns by
    // value, so the list gets its own reference while `ints` keeps one for the other folds.
    return py::list_of((to - from) + (to2 - from2),
                       [&](std::size_t i) { return ints[i < to - from ? from + i : from2 + (i - (to - from))]; });
  };
  return py::list_of(folds.n_folds(), [&](std::size_t f) {
    const auto [start, end] = folds.test_positions(f);
    // Training rows are those on both sides of the test run. If the test run starts at 0 the first
    // part is empty, and if it ends at n the second is. The test list needs one run, so its second
    // is the empty `[end, end)`. Rows stay in shuffled order; nothing sorts them.
    py::Ref train = positions(0, start, end, n), test = positions(start, end, end, end);
    // `PyTuple_Pack` takes its own references to both lists and returns a new reference. The tuple
    // is therefore stolen, while `train` and `test` still drop theirs at the end of the scope.
    return py::Ref::steal(PyTuple_Pack(2, train.get(), test.get()));
  });
}

// Shared by the two alpha searches so that both return the same keys.
py::Ref search_result(const ondrel_ml::search::SearchResult& r) {
  return py::Dict()
      .set("best_index", r.best_index)
      .set("best_score", r.best_score)
      .set("mean_scores", r.mean_scores)
      .set("all_scores", r.all_scores)
      .release();
}

py::Ref grid_search_cv(const PyTensor& x, const PyTensor& y, std::vector<double> alphas, std::uint64_t n_folds,
                       std::uint64_t seed) {
  std::vector<Ridge> candidates;
  candidates.reserve(alphas.size());
  // One candidate per alpha, in the caller's order and with duplicates kept, so candidate i
  // belongs to `alphas[i]`. Ridge refuses a negative alpha here, before any fold is scored,
  // whereas `pipeline_optimize` meets it only midway.
  for (double a : alphas) candidates.emplace_back(a);
  ms::Rng rng(seed);
  const auto& xs = as_f64(x);
  const auto& ys = as_f64(y);
  return search_result(ondrel_ml::search::grid_search_cv(candidates, xs, ys, n_folds, rng));
}

py::Ref random_search_cv(const PyTensor& x, const PyTensor& y, std::uint64_t n_iter, double alpha_min,
                         double alpha_max, std::uint64_t n_folds, std::uint64_t seed) {
  ms::Rng rng(seed);
  const auto& xs = as_f64(x);
  const auto& ys = as_f64(y);
  // The library's parameter order differs from this function's: the iteration count comes first
  // and the alpha bounds last. A single generator is passed, so every draw of the search hangs on
  // the one seed.
  return search_result(ondrel_ml::search::random_search_cv(n_iter, xs, ys, n_folds, rng, alpha_min, alpha_max));
}

// Scalers: 0 StandardScaler, 1 MinMaxScaler; models: 0 LinearRegression,
// 1 Ridge(ridge_alpha). A negative alpha is refused by Ridge itself when its
// factory is first called, after the pairings before it were scored.
py::Ref pipeline_optimize(const PyTensor& x, const PyTensor& y, std::uint64_t k_folds, double ridge_alpha,
                          std::uint64_t seed) {
  namespace pre = ondrel_ml::preprocessing;
  // Holds factories, not models, so the search can make a fresh scaler and model for each pairing
  // it tries.
  ondrel_ml::automl::SearchSpace space;
  // The order of these additions gives the returned indexes their meaning: scaler 1 with model 0
  // is MinMaxScaler with LinearRegression. Inserting an entry before the others would silently
  // change results that callers interpret.
  space.scalers.emplace_back([] { return std::make_unique<pre::StandardScaler>(); });
  space.scalers.emplace_back([] { return std::make_unique<pre::MinMaxScaler>(); });
  space.models.emplace_back([] { return std::make_unique<LinearRegression>(); });
  // `ridge_alpha` is captured by value, so the factory does not depend on the parameter's
  // lifetime. The Ridge constructor, and with it the check on alpha, runs only when the factory is
  // called.
  space.models.emplace_back([ridge_alpha] { return std::make_unique<Ridge>(ridge_alpha); });
  ms::Rng rng(seed);
  const auto& xs = as_f64(x);
  const auto& ys = as_f64(y);
  const auto r = ondrel_ml::automl::optimize_pipeline(space, xs, ys, k_folds, rng);
  return py::Dict()
      .set("best_score", r.best_score)
      .set("best_scaler_idx", r.best_scaler_idx)
      .set("best_model_idx", r.best_model_idx)
      .set("scores", r.scores)
      .release();
}

}  // namespace

// Defaults such as `n_folds=5` and `seed=42` appear only in these signature texts; the functions
// above take every argument explicitly, so text and parameter order have to be changed together.
void add_model_selection_functions(py::Module& m) {
  m.add_function<&train_test_split>("train_test_split", "(x, y, test_ratio=0.2, seed=42)",
                                    "Split tensors x and y into random train/test subsets. Returns a dict with\n"
                                    "keys 'x_train', 'x_test', 'y_train', 'y_test'.");
  m.add_function<&cross_val_score>("cross_val_score", "(x, y, n_folds=5, seed=42)",
                                   "Perform k-fold cross-validation and return per-fold R\u00b2 scores.\n\n"
                                   "Uses a LinearRegression model internally.");
  m.add_function<&kfold>("kfold", "(n_samples, n_folds=5, seed=42)",
                         "Perform KFold split and return a list of (train_indices, test_indices) tuples.");
  m.add_function<&grid_search_cv>("grid_search_cv", "(x, y, alphas, n_folds=5, seed=42)",
                                  "Grid search cross-validation over a list of Ridge alpha values.\n\n"
                                  "Returns a dict with keys: 'best_index', 'best_score', 'mean_scores',\n"
                                  "'all_scores'.");
  m.add_function<&random_search_cv>(
      "random_search_cv", "(x, y, n_iter=10, alpha_min=0.001, alpha_max=10.0, n_folds=5, seed=42)",
      "Random search cross-validation: randomly samples Ridge alpha values.\n\n"
      "Returns a dict with keys: 'best_index', 'best_score', 'mean_scores',\n"
      "'all_scores'.");
}

// Separate from `add_model_selection_functions`, which does not register this search; module setup
// has to call both.
void add_pipeline_search_function(py::Module& m) {
  m.add_function<&pipeline_optimize>("pipeline_optimize", "(x, y, k_folds=3, ridge_alpha=1.0, seed=42)",
                                     "Run AutoML pipeline optimization over (scaler, model) combinations.\n\n"
                                     "Searches over StandardScaler + MinMaxScaler paired with\n"
                                     "LinearRegression + Ridge, evaluating via k-fold cross-validation with\n"
                                     "R2 score.\n\n"
                                     "Returns a dict with keys: 'best_score', 'best_scaler_idx',\n"
                                     "'best_model_idx', 'scores'.");
}

}  // namespace dizidoda::ml
