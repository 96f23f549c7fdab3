/*
 * Finds the most probable tag sequence for a list of words. The constructor builds the three
 * tables: start and transition values as logarithms, lexicon values as plain probabilities, which
 * log_emissions() converts for each word. tag() then makes a forward pass that keeps the best
 * score for each word and tag, and walks back through the remembered choices. The tables are
 * indexed by the value of PosTag and are only read after construction.
 */
#include "ondrel_nlp/pos.hpp"

#include <cmath>
#include <initializer_list>
#include <limits>

#include "base/cancel.hpp"
#include "base/unicode.hpp"
#include "ondrel_nlp/tokenize.hpp"

namespace ondrel_nlp::pos {

namespace {

using T = PosTag;
using Row = HmmPosTagger::Row;

constexpr std::size_t idx(PosTag t) noexcept { return static_cast<std::size_t>(t); }

// An unstored transition still has a small chance, so no path is impossible.
constexpr double kUnseenTransition = 0.001;

// Here and in kDefaultEmission the position is the PosTag value, so a change in the enumeration's
// order must be made in both.
constexpr std::array<std::string_view, kTagCount> kNames = {
    "Noun", "Verb", "Adjective", "Adverb", "Pronoun", "Preposition", "Conjunction",
    "Determiner", "Interjection", "Punctuation", "Other"};

// The emission of a tag for a word the lexicon does not hold under it.
constexpr Row kDefaultEmission = {0.1, 0.03, 0.03, 0.01, 0.005, 0.005, 0.005, 0.005, 0.005, 0.001, 0.02};

struct Next {
  PosTag tag;
  double p;
};

// An aggregate, so that the braced lists it holds live as long as it does.
struct TransitionRow {
  PosTag from;
  std::initializer_list<Next> nexts;
};

// Words that share one probability under one tag. A word may stand in several groups, each setting
// only its own tag's entry.
struct LexiconGroup {
  PosTag tag;
  double p;
  std::initializer_list<std::string_view> words;
};

// This list and kVerbs are named because the constructor uses each under two tags.
const std::initializer_list<std::string_view> kDeterminers = {"the", "a", "an", "this", "that", "these", "those"};
const std::initializer_list<std::string_view> kVerbs = {
    "is",  "are",  "was",   "were",  "has", "have", "do",   "does", "did",  "can", "will", "would", "could", "should",
    "run", "runs", "go",    "goes",  "make", "makes", "see", "take", "come", "know", "get", "give",  "say",   "said"};

}  // namespace

std::string_view display(PosTag t) noexcept { return kNames[idx(t)]; }

HmmPosTagger::HmmPosTagger() {
  // All eleven tags must be listed: log_start_ has no initial values, so tag() would read an
  // indeterminate number for a missing one.
  const std::pair<T, double> start[] = {
      {T::Determiner, 0.25}, {T::Pronoun, 0.2},      {T::Noun, 0.15},        {T::Verb, 0.1},
      {T::Adjective, 0.08},  {T::Adverb, 0.06},      {T::Preposition, 0.05}, {T::Interjection, 0.04},
      {T::Conjunction, 0.03}, {T::Punctuation, 0.02}, {T::Other, 0.02}};
  for (const auto& [t, p] : start) log_start_[idx(t)] = std::log(p);

  // The listed values of each row add up to 1. The floor for unlisted pairs comes on top, which is
  // harmless here because path scores are only compared with each other.
  const TransitionRow transitions[] = {
      {T::Noun,
       {{T::Verb, 0.4}, {T::Preposition, 0.2}, {T::Conjunction, 0.1}, {T::Noun, 0.1}, {T::Punctuation, 0.08},
        {T::Adverb, 0.05}, {T::Determiner, 0.04}, {T::Other, 0.03}}},
      {T::Verb,
       {{T::Determiner, 0.25}, {T::Adjective, 0.18}, {T::Noun, 0.15}, {T::Adverb, 0.12}, {T::Preposition, 0.1},
        {T::Pronoun, 0.08}, {T::Other, 0.07}, {T::Verb, 0.05}}},
      {T::Adjective,
       {{T::Noun, 0.6}, {T::Adjective, 0.1}, {T::Conjunction, 0.08}, {T::Other, 0.07}, {T::Verb, 0.05},
        {T::Preposition, 0.05}, {T::Adverb, 0.05}}},
      {T::Adverb, {{T::Verb, 0.4}, {T::Adjective, 0.3}, {T::Other, 0.15}, {T::Adverb, 0.1}, {T::Noun, 0.05}}},
      {T::Pronoun, {{T::Verb, 0.6}, {T::Other, 0.2}, {T::Adverb, 0.1}, {T::Noun, 0.05}, {T::Adjective, 0.05}}},
      {T::Preposition,
       {{T::Determiner, 0.4}, {T::Noun, 0.3}, {T::Other, 0.12}, {T::Pronoun, 0.1}, {T::Adjective, 0.08}}},
      {T::Conjunction,
       {{T::Noun, 0.25}, {T::Determiner, 0.2}, {T::Pronoun, 0.15}, {T::Verb, 0.15}, {T::Adjective, 0.1},
        {T::Other, 0.1}, {T::Adverb, 0.05}}},
      {T::Determiner, {{T::Noun, 0.5}, {T::Adjective, 0.35}, {T::Other, 0.08}, {T::Adverb, 0.05}, {T::Verb, 0.02}}},
      {T::Interjection, {{T::Punctuation, 0.4}, {T::Other, 0.25}, {T::Pronoun, 0.2}, {T::Determiner, 0.15}}},
      {T::Punctuation,
       {{T::Other, 0.3}, {T::Determiner, 0.25}, {T::Pronoun, 0.2}, {T::Noun, 0.15}, {T::Conjunction, 0.1}}},
      {T::Other, {{T::Other, 0.35}, {T::Noun, 0.2}, {T::Verb, 0.2}, {T::Determiner, 0.15}, {T::Preposition, 0.1}}},
  };
  // The floor must be filled in before the listed pairs overwrite it. Noun to Pronoun is not
  // listed and so stays at ln 0.001, about -6.9.
  for (auto& row : log_transition_) row.fill(std::log(kUnseenTransition));
  for (const auto& [from, nexts] : transitions)
    for (const Next& n : nexts) log_transition_[idx(from)][idx(n.tag)] = std::log(n.p);

  // Words must be in lower case, since lookups lower-case the word first. "the" ends up with 0.9
  // as Determiner, 0.05 as Pronoun and the defaults elsewhere, such as 0.1 as Noun.
  const LexiconGroup lexicon[] = {
      {T::Determiner, 0.9, kDeterminers},
      {T::Pronoun, 0.05, kDeterminers},
      {T::Verb, 0.85, kVerbs},
      {T::Noun, 0.05, kVerbs},
      {T::Pronoun, 0.92, {"he", "she", "it", "they", "we", "you", "i", "me", "him", "her", "us", "them"}},
      {T::Preposition, 0.88, {"in", "on", "at", "to", "for", "with", "from", "by", "of", "about", "into"}},
      {T::Conjunction, 0.9, {"and", "or", "but", "nor", "yet", "so"}},
      {T::Adverb, 0.85, {"quickly", "slowly", "very", "really", "often", "never", "always", "just", "also"}},
      {T::Adjective,
       0.82,
       {"good", "bad", "big", "small", "new", "old", "great", "long", "little", "high", "large", "young", "important",
        "few", "right"}},
      {T::Noun,
       0.88,
       {"dog", "cat", "man", "woman", "house", "car", "time", "day", "world", "life", "people", "work", "water",
        "food", "city"}},
      {T::Punctuation, 0.95, {".", ",", "!", "?", ";", ":", "-", "(", ")", "\""}},
      {T::Interjection, 0.8, {"oh", "wow", "hey", "ouch", "hello", "yes", "no"}},
  };
  for (const LexiconGroup& g : lexicon)
    for (std::string_view w : g.words) {
      auto it = lexicon_.find(w);
      // A new word starts as a copy of the defaults; a later group finds that row and changes one
      // entry, keeping what earlier groups set.
      if (it == lexicon_.end()) it = lexicon_.emplace(std::string(w), kDefaultEmission).first;
      it->second[idx(g.tag)] = g.p;
    }
}

// Returns a plain probability, whereas log_emissions() returns logarithms for use in tag().
double HmmPosTagger::emission_prob(PosTag tag, std::string_view word) const {
  std::string lower;
  base::unicode::CaseMapper().append_lower(lower, word);
  const auto it = lexicon_.find(lower);
  return it == lexicon_.end() ? kDefaultEmission[idx(tag)] : it->second[idx(tag)];
}

Row HmmPosTagger::log_emissions(std::string_view word) const {
  // One mapper for each thread is reused between words, so concurrent calls of this const method
  // do not share it.
  thread_local base::unicode::CaseMapper mapper;
  std::string lower;
  mapper.append_lower(lower, word);
  const auto it = lexicon_.find(lower);
  const Row& p = it == lexicon_.end() ? kDefaultEmission : it->second;
  Row out;
  // The logarithm stays finite because every default and lexicon value is above zero.
  for (std::size_t j = 0; j < kTagCount; ++j) out[j] = std::log(p[j]);
  return out;
}

std::vector<HmmPosTagger::Tagged> HmmPosTagger::tag(const std::vector<std::string_view>& words) const {
  const std::size_t n = words.size();
  std::vector<Tagged> out;
  if (n == 0) return out;
  constexpr double kNegInf = -std::numeric_limits<double>::infinity();
  // score[t][j] is the log probability of the best path that ends at word t with tag j; back[t][j]
  // is the tag before it on that path. Row 0 of back is never read.
  std::vector<Row> score(n);
  std::vector<std::array<std::uint8_t, kTagCount>> back(n);
  const Row first = log_emissions(words[0]);
  for (std::size_t j = 0; j < kTagCount; ++j) score[0][j] = log_start_[j] + first[j];
  base::CancelCounter cancel;
  for (std::size_t t = 1; t < n; ++t) {
    cancel.add(kTagCount * kTagCount);
    const Row e = log_emissions(words[t]);
    for (std::size_t j = 0; j < kTagCount; ++j) {
      double best = kNegInf;
      std::size_t best_i = 0;
      for (std::size_t i = 0; i < kTagCount; ++i) {
        // Adding logarithms stands for multiplying probabilities, whose product would sink to zero
        // in a long text.
        const double candidate = score[t - 1][i] + log_transition_[i][j];
        // The strict comparison keeps the lowest tag value on a tie, so results are repeatable.
        if (candidate > best) {
          best = candidate;
          best_i = i;
        }
      }
      // The emission does not depend on the previous tag, so it is added once, after the search.
      // For "the dog", Determiner then Noun gives 0.25 * 0.9 * 0.5 * 0.88 = 0.099, the best path.
      score[t][j] = e[j] + best;
      back[t][j] = static_cast<std::uint8_t>(best_i);
    }
  }
  std::size_t last = 0;
  for (std::size_t j = 1; j < kTagCount; ++j)
    if (score[n - 1][j] > score[n - 1][last]) last = j;
  std::vector<std::size_t> path(n);
  path[n - 1] = last;
  // Each step needs path[t], so the walk starts from the last tag. Stopping at t = 1 keeps the
  // unsigned index from wrapping, and a single word skips the loop.
  for (std::size_t t = n - 1; t >= 1; --t) path[t - 1] = back[t][path[t]];
  out.reserve(n);
  // Copies the original spelling, so the result does not depend on the caller's views.
  for (std::size_t t = 0; t < n; ++t) out.emplace_back(std::string(words[t]), static_cast<PosTag>(path[t]));
  return out;
}

// Punctuation stays attached: in "the dog." the second piece is "dog.", which is not in the
// lexicon and gets the default emissions.
std::vector<HmmPosTagger::Tagged> HmmPosTagger::tag_str(std::string_view text) const {
  return tag(tokenize::WhitespaceTokenizer{}.tokenize(text));
}

}  // namespace ondrel_nlp::pos
