#pragma once
// Text utilities that need no model: the English stop-word list, text
// normalisation, word n-grams, padding of id sequences and the Levenshtein
// distance over characters.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ondrel_nlp::text {

inline constexpr std::size_t kStopwordCount = 183;
// 149 stop words in alphabetical order, then 34 common words.
extern const std::array<std::string_view, kStopwordCount> STOPWORDS;

// Whether the word, lower-cased with the full mapping, is an entry.
bool is_stopword(std::string_view word);
std::vector<std::string_view> remove_stopwords(const std::vector<std::string_view>& tokens);

// Letters and digits lower-cased character by character (first character of
// the mapping), each white-space character one blank, everything else dropped.
std::string normalize(std::string_view text);

// Overlapping groups of n consecutive tokens; none when n is 0 or too large.
std::vector<std::vector<std::string_view>> ngrams(const std::vector<std::string_view>& tokens, std::size_t n);

// Each sequence cut or padded at its end to exactly max_len values.
std::vector<std::vector<std::uint64_t>> pad_sequences(const std::vector<std::vector<std::uint64_t>>& sequences,
                                                      std::size_t max_len, std::uint64_t pad_value);

// Insertions, deletions and substitutions between the character sequences.
std::size_t levenshtein(std::string_view a, std::string_view b);

// The Unicode scalar values of s (an ill-formed sequence counts as one).
std::u32string decode_all(std::string_view s);
// The edit distance of two character sequences.
std::size_t levenshtein_chars(std::u32string_view a, std::u32string_view b);

}  // namespace ondrel_nlp::text
