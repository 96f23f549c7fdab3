#pragma once
// Part-of-speech tagging of English words with a fixed first-order hidden
// Markov model (start, transition and lexicon tables built in), decoded by
// Viterbi in natural logs.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ondrel_nlp/internal/string_map.hpp"

namespace ondrel_nlp::pos {

enum class PosTag : std::uint8_t {
  Noun,
  Verb,
  Adjective,
  Adverb,
  Pronoun,
  Preposition,
  Conjunction,
  Determiner,
  Interjection,
  Punctuation,
  Other,
};
inline constexpr std::size_t kTagCount = 11;

std::string_view display(PosTag t) noexcept;

class HmmPosTagger {
 public:
  using Tagged = std::pair<std::string, PosTag>;
  using Row = std::array<double, kTagCount>;

  HmmPosTagger();

  // The lexicon entry of the lower-cased word, or the tag's default.
  double emission_prob(PosTag tag, std::string_view word) const;
  std::vector<Tagged> tag(const std::vector<std::string_view>& words) const;
  // Splits on Unicode white space, then tags the pieces as they are.
  std::vector<Tagged> tag_str(std::string_view text) const;

 private:
  // ln of the emission of every tag for one word.
  Row log_emissions(std::string_view word) const;

  Row log_start_;
  std::array<Row, kTagCount> log_transition_;  // [previous][next]
  internal::StringMap<Row> lexicon_;  // lower-cased word -> emission per tag, defaults filled in
};

}  // namespace ondrel_nlp::pos
