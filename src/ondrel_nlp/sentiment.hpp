#pragma once
// Lexicon sentiment: counts of words found in a positive and a negative list,
// and their polarity (p - n) / (p + n).
#include <array>
#include <cstdint>
#include <string_view>

#include "ondrel_nlp/internal/string_map.hpp"

namespace ondrel_nlp::sentiment {

extern const std::array<std::string_view, 50> POSITIVE_WORDS;
extern const std::array<std::string_view, 50> NEGATIVE_WORDS;

struct SentimentScore {
  double polarity = 0.0;
  std::uint64_t positive = 0;
  std::uint64_t negative = 0;
};

class SentimentAnalyzer {
 public:
  SentimentAnalyzer();
  // Every occurrence of a listed word counts; no stemming, negation or weights.
  SentimentScore analyze(std::string_view text) const;

 private:
  internal::StringSet positive_words_;
  internal::StringSet negative_words_;
};

}  // namespace ondrel_nlp::sentiment
