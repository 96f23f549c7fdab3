/*
 * Turns documents into dense matrices with one row per document and one column per learned word.
 * Fitting a CountVectorizer assigns the columns; count_matrix then tallies known words into a
 * row-major buffer, which transform wraps as a tensor. TfidfVectorizer owns a CountVectorizer,
 * derives one weight per column from the number of documents holding the word, and scales the
 * counts by it. A fit has to come before transform, and words the fit did not see are ignored.
 */
#include "ondrel_nlp/vectorize.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "base/cancel.hpp"
#include "base/memory.hpp"

#include "ondrel_nlp/error.hpp"
#include "ondrel_nlp/tokenize.hpp"
#include "voveve_zida/tensor/buffer.hpp"

namespace ondrel_nlp::vectorize {

namespace {

using voveve_zida::Tensor;

Tensor<double> matrix(std::vector<double> cells, std::size_t rows, std::size_t cols) {
  return base::error::rewrap<NlpError>([&] { return Tensor<double>::from_vec(std::move(cells), {rows, cols}); });
}

// Calls f(lower-cased word) for each word of each document, with the document's index.
template <class F>
void for_each_lowered_word(const Documents& documents, F&& f) {
  tokenize::WordLowerer lower;
  base::CancelCounter cancel;
  for (std::size_t d = 0; d < documents.size(); ++d) {
    // The + 1 lets an empty document count as work too.
    cancel.add(documents[d].size() + 1);
    tokenize::for_each_word(documents[d], [&](std::string_view w) { f(d, lower.lower(w)); });
  }
}

}  // namespace

std::optional<std::size_t> CountVectorizer::column(std::string_view word) const {
  auto it = vocabulary_.find(word);
  if (it == vocabulary_.end()) return std::nullopt;
  return it->second;
}

void CountVectorizer::fit(const Documents& documents) {
  if (documents.empty()) throw NlpError::empty_input();
  vocabulary_.clear();
  words_.clear();
  for_each_lowered_word(documents, [&](std::size_t, std::string_view w) {
    if (vocabulary_.find(w) != vocabulary_.end()) return;
    // words_.size() is read before the append, so it is the next free column: for "b a b", b gets
    // 0, a gets 1 and the second b returns early.
    vocabulary_.emplace(std::string(w), words_.size());
    words_.emplace_back(w);
  });
  if (words_.empty()) throw NlpError::empty_vocabulary();
  fitted_ = true;
}

std::vector<double> CountVectorizer::count_matrix(const Documents& documents) const {
  if (!fitted_) throw NlpError::not_fitted();
  const std::size_t v = words_.size();
  base::require_memory(base::bytes_for(base::bytes_for(documents.size(), v), sizeof(double)),
                       "a document-term matrix of " + std::to_string(documents.size()) + " documents x " +
                           std::to_string(v) + " words");
  // Huge pages first: a document-term matrix is large and mostly zeros. The
  // zeros are written a run at a time, between checks for a stop.
  const std::size_t cells_total = documents.size() * v;
  std::vector<double> cells = voveve_zida::tensor::buffer::reserved<double>(cells_total);
  constexpr std::size_t kZeroRun = std::size_t{1} << 20;
  while (cells.size() < cells_total) {
    base::check_cancel();
    // The last run is cut to fit: 2,500,000 cells grow to 1,048,576, then 2,097,152, then
    // 2,500,000.
    cells.resize(std::min(cells_total, cells.size() + kZeroRun), 0.0);
  }
  // A refit that found no words leaves fitted_ as it was, so a fitted vectorizer can have no
  // columns.
  if (v == 0) return cells;
  for_each_lowered_word(documents, [&](std::size_t d, std::string_view w) {
    auto it = vocabulary_.find(w);
    // With v = 3, a word of column 1 in document 2 lands in cell 2 * 3 + 1 = 7.
    if (it != vocabulary_.end()) cells[d * v + it->second] += 1.0;
  });
  return cells;
}

Tensor<double> CountVectorizer::transform(const Documents& documents) const {
  return matrix(count_matrix(documents), documents.size(), words_.size());
}

void TfidfVectorizer::fit(const Documents& documents) {
  if (documents.empty()) throw NlpError::empty_input();
  try {
    count_vectorizer_.fit(documents);
  } catch (const NlpError& e) {
    // The vocabulary has been emptied by now, so earlier weights would have no columns to match.
    if (e.kind() == NlpError::Kind::EmptyVocabulary) idf_.reset();
    throw;
  }
  const std::size_t v = count_vectorizer_.vocabulary_size();
  std::vector<std::size_t> df(v, 0);
  // The document each column was last counted for: one count per document.
  std::vector<std::size_t> seen_in(v, documents.size());
  tokenize::WordLowerer lower;
  base::CancelCounter cancel;
  for (std::size_t d = 0; d < documents.size(); ++d) {
    cancel.add(documents[d].size() + 1);
    tokenize::for_each_word(documents[d], [&](std::string_view w) {
      const auto j = count_vectorizer_.column(lower.lower(w));
      // seen_in starts at documents.size(), which no d equals, so document 0 is counted too. A
      // word found twice in document 3 raises df once: the second time seen_in already holds 3.
      if (j && seen_in[*j] != d) {
        seen_in[*j] = d;
        ++df[*j];
      }
    });
  }
  const double n = static_cast<double>(documents.size());
  std::vector<double> weights(v);
  // For 3 documents, a word in one of them weighs ln(4 / 2) + 1, about 1.693, and a word in all
  // three exactly 1. As df cannot exceed n, no weight falls below 1.
  for (std::size_t j = 0; j < v; ++j) weights[j] = std::log((n + 1.0) / (static_cast<double>(df[j]) + 1.0)) + 1.0;
  idf_ = std::move(weights);
}

Tensor<double> TfidfVectorizer::transform(const Documents& documents) const {
  if (!idf_) throw NlpError::not_fitted();
  const std::vector<double>& idf = *idf_;
  const std::size_t h = idf.size();
  // Weights and vocabulary come from the same fit; anything else is unfitted.
  if (h != count_vectorizer_.vocabulary_size()) throw NlpError::not_fitted();
  // The counts are scaled in place, so no second matrix is needed.
  std::vector<double> cells = count_vectorizer_.count_matrix(documents);
  base::CancelCounter cancel;
  for (std::size_t i = 0; i < documents.size(); ++i) {
    cancel.add(h + 1);
    double* row = cells.data() + i * h;
    for (std::size_t j = 0; j < h; ++j) row[j] *= idf[j];
  }
  return matrix(std::move(cells), documents.size(), h);
}

}  // namespace ondrel_nlp::vectorize
