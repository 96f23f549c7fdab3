#pragma once
// Latent Dirichlet allocation by collapsed Gibbs sampling, with its own
// xorshift64 generator: one draw per token to start and one per token per
// sweep, so a corpus, settings and seed always give the same tables.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ondrel_nlp/internal/string_map.hpp"

namespace ondrel_nlp::lda {

struct LdaConfig {
  std::uint64_t n_topics = 10;
  double alpha = 0.1;
  double beta = 0.01;
  std::uint64_t n_iterations = 100;
  std::uint64_t seed = 42;
};

// xorshift64 (13, 7, 17); seed 0 acts as 1. Each draw steps first.
class XorShift64 {
 public:
  explicit XorShift64(std::uint64_t seed) noexcept : state_(seed == 0 ? 1 : seed) {}
  std::uint64_t next() noexcept {
    std::uint64_t x = state_;
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return state_ = x;
  }
  double next_f64() noexcept { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

 private:
  std::uint64_t state_;
};

class LdaModel {
 public:
  using Weighted = std::pair<std::string, double>;
  using Documents = std::vector<std::vector<std::string_view>>;

  explicit LdaModel(LdaConfig config) noexcept : config_(config) {}

  // Throws EmptyInput, InvalidParameter "n_topics", EmptyVocabulary; tables
  // too large for memory throw std::bad_alloc before anything changes.
  void fit(const Documents& documents);
  // Highest probability first, ties in vocabulary order. Throws
  // InvalidParameter "topic" or NotFitted.
  std::vector<Weighted> topic_word_distribution(std::uint64_t topic) const;
  std::vector<Weighted> top_words(std::uint64_t topic, std::uint64_t n) const;
  // Throws InvalidParameter "doc_idx".
  std::vector<double> document_topic_distribution(std::uint64_t doc_idx) const;

  std::uint64_t n_topics() const noexcept { return config_.n_topics; }

 private:
  LdaConfig config_;
  std::vector<std::string> vocab_;
  internal::StringMap<std::size_t> word_to_id_;
  // [word][topic]: a token's sweep reads the K counts of its word in one run.
  std::vector<std::uint64_t> topic_word_counts_;
  std::vector<std::uint64_t> topic_counts_;
  std::vector<std::uint64_t> doc_topic_counts_;  // [document][topic], row-major
  std::vector<std::vector<std::uint64_t>> assignments_;
  std::size_t documents_ = 0;
};

}  // namespace ondrel_nlp::lda
