/*
 * Keeps a table of word vectors and ranks its rows by cosine similarity to a query. The
 * constructor checks the table, then stores each row's sum of squares and an index from word to
 * row, which the queries only read. most_similar and analogy turn words into row numbers, pick or
 * build a query vector and pass it to rank along with the rows to leave out. rank computes the dot
 * products in bulk, divides by the norms, sorts and cuts the list. similarity skips rank and
 * compares copies of two rows.
 */
#include "ondrel_nlp/embeddings.hpp"

#include <cmath>
#include <optional>
#include <span>

#include "base/cancel.hpp"
#include "base/sort.hpp"
#include "ondrel_nlp/error.hpp"
#include "ondrel_nlp/internal/cosine.hpp"
#include "ondrel_nlp/similarity.hpp"
#include "voveve_zida/error/error.hpp"

namespace ondrel_nlp::embeddings {

namespace {

// Sums in index order, so a score equals the one cosine_similarity gives for
// the same two vectors.
double sum_of_squares(const double* v, std::size_t n) noexcept {
  double s = 0.0;
  for (std::size_t k = 0; k < n; ++k) s += v[k] * v[k];
  return s;
}

// Adds the terms in increasing k, as dots does, for the rows that do not fill a group of eight.
double dot(const double* a, const double* b, std::size_t n) noexcept {
  double s = 0.0;
  for (std::size_t k = 0; k < n; ++k) s += a[k] * b[k];
  return s;
}

// Dot products of q with `M` consecutive rows: independent chains side by
// side, each summed in increasing k.
template <std::size_t M>
void dots(const double* q, const double* rows, std::size_t d, double* out) noexcept {
  // The sums build up in a local array, which cannot overlap q or rows, and reach out only at the
  // end.
  double acc[M] = {};
  for (std::size_t k = 0; k < d; ++k)
    for (std::size_t j = 0; j < M; ++j) acc[j] += q[k] * rows[j * d + k];
  for (std::size_t j = 0; j < M; ++j) out[j] = acc[j];
}

}  // namespace

WordEmbeddings::WordEmbeddings(std::vector<std::string> words, voveve_zida::Tensor<double> vectors)
    : vectors_(std::move(vectors)), words_(std::move(words)) {
  // The checks read the members because the parameters were already moved from in the initialiser
  // list.
  if (words_.empty()) throw NlpError::empty_vocabulary();
  if (vectors_.ndim() != 2)
    throw NlpError::invalid_parameter("vectors", "expected a 2-D tensor (vocab_size \xC3\x97 embedding_dim)");
  if (vectors_.shape()[0] != words_.size())
    throw NlpError::invalid_parameter("vectors", "first dimension must equal number of words");
  // Only after the two shape checks does embedding_dim() give the second dimension and row(i) stay
  // inside the tensor for every word.
  const std::size_t d = embedding_dim();
  square_sums_.resize(words_.size());
  base::CancelCounter cancel;
  for (std::size_t i = 0; i < words_.size(); ++i) {
    cancel.add(d + 1);
    square_sums_[i] = sum_of_squares(row(i), d);
  }
  word_to_index_.reserve(words_.size());
  // A later duplicate overwrites the earlier position: for the words a, b, a the index holds a at
  // 2 and b at 1. Row 0 stays in the table and is still ranked.
  for (std::size_t i = 0; i < words_.size(); ++i) word_to_index_.insert_or_assign(words_[i], i);
}

WordEmbeddings WordEmbeddings::from_pairs(const std::vector<Pair>& pairs) {
  if (pairs.empty()) throw NlpError::empty_vocabulary();
  // The first pair sets the dimension that the others must match, so row i of the flattened data
  // starts at i * d. Two pairs of three values give six numbers and the shape {2, 3}.
  const std::size_t d = pairs.front().second.size();
  if (d == 0) throw NlpError::invalid_parameter("pairs", "embedding dimension must be > 0");
  std::vector<std::string> words;
  std::vector<double> data;
  words.reserve(pairs.size());
  for (const auto& [word, vector] : pairs) {
    if (vector.size() != d) throw NlpError::invalid_parameter("pairs", "all vectors must have the same dimension");
    words.push_back(word);
    data.insert(data.end(), vector.begin(), vector.end());
  }
  return base::error::rewrap<NlpError>([&] {
    // The tensor has to be built first: its shape reads words.size(), which the next statement's
    // move would invalidate.
    auto t = voveve_zida::Tensor<double>::from_vec(std::move(data), {words.size(), d});
    return WordEmbeddings(std::move(words), std::move(t));
  });
}

std::optional<std::size_t> WordEmbeddings::index_of(std::string_view word) const {
  const auto it = word_to_index_.find(word);
  if (it == word_to_index_.end()) return std::nullopt;
  return it->second;
}

std::optional<voveve_zida::Tensor<double>> WordEmbeddings::get(std::string_view word) const {
  const auto i = index_of(word);
  if (!i) return std::nullopt;
  const std::size_t d = embedding_dim();
  std::vector<double> v(row(*i), row(*i) + d);
  return voveve_zida::Tensor<double>::from_vec(std::move(v), {d});
}

// Expects query to hold embedding_dim() values. Exclusion goes by row number, not by word.
std::vector<WordEmbeddings::Scored> WordEmbeddings::rank(const double* query, const std::vector<std::size_t>& excluded,
                                                         std::uint64_t top_k) const {
  const std::size_t d = embedding_dim();
  const double query_sum = sum_of_squares(query, d);
  const double query_norm = std::sqrt(query_sum);
  const std::size_t n = words_.size();
  std::vector<double> dot_of(n);
  base::CancelCounter cancel;
  constexpr std::size_t kGroup = 8;
  std::size_t i = 0;
  // With 19 rows the groups start at 0 and 8, and the loop below takes rows 16 to 18.
  for (; i + kGroup <= n; i += kGroup) {
    cancel.add(kGroup * (d + 1));
    dots<kGroup>(query, row(i), d, dot_of.data() + i);
  }
  for (; i < n; ++i) {
    cancel.add(d + 1);
    dot_of[i] = dot(query, row(i), d);
  }
  // Squares or dot products past the double range (entries beyond about
  // 1e146 or below about 1e-146) would make scores 0, NaN or infinite: such a
  // row or query is scored by its rescaled cosine, the others by the plain one.
  const std::span<const double> query_span(query, d);
  // Filled at the first row that needs it and then reused, since finding the scale walks the whole
  // query.
  std::optional<internal::Scale> query_scale;
  std::vector<std::pair<std::size_t, double>> scored;
  scored.reserve(n);
  for (std::size_t r = 0; r < n; ++r) {
    cancel.add();
    bool skip = false;
    // most_similar excludes one row and analogy three, so a linear scan is enough, and repeated
    // entries change nothing.
    for (std::size_t e : excluded) skip |= e == r;
    if (skip) continue;
    // The test is written as a negation so that a NaN sum, which fails both comparisons, also
    // takes this branch. An all-zero vector comes here too and scores 0. When a vector holds NaN
    // or an infinity there is no rescaled score, and control falls through to the plain formula.
    if (!(internal::plain_sum_holds(query_sum) && internal::plain_sum_holds(square_sums_[r]))) {
      cancel.add(2 * d);
      if (!query_scale) query_scale = internal::scale_of(query_span);
      const std::span<const double> row_span(row(r), d);
      const auto score = internal::rescaled_cosine(query_span, *query_scale, row_span, internal::scale_of(row_span));
      if (score) {
        scored.emplace_back(r, *score);
        continue;
      }
    }
    // For the query (3, 4) and the row (4, 3) the dot product is 24 and both norms are 5, so the
    // score is 24 / 25 = 0.96.
    const double denominator = query_norm * std::sqrt(square_sums_[r]);
    scored.emplace_back(r, denominator == 0.0 ? 0.0 : dot_of[r] / denominator);
  }
  // Descending; a NaN score ties with everything, so the sort stays stable.
  base::sort::stable_merge_sort(scored, [](const auto& x, const auto& y) { return x.second > y.second; });
  // Comparing before the cast means that a top_k too large for size_t is never narrowed. A top_k
  // of 0 gives an empty list.
  const std::size_t keep = top_k < scored.size() ? static_cast<std::size_t>(top_k) : scored.size();
  std::vector<Scored> out;
  out.reserve(keep);
  for (std::size_t j = 0; j < keep; ++j) out.emplace_back(words_[scored[j].first], scored[j].second);
  return out;
}

std::vector<WordEmbeddings::Scored> WordEmbeddings::most_similar(std::string_view word, std::uint64_t top_k) const {
  const auto q = index_of(word);
  if (!q) throw NlpError::unknown_token(word);
  // The word's own row is excluded because it would otherwise compete with a cosine of about 1.
  return rank(row(*q), {*q}, top_k);
}

std::vector<WordEmbeddings::Scored> WordEmbeddings::analogy(std::string_view a, std::string_view b, std::string_view c,
                                                            std::uint64_t top_k) const {
  // The words are resolved in the order a, b, c, so the error names the first unknown one.
  const auto ia = index_of(a);
  if (!ia) throw NlpError::unknown_token(a);
  const auto ib = index_of(b);
  if (!ib) throw NlpError::unknown_token(b);
  const auto ic = index_of(c);
  if (!ic) throw NlpError::unknown_token(c);
  const std::size_t d = embedding_dim();
  const double *va = row(*ia), *vb = row(*ib), *vc = row(*ic);
  std::vector<double> target(d);
  // With a = (1, 0), b = (1, 1) and c = (2, 0) the target is (2, 1): the step from a to b, applied
  // to c.
  for (std::size_t k = 0; k < d; ++k) target[k] = (vb[k] - va[k]) + vc[k];
  return rank(target.data(), {*ia, *ib, *ic}, top_k);
}

double WordEmbeddings::similarity(std::string_view a, std::string_view b) const {
  // Goes through get because cosine_similarity is given tensors, not row pointers. A missing word
  // is reported as WordNotFound here, where the ranking methods throw UnknownToken.
  const auto va = get(a);
  if (!va) throw NlpError::word_not_found(a);
  const auto vb = get(b);
  if (!vb) throw NlpError::word_not_found(b);
  return ondrel_nlp::similarity::cosine_similarity(*va, *vb);
}

}  // namespace ondrel_nlp::embeddings
