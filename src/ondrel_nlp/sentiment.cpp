/*
 * Scores a text by counting its words that occur in two fixed lists. The constructor loads the
 * lists into sets, and analyze() lower-cases each word, looks it up and turns the two counts into
 * a polarity. Words in neither list are ignored, so they do not dilute the score.
 */
#include "ondrel_nlp/sentiment.hpp"

#include <string>

#include "ondrel_nlp/tokenize.hpp"

namespace ondrel_nlp::sentiment {

// Entries must be in lower case to match the lowered words. The size is part of the type, so a new
// word also means changing the declaration.
const std::array<std::string_view, 50> POSITIVE_WORDS = {
    "good",       "great",     "excellent",  "amazing",    "wonderful", "fantastic",   "awesome",
    "love",       "happy",     "joy",        "beautiful",  "brilliant", "best",        "perfect",
    "superb",     "outstanding", "magnificent", "delightful", "impressive", "marvelous", "terrific",
    "splendid",   "fabulous",  "pleasant",   "nice",       "fine",      "enjoy",       "glad",
    "pleased",    "thankful",  "grateful",   "exciting",   "positive",  "success",     "win",
    "winning",    "triumph",   "celebrate",  "cheerful",   "bright",    "warm",        "kind",
    "generous",   "helpful",   "clever",     "strong",     "powerful",  "calm",        "peaceful",
    "comfortable",
};

const std::array<std::string_view, 50> NEGATIVE_WORDS = {
    "bad",        "terrible",  "horrible",   "awful",      "worst",     "hate",        "ugly",
    "disgusting", "dreadful",  "poor",       "sad",        "angry",     "miserable",   "painful",
    "unhappy",    "disappointing", "failure", "fail",      "wrong",     "broken",      "weak",
    "useless",    "annoying",  "boring",     "stupid",     "ridiculous", "pathetic",   "lousy",
    "nasty",      "rude",      "cruel",      "harsh",      "toxic",     "negative",    "disaster",
    "catastrophe", "tragic",   "depressing", "hopeless",   "fearful",   "worried",     "anxious",
    "stress",     "frustrating", "confused", "lost",       "lonely",    "empty",       "dark",
    "cold",
};

SentimentAnalyzer::SentimentAnalyzer() {
  for (std::string_view w : POSITIVE_WORDS) positive_words_.emplace(w);
  for (std::string_view w : NEGATIVE_WORDS) negative_words_.emplace(w);
}

SentimentScore SentimentAnalyzer::analyze(std::string_view text) const {
  SentimentScore score;
  tokenize::WordLowerer lower;
  // The positive set is asked first, so a word held in both would count only as positive.
  tokenize::for_each_word(text, [&](std::string_view w) {
    const std::string_view word = lower.lower(w);
    if (positive_words_.find(word) != positive_words_.end())
      ++score.positive;
    else if (negative_words_.find(word) != negative_words_.end())
      ++score.negative;
  });
  const std::uint64_t total = score.positive + score.negative;
  // Without any listed word the polarity keeps its initial 0.0, which avoids dividing zero by
  // zero.
  if (total != 0) {
    // Converted before subtracting, because the unsigned difference would wrap when negatives
    // lead. Two positive words and one negative give 1/3; the range is -1 to 1.
    const double p = static_cast<double>(score.positive), n = static_cast<double>(score.negative);
    score.polarity = (p - n) / (p + n);
  }
  return score;
}

}  // namespace ondrel_nlp::sentiment
