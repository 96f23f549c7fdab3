#pragma once
// Document-term matrices: word counts over a vocabulary learned from the
// documents, and the same counts weighted by inverse document frequency.
// Words are those of the word rule, lower-cased with the full mapping.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ondrel_nlp/internal/string_map.hpp"
#include "voveve_zida/tensor/tensor.hpp"

namespace ondrel_nlp::vectorize {

using Documents = std::vector<std::string_view>;

class CountVectorizer {
 public:
  // Learns the vocabulary, each word's column the order of its first
  // appearance. Throws EmptyInput (nothing changed) or EmptyVocabulary (the
  // vocabulary is left empty, the fitted flag as it was).
  void fit(const Documents& documents);
  // A [documents, vocabulary size] matrix of counts; NotFitted before a fit.
  voveve_zida::Tensor<double> transform(const Documents& documents) const;

  bool fitted() const noexcept { return fitted_; }
  std::size_t vocabulary_size() const noexcept { return words_.size(); }
  // The vocabulary words in column order.
  const std::vector<std::string>& words() const noexcept { return words_; }
  // The column of a word, or nullopt.
  std::optional<std::size_t> column(std::string_view word) const;

  // The counts as a row-major [documents, vocabulary size] buffer.
  std::vector<double> count_matrix(const Documents& documents) const;

 private:
  internal::StringMap<std::size_t> vocabulary_;
  std::vector<std::string> words_;
  bool fitted_ = false;
};

class TfidfVectorizer {
 public:
  // Fits the vocabulary and the weights ln((N + 1) / (df + 1)) + 1. A fit that
  // fails for want of words also drops earlier weights, so the vectorizer is
  // unfitted afterwards rather than holding weights for another vocabulary.
  void fit(const Documents& documents);
  // Counts times weights, [documents, number of weights]; NotFitted before a fit.
  voveve_zida::Tensor<double> transform(const Documents& documents) const;

  const std::optional<std::vector<double>>& idf() const noexcept { return idf_; }
  const CountVectorizer& counts() const noexcept { return count_vectorizer_; }

 private:
  std::optional<std::vector<double>> idf_;
  CountVectorizer count_vectorizer_;
};

}  // namespace ondrel_nlp::vectorize
