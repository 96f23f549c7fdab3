#pragma once
// An immutable table of word vectors: lookup, nearest words by cosine
// similarity, and analogies "a is to b as c is to ?".
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ondrel_nlp/internal/string_map.hpp"
#include "voveve_zida/tensor/tensor.hpp"

namespace ondrel_nlp::embeddings {

class WordEmbeddings {
 public:
  using Pair = std::pair<std::string, std::vector<double>>;
  using Scored = std::pair<std::string, double>;

  // `vectors` is [words, dim]; a word listed twice is found at its last row.
  // Throws EmptyVocabulary or InvalidParameter "vectors".
  WordEmbeddings(std::vector<std::string> words, voveve_zida::Tensor<double> vectors);
  // Throws EmptyVocabulary or InvalidParameter "pairs".
  static WordEmbeddings from_pairs(const std::vector<Pair>& pairs);

  // A copy of the word's row, or nothing for an unknown word.
  std::optional<voveve_zida::Tensor<double>> get(std::string_view word) const;
  // Best first; equal scores in row order. Throw UnknownToken.
  std::vector<Scored> most_similar(std::string_view word, std::uint64_t top_k) const;
  std::vector<Scored> analogy(std::string_view a, std::string_view b, std::string_view c, std::uint64_t top_k) const;
  // The cosine similarity of two words' rows; WordNotFound for a, then for b.
  double similarity(std::string_view a, std::string_view b) const;

  std::size_t vocab_size() const noexcept { return words_.size(); }
  std::size_t embedding_dim() const noexcept { return vectors_.ndim() == 2 ? vectors_.shape()[1] : 0; }
  const std::vector<std::string>& words() const noexcept { return words_; }
  const voveve_zida::Tensor<double>& vectors() const noexcept { return vectors_; }

 private:
  const double* row(std::size_t i) const noexcept { return vectors_.raw() + i * embedding_dim(); }
  std::optional<std::size_t> index_of(std::string_view word) const;
  std::vector<Scored> rank(const double* query, const std::vector<std::size_t>& excluded, std::uint64_t top_k) const;

  voveve_zida::Tensor<double> vectors_;
  std::vector<double> square_sums_;  // of each row, summed in index order
  internal::StringMap<std::size_t> word_to_index_;
  std::vector<std::string> words_;
};

}  // namespace ondrel_nlp::embeddings
